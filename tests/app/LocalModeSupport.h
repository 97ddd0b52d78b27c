// What the tests of the check without a geolocation service share on the
// private Tor network: the probe's destination, which records the exit that
// connected, under a name only Tor resolves, and a city database of the
// exits' addresses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GeoDatabaseSupport.h"
#include "TestNetwork.h"

namespace testsupport {

// The probe's destination as a .test name, which only Tor's mapping
// resolves: a probe that reaches it was not looked up on this machine.
inline constexpr char KProbeName[] = "probe.exitwatch.test";

// The probe's destination: a listener on 127.0.0.1 that records where each
// connection came from (each exit's own 127.0.0.x) and closes it.
class TProbeDestination {
 public:
  TProbeDestination() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof LAddr;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof LAddr) != 0 ||
        ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0)
      return;
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd LPoll{FListener, POLLIN, 0};
        if (::poll(&LPoll, 1, 100) <= 0) continue;
        sockaddr_in LPeer{};
        socklen_t LPeerLength = sizeof LPeer;
        const int LConnection =
            ::accept4(FListener, reinterpret_cast<sockaddr*>(&LPeer), &LPeerLength, SOCK_CLOEXEC);
        if (LConnection < 0) continue;
        char LText[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &LPeer.sin_addr, LText, sizeof LText);
        {
          std::lock_guard<std::mutex> LLock(FLock);
          FSources.push_back(LText);
        }
        ::close(LConnection);
      }
    });
  }
  ~TProbeDestination() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }
  std::vector<std::string> Sources() {
    std::lock_guard<std::mutex> LLock(FLock);
    return FSources;
  }

 private:
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FSources;
};

// Each exit's address in a city database of the test's own, under names
// with letters beyond ASCII and countries other than Tor's GeoIP file
// gives, so that the source of each answer shows.
struct TDatabasePlace {
  const char* Address;
  const char* City;    // UTF-8
  const char* Region;  // UTF-8
  const char* Code;
  const char* Country;
};
inline const TDatabasePlace KDatabasePlaces[] = {
    {"127.0.0.11", "Z\xC3\xBCrich", "Z\xC3\xBCrich", "CH", "Switzerland"},
    {"127.0.0.12", "S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo", "BR", "Brazil"},
    {"127.0.0.13", "Troms\xC3\xB8", "Troms", "NO", "Norway"},
    {"127.0.0.14", "Krak\xC3\xB3w", "Ma\xC5\x82opolskie", "PL", "Poland"},
};

inline const TDatabasePlace* DatabasePlaceAt(const std::string& AAddress) {
  for (const TDatabasePlace& LPlace : KDatabasePlaces)
    if (AAddress == LPlace.Address) return &LPlace;
  return nullptr;
}

// The database, written once; its path.
inline const std::string& ExitDatabase() {
  static const std::string LPath = [] {
    std::string LNetworks;
    for (const TDatabasePlace& LPlace : KDatabasePlaces)
      LNetworks += std::string(LNetworks.empty() ? "" : ",") + "[\"" + LPlace.Address + "/32\"," +
                   CityRecord(LPlace.City, LPlace.Region, LPlace.Code, LPlace.Country) + "]";
    const std::string LFile = "/tmp/exitwatch-testnet-cities-" + std::to_string(getpid()) + ".mmdb";
    const std::string LError = WriteGeoDatabase(LFile, LNetworks);
    if (!LError.empty()) ADD_FAILURE() << LError;
    std::atexit(
        [] { std::remove(("/tmp/exitwatch-testnet-cities-" + std::to_string(getpid()) + ".mmdb").c_str()); });
    return LFile;
  }();
  return LPath;
}

// Maps KProbeName to 127.0.0.1 in the network's client, once; returns what
// went wrong, or the empty string.
inline std::string MapProbeName(const peers::TTorNetwork& ANet) {
  static std::string LResult = [&ANet] {
    const std::string LMapping = std::string(KProbeName) + "=127.0.0.1";
    const std::string LAnswer = testnet::detail::ControlExchange(ANet, {"MAPADDRESS " + LMapping});
    return LAnswer.find("250 " + LMapping + "\r\n") == std::string::npos
               ? "MAPADDRESS " + LMapping + " got: " + LAnswer
               : std::string();
  }();
  return LResult;
}

}  // namespace testsupport
