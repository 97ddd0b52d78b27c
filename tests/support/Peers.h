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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
  // Stops the daemon (unless StartedElsewhere()); a failure to stop is
  // reported as a test failure.
  virtual ~TPeerDaemon();

  // Ends the daemon and removes its state directory. Stopping again does
  // nothing. Throws EPeerError when the script fails.
  void Stop();
  // Whether another process started the daemon and stops it: then only an
  // explicit Stop() ends it, and the object's end leaves it running.
  bool StartedElsewhere() const { return FStartedElsewhere; }
  bool Running() const;

  // A value the start script printed; throws EPeerError when it is missing.
  const std::string& Value(const std::string& AKey) const;
  bool HasValue(const std::string& AKey) const;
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
  // A daemon that another process started with AScript, from the KEY=VALUE
  // lines of that start; throws EPeerError when they lack its PID or state
  // directory, or the daemon no longer runs.
  TPeerDaemon(std::string AScript, std::map<std::string, std::string> AValues);

 private:
  void ReadPid(const std::string& AWhat);

  std::string FScript;
  std::map<std::string, std::string> FValues;
  pid_t FPid = 0;
  unsigned long long FStartTime = 0;
  bool FStopped = false;
  bool FStartedElsewhere = false;
};

// An offline tor: control port, SOCKS port with SocksTimeout 1. Zero ports
// and an empty password are picked by the script.
enum class TTorAuth {
  Password,  // HashedControlPassword only
  Cookie,    // CookieAuthentication only (COOKIE and SAFECOOKIE)
  Both,
  None,  // no login at all (NULL)
};

class TTorPeer : public TPeerDaemon {
 public:
  struct TOptions {
    uint16_t ControlPort = 0;
    uint16_t SocksPort = 0;
    std::string Password;
    TTorAuth Auth = TTorAuth::Password;
    // A control socket beside the TCP control port, in a directory of mode
    // 0700.
    bool ControlSocket = false;
    // The socket's and the cookie's directory has a blank and a non-ASCII
    // letter in its name.
    bool OddPaths = false;
    // A GeoIPFile of the test's own (copied for tor).
    std::string GeoIPFile{};
    // No TCP control port (as Debian's system tor); needs a control socket.
    bool NoControlPort = false;
    // The control socket at this path (such as /run/tor/control) instead of
    // the state directory; the start fails when something is there.
    std::string ControlSocketAt{};
  };
  TTorPeer() : TTorPeer(TOptions{}) {}
  explicit TTorPeer(const TOptions& AOptions);

  uint16_t ControlPort() const { return PortValue("CONTROL_PORT"); }
  uint16_t SocksPort() const { return PortValue("SOCKS_PORT"); }
  // Only with a password login.
  const std::string& Password() const { return Value("PASSWORD"); }
  // Only with a cookie login.
  const std::string& CookieFile() const { return Value("COOKIE_FILE"); }
  // Only with ControlSocket.
  const std::string& ControlSocketPath() const { return Value("CONTROL_SOCKET"); }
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

// httpbin served by waitress on 127.0.0.1.
class THttpbinPeer : public TPeerDaemon {
 public:
  struct TOptions {
    uint16_t Port = 0;
    unsigned Threads = 0;  // 0: the script's default
  };
  THttpbinPeer() : THttpbinPeer(TOptions{}) {}
  explicit THttpbinPeer(const TOptions& AOptions);

  uint16_t Port() const { return PortValue("PORT"); }
  // "http://127.0.0.1:PORT" followed by APath.
  std::string Url(const std::string& APath) const;
};

// nginx on 127.0.0.1 with the static files that nginx.sh describes: each under
// "/" with its length, under "/chunked/" chunked and under "/close/" ending
// with the close; "/pieces" sends three chunks 50 ms apart.
class TNginxPeer : public TPeerDaemon {
 public:
  struct TOptions {
    uint16_t Port = 0;
    unsigned LargeMiB = 0;  // size of large.bin; 0: the script's default (200)
  };
  TNginxPeer() : TNginxPeer(TOptions{}) {}
  explicit TNginxPeer(const TOptions& AOptions);

  uint16_t Port() const { return PortValue("PORT"); }
  std::string Url(const std::string& APath) const;
  // Bytes of large.bin.
  uint64_t LargeSize() const;
  const std::string& AccessLog() const { return Value("ACCESS_LOG"); }
};

// tinyproxy on 127.0.0.1, forwarding to loopback hosts only, with or without
// Basic authentication.
class TTinyproxyPeer : public TPeerDaemon {
 public:
  struct TOptions {
    bool Auth = false;
    uint16_t Port = 0;
    std::string User;  // --auth only; empty: picked by the script
    std::string Password;
  };
  TTinyproxyPeer() : TTinyproxyPeer(TOptions{}) {}
  explicit TTinyproxyPeer(const TOptions& AOptions);

  uint16_t Port() const { return PortValue("PORT"); }
  const std::string& User() const { return Value("USER"); }
  const std::string& Password() const { return Value("PASSWORD"); }
};

// A daemon shared by the tests of one program: started on the first call
// with AKey, the same object on later calls, stopped after the last test (by
// a GoogleTest environment; should that not run, the scripts stop it once the
// process has gone). CTest runs each discovered test in a process of its
// own, so there a daemon costs one start per test that uses it, however many
// cases the test holds. A failed start throws EPeerError on every call.
TPeerDaemon& SharedDaemon(const std::string& AKey,
                          const std::function<std::unique_ptr<TPeerDaemon>()>& AStart);

template <class TDaemon>
TDaemon& SharedDaemon(const std::string& AKey, const typename TDaemon::TOptions& AOptions = {}) {
  return static_cast<TDaemon&>(SharedDaemon(
      AKey, [&AOptions]() -> std::unique_ptr<TPeerDaemon> { return std::make_unique<TDaemon>(AOptions); }));
}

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

// ---- The stand-in geolocation service (tests/peers/geoservice.py)
namespace peers {

// The geolocation stand-in on 127.0.0.1 (or another address of
// 127.0.0.0/8): answers GET /?token=... by token (the table in
// geoservice.py), logs one line per request ("<source address> <source port>
// <behaviour> <request line>").
class TGeoServicePeer : public TPeerDaemon {
 public:
  struct TOptions {
    std::string Address;  // empty: 127.0.0.1
    // A port below 1024 (the program's own service port 80) is bound with
    // just the capability for it.
    uint16_t Port = 0;
    // The cities of TokenBySource: lines "ADDRESS CITY... COUNTRY"; a
    // source 127.0.0.N not listed gets "Exitville-N", country "ZZ".
    std::string MapFile;
    std::vector<std::string> MapEntries;  // more such lines, winning over the file
    int StallSeconds = 0;                 // how long TokenStall keeps silent; 0: 600
  };
  TGeoServicePeer() : TGeoServicePeer(TOptions{}) {}
  explicit TGeoServicePeer(const TOptions& AOptions);

  const std::string& Address() const { return Value("ADDRESS"); }
  uint16_t Port() const { return PortValue("PORT"); }
  // One line per request: source address, source port and its header
  // fields ("Name: value", joined by " | ").
  const std::string& HeaderLogFile() const { return Value("HEADER_LOG"); }

  static constexpr char TokenCityAndCountry[] = "00000000000001";  // Berlin, DE
  static constexpr char TokenNoCity[] = "00000000000002";
  static constexpr char TokenCountryNull[] = "00000000000003";
  static constexpr char TokenCountryNumber[] = "00000000000004";
  static constexpr char TokenNonAscii[] = "00000000000005";     // München (UTF-8)
  static constexpr char TokenOutsideBmp[] = "00000000000006";   // "Berlin " U+1F43B
  static constexpr char TokenHtml[] = "00000000000007";         // an HTML page, status 200
  static constexpr char TokenNotFound[] = "00000000000008";     // 404 with a body
  static constexpr char TokenServerError[] = "00000000000009";  // 500 with a body
  static constexpr char TokenEmpty[] = "0000000000000a";        // 200, empty body
  static constexpr char TokenArray[] = "0000000000000b";        // a top-level array
  static constexpr char TokenStall[] = "0000000000000c";        // no answer
  static constexpr char TokenCloseMidBody[] = "0000000000000d";
  static constexpr char TokenNoCharset[] = "0000000000000e";  // Content-Type without charset
  static constexpr char TokenBySource[] = "0000000000000f";   // city of the source address
  static constexpr char TokenEscaped[] = "00000000000010";    // M\u00fcnchen as a JSON escape
  // "Berlin " U+1F43B as an escaped surrogate pair
  static constexpr char TokenEscapedOutsideBmp[] = "00000000000011";
  static constexpr char TokenForbidden[] = "00000000000012";    // 403 with a JSON body
  static constexpr char TokenRateLimited[] = "00000000000013";  // 429 with a JSON body
};

}  // namespace peers

// ---- A private Tor network on loopback (tests/peers/tornet.sh) -------------

namespace peers {

// A GeoIP file for a network's client, one "LOW,HIGH,CC" line (addresses as
// integers) per pair of an IPv4 address and a country code, in a new
// temporary file whose path it returns; the caller removes it. Throws
// EPeerError when the file cannot be made.
std::string WriteGeoIPFile(const std::vector<std::pair<std::string, std::string>>& AAddressCountries);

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
  // Joins the network whose "tornet.sh start" lines are in AStateFile
  // (written by tests/peers/testnet_fixture.sh). Throws EPeerError when it
  // was not started with AOptions' exits, control socket and GeoIP entries.
  TTorNetwork(const TOptions& AOptions, const std::string& AStateFile);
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
  void ReadNetwork(const TOptions& AOptions);

  std::vector<TExit> FExits;
  std::vector<TDaemon> FDaemons;
};

// The network of a testnet program: the one that CTest's fixture started for
// every testnet program of the build when EXITWATCH_TESTNET_STATE names its
// state file (see TTorNetwork's joining constructor), else one of the
// program's own with AOptions. Throws EPeerError as those constructors do.
std::unique_ptr<TTorNetwork> StartOrJoinTorNetwork(const TTorNetwork::TOptions& AOptions);

}  // namespace peers
