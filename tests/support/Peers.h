// Real third-party daemons for the peer tests (CTest label "peers"), started
// and stopped through the scripts in tests/peers. A daemon object starts its
// daemon in the constructor and stops it in the destructor; when the start
// fails, the constructor throws EPeerError carrying the script's output, so
// the test fails (never skips) and says why.
//
// Every daemon listens on loopback only, runs as its own unprivileged user,
// and is stopped by the scripts on their own once the test process has gone,
// so a crashed test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

class EPeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of one program run.
struct TProcessRun {
  int ExitCode = -1;  // -1 when it was killed by a signal
  bool TimedOut = false;
  std::string Out;
  std::string Err;

  bool Succeeded() const { return !TimedOut && ExitCode == 0; }
  // Exit status and both outputs, for a failure message.
  std::string Describe() const;
};

// Runs AArgv (argv[0] looked up in PATH) with stdin from /dev/null and
// OWNER_PID set to this process. Past ATimeout its whole process group is
// killed.
TProcessRun RunProcess(const std::vector<std::string>& AArgv, std::chrono::milliseconds ATimeout);

// Runs "bash tests/peers/<AScript> AArgs..." from the source tree.
TProcessRun RunPeerScript(const std::string& AScript, const std::vector<std::string>& AArgs,
                          std::chrono::milliseconds ATimeout);

// The KEY=VALUE lines of a script's output; other lines are ignored.
std::map<std::string, std::string> ParseKeyValues(const std::string& AText);

// Where the peer scripts are.
std::string PeerScriptDir();

// True while APid is the process that started at AStartTime (clock ticks
// since boot, as in /proc/PID/stat) and has not exited; a zombie has exited.
bool ProcessAlive(pid_t APid, unsigned long long AStartTime);

// One daemon started by a script of tests/peers.
class TPeerDaemon {
 public:
  TPeerDaemon(const TPeerDaemon&) = delete;
  TPeerDaemon& operator=(const TPeerDaemon&) = delete;
  // Stops the daemon; a failure to stop is reported as a test failure.
  virtual ~TPeerDaemon();

  // Ends the daemon and removes its state directory. Stopping again does
  // nothing. Throws EPeerError when the script fails.
  void Stop();
  bool Running() const;

  // A value the start script printed; throws EPeerError when it is missing.
  const std::string& Value(const std::string& AKey) const;
  uint16_t PortValue(const std::string& AKey) const;

  pid_t Pid() const { return FPid; }
  unsigned long long StartTime() const { return FStartTime; }
  const std::string& StateDir() const { return Value("STATE_DIR"); }
  const std::string& LogFile() const { return Value("LOG"); }
  // How long the start script took until the daemon listened.
  long StartupMs() const;
  // Whether the nftables safety net was in place when the daemon started.
  bool SafetyNetOn() const { return Value("NFT") == "on"; }
  // The daemon's log so far (empty once stopped).
  std::string ReadLog() const;

 protected:
  TPeerDaemon(std::string AScript, std::vector<std::string> AStartArgs, std::chrono::milliseconds ATimeout);

 private:
  std::string FScript;
  std::map<std::string, std::string> FValues;
  pid_t FPid = 0;
  unsigned long long FStartTime = 0;
  bool FStopped = false;
};

// An offline tor: control port with a hashed password, SOCKS port with
// SocksTimeout 1. Zero ports and an empty password are picked by the script.
class TTorPeer : public TPeerDaemon {
 public:
  struct TOptions {
    uint16_t ControlPort = 0;
    uint16_t SocksPort = 0;
    std::string Password;
  };
  TTorPeer() : TTorPeer(TOptions{}) {}
  explicit TTorPeer(const TOptions& AOptions);

  uint16_t ControlPort() const { return PortValue("CONTROL_PORT"); }
  uint16_t SocksPort() const { return PortValue("SOCKS_PORT"); }
  const std::string& Password() const { return Value("PASSWORD"); }
};

enum class TDanteMode {
  Socks4And5NoAuth,  // SOCKS 4 and SOCKS 5 method 00 on one port
  Socks5UserPass,    // SOCKS 5 method 02 against the system password database
};

// danted on 127.0.0.1 and ::1, relaying to loopback destinations only.
class TDantePeer : public TPeerDaemon {
 public:
  struct TOptions {
    uint16_t Port = 0;
    std::string User;  // user/password mode only; empty: the script's test user
    std::string Password;
  };
  explicit TDantePeer(TDanteMode AMode) : TDantePeer(AMode, TOptions{}) {}
  TDantePeer(TDanteMode AMode, const TOptions& AOptions);

  uint16_t Port() const { return PortValue("PORT"); }
  const std::string& User() const { return Value("USER"); }
  const std::string& Password() const { return Value("PASSWORD"); }
};

// microsocks on 127.0.0.1, with or without RFC 1929 credentials.
class TMicrosocksPeer : public TPeerDaemon {
 public:
  struct TOptions {
    bool Auth = false;
    uint16_t Port = 0;
    std::string User;
    std::string Password;
  };
  TMicrosocksPeer() : TMicrosocksPeer(TOptions{}) {}
  explicit TMicrosocksPeer(const TOptions& AOptions);

  uint16_t Port() const { return PortValue("PORT"); }
  const std::string& User() const { return Value("USER"); }
  const std::string& Password() const { return Value("PASSWORD"); }
};

// The nftables table that rejects the daemon users' packets to anything
// beyond loopback.
struct TSafetyNet {
  bool Active = false;
  std::string Reason;           // why it is not active
  uint64_t BlockedPackets = 0;  // packets rejected so far (across runs)
  std::vector<unsigned> Uids;   // the users it confines
};
// Throws EPeerError when the script fails.
TSafetyNet ReadSafetyNet();

// Tries the same rules in a network namespace of their own, where the
// addresses that stand for "beyond loopback" sit on the namespace's lo, so
// nothing can leave the machine and the real counter stays untouched. Returns
// the KEY=VALUE lines of "nft.sh selftest": SELFTEST=ran and, per attempt,
// connected/refused (USER_OTHER4, USER_LOOPBACK6, ROOT_OTHER4, ...), and
// BLOCKED; or SELFTEST=unavailable with REASON. Throws EPeerError when the
// script fails.
std::map<std::string, std::string> RunSafetyNetSelfTest();

}  // namespace peers

// ---- A private Tor network on loopback (tests/peers/tornet.sh) -------------

namespace peers {

// Three directory authorities, several exits and a client, all tor on
// loopback; the start waits for the client's bootstrap. Each exit's streams
// reach a local service from the exit's own 127.0.0.x, which is also the
// address Tor's consensus lists for it. The client's PID is Pid(); the
// destructor stops every daemon of the network and fails the test when one
// survives.
class TTorNetwork : public TPeerDaemon {
 public:
  struct TOptions {
    int Exits = 4;               // 2 to 4
    bool ControlSocket = false;  // a control socket with cookie authentication
    std::string GeoIPFile;       // the client's GeoIP file; empty: tor's own
    bool WaitForBootstrap = true;
    std::chrono::seconds BootstrapTimeout{120};
  };
  struct TExit {
    std::string Nickname;
    std::string User;
    std::string Address;
    std::string Fingerprint;
  };
  struct TDaemon {
    pid_t Pid = 0;
    unsigned long long StartTime = 0;
  };

  TTorNetwork() : TTorNetwork(TOptions{}) {}
  explicit TTorNetwork(const TOptions& AOptions);
  ~TTorNetwork() override;

  uint16_t SocksPort() const { return PortValue("SOCKS_PORT"); }
  uint16_t ControlPort() const { return PortValue("CONTROL_PORT"); }
  const std::string& ControlPassword() const { return Value("CONTROL_PASSWORD"); }
  // Only with TOptions::ControlSocket.
  const std::string& ControlSocket() const { return Value("CONTROL_SOCKET"); }
  const std::string& CookieFile() const { return Value("COOKIE_FILE"); }

  const std::vector<TExit>& Exits() const { return FExits; }
  // The exit whose streams come from AAddress; nullptr for any other address.
  const TExit* ExitAt(const std::string& AAddress) const;
  std::vector<std::string> AuthorityFingerprints() const;
  // The nicknames of every node, authorities first, the client last; each
  // has its files in StateDir()/nodes/<nickname>.
  std::vector<std::string> Nodes() const;
  // Every tor of the network.
  const std::vector<TDaemon>& Daemons() const { return FDaemons; }
  bool AnyDaemonRunning() const;

  // From the first tor started until the client reached 100 %, and until
  // enough exits were usable; the number of usable exits then.
  long BootstrapMs() const;
  long ReadyMs() const;
  int UsableExits() const;
  int VotingIntervalSeconds() const;

 private:
  std::vector<TExit> FExits;
  std::vector<TDaemon> FDaemons;
};

}  // namespace peers
