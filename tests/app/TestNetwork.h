// What the app's tests on the private Tor network share: the network
// itself (tests/peers/tornet.sh), started once per test program (or the
// one CTest's fixture started for the build's testnet programs), and the
// geolocation stand-in that the program's own check reaches. The check asks
// the service on port 80, so the stand-in listens on port 80 of an address
// of its own in 127.0.0.0/8 (never 127.0.0.1:80, which may be someone
// else's); the network's client maps a host name to that address, so that
// the request names the service as a user's would and Tor, not this
// machine, resolves it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Peers.h"
#include "SysUtils.h"

namespace testnet {

// Where each exit's streams come from, the city and country the stand-in
// gives that address (token by-source), and the country the client's own
// GeoIP file gives it.
struct TExitPlace {
  const char* Address;
  const char* City;
  const char* Country;
  const char* TorCountry;
};
// Every city has a letter beyond ASCII, so that each check shows whether
// names keep their letters on the whole road.
inline constexpr TExitPlace KExitPlaces[] = {
    {"127.0.0.11", "M\xC3\xBCnchen", "DE", "de"},
    {"127.0.0.12", "Besan\xC3\xA7on", "FR", "fr"},
    {"127.0.0.13", "Z\xC3\xBCrich", "CH", "ch"},
    {"127.0.0.14", "S\xC3\xA3o Paulo", "BR", "br"},
};

// The place of an exit address; nullptr for any other address.
inline const TExitPlace* PlaceAt(const std::string& AAddress) {
  for (const TExitPlace& LPlace : KExitPlaces)
    if (AAddress == LPlace.Address) return &LPlace;
  return nullptr;
}

// The name the requests give the stand-in: a .test name, which neither this
// machine nor any public name server knows, so a request that reaches the
// stand-in by it was resolved by Tor's mapping alone.
inline constexpr char KGeoServiceName[] = "geo.exitwatch.test";

namespace detail {

// The client's GeoIP file: each exit's address in its Tor country; tornet.sh
// copies it for tor, so it is removed once the network runs.
inline std::string WriteGeoIPFile() {
  std::vector<std::pair<std::string, std::string>> LEntries;
  for (const TExitPlace& LPlace : KExitPlaces) LEntries.emplace_back(LPlace.Address, LPlace.TorCountry);
  return peers::WriteGeoIPFile(LEntries);
}

// Sends the lines to the client's control port after logging in and returns
// everything Tor answered until it closed after QUIT (every wait bounded).
inline std::string ControlExchange(const peers::TTorNetwork& ANet, const std::vector<std::string>& ALines) {
  const int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) return std::string();
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(ANet.ControlPort());
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string LAnswer;
  if (::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) == 0) {
    std::string LSend = "AUTHENTICATE \"" + ANet.ControlPassword() + "\"\r\n";
    for (const std::string& LLine : ALines) LSend += LLine + "\r\n";
    LSend += "QUIT\r\n";
    if (::send(LFd, LSend.data(), LSend.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(LSend.size())) {
      const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               LDeadline - std::chrono::steady_clock::now())
                               .count();
        pollfd LPoll{LFd, POLLIN, 0};
        if (LLeft <= 0) break;
        const int LReady = ::poll(&LPoll, 1, static_cast<int>(LLeft));
        if (LReady < 0 && errno == EINTR) continue;
        if (LReady <= 0) break;
        char LBuffer[1024];
        const ssize_t LRead = ::recv(LFd, LBuffer, sizeof LBuffer, 0);
        if (LRead < 0 && errno == EINTR) continue;
        if (LRead <= 0) break;
        LAnswer.append(LBuffer, static_cast<size_t>(LRead));
      }
    }
  }
  ::close(LFd);
  return LAnswer;
}

}  // namespace detail

// The network: four exits, a control socket with a cookie beside the
// password-protected control port, the GeoIP file above. A failed start
// fails every test that asks for it, with the script's output.
inline peers::TTorNetwork& Network() {
  return static_cast<peers::TTorNetwork&>(
      peers::SharedDaemon("tornet", []() -> std::unique_ptr<peers::TPeerDaemon> {
        peers::TTorNetwork::TOptions LOptions;
        LOptions.ControlSocket = true;
        LOptions.GeoIPFile = detail::WriteGeoIPFile();
        TScopeGuard LRemove([&LOptions] { std::remove(LOptions.GeoIPFile.c_str()); });
        auto LNetwork = peers::StartOrJoinTorNetwork(LOptions);
        std::cout << "[ testnet  ] bootstrapped after " << LNetwork->BootstrapMs() << " ms, "
                  << LNetwork->UsableExits() << " exits usable after " << LNetwork->ReadyMs() << " ms\n";
        return LNetwork;
      }));
}

// The stand-in on port 80 of a random 127.80.x.y, with the exits' cities.
// Another address is tried when the one picked is taken.
inline peers::TGeoServicePeer& GeoServiceAt80() {
  return static_cast<peers::TGeoServicePeer&>(
      peers::SharedDaemon("geoservice-80", []() -> std::unique_ptr<peers::TPeerDaemon> {
        std::random_device LRandom;
        std::uniform_int_distribution<int> LByte(1, 254);
        peers::TGeoServicePeer::TOptions LOptions;
        LOptions.Port = 80;
        for (const TExitPlace& LPlace : KExitPlaces)
          LOptions.MapEntries.push_back(std::string(LPlace.Address) + " " + LPlace.City + " " +
                                        LPlace.Country);
        std::string LErrors;
        for (int LAttempt = 0; LAttempt < 3; ++LAttempt) {
          LOptions.Address =
              "127.80." + std::to_string(LByte(LRandom)) + "." + std::to_string(LByte(LRandom));
          try {
            return std::make_unique<peers::TGeoServicePeer>(LOptions);
          } catch (const peers::EPeerError& E) {
            LErrors += LOptions.Address + ": " + E.what() + "\n";
          }
        }
        throw peers::EPeerError("the stand-in did not start on port 80:\n" + LErrors);
      }));
}

// The network and the stand-in, with KGeoServiceName mapped to the
// stand-in's address by the client (MAPADDRESS, once). Throws EPeerError
// when either did not start or Tor refused the mapping.
inline peers::TTorNetwork& NetworkWithGeoService() {
  peers::TTorNetwork& LNet = Network();
  const peers::TGeoServicePeer& LService = GeoServiceAt80();
  static bool LMapped = false;
  if (!LMapped) {
    const std::string LMapping = std::string(KGeoServiceName) + "=" + LService.Address();
    const std::string LAnswer = detail::ControlExchange(LNet, {"MAPADDRESS " + LMapping});
    if (LAnswer.find("250 " + LMapping + "\r\n") == std::string::npos)
      throw peers::EPeerError("MAPADDRESS " + LMapping + " got: " + LAnswer);
    LMapped = true;
  }
  return LNet;
}

}  // namespace testnet
