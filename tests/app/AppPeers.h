// The real daemons that the app's peer tests share: dante in front of the
// geolocation stand-in, each started once per test program.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "Peers.h"

namespace testsupport {

inline peers::TDantePeer& Dante() {
  return static_cast<peers::TDantePeer&>(
      peers::SharedDaemon("dante", []() -> std::unique_ptr<peers::TPeerDaemon> {
        return std::make_unique<peers::TDantePeer>(peers::TDanteMode::Socks4And5NoAuth);
      }));
}

inline peers::TGeoServicePeer& GeoService() {
  return peers::SharedDaemon<peers::TGeoServicePeer>("geo");
}

// The last line of the stand-in's request log.
inline std::string LastLogLine(const peers::TGeoServicePeer& AService) {
  std::ifstream LLog(AService.LogFile());
  std::string LLine, LLast;
  while (std::getline(LLog, LLine))
    if (!LLine.empty()) LLast = LLine;
  return LLast;
}

}  // namespace testsupport
