// exitwatch-cli: the command line beside the window, over the same
// libraries and without a window. Its entry point (cli_main.cpp) starts the
// libraries and calls RunCli.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ExitCheck.h"
#include "SysUtils.h"

inline constexpr int KCliExitDone = 0;
inline constexpr int KCliExitFailed = 1;
inline constexpr int KCliExitUsage = 2;
inline constexpr int KCliExitNotChanged = 3;

// The most rounds renew --confirm may be asked for.
inline constexpr int KCliMaxRounds = 100;
inline constexpr int KCliDefaultRounds = 3;
// How long renew waits beyond a delay that Tor announced.
inline constexpr int KCliSwitchGrace = 5000;

class ECliUsageError : public Exception {
 public:
  using Exception::Exception;
};

enum class TCliCommand { ccHelp, ccVersion, ccCheck, ccRenew, ccWatch };

// watch's intervals, in seconds: Tor switches at most once every 10 s, and
// a check every few seconds would only load the service and the exits.
inline constexpr int KCliMinInterval = 10;
inline constexpr int KCliMaxInterval = 86400;
inline constexpr int KCliDefaultEvery = 60;
inline constexpr int KCliMaxCount = 1000000;
// The most countries renew --country takes.
inline constexpr int KCliMaxCountries = 32;

struct TCliOptions {
  TCliCommand Command = TCliCommand::ccHelp;
  bool Json = false;
  bool Confirm = false;
  int Rounds = KCliDefaultRounds;
  // watch: seconds between checks and between renewals (0: none), and the
  // checks to make (0: until a signal).
  int Every = KCliDefaultEvery;
  int RenewEvery = 0;
  int Count = 0;
  // renew: the exit's countries (ISO 3166-1 codes in capitals), or any.
  std::vector<std::string> Countries;
  bool AnyCountry = false;
};

// The arguments after the program's name. --help and --version win over
// everything else; every other problem raises ECliUsageError.
TCliOptions ParseCliArguments(const std::vector<std::string>& AArgs);

// Runs the command line: results on AOut, messages and errors on AErr.
// Returns the exit code.
int RunCli(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr);

namespace detail {

// RunCli with the check's targets (the service's port, the read time-out,
// the wait for Tor's stream events) as tests give them.
int RunCliAt(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr,
             const TCheckTargets& ATargets);

}  // namespace detail
