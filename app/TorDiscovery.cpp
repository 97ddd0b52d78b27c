#include "TorDiscovery.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "AppResourceStrings.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "TorTextForms.h"

namespace {

// Each try gets at least this much, so that the last one is not judged
// silent before it could have answered.
constexpr int KMinimumTry = 50;
// Tor's summary goes into a message; it is cut there.
constexpr size_t KMaxSummaryLength = 100;

TTorAddress Tcp(const char* AHost, std::uint16_t APort) {
  TTorAddress LAddress;
  LAddress.Host = AHost;
  LAddress.Port = APort;
  return LAddress;
}

std::string MessageOf(const std::exception& AError) {
  const auto* LOwn = dynamic_cast<const Exception*>(&AError);
  return LOwn ? LOwn->Message() : std::string(AError.what());
}

// Why a connect failed, in the system's words ("Connection refused"), or
// that nothing answered within ATimeout ms.
std::string ConnectReason(const std::exception& AError, int ATimeout) {
  if (dynamic_cast<const EIdConnectTimeout*>(&AError)) return FormatArgs(RSTorConnectNoAnswer, ATimeout);
  if (const auto* LSocket = dynamic_cast<const EIdSocketError*>(&AError))
    if (LSocket->GetLastError() != 0) return std::strerror(LSocket->GetLastError());
  return MessageOf(AError);
}

// "A (why), B (why) or C (why)".
std::string TriedList(const std::vector<std::string>& ATried) {
  std::string LText;
  for (size_t i = 0; i < ATried.size(); ++i) {
    if (i > 0) LText += i + 1 == ATried.size() ? RSTorTriedLast : RSTorTriedSeparator;
    LText += ATried[i];
  }
  return LText;
}

// AText with control characters made harmless and cut short: it comes from
// the peer.
std::string Harmless(const std::string& AText) {
  std::string LText = AText.substr(0, KMaxSummaryLength);
  for (char& c : LText)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return LText;
}

}  // namespace

TTorCandidates DefaultTorCandidates() {
  TTorCandidates LCandidates;
  TTorAddress LSocket;
  LSocket.SocketPath = "/run/tor/control";
  LCandidates.Control = {LSocket, Tcp("127.0.0.1", 9051), Tcp("127.0.0.1", 9151)};
  LCandidates.Socks = {Tcp("127.0.0.1", 9050), Tcp("127.0.0.1", 9150)};
  return LCandidates;
}

TTorDiscovery::TTorDiscovery(TTorCandidates ACandidates, int ATimeout)
    : FCandidates(std::move(ACandidates)),
      FDeadline(Ticks64() + static_cast<std::uint64_t>(std::max(0, ATimeout))),
      FTimeout(ATimeout) {}

int TTorDiscovery::TimeLeft() const {
  return std::max(KMinimumTry, ::TimeLeft(FDeadline));
}

std::unique_ptr<TTorController> TTorDiscovery::ConnectControl(int AReplyTimeout) {
  if (TorControlAddressIsSet()) {
    auto LTor = std::make_unique<TTorController>(TorControlAddress(), AReplyTimeout);
    ConnectToTorControl(*LTor, TimeLeft());
    return LTor;
  }
  std::vector<std::string> LTried;
  // A refusal with advice of its own (a socket the user may not use) is
  // kept in full after the list.
  std::string LAdvice;
  for (const TTorAddress& LCandidate : FCandidates.Control) {
    auto LTor = std::make_unique<TTorController>(LCandidate, AReplyTimeout);
    const int LTimeout = TimeLeft();
    LTor->SetConnectTimeout(LTimeout);
    try {
      LTor->Connect();
      FFoundControl = LCandidate.Text();
      return LTor;
    } catch (const ETorControlError& E) {
      LTried.push_back(FormatArgs(RSTorTriedAddress, LCandidate.Text(), std::strerror(EACCES)));
      LAdvice += " " + E.Message();
    } catch (const std::exception& E) {
      LTried.push_back(FormatArgs(RSTorTriedAddress, LCandidate.Text(), ConnectReason(E, LTimeout)));
    }
  }
  throw ETorControlError(FormatArgs(RSTorControlNotFound, TriedList(LTried)) + LAdvice + RSTorControlFix);
}

TTorAddress TTorDiscovery::SocksAddress(TTorController* ALoggedIn) {
  if (TorSocksAddressIsSet()) return TorSocksAddress();
  if (ALoggedIn) {
    // Tor's own answer beats a guess. One that cannot be had leaves the
    // candidates.
    try {
      if (std::optional<TTorAddress> LListener =
              detail::FirstTcpSocksListener(ALoggedIn->GetInfo("net/listeners/socks"))) {
        FFoundSocks = LListener->Text();
        return *LListener;
      }
    } catch (const std::exception&) {
    }
  }
  std::vector<std::string> LTried;
  for (const TTorAddress& LCandidate : FCandidates.Socks) {
    TOwnedPtr<TIdTCPClient> LProbe(TComponent::Create<TIdTCPClient>());
    LProbe->SetHost(LCandidate.Host);
    LProbe->SetPort(LCandidate.Port);
    if (LCandidate.IPv6) LProbe->SetIPVersion(Id_IPv6);
    const int LTimeout = TimeLeft();
    LProbe->SetConnectTimeout(LTimeout);
    try {
      LProbe->Connect();
      LProbe->Disconnect();
      FFoundSocks = LCandidate.Text();
      return LCandidate;
    } catch (const std::exception& E) {
      LTried.push_back(FormatArgs(RSTorTriedAddress, LCandidate.Text(), ConnectReason(E, LTimeout)));
    }
  }
  throw Exception(FormatArgs(RSTorSocksNotFound, TriedList(LTried)) + RSTorSocksFix);
}

void ConnectToTorControl(TTorController& ATor, int ATimeout) {
  ATor.SetConnectTimeout(ATimeout);
  try {
    ATor.Connect();
  } catch (const ETorControlError&) {
    // Already says what is wrong and who may use the socket.
    throw;
  } catch (const std::exception& E) {
    throw ETorControlError(
        FormatArgs(RSTorControlCannotConnect, ATor.Address().Text(), ConnectReason(E, ATimeout)) +
        RSTorControlFix);
  }
}

std::string TorSocksConnectFailure(const TTorAddress& AAddress, const std::string& AReason) {
  return FormatArgs(RSTorSocksCannotConnect, AAddress.Text(), AReason) + RSTorSocksFix;
}

std::optional<TTorAddress> detail::FirstTcpSocksListener(const std::string& AValue) {
  for (const TTorToken& LToken : SplitTorLine(AValue)) {
    if (!LToken.Key.empty() || LToken.Value.compare(0, 5, "unix:") == 0) continue;
    try {
      TTorAddress LAddress = ParseTorAddress(LToken.Value, false, "TorSocksAddress", "Tor");
      // A listener on every interface answers on loopback too.
      if (LAddress.Host == "0.0.0.0") LAddress.Host = "127.0.0.1";
      if (LAddress.IPv6 &&
          TIdStack::MakeCanonicalIPv6Address(LAddress.Host) == TIdStack::MakeCanonicalIPv6Address("::"))
        LAddress.Host = "::1";
      return LAddress;
    } catch (const ESettingsError&) {
    }
  }
  return std::nullopt;
}

std::optional<detail::TTorBootstrap> detail::ParseBootstrapPhase(const std::string& AValue) {
  const std::vector<TTorToken> LTokens = SplitTorLine(AValue);
  const std::optional<std::string> LProgress = TorTokenValue(LTokens, "PROGRESS");
  if (!LProgress || LProgress->empty() || LProgress->size() > 3 ||
      LProgress->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  TTorBootstrap LPhase;
  LPhase.Progress = std::stoi(*LProgress);
  if (LPhase.Progress > 100) return std::nullopt;
  const std::optional<std::string> LSummary = TorTokenValue(LTokens, "SUMMARY");
  LPhase.Summary = Harmless(LSummary.value_or(TorTokenValue(LTokens, "TAG").value_or("")));
  return LPhase;
}
