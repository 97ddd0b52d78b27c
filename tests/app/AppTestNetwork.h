// The private Tor network (tests/peers/tornet.sh) that every test of
// test_app_testnet shares: started by the first test that asks for it,
// stopped after the last one, so that the program bootstraps one network
// however many files use it. Its client has a control socket with the
// cookie beside its password-protected control port, and a GeoIP file of
// the tests' own that gives each exit's loopback address a country, so
// that Tor's own view of an exit has one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "Peers.h"
#include "SysUtils.h"

namespace testsupport {

// Where the exits' streams come from (tests/peers/lib.sh gives each exit
// its address), the country Tor's GeoIP file gives that address, and the
// city a truthful geolocation stand-in gives it.
struct TExitPlace {
  const char* Address;
  const char* Country;  // as Tor gives it: lower case
  const char* City;
};
inline constexpr TExitPlace KExitPlaces[] = {{"127.0.0.11", "de", "Berlin"},
                                             {"127.0.0.12", "fr", "Paris"},
                                             {"127.0.0.13", "se", "Stockholm"},
                                             {"127.0.0.14", "nl", "Amsterdam"}};

// The place of AAddress; nullptr for an address that is no exit's.
inline const TExitPlace* ExitPlace(const std::string& AAddress) {
  for (const TExitPlace& LPlace : KExitPlaces)
    if (AAddress == LPlace.Address) return &LPlace;
  return nullptr;
}

// The GeoIP file in the format of /usr/share/tor/geoip: "LOW,HIGH,CC" with
// the addresses as integers. Empty when it cannot be written.
inline std::string WriteExitGeoIPFile() {
  char LPath[] = "/tmp/exitwatch-app-geoip.XXXXXX";
  const int LFd = mkstemp(LPath);
  if (LFd < 0) return std::string();
  close(LFd);
  std::ofstream LOut(LPath);
  for (const TExitPlace& LPlace : KExitPlaces) {
    in_addr LAddr{};
    inet_pton(AF_INET, LPlace.Address, &LAddr);
    const unsigned long LValue = ntohl(LAddr.s_addr);
    LOut << LValue << ',' << LValue << ',' << LPlace.Country << '\n';
  }
  return LPath;
}

// The shared network; throws peers::EPeerError (on every call) when it did
// not start.
inline peers::TTorNetwork& AppTestNetwork() {
  return static_cast<peers::TTorNetwork&>(
      peers::SharedDaemon("tornet", []() -> std::unique_ptr<peers::TPeerDaemon> {
        const std::string LGeoIP = WriteExitGeoIPFile();
        peers::TTorNetwork::TOptions LOptions;
        LOptions.Exits = 4;
        LOptions.ControlSocket = true;
        LOptions.GeoIPFile = LGeoIP;
        // The script gives the client a copy of its own.
        TScopeGuard LRemove([&LGeoIP] {
          if (!LGeoIP.empty()) remove(LGeoIP.c_str());
        });
        return std::make_unique<peers::TTorNetwork>(LOptions);
      }));
}

}  // namespace testsupport
