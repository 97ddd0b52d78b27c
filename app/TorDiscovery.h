// Finding the local Tor when its addresses are not set: the places where
// the common Tors listen (Debian's system tor on its control socket and
// SOCKS port 9050, Tor Browser on 9150/9151, a tor of one's own on 9051),
// tried in order, each connect bounded, so that a new user's machine works
// without editing the settings. A set address is used as it is, never
// replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Settings.h"
#include "TorController.h"

// How long the whole search may take: a refused connect is immediate, a
// silent one (a filtered port) would otherwise take the system's minutes.
inline constexpr int KTorDiscoveryTimeout = 1000;

// The places tried when an address is not set, in their order.
struct TTorCandidates {
  std::vector<TTorAddress> Control;
  std::vector<TTorAddress> Socks;
};
// unix:/run/tor/control, 127.0.0.1:9051, 127.0.0.1:9151; 127.0.0.1:9050,
// 127.0.0.1:9150.
TTorCandidates DefaultTorCandidates();

class TTorDiscovery {
 public:
  explicit TTorDiscovery(TTorCandidates ACandidates = DefaultTorCandidates(),
                         int ATimeout = KTorDiscoveryTimeout);

  // A controller connected to TorControlAddress or, when that is not set,
  // to the first candidate that accepts a connection. A bad setting raises
  // its ESettingsError; a connection that fails raises an ETorControlError
  // that names every address tried, why, and what to do.
  std::unique_ptr<TTorController> ConnectControl(int AReplyTimeout = KTorControlReadTimeout);
  // TorSocksAddress or, when that is not set: the first TCP SOCKS listener
  // of the Tor that ALoggedIn (when given) is logged in to, else the first
  // candidate that accepts a connection. Raises as ConnectControl does, the
  // failure to connect as a plain Exception.
  TTorAddress SocksAddress(TTorController* ALoggedIn);

  // The address found by looking; empty when it was set, or not found.
  const std::string& FoundControl() const { return FFoundControl; }
  const std::string& FoundSocks() const { return FFoundSocks; }

 private:
  int TimeLeft() const;

  TTorCandidates FCandidates;
  std::uint64_t FDeadline = 0;
  int FTimeout;
  std::string FFoundControl;
  std::string FFoundSocks;
};

// ATor.Connect() within ATimeout ms, a failure raised as an ETorControlError
// that names the address, the reason and what to do.
void ConnectToTorControl(TTorController& ATor, int ATimeout = KTorDiscoveryTimeout);

// The failure to connect to the SOCKS port at AAddress, for a connect that
// the check's own request made: the address, the reason and what to do.
std::string TorSocksConnectFailure(const TTorAddress& AAddress, const std::string& AReason);

namespace detail {
// The first TCP listener of Tor's answer to GETINFO net/listeners/socks
// (quoted addresses separated by blanks); unix: sockets are skipped, as the
// check speaks TCP, and an address on every interface is reached on
// loopback. None when there is no usable one.
std::optional<TTorAddress> FirstTcpSocksListener(const std::string& AValue);
// Tor's bootstrap progress and summary from GETINFO status/bootstrap-phase
// ("NOTICE BOOTSTRAP PROGRESS=5 TAG=conn SUMMARY=\"Connecting\""); none when
// the answer has no progress.
struct TTorBootstrap {
  int Progress = 0;
  std::string Summary;
};
std::optional<TTorBootstrap> ParseBootstrapPhase(const std::string& AValue);
}  // namespace detail
