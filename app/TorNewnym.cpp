#include "TorNewnym.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "AppResourceStrings.h"
#include "IdGlobal.h"

namespace {

constexpr char KRateLimitNotice[] = "NOTICE Rate limiting NEWNYM request: delaying by ";
constexpr char KRateLimitUnit[] = " second(s)";

}  // namespace

TTorRenewal RenewCircuits(TTorController& AController, int AExtraWait,
                          const std::function<void(int ASeconds)>& AOnDelay, int AMaxWait) {
  AController.SetEvents({"SIGNAL", "NOTICE"});
  AController.Expect("SIGNAL NEWNYM");
  TTorRenewal LRenewal;
  // Tor reports a switch at once right after its answer, and a delay as a
  // notice; a delayed switch is reported when the delay is over.
  LRenewal.WaitMs = std::max(0, AController.ReplyTimeout());
  std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(LRenewal.WaitMs);
  bool LNoticed = false;
  for (;;) {
    std::optional<TTorReply> LEvent = AController.NextEvent(TimeLeft(LDeadline));
    if (!LEvent) return LRenewal;
    if (LEvent->Lines.size() != 1) continue;
    const std::string& LText = LEvent->Lines[0].Text;
    if (LText == "SIGNAL NEWNYM") {
      LRenewal.Switched = true;
      return LRenewal;
    }
    const size_t LPrefix = sizeof(KRateLimitNotice) - 1;
    const size_t LUnit = sizeof(KRateLimitUnit) - 1;
    // Only the first notice counts: a peer that repeats it must not keep us
    // waiting.
    if (!LNoticed && LText.size() > LPrefix + LUnit && LText.compare(0, LPrefix, KRateLimitNotice) == 0 &&
        LText.compare(LText.size() - LUnit, LUnit, KRateLimitUnit) == 0) {
      const std::string LNumber = LText.substr(LPrefix, LText.size() - LPrefix - LUnit);
      if (LNumber.empty() || LNumber.size() > 4 ||
          LNumber.find_first_not_of("0123456789") != std::string::npos)
        continue;
      LNoticed = true;
      LRenewal.DelaySeconds = std::stoi(LNumber);
      if (AOnDelay) AOnDelay(LRenewal.DelaySeconds);
      const std::int64_t LWanted =
          static_cast<std::int64_t>(LRenewal.DelaySeconds) * 1000 + std::max(0, AExtraWait);
      LRenewal.DelayCut = LWanted > AMaxWait;
      LRenewal.WaitMs = static_cast<int>(std::clamp<std::int64_t>(LWanted, 0, std::max(0, AMaxWait)));
      LDeadline = Ticks64() + static_cast<std::uint64_t>(LRenewal.WaitMs);
    }
  }
}

std::string SwitchNotReported(const TTorRenewal& ARenewal) {
  const int LWaited = (ARenewal.WaitMs + 999) / 1000;
  if (ARenewal.DelayCut) return FormatArgs(RSTorNewnymDelayTooLong, ARenewal.DelaySeconds, LWaited);
  return FormatArgs(RSTorNewnymNotReported, LWaited);
}
