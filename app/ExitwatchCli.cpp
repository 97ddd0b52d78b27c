#include "ExitwatchCli.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "AppResourceStrings.h"
#include "JsonWriter.h"
#include "Settings.h"
#include "TorController.h"
#include "Version.h"

namespace {

const char* CommandName(TCliCommand ACommand) {
  switch (ACommand) {
    case TCliCommand::ccCheck:
      return "check";
    case TCliCommand::ccRenew:
      return "renew";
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

// What a command reports: its JSON object, and whether it failed.
struct TCliResult {
  TJsonObjectWriter Json;
  int ExitCode = KCliExitDone;
};

void Print(std::FILE* AStream, const std::string& AText) {
  std::fputs(AText.c_str(), AStream);
  std::fflush(AStream);
}

// "renew": NEWNYM, then Tor's report of the switch.
TCliResult RunRenew(const TCliOptions& AOptions, std::FILE* AOut, std::FILE* AErr) {
  TCliResult LResult;
  // Both settings are read, and a bad value refused, before anything is
  // sent.
  const std::string LPassword = ControlPassword();
  const TTorAddress LAddress = TorControlAddress();
  TTorController LTor(LAddress);
  LTor.Connect();
  LTor.Authenticate(LPassword);
  const TTorRenewal LRenewal = RenewCircuits(
      LTor, KCliSwitchGrace, [&](int ASeconds) { Print(AErr, FormatArgs(RSCliDelaying, ASeconds) + "\n"); });
  LResult.Json.Add("switched", LRenewal.Switched).Add("delay_seconds", LRenewal.DelaySeconds);
  if (!LRenewal.Switched) {
    const int LWaited = (LRenewal.DelaySeconds * 1000 +
                         (LRenewal.DelaySeconds > 0 ? KCliSwitchGrace : LTor.ReplyTimeout()) + 999) /
                        1000;
    const std::string LMessage = FormatArgs(RSTorNewnymNotReported, LWaited);
    Print(AErr, FormatArgs(RSCliError, LMessage));
    LResult.Json.Add("error", LMessage);
    LResult.ExitCode = KCliExitFailed;
    return LResult;
  }
  if (!AOptions.Json)
    Print(AOut, (LRenewal.DelaySeconds > 0 ? FormatArgs(RSCliSwitchedAfterDelay, LRenewal.DelaySeconds)
                                           : std::string(RSCliSwitchedAtOnce)) +
                    "\n");
  LTor.Disconnect();
  return LResult;
}

}  // namespace

TCliOptions ParseCliArguments(const std::vector<std::string>& AArgs) {
  TCliOptions LOptions;
  if (std::find(AArgs.begin(), AArgs.end(), "--help") != AArgs.end()) return LOptions;
  if (std::find(AArgs.begin(), AArgs.end(), "--version") != AArgs.end()) {
    LOptions.Command = TCliCommand::ccVersion;
    return LOptions;
  }
  std::optional<TCliCommand> LCommand;
  std::optional<std::string> LRounds;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& LArg = AArgs[i];
    if (LArg.size() > 1 && LArg[0] == '-') {
      // --name=value or --name value
      const size_t LEqual = LArg.find('=');
      const std::string LName = LArg.substr(0, LEqual);
      if (LName == "--json" || LName == "--confirm") {
        if (LEqual != std::string::npos) throw ECliUsageError(FormatArgs(RSCliOptionTakesNoValue, LName));
        (LName == "--json" ? LOptions.Json : LOptions.Confirm) = true;
      } else if (LName == "--rounds") {
        if (LEqual != std::string::npos) {
          LRounds = LArg.substr(LEqual + 1);
        } else {
          if (i + 1 == AArgs.size()) throw ECliUsageError(FormatArgs(RSCliOptionNeedsValue, LName));
          LRounds = AArgs[++i];
        }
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
  return LOptions;
}

int RunCli(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr) {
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

  TCliResult LResult;
  // Every failure ends here: its message goes to standard error and, for
  // scripts, into the JSON object.
  std::optional<std::string> LFailure;
  try {
    if (LOptions.Command == TCliCommand::ccRenew && !LOptions.Confirm)
      LResult = RunRenew(LOptions, AOut, AErr);
    else
      throw Exception(FormatArgs(RSCliNotBuiltYet, LOptions.Confirm ? "renew --confirm" : "check"));
  } catch (const Exception& E) {
    LFailure = E.Message();
  } catch (const std::exception& E) {
    LFailure = E.what();
  }
  if (LFailure) {
    Print(AErr, FormatArgs(RSCliError, *LFailure));
    LResult.Json = TJsonObjectWriter();
    LResult.Json.Add("error", *LFailure);
    LResult.ExitCode = KCliExitFailed;
  }
  if (LOptions.Json) Print(AOut, LResult.Json.Text() + "\n");
  return LResult.ExitCode;
}
