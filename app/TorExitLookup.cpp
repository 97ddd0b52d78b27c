#include "TorExitLookup.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "IdStack.h"
#include "ShownText.h"
#include "TorTextForms.h"

namespace {

bool IsFingerprint(const std::string& AText) {
  return AText.size() == 40 &&
         std::all_of(AText.begin(), AText.end(), [](char c) { return detail::TorHexValue(c) >= 0; });
}

// An "address:port" without the brackets round an IPv6 address, so that
// either way of writing our own address finds the stream.
std::string WithoutBrackets(const std::string& AAddress) {
  std::string LResult;
  LResult.reserve(AAddress.size());
  for (char c : AAddress)
    if (c != '[' && c != ']') LResult += c;
  return LResult;
}

}  // namespace

std::optional<TTorStreamEvent> ParseStreamEvent(const TTorReply& AEvent) {
  if (!AEvent.IsEvent() || AEvent.Lines.size() != 1) return std::nullopt;
  const std::vector<detail::TTorToken> LTokens = detail::SplitTorLine(AEvent.Lines[0].Text);
  // STREAM <id> <status> <circuit> <target>, then keyword arguments.
  if (LTokens.size() < 5 || LTokens[0].Value != "STREAM") return std::nullopt;
  for (size_t i = 0; i < 5; ++i)
    if (!LTokens[i].Key.empty()) return std::nullopt;
  TTorStreamEvent LStream;
  LStream.StreamId = LTokens[1].Value;
  LStream.Status = LTokens[2].Value;
  LStream.CircuitId = LTokens[3].Value;
  LStream.Target = LTokens[4].Value;
  LStream.SourceAddr = detail::TorTokenValue(LTokens, "SOURCE_ADDR").value_or(std::string());
  LStream.Purpose = detail::TorTokenValue(LTokens, "PURPOSE").value_or(std::string());
  LStream.Reason = detail::TorTokenValue(LTokens, "REASON").value_or(std::string());
  return LStream;
}

std::string WaitForStreamCircuit(TTorController& AController, const std::string& ASourceAddr, int ATimeout,
                                 bool AAttachedSuffices) {
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(0, ATimeout));
  const std::string LSource = WithoutBrackets(ASourceAddr);
  std::string LStreamId;
  for (;;) {
    std::optional<TTorReply> LEvent = AController.NextEvent(TimeLeft(LDeadline));
    if (!LEvent) throw ETorControlError(FormatArgs(RSTorStreamNotSeen, ASourceAddr, ATimeout));
    const std::optional<TTorStreamEvent> LStream = ParseStreamEvent(*LEvent);
    if (!LStream) continue;
    // Only the NEW event names the source; later ones name the stream.
    if (LStreamId.empty()) {
      if (LStream->Status == "NEW" && !LSource.empty() && WithoutBrackets(LStream->SourceAddr) == LSource)
        LStreamId = LStream->StreamId;
      continue;
    }
    if (LStream->StreamId != LStreamId) continue;
    if (LStream->Status == "SUCCEEDED" || (AAttachedSuffices && LStream->Status == "SENTCONNECT"))
      return LStream->CircuitId;
    // The stream's fields are Tor's text, decoded from quoted strings too.
    if (LStream->Status == "FAILED" || LStream->Status == "CLOSED")
      throw AController.Error(
          FormatArgs(RSTorStreamFailed, ShownValue(LStreamId), ASourceAddr,
                     ShownValue(LStream->Reason.empty() ? LStream->Status
                                                        : LStream->Status + " REASON=" + LStream->Reason)));
  }
}

std::optional<TTorRelay> ExitOfCircuit(const std::string& ACircuitStatus, const std::string& ACircuitId) {
  for (const std::string& LLine : detail::SplitTorLines(ACircuitStatus)) {
    // <id> <status> [<path>] [keyword arguments]
    const std::vector<std::string> LWords = detail::SplitTorWords(LLine);
    if (LWords.size() < 3 || LWords[0] != ACircuitId) continue;
    const std::string& LPath = LWords[2];
    if (LPath.empty() || LPath[0] != '$') return std::nullopt;
    // The exit is the last hop: "$FP~nickname", "$FP=nickname" or "$FP".
    const std::string LHop = LPath.substr(LPath.rfind(',') == std::string::npos ? 0 : LPath.rfind(',') + 1);
    if (LHop.empty() || LHop[0] != '$') return std::nullopt;
    const size_t LMark = LHop.find_first_of("~=");
    TTorRelay LRelay;
    LRelay.Fingerprint = LHop.substr(1, LMark == std::string::npos ? std::string::npos : LMark - 1);
    if (LMark != std::string::npos) LRelay.Nickname = LHop.substr(LMark + 1);
    if (!IsFingerprint(LRelay.Fingerprint)) return std::nullopt;
    return LRelay;
  }
  return std::nullopt;
}

std::string AddressOfRouterStatus(const std::string& AStatus) {
  for (const std::string& LLine : detail::SplitTorLines(AStatus)) {
    // r <nickname> <identity> <digest> <date> <time> <address> <ORPort> <DirPort>
    if (LLine.compare(0, 2, "r ") != 0) continue;
    const std::vector<std::string> LWords = detail::SplitTorWords(LLine);
    if (LWords.size() < 7 || !TIdStack::IsIP(LWords[6])) return std::string();
    return LWords[6];
  }
  return std::string();
}

TTorExitView LookUpExit(TTorController& AController, const std::string& ACircuitId) {
  TTorExitView LView;
  LView.CircuitId = ACircuitId;
  const std::optional<TTorRelay> LRelay = ExitOfCircuit(AController.GetInfo("circuit-status"), ACircuitId);
  if (!LRelay) throw AController.Error(FormatArgs(RSTorCircuitNotListed, ShownValue(ACircuitId)));
  LView.Relay = *LRelay;
  LView.Address = AddressOfRouterStatus(AController.GetInfo("ns/id/" + LRelay->Fingerprint));
  if (LView.Address.empty())
    throw AController.Error(FormatArgs(RSTorRouterStatusNoAddress, LRelay->Fingerprint));
  // A Tor without GeoIP data has no country to give; that is no failure.
  const std::string LKey = "ip-to-country/" + LView.Address;
  const TTorReply LCountry = AController.Command("GETINFO " + LKey, "GETINFO " + LKey);
  if (LCountry.Code() != "551") {
    if (!LCountry.IsSuccess())
      throw AController.Error(FormatArgs(RSTorControlRefused, "GETINFO " + LKey, LCountry.ForMessage()));
    for (const TTorReplyLine& LLine : LCountry.Lines)
      if (LLine.Text.compare(0, LKey.size() + 1, LKey + "=") == 0)
        LView.Country = LLine.Text.substr(LKey.size() + 1);
  }
  // The view is shown and written out: none of its parts may carry a
  // secret that Tor echoed.
  for (const std::string* LPart :
       {&LView.Relay.Nickname, &LView.Relay.Fingerprint, &LView.Address, &LView.Country})
    if (const char* LSecret = AController.Secrets().Repeated(*LPart))
      throw ETorControlError(FormatArgs(RSMessageWithheld, LSecret));
  return LView;
}
