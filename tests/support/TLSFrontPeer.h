// nginx as an HTTPS front for a plain HTTP service on loopback
// (tests/peers/tlsfront.sh): one HTTPS port per certificate given, in that
// order, each passing every request unchanged to the upstream port.
// Header-only: only the programs that make certificates include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Peers.h"
#include "TestCA.h"

namespace peers {

class TTLSFrontPeer : public TPeerDaemon {
 public:
  struct TOptions {
    std::uint16_t Upstream = 0;
    std::vector<testca::TCertFiles> Certs;
  };
  explicit TTLSFrontPeer(const TOptions& AOptions)
      : TPeerDaemon("tlsfront.sh", Args(AOptions), std::chrono::seconds(60)) {
    std::stringstream LPorts(Value("TLS_PORTS"));
    std::string LPort;
    while (std::getline(LPorts, LPort, ','))
      FTLSPorts.push_back(static_cast<std::uint16_t>(std::stoul(LPort)));
  }

  // The HTTPS port of the AIndex-th certificate.
  std::uint16_t TLSPort(size_t AIndex = 0) const { return FTLSPorts.at(AIndex); }
  const std::string& AccessLog() const { return Value("ACCESS_LOG"); }

 private:
  static std::vector<std::string> Args(const TOptions& AOptions) {
    std::vector<std::string> LArgs = {"--upstream", std::to_string(AOptions.Upstream)};
    for (const testca::TCertFiles& C : AOptions.Certs) LArgs.insert(LArgs.end(), {"--tls", C.Cert, C.Key});
    return LArgs;
  }
  std::vector<std::uint16_t> FTLSPorts;
};

}  // namespace peers
