// What the tests of the location check share: a settings scope of their own
// (the variables put back afterwards, an empty configuration home so that
// no real settings file is read) and a view that records what the check
// renders a check's outcome as the window does.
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

#include "EnvironmentScope.h"
#include "ExitCheck.h"

namespace testsupport {

class TGeoSettingsScope {
 public:
  // No city database of the user's: the data home is the test's own empty
  // configuration home.
  TGeoSettingsScope() { setenv("XDG_DATA_HOME", FRoot.Path().c_str(), 1); }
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
    std::filesystem::create_directories(FRoot.Path() + "/exitwatch");
    std::ofstream(FileName(), std::ios::binary | std::ios::trunc) << AText;
    std::filesystem::permissions(FileName(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string FileName() const { return FRoot.Path() + "/exitwatch/settings.ini"; }

 private:
  TEnvironmentScope FVariables{
      {"EXITWATCH_GEO_SERVICE_HOST", "EXITWATCH_GEO_SERVICE_TOKEN", "EXITWATCH_TOR_SOCKS_ADDRESS",
       "EXITWATCH_GEO_SERVICE_SCHEME", "EXITWATCH_GEO_SERVICE_CA_FILE", "EXITWATCH_EXIT_PROBE_ADDRESS",
       "EXITWATCH_GEO_DATABASE_FILE", "XDG_DATA_HOME"},
      true};
  TConfigHomeScope FRoot{"exitwatch-check"};
};

// What the window shows for each outcome recorded, in order: "message:
// <text>" for its box and, on success, "location: <text>" for the status
// bar.
class TRecordingView {
 public:
  void Record(const TCheckOutcome& AOutcome) {
    Calls.push_back("message: " + AOutcome.Message());
    if (AOutcome.Succeeded()) Calls.push_back("location: " + AOutcome.LocationText());
  }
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
