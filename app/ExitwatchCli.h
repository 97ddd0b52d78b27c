// exitwatch-cli: the command line beside the window, over the same
// libraries and without a window. Its entry point (cli_main.cpp) starts the
// libraries and calls RunCli.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "LocationCheck.h"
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
// How long check waits, once the answer is in, for Tor's events about its
// stream; Tor sent them before the answer could arrive, so this is slack.
inline constexpr int KCliStreamEventWait = 3000;

class ECliUsageError : public Exception {
 public:
  using Exception::Exception;
};

enum class TCliCommand { ccHelp, ccVersion, ccCheck, ccRenew };

struct TCliOptions {
  TCliCommand Command = TCliCommand::ccHelp;
  bool Json = false;
  bool Confirm = false;
  int Rounds = KCliDefaultRounds;
};

// The arguments after the program's name. --help and --version win over
// everything else; every other problem raises ECliUsageError.
TCliOptions ParseCliArguments(const std::vector<std::string>& AArgs);

// Runs the command line: results on AOut, messages and errors on AErr.
// Returns the exit code.
int RunCli(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr);

namespace detail {

// What check and renew --confirm reach besides the settings: the program's
// fixed service port and read time-out; tests give their own.
struct TCliTargets {
  std::uint16_t ServicePort = KGeoServicePort;
  int ReadTimeout = KLocationReadTimeout;
  int StreamEventWait = KCliStreamEventWait;
};

// RunCli with ATargets.
int RunCliAt(const std::vector<std::string>& AArgs, std::FILE* AOut, std::FILE* AErr,
             const TCliTargets& ATargets);

// Tor's country (from its GeoIP data, lower case) beside the service's.
// They are compared only when both are two-letter codes, in any case: the
// service may give a country's name instead, and Tor gives "??" for an
// address it has no country for. "UK", which some services use, stands for
// GB as in Tor's data.
enum class TCountryMatch { cmSame, cmDiffer, cmNotComparable };
TCountryMatch CompareCountries(const std::string& AServiceCountry, const std::string& ATorCountry);

}  // namespace detail
