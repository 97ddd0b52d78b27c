// renew --country and renew --any-country (see CliShared.h).
#include <algorithm>
#include <memory>
#include <optional>

#include "AppResourceStrings.h"
#include "CliShared.h"
#include "IdGlobal.h"
#include "Settings.h"
#include "TorDiscovery.h"
#include "TorExitCountry.h"

namespace {

std::string JoinCodes(const std::vector<std::string>& ACodes) {
  std::string LText;
  for (const std::string& LCode : ACodes) LText += (LText.empty() ? "" : ",") + LCode;
  return LText;
}

// Whether Tor's own GeoIP country of the check's exit is one of ACodes; the
// service's country is not asked: it may differ, and the exit may forge it.
bool ExitInCountries(const TCheckOutcome& AOutcome, const std::vector<std::string>& ACodes) {
  if (!AOutcome.Tor) return false;
  const std::optional<std::string> LCode = CountryCode(AOutcome.Tor->Country);
  return LCode && std::find(ACodes.begin(), ACodes.end(), *LCode) != ACodes.end();
}

}  // namespace

detail::TCliResult detail::RunRenewCountries(const TCliOptions& AOptions, const TCheckTargets& ATargets,
                                             std::FILE* AOut, std::FILE* AErr) {
  // Every setting is read, and a bad value refused, before anything is
  // sent.
  const std::string LPassword = ControlPassword();
  if (AOptions.Confirm && TorSocksAddressIsSet()) TorSocksAddress();
  TTorDiscovery LDiscovery(ATargets.Candidates);
  const std::unique_ptr<TTorController> LConnected = LDiscovery.ConnectControl();
  TTorController& LTor = *LConnected;
  ReportFound(LDiscovery.FoundControl(), "", AErr);
  LTor.Authenticate(LPassword);
  if (AOptions.AnyCountry) {
    ResetExitCountries(LTor);
    Print(AErr, RSCliExitNodesReset);
  } else {
    // Without GeoIP data Tor would take the option and match no exit.
    RequireTorGeoIP(LTor);
    SetExitCountries(LTor, AOptions.Countries);
    Print(AErr, FormatArgs(RSCliExitNodesSet, ExitNodesForCountries(AOptions.Countries)));
  }

  TCliResult LResult;
  TTorRenewal LRenewal;
  std::optional<TCheckOutcome> LCheck;
  bool LInCountries = false;
  int LRounds = 0;
  do {
    ++LRounds;
    LRenewal = Renew(LTor, AErr);
    if (!LRenewal.Switched) break;
    if (!AOptions.Confirm) break;
    LCheck = CheckOnce(ATargets);
    ReportNotes(*LCheck, AErr);
    LInCountries = ExitInCountries(*LCheck, AOptions.Countries);
    Print(AErr, FormatArgs(RSCliRound, LRounds, SwitchText(LRenewal), LocationLine(*LCheck)));
  } while (!LInCountries && LRounds < AOptions.Rounds);
  LResult.Json.Add("switched", LRenewal.Switched)
      .Add("delay_seconds", LRenewal.DelaySeconds)
      .Add("countries", AOptions.Countries);
  AddFound(LResult.Json, LDiscovery.FoundControl(), "");
  if (!LRenewal.Switched) {
    const std::string LMessage = SwitchNotReported(LRenewal);
    Print(AErr, FormatArgs(RSCliError, LMessage));
    LResult.Json.Add("error", LMessage);
    LResult.ExitCode = KCliExitFailed;
    return LResult;
  }
  LTor.Disconnect();
  if (!AOptions.Confirm) {
    if (!AOptions.Json) Print(AOut, SwitchText(LRenewal) + "\n");
    return LResult;
  }
  const std::string LCodes = JoinCodes(AOptions.Countries);
  if (!AOptions.Json)
    Print(AOut,
          FormatArgs(RSCliAfter, LocationLine(*LCheck)) +
              FormatArgs(LInCountries ? RSCliExitInCountries : RSCliExitNotInCountries, LCodes, LRounds));
  LResult.Json.Add("rounds", LRounds).Add("in_countries", LInCountries).Add("after", CheckJson(*LCheck));
  LResult.ExitCode = LInCountries ? KCliExitDone : KCliExitNotChanged;
  return LResult;
}
