// What the tests of the location check share: a settings scope of their own
// (the variables put back afterwards, an empty configuration home so that
// no real settings file is read) and a view that records what the check
// shows.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LocationCheck.h"

namespace testsupport {

class TGeoSettingsScope {
 public:
  TGeoSettingsScope() {
    for (const char* LName : KVariables) {
      const char* LValue = std::getenv(LName);
      FSaved.emplace_back(LName, LValue ? std::optional<std::string>(LValue) : std::nullopt);
      unsetenv(LName);
    }
    char LTemplate[] = "/tmp/exitwatch-check-XXXXXX";
    if (mkdtemp(LTemplate)) FRoot = LTemplate;
    setenv("XDG_CONFIG_HOME", FRoot.c_str(), 1);
  }
  ~TGeoSettingsScope() {
    for (const auto& [LName, LValue] : FSaved) {
      if (LValue)
        setenv(LName.c_str(), LValue->c_str(), 1);
      else
        unsetenv(LName.c_str());
    }
    std::error_code LIgnored;
    if (!FRoot.empty()) std::filesystem::remove_all(FRoot, LIgnored);
  }
  TGeoSettingsScope(const TGeoSettingsScope&) = delete;
  TGeoSettingsScope& operator=(const TGeoSettingsScope&) = delete;

  void SetHost(const std::string& AValue) { setenv("EXITWATCH_GEO_SERVICE_HOST", AValue.c_str(), 1); }
  void SetToken(const std::string& AValue) { setenv("EXITWATCH_GEO_SERVICE_TOKEN", AValue.c_str(), 1); }
  void SetSocksAddress(const std::string& AValue) {
    setenv("EXITWATCH_TOR_SOCKS_ADDRESS", AValue.c_str(), 1);
  }
  void Set(const std::string& AHost, const std::string& AToken) {
    SetHost(AHost);
    SetToken(AToken);
  }
  // GeoServiceScheme and GeoServiceCAFile.
  void SetScheme(const std::string& AValue) { setenv("EXITWATCH_GEO_SERVICE_SCHEME", AValue.c_str(), 1); }
  void SetCAFile(const std::string& AValue) { setenv("EXITWATCH_GEO_SERVICE_CA_FILE", AValue.c_str(), 1); }
  void UnsetAll() {
    unsetenv("EXITWATCH_GEO_SERVICE_HOST");
    unsetenv("EXITWATCH_GEO_SERVICE_TOKEN");
  }
  // Writes the settings file (mode 0600) with AText.
  void WriteFile(const std::string& AText) {
    std::filesystem::create_directories(FRoot + "/exitwatch");
    std::ofstream(FileName(), std::ios::binary | std::ios::trunc) << AText;
    std::filesystem::permissions(FileName(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string FileName() const { return FRoot + "/exitwatch/settings.ini"; }

 private:
  static constexpr const char* KVariables[] = {
      "EXITWATCH_GEO_SERVICE_HOST",   "EXITWATCH_GEO_SERVICE_TOKEN",   "EXITWATCH_TOR_SOCKS_ADDRESS",
      "EXITWATCH_GEO_SERVICE_SCHEME", "EXITWATCH_GEO_SERVICE_CA_FILE", "XDG_CONFIG_HOME"};
  std::string FRoot;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// Records each call in order: "message: <text>" and "location: <text>".
class TRecordingView : public ILocationCheckView {
 public:
  void ShowMessage(const std::string& AText) override { Calls.push_back("message: " + AText); }
  void ShowLocation(const std::string& AText) override { Calls.push_back("location: " + AText); }
  std::vector<std::string> Calls;
};

// What a check that succeeded with ALocation shows, in order.
inline std::vector<std::string> Shown(const std::string& ALocation) {
  return {"message: " + ALocation, "location: " + ALocation};
}
// What a check that failed with AMessage shows.
inline std::vector<std::string> Failed(const std::string& AMessage) {
  return {"message: Failed to retrieve location: " + AMessage};
}

}  // namespace testsupport
