// What the tests read about processes from /proc: whom a daemon runs as, what
// listens on a port and where, and this process's peak resident set.
// Header-only, so that programs without the socket layer can use it.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The effective uid of a process, from /proc/PID/status; -1 when it is gone.
inline long ProcessUid(pid_t APid) {
  std::ifstream LIn("/proc/" + std::to_string(APid) + "/status");
  std::string LLine;
  while (std::getline(LIn, LLine)) {
    if (LLine.rfind("Uid:", 0) == 0) {
      std::istringstream LFields(LLine.substr(4));
      long LReal = -1, LEffective = -1;
      LFields >> LReal >> LEffective;
      return LEffective;
    }
  }
  return -1;
}

// The uid of a user account; -1 when there is none.
inline long UserUid(const std::string& AUser) {
  passwd* LEntry = ::getpwnam(AUser.c_str());
  return LEntry ? static_cast<long>(LEntry->pw_uid) : -1;
}

// Local addresses (hex, as in /proc/net/tcp*) of the listening sockets on APort.
inline std::vector<std::string> ListeningAddresses(uint16_t APort) {
  std::vector<std::string> LResult;
  char LPortHex[8];
  std::snprintf(LPortHex, sizeof LPortHex, "%04X", APort);
  for (const char* LFile : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream LIn(LFile);
    std::string LLine;
    std::getline(LIn, LLine);  // header
    while (std::getline(LIn, LLine)) {
      std::istringstream LFields(LLine);
      std::string LSlot, LLocal, LRemote, LState;
      LFields >> LSlot >> LLocal >> LRemote >> LState;
      size_t LColon = LLocal.rfind(':');
      if (LState == "0A" && LColon != std::string::npos && LLocal.substr(LColon + 1) == LPortHex)
        LResult.push_back(LLocal.substr(0, LColon));
    }
  }
  return LResult;
}

inline bool IsLoopbackHex(const std::string& AAddress) {
  // /proc prints addresses as host-order 32-bit words: 127.x.y.z ends in 7F.
  if (AAddress.size() == 8) return AAddress.substr(6) == "7F";
  return AAddress == "00000000000000000000000001000000";
}

// The peak resident set of this process so far, in KiB.
inline long PeakRssKiB() {
  std::ifstream LIn("/proc/self/status");
  std::string LLine;
  while (std::getline(LIn, LLine)) {
    if (LLine.rfind("VmHWM:", 0) == 0) return std::stol(LLine.substr(6));
  }
  return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
inline void ResetPeakRss() {
  std::ofstream LOut("/proc/self/clear_refs");
  LOut << "5";
}
