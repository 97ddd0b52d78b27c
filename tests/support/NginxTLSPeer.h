// nginx with HTTPS servers beside its plain one (tests/peers/nginx.sh
// --tls): one HTTPS port per certificate given, in that order, each serving
// the files and locations of TNginxPeer, and the redirects /to-https/ (on
// the plain server, to the first HTTPS port) and /to-http/ (on each HTTPS
// server, to the plain port). Header-only: only the programs that make
// certificates include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Peers.h"
#include "TestCA.h"

namespace peers {

class TNginxTLSPeer : public TPeerDaemon {
 public:
  struct TOptions {
    std::vector<testca::TCertFiles> Certs;
    unsigned LargeMiB = 0;  // size of large.bin; 0: the script's default (200)
  };
  explicit TNginxTLSPeer(const TOptions& AOptions)
      : TPeerDaemon("nginx.sh", Args(AOptions), std::chrono::seconds(60)) {
    std::stringstream LPorts(Value("TLS_PORTS"));
    std::string LPort;
    while (std::getline(LPorts, LPort, ','))
      FTLSPorts.push_back(static_cast<std::uint16_t>(std::stoul(LPort)));
  }

  std::uint16_t Port() const { return PortValue("PORT"); }
  // The HTTPS port of the AIndex-th certificate.
  std::uint16_t TLSPort(size_t AIndex = 0) const { return FTLSPorts.at(AIndex); }
  // "http://AHOST:PORT" APath.
  std::string Url(const std::string& APath, const std::string& AHost = "127.0.0.1") const {
    return "http://" + AHost + ":" + std::to_string(Port()) + APath;
  }
  // "https://AHOST:TLS_PORT" APath, for the AIndex-th certificate.
  std::string HttpsUrl(const std::string& APath, const std::string& AHost = "localhost",
                       size_t AIndex = 0) const {
    return "https://" + AHost + ":" + std::to_string(TLSPort(AIndex)) + APath;
  }
  std::uint64_t LargeSize() const { return std::stoull(Value("LARGE_SIZE")); }
  const std::string& AccessLog() const { return Value("ACCESS_LOG"); }

 private:
  static std::vector<std::string> Args(const TOptions& AOptions) {
    std::vector<std::string> LArgs;
    if (AOptions.LargeMiB != 0) LArgs.insert(LArgs.end(), {"--large-mib", std::to_string(AOptions.LargeMiB)});
    for (const testca::TCertFiles& C : AOptions.Certs) LArgs.insert(LArgs.end(), {"--tls", C.Cert, C.Key});
    return LArgs;
  }
  std::vector<std::uint16_t> FTLSPorts;
};

}  // namespace peers
