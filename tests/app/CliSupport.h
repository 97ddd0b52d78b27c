// What the tests of exitwatch-cli share: a settings scope of their own (an
// empty configuration home, the program's variables put back afterwards),
// the built program run as scripts run it, and the same entry point run in
// this process with a service port of the test's choosing (the program's
// own is fixed at 80).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EnvironmentScope.h"
#include "ExitwatchCli.h"
#include "Peers.h"

namespace testsupport {

class TCliEnvironment {
 public:
  // No city database of the user's: the data home is the test's own empty
  // configuration home.
  TCliEnvironment() { Set("XDG_DATA_HOME", FHome.Path()); }
  TCliEnvironment(const TCliEnvironment&) = delete;
  TCliEnvironment& operator=(const TCliEnvironment&) = delete;

  void Set(const char* AName, const std::string& AValue) { setenv(AName, AValue.c_str(), 1); }
  void Unset(const char* AName) { unsetenv(AName); }
  void ControlPort(std::uint16_t APort) {
    Set("EXITWATCH_TOR_CONTROL_ADDRESS", "127.0.0.1:" + std::to_string(APort));
  }
  void ControlSocket(const std::string& APath) { Set("EXITWATCH_TOR_CONTROL_ADDRESS", "unix:" + APath); }
  void SocksPort(std::uint16_t APort) {
    Set("EXITWATCH_TOR_SOCKS_ADDRESS", "127.0.0.1:" + std::to_string(APort));
  }
  void Password(const std::string& AValue) { Set("EXITWATCH_CONTROL_PASSWORD", AValue); }
  void GeoService(const std::string& AHost, const std::string& AToken) {
    Set("EXITWATCH_GEO_SERVICE_HOST", AHost);
    Set("EXITWATCH_GEO_SERVICE_TOKEN", AToken);
  }
  // The settings file the program would read (there is none).
  std::string SettingsFile() const { return FHome.Path() + "/exitwatch/settings.ini"; }

 private:
  // Every variable the program reads its settings from, cleared for the test.
  TEnvironmentScope FVariables{
      {"EXITWATCH_CONTROL_PASSWORD", "EXITWATCH_TOR_CONTROL_ADDRESS", "EXITWATCH_TOR_SOCKS_ADDRESS",
       "EXITWATCH_GEO_SERVICE_HOST", "EXITWATCH_GEO_SERVICE_TOKEN", "EXITWATCH_GEO_SERVICE_SCHEME",
       "EXITWATCH_GEO_SERVICE_CA_FILE", "EXITWATCH_EXIT_PROBE_ADDRESS", "EXITWATCH_GEO_DATABASE_FILE",
       "XDG_DATA_HOME"},
      true};
  TConfigHomeScope FHome{"exitwatch-cli"};
};

// The program sits in the build directory, one level above the test programs.
inline std::string CliPath() {
  char LPath[4096];
  const ssize_t LLength = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  if (LLength <= 0) return std::string();
  const std::string LSelf(LPath, static_cast<size_t>(LLength));
  const std::string LDir = LSelf.substr(0, LSelf.rfind('/'));
  return LDir.substr(0, LDir.rfind('/')) + "/exitwatch-cli";
}

inline peers::TProcessRun RunCliProgram(const std::vector<std::string>& AArgs) {
  using namespace std::chrono_literals;
  std::vector<std::string> LArgv{CliPath()};
  LArgv.insert(LArgv.end(), AArgs.begin(), AArgs.end());
  return peers::RunProcess(LArgv, 30s);
}

// The command line's entry point in this process, its two outputs caught.
inline peers::TProcessRun RunCliHere(const std::vector<std::string>& AArgs, const TCheckTargets& ATargets) {
  char* LOutBuffer = nullptr;
  char* LErrBuffer = nullptr;
  size_t LOutSize = 0, LErrSize = 0;
  FILE* LOut = open_memstream(&LOutBuffer, &LOutSize);
  FILE* LErr = open_memstream(&LErrBuffer, &LErrSize);
  peers::TProcessRun LRun;
  if (LOut && LErr) LRun.ExitCode = detail::RunCliAt(AArgs, LOut, LErr, ATargets);
  if (LOut) fclose(LOut);
  if (LErr) fclose(LErr);
  if (LOutBuffer) LRun.Out.assign(LOutBuffer, LOutSize);
  if (LErrBuffer) LRun.Err.assign(LErrBuffer, LErrSize);
  free(LOutBuffer);
  free(LErrBuffer);
  return LRun;
}

// What a control port at 127.0.0.1:APort that refuses the connection gives:
// the address, the system's reason and what to do.
inline std::string ControlRefused(std::uint16_t APort) {
  return "Cannot connect to Tor's control port at 127.0.0.1:" + std::to_string(APort) +
         ": Connection refused. Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor Browser "
         "on 127.0.0.1:9151. Set TorControlAddress to choose.";
}

// ATargets with the service on APort.
inline TCheckTargets ServiceAt(std::uint16_t APort, int AStreamEventWait = KCheckStreamEventWait) {
  TCheckTargets LTargets;
  LTargets.ServicePort = APort;
  LTargets.ReadTimeout = 30000;
  LTargets.StreamEventWait = AStreamEventWait;
  return LTargets;
}

}  // namespace testsupport
