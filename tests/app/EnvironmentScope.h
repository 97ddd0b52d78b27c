// Environment variables changed for one test and put back afterwards, and an
// empty configuration home of its own, so that no real settings file is read.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace testsupport {

// Saves each named variable (and, with AClear, removes it for the test).
// When the scope ends each one gets its old value back, or is removed again.
class TEnvironmentScope {
 public:
  explicit TEnvironmentScope(const std::vector<const char*>& ANames, bool AClear = false) {
    for (const char* LName : ANames) {
      const char* LValue = getenv(LName);
      FSaved.emplace_back(LName, LValue ? std::optional<std::string>(LValue) : std::nullopt);
      if (AClear) unsetenv(LName);
    }
  }
  ~TEnvironmentScope() {
    for (const auto& [LName, LValue] : FSaved) {
      if (LValue)
        setenv(LName.c_str(), LValue->c_str(), 1);
      else
        unsetenv(LName.c_str());
    }
  }
  TEnvironmentScope(const TEnvironmentScope&) = delete;
  TEnvironmentScope& operator=(const TEnvironmentScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// One variable for one test.
class TEnvScope {
 public:
  explicit TEnvScope(const char* AName) : FName(AName), FSaved({AName}) {}
  void Set(const std::string& AValue) { setenv(FName, AValue.c_str(), 1); }

 private:
  const char* FName;
  TEnvironmentScope FSaved;
};

// A new empty directory /tmp/APREFIX-XXXXXX as XDG_CONFIG_HOME while the
// scope lives; the directory goes with it.
class TConfigHomeScope {
 public:
  explicit TConfigHomeScope(const std::string& APrefix) : FSaved({"XDG_CONFIG_HOME"}) {
    std::string LTemplate = "/tmp/" + APrefix + "-XXXXXX";
    if (mkdtemp(LTemplate.data())) FPath = LTemplate;
    setenv("XDG_CONFIG_HOME", FPath.c_str(), 1);
  }
  ~TConfigHomeScope() {
    std::error_code LIgnored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, LIgnored);
  }
  TConfigHomeScope(const TConfigHomeScope&) = delete;
  TConfigHomeScope& operator=(const TConfigHomeScope&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  TEnvironmentScope FSaved;
  std::string FPath;
};

}  // namespace testsupport
