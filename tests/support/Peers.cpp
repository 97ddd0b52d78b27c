/*
 * Runs the shell scripts that start, query and stop the daemons the tests talk to. RunProcess
 * spawns a command and gathers its output within a time limit; RunPeerScript builds on it, and
 * ParseKeyValues turns the KEY=VALUE lines printed into a map. A TPeerDaemon is running once
 * constructed, answers questions from that map, and has its script stop it on destruction unless
 * another process started it. Derived peers mostly translate options into script arguments.
 * Daemons shared between tests live in a GoogleTest environment that stops them at the end.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace peers {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Starting a daemon takes well under a second here; the bound only keeps a
// stuck script from hanging the test.
constexpr auto StartTimeout = 60s;
// Bounds one run of a script's stop command, also when it cleans up after a failed start.
constexpr auto StopTimeout = 30s;

// Closes its descriptor on every way out, so the exceptions thrown in RunProcess leak no pipe
// ends. Copying is off because two owners would close the same number twice.
class TFd {
 public:
  explicit TFd(int AFd = -1) : FFd(AFd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    // The -1 lets RunProcess close a pipe end early and the destructor run later without a second
    // close.
    FFd = -1;
  }

 private:
  int FFd;
};

// Reads errno, so it must be called right after the call that failed.
std::string ErrnoText(const char* AWhat) {
  return std::string(AWhat) + ": " + std::strerror(errno);
}

// For messages only: arguments are not quoted, so the result cannot be split back reliably.
std::string Joined(const std::vector<std::string>& AArgv) {
  std::string LResult;
  for (const auto& LArg : AArgv) {
    if (!LResult.empty()) LResult += ' ';
    LResult += LArg;
  }
  return LResult;
}

// Reads what is there; false at end of file or on an error.
bool Drain(int AFd, std::string& AInto) {
  // The descriptor must be non-blocking: EAGAIN is how the loop learns that nothing more is there
  // for now. On a blocking one, read would wait for the writer instead.
  char LBuf[4096];
  for (;;) {
    ssize_t N = ::read(AFd, LBuf, sizeof LBuf);
    if (N > 0) {
      AInto.append(LBuf, static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// A process ended by a signal has no exit code and gets -1, which Describe relies on to tell the
// two apart.
int ExitCodeOf(int AStatus) {
  return WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : -1;
}

std::vector<std::string> PortArg(const char* AOption, uint16_t APort) {
  // Port 0 means that the caller names none: the option is left out altogether.
  if (APort == 0) return {};
  return {AOption, std::to_string(APort)};
}

void AddOption(std::vector<std::string>& AArgs, const char* AOption, const std::string& AValue) {
  // An empty value drops the option together with its value, so an empty string cannot be passed
  // on to a script this way.
  if (AValue.empty()) return;
  AArgs.push_back(AOption);
  AArgs.push_back(AValue);
}

// Gives the state letter and the start time of a process, or nothing when it is gone or the line
// cannot be read. The start time tells a process from a later one with the same PID.
std::optional<std::pair<char, unsigned long long>> ReadProcStat(pid_t APid) {
  std::ifstream LIn("/proc/" + std::to_string(APid) + "/stat");
  std::string LStat;
  if (!std::getline(LIn, LStat)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  size_t LPos = LStat.rfind(')');
  if (LPos == std::string::npos) return std::nullopt;
  // For a line such as "12 (a) b) S 1 ..." the text after the last ')' begins with the state, S,
  // which is field 3.
  std::istringstream LFields(LStat.substr(LPos + 1));
  char LState = '?';
  std::string LSkip;
  LFields >> LState;
  // Fields 4..21 lie between the state (3) and the start time (22).
  for (int I = 4; I <= 21; ++I) LFields >> LSkip;
  unsigned long long LStart = 0;
  if (!(LFields >> LStart)) return std::nullopt;
  return std::make_pair(LState, LStart);
}

}  // namespace

std::string TProcessRun::Describe() const {
  // A time-out is named first, because the killed process has no useful exit code.
  std::string LResult = TimedOut
                            ? "timed out"
                            : (ExitCode < 0 ? "killed by a signal" : "exit code " + std::to_string(ExitCode));
  LResult += "\n--- stdout:\n" + Out + "\n--- stderr:\n" + Err;
  return LResult;
}

// Returns normally for a non-zero exit and for a time-out, both recorded in the result. It throws
// when the program cannot be run or waited for. One deadline covers both reading the output and
// waiting for the exit.
TProcessRun RunProcess(const std::vector<std::string>& AArgv, std::chrono::milliseconds ATimeout) {
  if (AArgv.empty()) throw EPeerError("RunProcess: no program");
  int LOutPipe[2], LErrPipe[2];
  // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; a copy of the write end
  // held there would delay the end of file. The copies that dup2 makes for the child do not carry
  // the flag.
  if (::pipe2(LOutPipe, O_CLOEXEC) != 0) throw EPeerError(ErrnoText("pipe2"));
  TFd LOutRead(LOutPipe[0]), LOutWrite(LOutPipe[1]);
  if (::pipe2(LErrPipe, O_CLOEXEC) != 0) throw EPeerError(ErrnoText("pipe2"));
  TFd LErrRead(LErrPipe[0]), LErrWrite(LErrPipe[1]);

  std::vector<std::string> LEnvText;
  for (char** E = environ; *E; ++E) {
    // An inherited OWNER_PID, itself perhaps set by an outer run, is dropped so that the script
    // sees just the entry added below. The 10 is the length of "OWNER_PID=".
    if (std::strncmp(*E, "OWNER_PID=", 10) != 0) LEnvText.emplace_back(*E);
  }
  LEnvText.push_back("OWNER_PID=" + std::to_string(::getpid()));
  std::vector<char*> LEnv, LArgv;
  // Pointers are taken only after LEnvText is complete: adding to it could move its strings and
  // leave them dangling.
  for (auto& S : LEnvText) LEnv.push_back(S.data());
  LEnv.push_back(nullptr);
  // posix_spawnp wants pointers to non-const text, so the arguments are copied into strings that
  // live until after the call.
  std::vector<std::string> LArgText(AArgv);
  for (auto& S : LArgText) LArgv.push_back(S.data());
  LArgv.push_back(nullptr);

  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  // With /dev/null as standard input, a script that reads gets the end of file instead of waiting
  // at the terminal.
  posix_spawn_file_actions_addopen(&LActions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&LActions, LOutWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&LActions, LErrWrite.Get(), 2);
  posix_spawnattr_t LAttr;
  posix_spawnattr_init(&LAttr);
  // Its own process group, so a timeout can end the script with its children.
  posix_spawnattr_setpgroup(&LAttr, 0);
  sigset_t LNone, LDefaults;
  // Blocked and ignored signals would be inherited by the new program. The empty mask and the
  // default actions make it start the same way whatever the test program has set.
  sigemptyset(&LNone);
  sigemptyset(&LDefaults);
  sigaddset(&LDefaults, SIGPIPE);
  sigaddset(&LDefaults, SIGCHLD);
  posix_spawnattr_setsigmask(&LAttr, &LNone);
  posix_spawnattr_setsigdefault(&LAttr, &LDefaults);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&LAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t LPid = 0;
  int LRc = ::posix_spawnp(&LPid, LArgv[0], &LActions, &LAttr, LArgv.data(), LEnv.data());
  posix_spawn_file_actions_destroy(&LActions);
  posix_spawnattr_destroy(&LAttr);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(LRc) and not
  // ErrnoText.
  if (LRc != 0) throw EPeerError("cannot run " + Joined(AArgv) + ": " + std::strerror(LRc));
  // The parent must give up its write ends, or the pipes would never report the end of file after
  // the child has closed its own.
  LOutWrite.Close();
  LErrWrite.Close();
  ::fcntl(LOutRead.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(LErrRead.Get(), F_SETFL, O_NONBLOCK);

  TProcessRun LRun;
  const auto LDeadline = TClock::now() + ATimeout;
  bool LOutOpen = true, LErrOpen = true;
  // Both pipes are read in one loop: reading one to its end first could block a child that has
  // filled the other.
  while ((LOutOpen || LErrOpen) && TClock::now() < LDeadline) {
    // poll ignores an entry with descriptor -1, so a stream that has ended no longer wakes the
    // loop.
    pollfd LFds[2] = {{LOutOpen ? LOutRead.Get() : -1, POLLIN, 0},
                      {LErrOpen ? LErrRead.Get() : -1, POLLIN, 0}};
    auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now()).count();
    // Between 1 and 1000 ms: 60000 ms left gives a poll of 1000, and 0 ms left gives 1. A negative
    // value would mean waiting without limit.
    int N = ::poll(LFds, 2, static_cast<int>(std::max<long long>(1, std::min<long long>(LLeft, 1000))));
    if (N < 0 && errno != EINTR) break;
    // A closed pipe may report POLLHUP without POLLIN; Drain must run then too, to see the end of
    // file and clear the flag.
    if (LOutOpen && (LFds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      LOutOpen = Drain(LOutRead.Get(), LRun.Out);
    if (LErrOpen && (LFds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      LErrOpen = Drain(LErrRead.Get(), LRun.Err);
  }
  int LStatus = 0;
  // The exit is checked before the deadline. A script that has ended, while a process it left
  // behind kept a pipe open until the deadline, is therefore not counted as timed out.
  for (;;) {
    pid_t W = ::waitpid(LPid, &LStatus, WNOHANG);
    if (W == LPid) break;
    if (W < 0 && errno != EINTR) throw EPeerError(ErrnoText("waitpid"));
    // The negative PID addresses the process group made at the spawn, so the script's children are
    // killed as well. The blocking waitpid afterwards keeps the killed script from staying a
    // zombie.
    if (TClock::now() >= LDeadline) {
      LRun.TimedOut = true;
      ::kill(-LPid, SIGKILL);
      while (::waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  LRun.ExitCode = ExitCodeOf(LStatus);
  return LRun;
}

std::string PeerScriptDir() {
  return std::string(EXITWATCH_SOURCE_DIR) + "/tests/peers";
}

TProcessRun RunPeerScript(const std::string& AScript, const std::vector<std::string>& AArgs,
                          std::chrono::milliseconds ATimeout) {
  // Run through bash by its path, so the script file needs no execute permission.
  std::vector<std::string> LArgv{"bash", PeerScriptDir() + "/" + AScript};
  LArgv.insert(LArgv.end(), AArgs.begin(), AArgs.end());
  return RunProcess(LArgv, ATimeout);
}

// Picks out the KEY=VALUE lines and passes over everything else a script prints. The first '='
// splits the line, so "URL=a=b" gives URL the value "a=b". A key may hold capitals, digits and
// underscores, which rules out "note x=1". The last of several equal keys wins.
std::map<std::string, std::string> ParseKeyValues(const std::string& AText) {
  std::map<std::string, std::string> LValues;
  std::istringstream LIn(AText);
  std::string LLine;
  while (std::getline(LIn, LLine)) {
    size_t LEq = LLine.find('=');
    if (LEq == std::string::npos || LEq == 0) continue;
    std::string LKey = LLine.substr(0, LEq);
    bool LIsKey = true;
    for (char C : LKey) LIsKey = LIsKey && ((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_');
    if (LIsKey) LValues[LKey] = LLine.substr(LEq + 1);
  }
  return LValues;
}

// Compares the start time as well as the PID, since the system may have given the number to
// another process. A zombie or dead entry counts as not running, although it is still listed in
// /proc.
bool ProcessAlive(pid_t APid, unsigned long long AStartTime) {
  auto LStat = ReadProcStat(APid);
  if (!LStat) return false;
  if (LStat->first == 'Z' || LStat->first == 'X' || LStat->first == 'x') return false;
  return LStat->second == AStartTime;
}

// Runs the script's start command and waits for it to end; the daemon goes on by itself and is
// known here by the PID and start time printed.
TPeerDaemon::TPeerDaemon(std::string AScript, std::vector<std::string> AStartArgs,
                         std::chrono::milliseconds ATimeout)
    : FScript(std::move(AScript)) {
  std::vector<std::string> LArgs{"start"};
  LArgs.insert(LArgs.end(), AStartArgs.begin(), AStartArgs.end());
  TProcessRun LRun = RunPeerScript(FScript, LArgs, ATimeout);
  FValues = ParseKeyValues(LRun.Out);
  const std::string LWhat = FScript + " " + Joined(LArgs);
  // These three values are the least the class needs: two identify the process, and STATE_DIR
  // tells the stop command what to stop.
  if (!LRun.Succeeded() || !FValues.count("PID") || !FValues.count("PID_START") ||
      !FValues.count("STATE_DIR")) {
    // A daemon may be running although the script failed later on: stop it.
    if (FValues.count("STATE_DIR")) RunPeerScript(FScript, {"stop", FValues["STATE_DIR"]}, StopTimeout);
    throw EPeerError("could not start a daemon with " + LWhat + ": " + LRun.Describe());
  }
  // The destructor does not run for an object whose constructor throws, so a daemon with an
  // unreadable PID has to be stopped here.
  try {
    ReadPid(LWhat);
  } catch (const EPeerError& E) {
    RunPeerScript(FScript, {"stop", FValues["STATE_DIR"]}, StopTimeout);
    throw EPeerError(std::string(E.what()) + ": " + LRun.Describe());
  }
}

// Takes over the values of a daemon that already runs. FStartedElsewhere keeps the destructor from
// stopping it, and a daemon that has ended meanwhile is refused at once.
TPeerDaemon::TPeerDaemon(std::string AScript, std::map<std::string, std::string> AValues)
    : FScript(std::move(AScript)), FValues(std::move(AValues)), FStartedElsewhere(true) {
  const std::string LWhat = "the " + FScript + " daemon of another process";
  if (!FValues.count("PID") || !FValues.count("PID_START") || !FValues.count("STATE_DIR"))
    throw EPeerError(LWhat + " has no PID, PID_START or STATE_DIR");
  ReadPid(LWhat);
  if (!Running()) throw EPeerError(LWhat + " (PID " + FValues["PID"] + ") no longer runs");
}

void TPeerDaemon::ReadPid(const std::string& AWhat) {
  // Turns the conversion errors of stol and stoull into EPeerError, the type that both
  // constructors report. FValues must be filled before.
  try {
    FPid = static_cast<pid_t>(std::stol(FValues["PID"]));
    FStartTime = std::stoull(FValues["PID_START"]);
  } catch (const std::exception&) {
    throw EPeerError(AWhat + " printed a malformed PID");
  }
}

TPeerDaemon::~TPeerDaemon() {
  if (FStartedElsewhere) return;
  try {
    Stop();
  } catch (const std::exception& E) {
    // An exception must not leave a destructor, so a failed stop is reported as a failure of the
    // test.
    ADD_FAILURE() << E.what();
  }
}

// Does not look at FStartedElsewhere: the destructors and TearDown check that before they call it.
void TPeerDaemon::Stop() {
  if (FStopped) return;
  // Set before the script runs, so a stop that failed and threw is not tried again by the
  // destructor.
  FStopped = true;
  TProcessRun LRun = RunPeerScript(FScript, {"stop", FValues["STATE_DIR"]}, StopTimeout);
  if (!LRun.Succeeded())
    throw EPeerError(FScript + " stop " + FValues["STATE_DIR"] + " failed: " + LRun.Describe());
  // The script's word is not enough: the process itself is looked up once more.
  if (ProcessAlive(FPid, FStartTime))
    throw EPeerError(FScript + " stop reported success but PID " + std::to_string(FPid) + " still runs");
}

bool TPeerDaemon::Running() const {
  return ProcessAlive(FPid, FStartTime);
}

bool TPeerDaemon::HasValue(const std::string& AKey) const {
  return FValues.count(AKey) > 0;
}

// Unlike FValues[AKey], this adds no empty entry for a missing key but throws. The reference
// points into FValues and ends with the daemon.
const std::string& TPeerDaemon::Value(const std::string& AKey) const {
  auto It = FValues.find(AKey);
  if (It == FValues.end()) throw EPeerError(FScript + " start did not print " + AKey);
  return It->second;
}

uint16_t TPeerDaemon::PortValue(const std::string& AKey) const {
  const std::string& LText = Value(AKey);
  // Stays 0 if stoul throws, so unreadable text meets the same error below as a port of 0 or one
  // such as 70000.
  unsigned long LPort = 0;
  try {
    LPort = std::stoul(LText);
  } catch (const std::exception&) {
  }
  if (LPort == 0 || LPort > 65535) throw EPeerError(FScript + " printed a bad port " + AKey + "=" + LText);
  return static_cast<uint16_t>(LPort);
}

long TPeerDaemon::StartupMs() const {
  return std::stol(Value("STARTUP_MS"));
}

// The log is read afresh on each call; a file that cannot be opened gives an empty string.
std::string TPeerDaemon::ReadLog() const {
  std::ifstream LIn(LogFile(), std::ios::binary);
  std::ostringstream LText;
  LText << LIn.rdbuf();
  return LText.str();
}

namespace {

std::vector<std::string> TorArgs(const TTorPeer::TOptions& AOptions) {
  std::vector<std::string> LArgs = PortArg("--control-port", AOptions.ControlPort);
  for (auto& S : PortArg("--socks-port", AOptions.SocksPort)) LArgs.push_back(S);
  AddOption(LArgs, "--password", AOptions.Password);
  // --auth is passed in every case, with "password" unless the switch picks another word.
  const char* LAuth = "password";
  switch (AOptions.Auth) {
    case TTorAuth::Password:
      break;
    case TTorAuth::Cookie:
      LAuth = "cookie";
      break;
    case TTorAuth::Both:
      LAuth = "both";
      break;
    case TTorAuth::None:
      LAuth = "none";
      break;
  }
  LArgs.insert(LArgs.end(), {"--auth", LAuth});
  if (AOptions.ControlSocket) LArgs.push_back("--control-socket");
  if (AOptions.OddPaths) LArgs.push_back("--odd-paths");
  AddOption(LArgs, "--geoip", AOptions.GeoIPFile);
  if (AOptions.NoControlPort) LArgs.push_back("--no-control-port");
  AddOption(LArgs, "--control-socket-at", AOptions.ControlSocketAt);
  return LArgs;
}

std::vector<std::string> DanteArgs(TDanteMode AMode, const TDantePeer::TOptions& AOptions) {
  // The mode becomes the first argument, ahead of the options.
  std::vector<std::string> LArgs{AMode == TDanteMode::Socks4And5NoAuth ? "socks4+5-noauth"
                                                                       : "socks5-userpass"};
  for (auto& S : PortArg("--port", AOptions.Port)) LArgs.push_back(S);
  AddOption(LArgs, "--user", AOptions.User);
  AddOption(LArgs, "--password", AOptions.Password);
  return LArgs;
}

std::vector<std::string> MicrosocksArgs(const TMicrosocksPeer::TOptions& AOptions) {
  std::vector<std::string> LArgs;
  if (AOptions.Auth) LArgs.push_back("--auth");
  for (auto& S : PortArg("--port", AOptions.Port)) LArgs.push_back(S);
  AddOption(LArgs, "--user", AOptions.User);
  AddOption(LArgs, "--password", AOptions.Password);
  return LArgs;
}

}  // namespace

// The base constructor does the whole start, so the object is usable when this returns, or an
// EPeerError has been thrown.
TTorPeer::TTorPeer(const TOptions& AOptions) : TPeerDaemon("tor.sh", TorArgs(AOptions), StartTimeout) {}

TDantePeer::TDantePeer(TDanteMode AMode, const TOptions& AOptions)
    : TPeerDaemon("dante.sh", DanteArgs(AMode, AOptions), StartTimeout) {}

TMicrosocksPeer::TMicrosocksPeer(const TOptions& AOptions)
    : TPeerDaemon("microsocks.sh", MicrosocksArgs(AOptions), StartTimeout) {}

namespace {

std::vector<std::string> HttpbinArgs(const THttpbinPeer::TOptions& AOptions) {
  std::vector<std::string> LArgs = PortArg("--port", AOptions.Port);
  if (AOptions.Threads != 0) {
    LArgs.push_back("--threads");
    LArgs.push_back(std::to_string(AOptions.Threads));
  }
  return LArgs;
}

std::vector<std::string> NginxArgs(const TNginxPeer::TOptions& AOptions) {
  std::vector<std::string> LArgs = PortArg("--port", AOptions.Port);
  if (AOptions.LargeMiB != 0) {
    LArgs.push_back("--large-mib");
    LArgs.push_back(std::to_string(AOptions.LargeMiB));
  }
  return LArgs;
}

std::vector<std::string> TinyproxyArgs(const TTinyproxyPeer::TOptions& AOptions) {
  std::vector<std::string> LArgs;
  if (AOptions.Auth) LArgs.push_back("--auth");
  for (auto& S : PortArg("--port", AOptions.Port)) LArgs.push_back(S);
  AddOption(LArgs, "--user", AOptions.User);
  AddOption(LArgs, "--password", AOptions.Password);
  return LArgs;
}

// APath is appended as it is, so it must bring its own leading slash.
std::string LoopbackUrl(uint16_t APort, const std::string& APath) {
  return "http://127.0.0.1:" + std::to_string(APort) + APath;
}

// Owns the shared daemons and stops them after the last test.
class TSharedDaemons : public ::testing::Environment {
 public:
  void TearDown() override {
    // The last started first: a later daemon may lean on an earlier one.
    while (!FOrder.empty()) {
      auto It = FDaemons.find(FOrder.back());
      FOrder.pop_back();
      if (It == FDaemons.end()) continue;
      // Taken out of the map first, so that the daemon is destroyed at the end of this pass,
      // before the next one is stopped.
      std::unique_ptr<TPeerDaemon> LDaemon = std::move(It->second);
      FDaemons.erase(It);
      // One that another process started stays for the programs after this.
      if (LDaemon->StartedElsewhere()) continue;
      try {
        LDaemon->Stop();
      } catch (const std::exception& E) {
        // Reported without leaving the loop, so one daemon that fails to stop does not keep the
        // others running.
        ADD_FAILURE() << E.what();
      }
    }
  }

  // Starts the daemon at the first request for its key and hands out the same one afterwards.
  // AStart is ignored when the key is known, so daemons with different options need different
  // keys.
  TPeerDaemon& Get(const std::string& AKey, const std::function<std::unique_ptr<TPeerDaemon>()>& AStart) {
    auto It = FDaemons.find(AKey);
    if (It != FDaemons.end()) return *It->second;
    auto LFailed = FFailures.find(AKey);
    // A start that failed is not tried again: later tests get the same message at once instead of
    // each waiting for the time limit.
    if (LFailed != FFailures.end()) throw EPeerError(LFailed->second);
    try {
      std::unique_ptr<TPeerDaemon> LDaemon = AStart();
      // Moving the unique_ptr into the map does not move the daemon, so the reference stays good.
      TPeerDaemon& LResult = *LDaemon;
      FDaemons.emplace(AKey, std::move(LDaemon));
      FOrder.push_back(AKey);
      return LResult;
    } catch (const EPeerError& E) {
      FFailures.emplace(AKey, E.what());
      throw;
    }
  }

 private:
  std::map<std::string, std::unique_ptr<TPeerDaemon>> FDaemons;
  // The keys in the order of their start, which the sorted map does not keep.
  std::vector<std::string> FOrder;
  // Key to message for starts that threw EPeerError; other exceptions leave no entry.
  std::map<std::string, std::string> FFailures;
};

TSharedDaemons& SharedDaemons() {
  // GoogleTest owns the environment and calls TearDown once the tests ran.
  static TSharedDaemons* LDaemons =
      static_cast<TSharedDaemons*>(::testing::AddGlobalTestEnvironment(new TSharedDaemons));
  return *LDaemons;
}

}  // namespace

THttpbinPeer::THttpbinPeer(const TOptions& AOptions)
    : TPeerDaemon("httpbin.sh", HttpbinArgs(AOptions), StartTimeout) {}

std::string THttpbinPeer::Url(const std::string& APath) const {
  return LoopbackUrl(Port(), APath);
}

TNginxPeer::TNginxPeer(const TOptions& AOptions)
    : TPeerDaemon("nginx.sh", NginxArgs(AOptions), StartTimeout) {}

std::string TNginxPeer::Url(const std::string& APath) const {
  return LoopbackUrl(Port(), APath);
}

uint64_t TNginxPeer::LargeSize() const {
  // Relies on the LARGE_SIZE line of the script; Value throws if it was not printed.
  return std::stoull(Value("LARGE_SIZE"));
}

TTinyproxyPeer::TTinyproxyPeer(const TOptions& AOptions)
    : TPeerDaemon("tinyproxy.sh", TinyproxyArgs(AOptions), StartTimeout) {}

TPeerDaemon& SharedDaemon(const std::string& AKey,
                          const std::function<std::unique_ptr<TPeerDaemon>()>& AStart) {
  // The reference is valid until TearDown destroys the daemon, after the last test.
  return SharedDaemons().Get(AKey, AStart);
}

// Reads the packet count first and the user IDs second, from two runs of nft.sh. A net that is off
// is no error: the result then has Active false and the script's reason, and the rules are not
// read.
TSafetyNet ReadSafetyNet() {
  TSafetyNet LNet;
  TProcessRun LCount = RunPeerScript("nft.sh", {"count"}, 30s);
  if (!LCount.Succeeded()) throw EPeerError("nft.sh count failed: " + LCount.Describe());
  auto LValues = ParseKeyValues(LCount.Out);
  if (LValues["NFT"] != "on") {
    LNet.Reason = LValues["REASON"];
    return LNet;
  }
  LNet.Active = true;
  try {
    // A missing BLOCKED line yields an empty string here, on which stoull throws, so it ends in
    // the same error as a malformed count.
    LNet.BlockedPackets = std::stoull(LValues["BLOCKED"]);
  } catch (const std::exception&) {
    throw EPeerError("nft.sh count printed no packet count: " + LCount.Describe());
  }
  TProcessRun LRules = RunPeerScript("nft.sh", {"rules"}, 30s);
  if (!LRules.Succeeded()) throw EPeerError("nft.sh rules failed: " + LRules.Describe());
  // The map is a temporary, but the stream copies the text of UIDS before it goes away.
  std::istringstream LUids(ParseKeyValues(LRules.Out)["UIDS"]);
  std::string LUid;
  while (std::getline(LUids, LUid, ',')) {
    // Empty items are passed over, so "1000,,1001" gives two IDs and an empty list gives none.
    if (!LUid.empty()) LNet.Uids.push_back(static_cast<unsigned>(std::stoul(LUid)));
  }
  return LNet;
}

std::map<std::string, std::string> RunSafetyNetSelfTest() {
  // Allowed three times as long as the count and rules commands above.
  TProcessRun LRun = RunPeerScript("nft.sh", {"selftest"}, 90s);
  if (!LRun.Succeeded()) throw EPeerError("nft.sh selftest failed: " + LRun.Describe());
  return ParseKeyValues(LRun.Out);
}

}  // namespace peers

// ---- The stand-in geolocation service (tests/peers/geoservice.py)
namespace peers {
namespace {

std::vector<std::string> GeoServiceArgs(const TGeoServicePeer::TOptions& AOptions) {
  std::vector<std::string> LArgs = PortArg("--port", AOptions.Port);
  AddOption(LArgs, "--address", AOptions.Address);
  AddOption(LArgs, "--map-file", AOptions.MapFile);
  // The option is repeated for each entry, and empty entries are dropped by AddOption.
  for (const auto& LEntry : AOptions.MapEntries) AddOption(LArgs, "--map", LEntry);
  if (AOptions.StallSeconds > 0) AddOption(LArgs, "--stall-seconds", std::to_string(AOptions.StallSeconds));
  return LArgs;
}

}  // namespace

TGeoServicePeer::TGeoServicePeer(const TOptions& AOptions)
    : TPeerDaemon("geoservice.sh", GeoServiceArgs(AOptions), StartTimeout) {}

}  // namespace peers

// ---- A private Tor network on loopback (tests/peers/tornet.sh) -------------

namespace peers {
namespace {

std::vector<std::string> SplitCommas(const std::string& AText) {
  std::vector<std::string> LResult;
  std::istringstream LIn(AText);
  std::string LItem;
  while (std::getline(LIn, LItem, ',')) {
    // Empty items are dropped: "a,,b" gives two items, not three. A gap thus shortens a list,
    // which the size checks in ReadNetwork notice.
    if (!LItem.empty()) LResult.push_back(LItem);
  }
  return LResult;
}

std::vector<std::string> TorNetworkArgs(const TTorNetwork::TOptions& AOptions) {
  // The number of exits and the bootstrap limit are passed every time; the other options only when
  // they differ from their plain case.
  std::vector<std::string> LArgs{"--exits", std::to_string(AOptions.Exits), "--bootstrap-timeout",
                                 std::to_string(AOptions.BootstrapTimeout.count())};
  if (AOptions.ControlSocket) LArgs.push_back("--control-socket");
  AddOption(LArgs, "--geoip", AOptions.GeoIPFile);
  if (!AOptions.WaitForBootstrap) LArgs.push_back("--no-wait");
  return LArgs;
}

// Making the keys and starting eight daemons takes seconds; the bootstrap
// has its own bound in the script, this one only catches a stuck script.
std::chrono::milliseconds TorNetworkTimeout(const TTorNetwork::TOptions& AOptions) {
  // A bootstrap limit of 120 s, for example, allows the script 210 s in all.
  return AOptions.BootstrapTimeout + std::chrono::seconds(90);
}

// The file holds the same KEY=VALUE lines that a start prints, so a joined network can be read
// like one started here.
std::map<std::string, std::string> ReadStateFile(const std::string& APath) {
  std::ifstream LIn(APath);
  if (!LIn) throw EPeerError("cannot read the shared test network's state file " + APath);
  std::ostringstream LText;
  LText << LIn.rdbuf();
  return ParseKeyValues(LText.str());
}

// The lines of a GeoIP file without its comments, sorted: two files that
// give the same addresses the same countries compare equal. An empty path
// stands for tor's own file.
std::vector<std::string> GeoIPEntries(const std::string& APath) {
  std::vector<std::string> LEntries;
  // No file gives no entries, so two networks that both use tor's own file compare equal.
  if (APath.empty()) return LEntries;
  std::ifstream LIn(APath);
  if (!LIn) throw EPeerError("cannot read the GeoIP file " + APath);
  std::string LLine;
  while (std::getline(LIn, LLine))
    if (!LLine.empty() && LLine[0] != '#') LEntries.push_back(LLine);
  std::sort(LEntries.begin(), LEntries.end());
  return LEntries;
}

}  // namespace

std::string WriteGeoIPFile(const std::vector<std::pair<std::string, std::string>>& AAddressCountries) {
  // mkstemp replaces the six X in place and creates the file, so LPath must be a writable array.
  // Nothing here removes the file afterwards.
  char LPath[] = "/tmp/exitwatch-testnet-geoip.XXXXXX";
  const int LFd = ::mkstemp(LPath);
  if (LFd < 0) throw EPeerError(std::string("mkstemp: ") + std::strerror(errno));
  ::close(LFd);
  std::ofstream LOut(LPath);
  for (const auto& [LAddress, LCountry] : AAddressCountries) {
    in_addr LAddr{};
    ::inet_pton(AF_INET, LAddress.c_str(), &LAddr);
    const unsigned long LValue = ntohl(LAddr.s_addr);
    LOut << LValue << ',' << LValue << ',' << LCountry << '\n';
  }
  return LPath;
}

TTorNetwork::TTorNetwork(const TOptions& AOptions)
    : TPeerDaemon("tornet.sh", TorNetworkArgs(AOptions), TorNetworkTimeout(AOptions)) {
  // The base is already running here; if this throws, the base destructor still stops the network.
  ReadNetwork(AOptions);
}

// Joins a network started by another process. Its options were fixed back then, so the ones asked
// for are compared with it instead of applied, and a difference throws.
TTorNetwork::TTorNetwork(const TOptions& AOptions, const std::string& AStateFile)
    : TPeerDaemon("tornet.sh", ReadStateFile(AStateFile)) {
  ReadNetwork(AOptions);
  const std::string LWhat = "the shared test network of " + AStateFile;
  // Compared both ways: a socket that was not asked for is refused just like one that is missing.
  if (AOptions.ControlSocket != HasValue("CONTROL_SOCKET"))
    throw EPeerError(LWhat + (AOptions.ControlSocket ? " has no control socket" : " has a control socket"));
  // The contents are compared and not the paths, because each program may have written its own
  // copy of the same table.
  if (GeoIPEntries(AOptions.GeoIPFile) != GeoIPEntries(Value("GEOIP_FILE")))
    throw EPeerError(LWhat + " gives the exits other countries than this program's GeoIP file " +
                     AOptions.GeoIPFile + " (see " + Value("GEOIP_FILE") + ")");
}

void TTorNetwork::ReadNetwork(const TOptions& AOptions) {
  try {
    const auto LNicks = SplitCommas(Value("EXIT_NICKNAMES"));
    const auto LUsers = SplitCommas(Value("EXIT_USERS"));
    const auto LAddresses = SplitCommas(Value("EXIT_ADDRESSES"));
    const auto LFingerprints = SplitCommas(Value("EXIT_FINGERPRINTS"));
    // The four lists belong together by position, so they must have equal lengths before they are
    // joined into FExits.
    if (LNicks.size() != static_cast<size_t>(AOptions.Exits) || LUsers.size() != LNicks.size() ||
        LAddresses.size() != LNicks.size() || LFingerprints.size() != LNicks.size())
      throw EPeerError("tornet.sh start printed exit lists that do not match --exits " +
                       std::to_string(AOptions.Exits));
    for (size_t I = 0; I < LNicks.size(); ++I)
      FExits.push_back({LNicks[I], LUsers[I], LAddresses[I], LFingerprints[I]});
    for (const std::string& LEntry : SplitCommas(Value("PIDS"))) {
      const size_t LColon = LEntry.find(':');
      if (LColon == std::string::npos)
        throw EPeerError("tornet.sh start printed a malformed PIDS entry " + LEntry);
      // An entry such as "123:456" stands for PID 123 with start time 456, the pair that
      // ProcessAlive compares.
      FDaemons.push_back(
          {static_cast<pid_t>(std::stol(LEntry.substr(0, LColon))), std::stoull(LEntry.substr(LColon + 1))});
    }
    if (FDaemons.size() != Nodes().size())
      throw EPeerError("tornet.sh start printed PIDS that do not match NODES");
  } catch (const std::exception& E) {
    // The base is complete: its destructor stops the network.
    throw EPeerError(std::string("the test network started, but: ") + E.what());
  }
}

// Stops the network here and not in the base, because the check below needs FDaemons, which is
// gone by the time the base destructor runs. That one then finds FStopped set and does nothing
// more.
TTorNetwork::~TTorNetwork() {
  if (StartedElsewhere()) return;
  try {
    Stop();
  } catch (const std::exception& E) {
    ADD_FAILURE() << E.what();
  }
  // Stop checks a single PID; this covers every daemon listed in PIDS.
  if (AnyDaemonRunning()) ADD_FAILURE() << "a daemon of the test network outlived tornet.sh stop";
}

const TTorNetwork::TExit* TTorNetwork::ExitAt(const std::string& AAddress) const {
  for (const TExit& LExit : FExits) {
    // Points into FExits, so the caller must not keep it beyond the network's life. An address
    // that is not an exit's gives a null pointer.
    if (LExit.Address == AAddress) return &LExit;
  }
  return nullptr;
}

std::vector<std::string> TTorNetwork::AuthorityFingerprints() const {
  return SplitCommas(Value("AUTHORITY_FINGERPRINTS"));
}

std::vector<std::string> TTorNetwork::Nodes() const {
  return SplitCommas(Value("NODES"));
}

bool TTorNetwork::AnyDaemonRunning() const {
  for (const TDaemon& LDaemon : FDaemons) {
    // The start time kept with each PID stops a reused number from passing for a daemon left over.
    if (ProcessAlive(LDaemon.Pid, LDaemon.StartTime)) return true;
  }
  return false;
}

long TTorNetwork::BootstrapMs() const {
  return std::stol(Value("BOOTSTRAP_MS"));
}

long TTorNetwork::ReadyMs() const {
  return std::stol(Value("READY_MS"));
}

int TTorNetwork::UsableExits() const {
  return std::stoi(Value("USABLE_EXITS"));
}

std::unique_ptr<TTorNetwork> StartOrJoinTorNetwork(const TTorNetwork::TOptions& AOptions) {
  const char* LStateFile = std::getenv("EXITWATCH_TESTNET_STATE");
  // An empty variable counts as unset. A state file that cannot be read throws; there is no
  // falling back to a private network.
  if (LStateFile && *LStateFile) return std::make_unique<TTorNetwork>(AOptions, LStateFile);
  return std::make_unique<TTorNetwork>(AOptions);
}

int TTorNetwork::VotingIntervalSeconds() const {
  return std::stoi(Value("VOTING_INTERVAL"));
}

}  // namespace peers
