#include "ExitwatchCli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "AppResourceStrings.h"
#include "CliShared.h"
#include "IdGlobal.h"
#include "JsonWriter.h"
#include "Settings.h"
#include "ShownText.h"
#include "TorDiscovery.h"
#include "TorNewnym.h"
#include "Version.h"

// Shared with the other commands' units through CliShared.h.
namespace detail {

const char* CommandName(TCliCommand ACommand) {
  switch (ACommand) {
    case TCliCommand::ccCheck:
      return "check";
    case TCliCommand::ccRenew:
      return "renew";
    case TCliCommand::ccWatch:
      return "watch";
    default:
      return "";
  }
}

int ParseRounds(const std::string& AText) {
  if (AText.empty() || AText.size() > 3 || AText.find_first_not_of("0123456789") != std::string::npos)
    throw ECliUsageError(FormatArgs(RSCliBadRounds, KCliMaxRounds, AText));
  const int LRounds = std::stoi(AText);
  if (LRounds < 1 || LRounds > KCliMaxRounds)
    throw ECliUsageError(FormatArgs(RSCliBadRounds, KCliMaxRounds, AText));
  return LRounds;
}

// Line breaks inside messages (Tor's replies, the socket layer's texts)
// come as CR LF; a terminal gets LF alone.
std::string TerminalText(const std::string& AText) {
  std::string LText;
  LText.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i)
    if (!(AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n')) LText += AText[i];
  return LText;
}

// The stream the results go to, and the first failure to write it, as
// errno gave it (0 for none). A message that cannot reach standard error
// has nowhere else to go. The command line runs one command at a time.
std::FILE* GResultStream = nullptr;
int GWriteError = 0;

void Print(std::FILE* AStream, const std::string& AText) {
  const bool LFailed = std::fputs(TerminalText(AText).c_str(), AStream) < 0 || std::fflush(AStream) != 0;
  if (LFailed && AStream == GResultStream && GWriteError == 0) GWriteError = errno != 0 ? errno : EIO;
}

std::string MessageOf(const std::exception& AError) {
  const auto* LOwn = dynamic_cast<const Exception*>(&AError);
  return LOwn ? LOwn->Message() : std::string(AError.what());
}

std::string SwitchText(const TTorRenewal& ARenewal) {
  return ARenewal.DelaySeconds > 0 ? FormatArgs(RSCliSwitchedAfterDelay, ARenewal.DelaySeconds)
                                   : std::string(RSCliSwitchedAtOnce);
}

TTorRenewal Renew(TTorController& ATor, std::FILE* AErr) {
  return RenewCircuits(ATor, KCliSwitchGrace,
                       [&](int ASeconds) { Print(AErr, FormatArgs(RSCliDelaying, ASeconds) + "\n"); });
}

// The notes on the addresses that were found because their settings were
// not set, and the same in the JSON object.
void ReportFound(const std::string& AControl, const std::string& ASocks, std::FILE* AErr) {
  if (!AControl.empty()) Print(AErr, FormatArgs(RSCliFoundControl, AControl));
  if (!ASocks.empty()) Print(AErr, FormatArgs(RSCliFoundSocks, ASocks));
}

void AddFound(TJsonObjectWriter& AJson, const std::string& AControl, const std::string& ASocks) {
  if (!AControl.empty()) AJson.Add("tor_control", AControl);
  if (!ASocks.empty()) AJson.Add("tor_socks", ASocks);
}

// "renew": NEWNYM, then Tor's report of the switch.
TCliResult RunRenew(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut,
                    std::FILE* AErr) {
  TCliResult LResult;
  // Both settings are read, and a bad value refused, before anything is
  // sent.
  const std::string LPassword = ControlPassword();
  TTorDiscovery LDiscovery(ATargets.Candidates);
  const std::unique_ptr<TTorController> LConnected = LDiscovery.ConnectControl();
  TTorController& LTor = *LConnected;
  ReportFound(LDiscovery.FoundControl(), "", AErr);
  LTor.Authenticate(LPassword);
  const TTorRenewal LRenewal = Renew(LTor, AErr);
  LResult.Json.Add("switched", LRenewal.Switched).Add("delay_seconds", LRenewal.DelaySeconds);
  AddFound(LResult.Json, LDiscovery.FoundControl(), "");
  if (!LRenewal.Switched) {
    const std::string LMessage = SwitchNotReported(LRenewal);
    Print(AErr, FormatArgs(RSCliError, LMessage));
    LResult.Json.Add("error", LMessage);
    LResult.ExitCode = KCliExitFailed;
    return LResult;
  }
  if (!AOptions.Json) Print(AOut, SwitchText(LRenewal) + "\n");
  LTor.Disconnect();
  return LResult;
}

// The secrets of the settings, as far as they can be read; a setting that
// cannot be read holds nothing to withhold.
void AddSettingSecrets(TSecretTexts& VSecrets) {
  try {
    VSecrets.Add(ControlPassword(), RSSecretPassword, false);
  } catch (const std::exception&) {
  }
  try {
    VSecrets.Add(GeoServiceToken(), RSSecretToken, true);
  } catch (const std::exception&) {
  }
}

// ---- check

// CheckExit with its failure raised: the command ends on it.
TCheckOutcome CheckOnce(const TCheckTargets& ATargets) {
  TCheckOutcome LOutcome = CheckExit(ATargets);
  if (!LOutcome.Succeeded()) throw Exception(*LOutcome.Failure);
  return LOutcome;
}

// Standard error's part of a check: why Tor's view is unknown, or what the
// comparison of the two countries found.
void ReportNotes(const TCheckOutcome& AOutcome, std::FILE* AErr) {
  if (!AOutcome.DatabaseError.empty()) Print(AErr, FormatArgs(RSCliDatabaseNotUsed, AOutcome.DatabaseError));
  if (const std::optional<std::string> LWarning = DatabaseCountryDiffersWarning(AOutcome))
    Print(AErr, FormatArgs(RSCliCountriesDiffer, *LWarning));
  if (!AOutcome.Tor) {
    Print(AErr, FormatArgs(RSCliTorViewUnknown, AOutcome.TorError));
    return;
  }
  // Without a service there is no answer to compare: the location is
  // Tor's exit, looked up here.
  if (AOutcome.Source != TLocationSource::lsService) return;
  if (const std::optional<std::string> LWarning = CountriesDifferWarning(AOutcome)) {
    Print(AErr, FormatArgs(RSCliCountriesDiffer, *LWarning));
  } else if (AOutcome.Match == TCountryMatch::cmNotComparable && !AOutcome.Answer.Country.empty() &&
             CountryCode(AOutcome.Tor->Country)) {
    // Tor has a code; the service gave something else, such as a name.
    Print(AErr, FormatArgs(RSCliCountryNotACode, ShownValue(AOutcome.Answer.Country)));
  }
}

// "tor" (with "countries_differ" when compared) or "tor_error".
void AddTorPart(TJsonObjectWriter& LJson, const TCheckOutcome& AOutcome) {
  if (AOutcome.Tor) {
    TJsonObjectWriter LTor;
    LTor.Add("nickname", AOutcome.Tor->Relay.Nickname)
        .Add("fingerprint", AOutcome.Tor->Relay.Fingerprint)
        .Add("address", AOutcome.Tor->Address);
    if (AOutcome.Tor->Country.empty())
      LTor.AddNull("country");
    else
      LTor.Add("country", AOutcome.Tor->Country);
    LJson.Add("tor", LTor);
    // Any comparison that could be made: Tor's country and, when a database
    // gave one, the database's, each beside the service's.
    if (AOutcome.Match != TCountryMatch::cmNotComparable ||
        AOutcome.DatabaseMatch != TCountryMatch::cmNotComparable)
      LJson.Add("countries_differ", AOutcome.Match == TCountryMatch::cmDiffer ||
                                        AOutcome.DatabaseMatch == TCountryMatch::cmDiffer);
  } else {
    LJson.Add("tor_error", AOutcome.TorError);
  }
}

TJsonObjectWriter CheckJson(const TCheckOutcome& AOutcome) {
  TJsonObjectWriter LJson;
  LJson.Add("source", LocationSourceName(AOutcome.Source));
  LJson.Add("city", AOutcome.Answer.City).Add("country", AOutcome.Answer.Country);
  if (!AOutcome.Region.empty()) LJson.Add("region", AOutcome.Region);
  if (!AOutcome.CountryName.empty()) LJson.Add("country_name", AOutcome.CountryName);
  if (!AOutcome.Answer.Ip.empty()) LJson.Add("ip", AOutcome.Answer.Ip);
  if (!AOutcome.DatabaseName.empty() || !AOutcome.DatabaseDate.empty()) {
    TJsonObjectWriter LDatabase;
    LDatabase.Add("name", AOutcome.DatabaseName).Add("date", AOutcome.DatabaseDate);
    // Beside a service: the database's own entry for Tor's exit address.
    if (AOutcome.Database) {
      LDatabase.Add("city", AOutcome.Database->City)
          .Add("country", IdUpperCase(AOutcome.Database->CountryCode));
      if (!AOutcome.Database->Region.empty()) LDatabase.Add("region", AOutcome.Database->Region);
    }
    LJson.Add("database", LDatabase);
  }
  if (!AOutcome.DatabaseError.empty()) LJson.Add("database_error", AOutcome.DatabaseError);
  AddTorPart(LJson, AOutcome);
  return LJson;
}

TCliResult RunCheck(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut,
                    std::FILE* AErr) {
  const TCheckOutcome LOutcome = CheckExit(ATargets);
  ReportFound(LOutcome.FoundControl, LOutcome.FoundSocks, AErr);
  TCliResult LResult;
  // Tor's part is reported whenever the stream reached Tor, also when the
  // service failed: Tor knows the exit whatever the service answered.
  const bool LTorPart =
      LOutcome.Succeeded() || (LOutcome.TorBesideFailure && (LOutcome.Tor || !LOutcome.TorError.empty()));
  if (!AOptions.Json) {
    if (LOutcome.Succeeded()) Print(AOut, LOutcome.Message() + "\n");
    if (LOutcome.Tor) Print(AOut, TorViewText(*LOutcome.Tor) + "\n");
  }
  if (LOutcome.Succeeded() || LTorPart) ReportNotes(LOutcome, AErr);
  if (LOutcome.Succeeded()) {
    LResult.Json = CheckJson(LOutcome);
  } else {
    Print(AErr, FormatArgs(RSCliError, *LOutcome.Failure));
    LResult.Json.Add("error", *LOutcome.Failure);
    if (LTorPart) AddTorPart(LResult.Json, LOutcome);
    LResult.ExitCode = KCliExitFailed;
  }
  AddFound(LResult.Json, LOutcome.FoundControl, LOutcome.FoundSocks);
  return LResult;
}

// ---- renew --confirm

// What tells two checks' exits apart: Tor's address of the exit when both
// checks know Tor's view, else the address the service saw when both
// answers carry one, else the city and the country.
const char* ComparedBy(const TCheckOutcome& A, const TCheckOutcome& B) {
  if (A.Tor && B.Tor) return "tor_address";
  if (!A.Answer.Ip.empty() && !B.Answer.Ip.empty()) return "ip";
  return "location";
}

bool SameExit(const TCheckOutcome& A, const TCheckOutcome& B) {
  const std::string LBasis = ComparedBy(A, B);
  if (LBasis == "tor_address") return A.Tor->Address == B.Tor->Address;
  if (LBasis == "ip") return A.Answer.Ip == B.Answer.Ip;
  return A.Answer.City == B.Answer.City && A.Answer.Country == B.Answer.Country;
}

std::string LocationLine(const TCheckOutcome& AOutcome) {
  const std::string LCity = ShownValue(AOutcome.Answer.City), LCountry = ShownValue(AOutcome.Answer.Country);
  if (AOutcome.Tor)
    return FormatArgs(RSCliLocationViaExit, LCity, LCountry, ShownNickname(*AOutcome.Tor),
                      ShownValue(AOutcome.Tor->Address));
  if (!AOutcome.Answer.Ip.empty())
    return FormatArgs(RSCliLocationAtAddress, LCity, LCountry, ShownValue(AOutcome.Answer.Ip));
  return FormatArgs(RSCliLocationOnly, LCity, LCountry);
}

// Check, then renew and check again through a fresh SOCKS connection until
// the exit differs from the first one, at most AOptions.Rounds times.
TCliResult RunConfirm(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut,
                      std::FILE* AErr) {
  // Every setting is read, and the control port logged in to, before the
  // first request: without the renewal there is nothing to confirm.
  const std::string LPassword = ControlPassword();
  if (TorSocksAddressIsSet()) TorSocksAddress();
  TTorDiscovery LDiscovery(ATargets.Candidates);
  const std::unique_ptr<TTorController> LConnected = LDiscovery.ConnectControl();
  TTorController& LTor = *LConnected;
  LTor.Authenticate(LPassword);

  const TCheckOutcome LBefore = CheckOnce(ATargets);
  ReportFound(LDiscovery.FoundControl(), LBefore.FoundSocks, AErr);
  ReportNotes(LBefore, AErr);
  TCheckOutcome LAfter = LBefore;
  bool LChanged = false;
  int LRounds = 0;
  while (!LChanged && LRounds < AOptions.Rounds) {
    ++LRounds;
    const TTorRenewal LRenewal = Renew(LTor, AErr);
    if (!LRenewal.Switched) throw Exception(SwitchNotReported(LRenewal));
    LAfter = CheckOnce(ATargets);
    ReportNotes(LAfter, AErr);
    LChanged = !SameExit(LBefore, LAfter);
    Print(AErr, FormatArgs(RSCliRound, LRounds, SwitchText(LRenewal), LocationLine(LAfter)));
  }
  LTor.Disconnect();

  if (!AOptions.Json)
    Print(AOut, FormatArgs(RSCliBefore, LocationLine(LBefore)) +
                    FormatArgs(RSCliAfter, LocationLine(LAfter)) +
                    FormatArgs(LChanged ? RSCliExitChanged : RSCliExitNotChanged, LRounds));
  TCliResult LResult;
  LResult.Json.Add("changed", LChanged)
      .Add("rounds", LRounds)
      .Add("compared_by", ComparedBy(LBefore, LAfter))
      .Add("before", CheckJson(LBefore))
      .Add("after", CheckJson(LAfter));
  AddFound(LResult.Json, LDiscovery.FoundControl(), LBefore.FoundSocks);
  LResult.ExitCode = LChanged ? KCliExitDone : KCliExitNotChanged;
  return LResult;
}

}  // namespace detail

using namespace detail;

TCliOptions ParseCliArguments(const std::vector<std::string>& AArgs) {
  TCliOptions LOptions;
  // "--" ends the options: what follows is never one, not even --help.
  const auto LOptionsEnd = std::find(AArgs.begin(), AArgs.end(), "--");
  auto LGiven = [&](const char* ALong, const char* AShort) {
    return std::find(AArgs.begin(), LOptionsEnd, ALong) != LOptionsEnd ||
           std::find(AArgs.begin(), LOptionsEnd, AShort) != LOptionsEnd;
  };
  if (LGiven("--help", "-h")) return LOptions;
  if (LGiven("--version", "-V")) {
    LOptions.Command = TCliCommand::ccVersion;
    return LOptions;
  }
  std::optional<TCliCommand> LCommand;
  std::optional<std::string> LRounds;
  // The other options with a value, by name, as given.
  TCliValues LValues;
  bool LOptionsEnded = false;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& LArg = AArgs[i];
    if (!LOptionsEnded && LArg == "--") {
      LOptionsEnded = true;
      continue;
    }
    if (!LOptionsEnded && LArg.size() > 1 && LArg[0] == '-') {
      // --name=value or --name value
      const size_t LEqual = LArg.find('=');
      const std::string LName = LArg.substr(0, LEqual);
      if (LName == "--json" || LName == "--confirm" || LName == "--any-country") {
        if (LEqual != std::string::npos) throw ECliUsageError(FormatArgs(RSCliOptionTakesNoValue, LName));
        (LName == "--json"      ? LOptions.Json
         : LName == "--confirm" ? LOptions.Confirm
                                : LOptions.AnyCountry) = true;
      } else if (LName == "--rounds" || IsValueOption(LName)) {
        std::string LValue;
        if (LEqual != std::string::npos) {
          LValue = LArg.substr(LEqual + 1);
        } else {
          if (i + 1 == AArgs.size()) throw ECliUsageError(FormatArgs(RSCliOptionNeedsValue, LName));
          LValue = AArgs[++i];
        }
        if (LName == "--rounds")
          LRounds = LValue;
        else
          LValues[LName] = LValue;
      } else {
        throw ECliUsageError(FormatArgs(RSCliUnknownOption, LArg));
      }
      continue;
    }
    if (LCommand) throw ECliUsageError(FormatArgs(RSCliExtraArgument, LArg));
    if (LArg == "check")
      LCommand = TCliCommand::ccCheck;
    else if (LArg == "renew")
      LCommand = TCliCommand::ccRenew;
    else if (LArg == "watch")
      LCommand = TCliCommand::ccWatch;
    else
      throw ECliUsageError(FormatArgs(RSCliUnknownCommand, LArg));
  }
  if (!LCommand) throw ECliUsageError(RSCliNoCommand);
  LOptions.Command = *LCommand;
  if (LOptions.Confirm && LOptions.Command != TCliCommand::ccRenew)
    throw ECliUsageError(FormatArgs(RSCliOptionNotForCommand, "--confirm", CommandName(LOptions.Command)));
  if (LRounds) {
    if (!LOptions.Confirm) throw ECliUsageError(RSCliRoundsWithoutConfirm);
    LOptions.Rounds = ParseRounds(*LRounds);
  }
  ParseCommandValues(LValues, LOptions);
  return LOptions;
}

namespace {
int RunCliCommand(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr,
                  const TCheckTargets& ATargets);
}  // namespace

int RunCli(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr) {
  return detail::RunCliAt(AArgs, AOut, AErr, TCheckTargets());
}

int detail::RunCliAt(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr,
                     const TCheckTargets& ATargets) {
  GResultStream = AOut;
  GWriteError = 0;
  const int LExitCode = RunCliCommand(AArgs, AOut, AErr, ATargets);
  // A result that did not reach standard output (a full disk, a closed
  // pipe) is a failure, whatever the command found.
  if (GWriteError == 0 && std::fflush(AOut) != 0) GWriteError = errno != 0 ? errno : EIO;
  if (GWriteError != 0) {
    const int LError = GWriteError;
    Print(AErr, FormatArgs(RSCliWriteFailed, std::strerror(LError)));
    return KCliExitFailed;
  }
  return LExitCode;
}

namespace {

int RunCliCommand(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr,
                  const TCheckTargets& ATargets) {
  TCliOptions LOptions;
  try {
    LOptions = ParseCliArguments(AArgs);
  } catch (const ECliUsageError& E) {
    Print(AErr, FormatArgs(RSCliUsageError, E.Message()));
    return KCliExitUsage;
  }
  if (LOptions.Command == TCliCommand::ccHelp) {
    Print(AOut, RSCliHelp);
    return KCliExitDone;
  }
  if (LOptions.Command == TCliCommand::ccVersion) {
    Print(AOut, FormatArgs(RSCliVersion, KExitwatchVersion) + "\n");
    return KCliExitDone;
  }

  for (const std::string& LWarning : SettingsFileWarnings()) Print(AErr, FormatArgs(RSCliWarning, LWarning));
  if (LOptions.Command == TCliCommand::ccWatch) return RunWatch(LOptions, ATargets, AOut, AErr);

  TCliResult LResult;
  // Every failure ends here: its message goes to standard error and, for
  // scripts, into the JSON object.
  std::optional<std::string> LFailure;
  // One reading of the settings file for the whole command.
  const TSettingsScope LSettings;
  try {
    if (LOptions.Command == TCliCommand::ccCheck)
      LResult = RunCheck(LOptions, ATargets, AOut, AErr);
    else if (!LOptions.Countries.empty() || LOptions.AnyCountry)
      LResult = RunRenewCountries(LOptions, ATargets, AOut, AErr);
    else if (LOptions.Confirm)
      LResult = RunConfirm(LOptions, ATargets, AOut, AErr);
    else
      LResult = RunRenew(LOptions, ATargets, AOut, AErr);
  } catch (const std::exception& E) {
    LFailure = MessageOf(E);
  }
  if (LFailure) {
    // The last gate: whatever the message was made of, it leaves without
    // the password or the token. Tor's cookie is known to the control
    // connection alone, which withholds it from every message it makes.
    TSecretTexts LSecrets;
    AddSettingSecrets(LSecrets);
    LFailure = LSecrets.Withhold(*LFailure);
    Print(AErr, FormatArgs(RSCliError, *LFailure));
    LResult.Json = TJsonObjectWriter();
    LResult.Json.Add("error", *LFailure);
    LResult.ExitCode = KCliExitFailed;
  }
  if (LOptions.Json) Print(AOut, LResult.Json.Text() + "\n");
  return LResult.ExitCode;
}

}  // namespace
