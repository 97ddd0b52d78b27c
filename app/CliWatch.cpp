// exitwatch-cli watch (see CliShared.h): a check at each interval, a
// renewal at another, Tor's CIRC events between them, and an end at once on
// SIGINT or SIGTERM.
//
// The check and the control connection wait inside the networking library,
// for up to the read time-out. To end within a second even then, the watch
// installs the library's anti-freeze hook: the library then waits in short
// slices and calls the hook after each, and the hook raises once a signal
// has asked the watch to stop. Between checks the watch waits in short
// slices too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "AppResourceStrings.h"
#include "CliShared.h"
#include "IdAntiFreezeBase.h"
#include "IdGlobal.h"
#include "Settings.h"
#include "TorDiscovery.h"

using namespace detail;

namespace {

// The longest a stop may wait for the library: the hook's slice; and for
// the watch's own waits between checks.
constexpr int KWatchStopSlice = 100;
constexpr int KWatchEventSlice = 250;
// A control port lost is asked again this often, this many times in a row,
// before the watch gives up.
constexpr int KWatchReconnectTries = 3;
constexpr int KWatchReconnectPause = 1000;
// Tor's reasons are words in capitals; anything longer is not one.
constexpr size_t KWatchMaxReason = 32;

class ECliWatchStopped : public Exception {
 public:
  using Exception::Exception;
};

class ECliControlLost : public Exception {
 public:
  using Exception::Exception;
};

std::atomic<bool> GStopRequested{false};
std::atomic<int> GStopWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void OnStopSignal(int) {
  const int LSaved = errno;
  GStopRequested.store(true);
  const int LFd = GStopWakeFd.load();
  if (LFd >= 0) {
    const char LByte = 1;
    [[maybe_unused]] const ssize_t LWritten = ::write(LFd, &LByte, 1);
  }
  errno = LSaved;
}

// SIGINT and SIGTERM for the watch's time, and a self-pipe that wakes its
// waits; the handlers before are put back at the end.
class TStopSignals {
 public:
  TStopSignals() {
    if (::pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw Exception(FormatArgs(RSCliWatchNoSignalPipe, std::strerror(errno)));
    GStopRequested.store(false);
    GStopWakeFd.store(FPipe[1]);
    struct sigaction LAction {};
    LAction.sa_handler = OnStopSignal;
    sigemptyset(&LAction.sa_mask);
    LAction.sa_flags = SA_RESTART;
    sigaction(SIGINT, &LAction, &FOldInt);
    sigaction(SIGTERM, &LAction, &FOldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &FOldInt, nullptr);
    sigaction(SIGTERM, &FOldTerm, nullptr);
    GStopWakeFd.store(-1);
    ::close(FPipe[0]);
    ::close(FPipe[1]);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  static bool Stopped() { return GStopRequested.load(); }
  static void ThrowIfStopped() {
    if (Stopped()) throw ECliWatchStopped(RSCliWatchStopped);
  }
  // Waits at most AMilliseconds; raises ECliWatchStopped on a stop.
  void Wait(int AMilliseconds) const {
    const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(0, AMilliseconds));
    for (;;) {
      ThrowIfStopped();
      const int LLeft = TimeLeft(LDeadline);
      if (LLeft <= 0) return;
      pollfd LPoll{FPipe[0], POLLIN, 0};
      if (::poll(&LPoll, 1, LLeft) > 0) {
        char LBytes[16];
        while (::read(FPipe[0], LBytes, sizeof LBytes) > 0) {
        }
      }
    }
  }

 private:
  int FPipe[2] = {-1, -1};
  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
};

// The library's hook in its waits (on the main thread): raises once a stop
// was asked for, unless an exception is on its way already.
class TWatchStopHook : public TIdAntiFreezeBase {
 public:
  void InitComponent() override {
    TIdAntiFreezeBase::InitComponent();
    FIdleTimeOut = KWatchStopSlice;
    FOnlyWhenIdle = false;
  }
  void Process() override {
    if (TStopSignals::Stopped() && std::uncaught_exceptions() == 0) throw ECliWatchStopped(RSCliWatchStopped);
  }
};

// AText on one line: a failure's message may hold CR LF (the socket
// errors do), and each check has one line.
std::string OneLine(const std::string& AText) {
  std::string LLine;
  for (const char c : AText) {
    if (c == '\r' || c == '\n') {
      if (!LLine.empty() && LLine.back() != ' ') LLine += ' ';
    } else {
      LLine += c;
    }
  }
  return LLine;
}

// Now as RFC 3339 in UTC, to the second.
std::string WatchTime() {
  const std::time_t LNow = std::time(nullptr);
  std::tm LTm{};
  gmtime_r(&LNow, &LTm);
  char LText[32];
  std::strftime(LText, sizeof LText, "%Y-%m-%dT%H:%M:%SZ", &LTm);
  return LText;
}

// One CIRC event: "CIRC <id> <status> [path] ... [REASON=...]".
struct TCircEvent {
  std::string Id;
  std::string Status;
  std::string Reason;
};

std::optional<TCircEvent> ParseCircEvent(const TTorReply& AEvent) {
  if (AEvent.Lines.size() != 1) return std::nullopt;
  const std::string& LText = AEvent.Lines[0].Text;
  std::vector<std::string> LWords;
  for (size_t LStart = 0; LStart < LText.size();) {
    const size_t LEnd = std::min(LText.find(' ', LStart), LText.size());
    if (LEnd > LStart) LWords.push_back(LText.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  if (LWords.size() < 3 || LWords[0] != "CIRC") return std::nullopt;
  TCircEvent LEvent{LWords[1], LWords[2], ""};
  for (const std::string& LWord : LWords)
    if (LWord.compare(0, 7, "REASON=") == 0) {
      const std::string LReason = LWord.substr(7);
      // Only a word of Tor's kind is shown: this text comes from the port.
      if (!LReason.empty() && LReason.size() <= KWatchMaxReason &&
          LReason.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos)
        LEvent.Reason = LReason;
    }
  return LEvent;
}

class TWatch {
 public:
  TWatch(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut, std::FILE* AErr)
      : FOptions(AOptions), FTargets(ATargets), FOut(AOut), FErr(AErr) {}

  // Runs until --count checks or a stop (returns), or raises
  // ECliControlLost, or a failure of the first login.
  void Run() {
    // Every setting is read, and a bad value refused, before anything is
    // sent.
    FPassword = ControlPassword();
    if (TorSocksAddressIsSet()) TorSocksAddress();
    // An unset control address is looked for once; a lost connection is
    // asked again at the address found.
    TTorDiscovery LDiscovery(FTargets.Candidates);
    std::unique_ptr<TTorController> LTor = LDiscovery.ConnectControl();
    ReportFound(LDiscovery.FoundControl(), "", FErr);
    FAddress = LTor->Address();
    LogIn(std::move(LTor));
    const std::uint64_t KNever = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t LNextCheck = Ticks64();
    std::uint64_t LNextRenew = FOptions.RenewEvery > 0
                                   ? LNextCheck + static_cast<std::uint64_t>(FOptions.RenewEvery) * 1000
                                   : KNever;
    for (;;) {
      WaitUntil(LNextCheck);
      const std::uint64_t LCheckStart = Ticks64();
      Check();
      if (FOptions.Count > 0 && FChecks >= FOptions.Count) return;
      LNextCheck = LCheckStart + static_cast<std::uint64_t>(FOptions.Every) * 1000;
      if (LNextRenew <= LNextCheck) {
        WaitUntil(LNextRenew);
        RenewNow();
        // The renewal is judged by a check right after it.
        LNextCheck = Ticks64();
        LNextRenew = LNextCheck + static_cast<std::uint64_t>(FOptions.RenewEvery) * 1000;
      }
    }
  }

  void PrintSummary() const { Print(FErr, FormatArgs(RSCliWatchSummary, FChecks, FChanges, FFailures)); }

 private:
  void Connect() {
    auto LTor = std::make_unique<TTorController>(FAddress);
    ConnectToTorControl(*LTor);
    LogIn(std::move(LTor));
  }

  void LogIn(std::unique_ptr<TTorController> ATor) {
    ATor->Authenticate(FPassword);
    ATor->SetEvents({"CIRC"});
    FTor = std::move(ATor);
  }

  // A lost control port, asked again a few times; raises ECliControlLost.
  void Reconnect(const std::string& AWhy) {
    FTor.reset();
    std::string LLast = AWhy;
    for (int LTry = 0; LTry < KWatchReconnectTries; ++LTry) {
      FSignals.Wait(KWatchReconnectPause);
      try {
        Connect();
        return;
      } catch (const ECliWatchStopped&) {
        throw;
      } catch (const std::exception& E) {
        LLast = MessageOf(E);
      }
    }
    throw ECliControlLost(FormatArgs(RSCliWatchControlLost, KWatchReconnectTries, LLast));
  }

  // Reads Tor's events until ADeadline (from Ticks64).
  void WaitUntil(std::uint64_t ADeadline) {
    for (;;) {
      TStopSignals::ThrowIfStopped();
      const int LLeft = TimeLeft(ADeadline);
      if (LLeft <= 0) return;
      const int LSlice = std::min(LLeft, KWatchEventSlice);
      if (!FTor) {
        FSignals.Wait(LSlice);
        continue;
      }
      try {
        if (const std::optional<TTorReply> LEvent = FTor->NextEvent(LSlice)) OnEvent(*LEvent);
      } catch (const ECliWatchStopped&) {
        throw;
      } catch (const std::exception& E) {
        Reconnect(MessageOf(E));
      }
    }
  }

  void OnEvent(const TTorReply& AEvent) {
    const std::optional<TCircEvent> LCirc = ParseCircEvent(AEvent);
    if (!LCirc || LCirc->Id != FLastCircuit) return;
    if (LCirc->Status == "CLOSED" || LCirc->Status == "FAILED")
      FLastCircuitClosed = LCirc->Reason.empty() ? LCirc->Status : LCirc->Reason;
  }

  void RenewNow() {
    TTorRenewal LRenewal;
    try {
      LRenewal = Renew(*FTor, FErr);
      FTor->SetEvents({"CIRC"});
    } catch (const ECliWatchStopped&) {
      throw;
    } catch (const std::exception& E) {
      Reconnect(MessageOf(E));
      ++FFailures;
      Print(FErr, FormatArgs(RSCliError, MessageOf(E)));
      return;
    }
    if (!LRenewal.Switched) {
      ++FFailures;
      Print(FErr, FormatArgs(RSCliError, SwitchNotReported(LRenewal)));
      return;
    }
    FRenewed = true;
    FDelaySeconds = LRenewal.DelaySeconds;
    Print(FErr, FormatArgs(RSCliWatchRenewed, SwitchText(LRenewal)));
  }

  void Check() {
    const std::string LTime = WatchTime();
    const TCheckOutcome LOutcome = CheckExit(FTargets);
    // A stop during the check ends it with a failure that is none.
    TStopSignals::ThrowIfStopped();
    ++FChecks;
    TJsonObjectWriter LJson;
    LJson.Add("time", LTime);
    if (!LOutcome.Succeeded()) {
      ++FFailures;
      LJson.Add("changed", false).Add("renewed", FRenewed).Add("error", *LOutcome.Failure);
      Print(FOut, FOptions.Json ? LJson.Text() + "\n"
                                : FormatArgs(RSCliWatchLine, LTime, OneLine(*LOutcome.Failure)));
      FRenewed = false;
      return;
    }
    ReportNotes(LOutcome, FErr);
    const bool LChanged = FLast && !SameExit(*FLast, LOutcome);
    if (LChanged) ++FChanges;
    // Tor moved to another circuit by itself: its own rotation, or the
    // circuit failed or closed.
    const std::string LCircuit = LOutcome.Tor ? LOutcome.Tor->CircuitId : std::string();
    const bool LKnowCircuits = !LCircuit.empty() && !FLastCircuit.empty();
    const bool LNewCircuit = LKnowCircuits && LCircuit != FLastCircuit;
    if (LNewCircuit && !FRenewed)
      Print(FErr, FLastCircuitClosed.empty()
                      ? FormatArgs(RSCliWatchNewCircuit, LCircuit, FLastCircuit)
                      : FormatArgs(RSCliWatchNewCircuitClosed, LCircuit, FLastCircuit, FLastCircuitClosed));

    LJson.AddMembers(CheckJson(LOutcome)).Add("changed", LChanged);
    if (FLast) LJson.Add("compared_by", ComparedBy(*FLast, LOutcome));
    LJson.Add("renewed", FRenewed);
    if (FRenewed) LJson.Add("delay_seconds", FDelaySeconds);
    if (!LCircuit.empty()) LJson.Add("circuit", LCircuit);
    if (LKnowCircuits) LJson.Add("new_circuit", LNewCircuit);
    const char* LForm =
        LChanged ? RSCliWatchLineChanged : (FLast && FRenewed ? RSCliWatchLineNotChanged : RSCliWatchLine);
    Print(FOut, FOptions.Json ? LJson.Text() + "\n" : FormatArgs(LForm, LTime, LocationLine(LOutcome)));

    FLast = LOutcome;
    if (!LCircuit.empty() && LCircuit != FLastCircuit) {
      FLastCircuit = LCircuit;
      FLastCircuitClosed.clear();
    }
    FRenewed = false;
  }

  const TCliOptions& FOptions;
  const TCheckTargets& FTargets;
  std::FILE* FOut;
  std::FILE* FErr;
  TStopSignals FSignals;
  std::string FPassword;
  TTorAddress FAddress;
  std::unique_ptr<TTorController> FTor;
  std::optional<TCheckOutcome> FLast;
  std::string FLastCircuit;
  // How the last check's circuit ended, by Tor's CIRC events; empty while
  // it lives.
  std::string FLastCircuitClosed;
  bool FRenewed = false;
  int FDelaySeconds = 0;
  int FChecks = 0;
  int FChanges = 0;
  int FFailures = 0;
};

}  // namespace

int detail::RunWatch(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut,
                     std::FILE* AErr) {
  std::unique_ptr<TWatch> LWatch;
  int LExitCode = KCliExitDone;
  try {
    LWatch = std::make_unique<TWatch>(AOptions, ATargets, AOut, AErr);
    const TOwnedPtr<TWatchStopHook> LHook(TComponent::Create<TWatchStopHook>());
    try {
      LWatch->Run();
    } catch (const ECliWatchStopped&) {
      // SIGINT or SIGTERM: the end the user asked for.
    }
  } catch (const std::exception& E) {
    const std::string LMessage = MessageOf(E);
    Print(AErr, FormatArgs(RSCliError, LMessage));
    if (AOptions.Json) {
      TJsonObjectWriter LJson;
      LJson.Add("time", WatchTime()).Add("error", LMessage);
      Print(AOut, LJson.Text() + "\n");
    }
    LExitCode = KCliExitFailed;
  }
  if (LWatch) LWatch->PrintSummary();
  return LExitCode;
}
