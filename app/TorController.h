// One conversation with Tor's control port, shared by the window and
// exitwatch-cli: connecting over TCP or the control socket, logging in,
// commands and their replies, asynchronous events, and the pieces that find
// the exit of one of our own connections.
//
// Each command's reply is read before the next command is written. Tor
// closes the connection after a failed login, so a command written blindly
// would either vanish unseen or turn the real cause into a socket error.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Settings.h"
#include "SysUtils.h"

class TIdIOHandler;
class TIdTCPClient;
class TIdIOHandlerUnixSocket;

// Raised when Tor answers with anything but success, does not answer in
// time, or cannot be logged in to. The message carries Tor's reply text,
// never the password or the cookie.
class ETorControlError : public Exception {
 public:
  using Exception::Exception;
};

// How long the program waits for each of Tor's replies.
inline constexpr int KTorControlReadTimeout = 5000;

// One line of a reply: "250-text", "250+text" with a data block, or the
// final "250 text".
struct TTorReplyLine {
  std::string Code;
  char Separator = ' ';
  std::string Text;
  // For '+': the data block's lines joined by LF, without the closing "."
  // and with the leading dot of dot-started lines removed.
  std::string Data;
};

struct TTorReply {
  std::vector<TTorReplyLine> Lines;
  // The lines as they came, joined by CR LF and cut short, for messages;
  // empty when the reply repeated a secret.
  std::string Text;
  // Set when the reply repeated a secret: the note that stands in for it.
  std::string Withheld;

  // The status of the final line.
  const std::string& Code() const { return Lines.back().Code; }
  // A final line "250" followed by a blank or nothing.
  bool IsSuccess() const;
  // An asynchronous event (status 6xx) rather than the answer to a command.
  bool IsEvent() const { return !Lines.empty() && !Code().empty() && Code()[0] == '6'; }
  // The reply for an error message: its text, or the note that it is withheld.
  std::string ForMessage() const { return Withheld.empty() ? Text : Withheld; }
};

// The login road that TTorController::Authenticate took.
enum class TTorLogin { tlNone, tlPassword, tlSafeCookie, tlNull };

class TTorController {
 public:
  // AReplyTimeout: how long each reply may take, in milliseconds.
  explicit TTorController(TTorAddress AAddress, int AReplyTimeout = KTorControlReadTimeout);
  ~TTorController();
  TTorController(const TTorController&) = delete;
  TTorController& operator=(const TTorController&) = delete;

  // Opens the connection: TCP, or the control socket for a unix: address.
  void Connect();
  // Closes the connection, quietly; also done by the destructor.
  void Disconnect();

  // Logs in. A non-empty APassword is sent as AUTHENTICATE "password" (with
  // a backslash before each quote and backslash). With an empty one, Tor is
  // asked once with PROTOCOLINFO which logins it offers, and the first of
  // SAFECOOKIE, COOKIE and NULL that it offers is used; a Tor that wants a
  // password gets none and the error says to set ControlPassword.
  void Authenticate(const std::string& APassword);
  TTorLogin Login() const { return FLogin; }

  // Writes ALine with CR LF and reads the reply; events that arrive first are
  // kept for NextEvent. AName names the command in messages.
  TTorReply Command(const std::string& ALine, const std::string& AName);
  // As Command, and raises "Tor refused NAME: reply" unless it succeeded.
  TTorReply Expect(const std::string& ALine, const std::string& AName);
  // Expect of ALine, named by ALine itself.
  TTorReply Expect(const std::string& ALine) { return Expect(ALine, ALine); }

  // SETEVENTS with the given event names (none: no events).
  void SetEvents(const std::vector<std::string>& AEvents);
  // GETINFO AKey: its value, from a one-line answer or a data block.
  std::string GetInfo(const std::string& AKey);

  // The next asynchronous event: a kept one, or one that arrives within
  // ATimeout milliseconds; none when nothing came. Once an event has begun,
  // it must be complete within the reply time-out.
  std::optional<TTorReply> NextEvent(int ATimeout);

  const TTorAddress& Address() const { return FAddress; }
  int ReplyTimeout() const { return FReplyTimeout; }
  TIdIOHandler* IOHandler() const { return FIO; }

 private:
  void WriteLine(const std::string& ALine);
  // Reads one whole reply or event within the reply time-out counted from
  // AStart.
  TTorReply ReadReply(const std::string& AName, std::uint64_t AStart);
  void AuthenticateWithoutPassword();
  void SafeCookieLogin(const std::string& ACookieFile, bool APasswordOffered);
  void KeepCookieSecret(const std::string& ACookie);

  TTorAddress FAddress;
  int FReplyTimeout;
  TIdTCPClient* FClient = nullptr;
  TIdIOHandlerUnixSocket* FSocket = nullptr;
  TIdIOHandler* FIO = nullptr;
  std::deque<TTorReply> FEvents;
  // Texts a reply must not carry into a message (the password, the cookie),
  // each with the note that stands in for such a reply.
  std::vector<std::pair<std::string, const char*>> FSecrets;
  TTorLogin FLogin = TTorLogin::tlNone;
};

// ---- NEWNYM with feedback

struct TTorRenewal {
  // True once Tor reported the switch ("650 SIGNAL NEWNYM").
  bool Switched = false;
  // The delay Tor announced for the switch (its rate limit), 0 for none.
  int DelaySeconds = 0;
};

// Subscribes AController (logged in) to SIGNAL and NOTICE events, sends
// SIGNAL NEWNYM, and waits for Tor's report of the switch: at most the
// controller's reply time-out when Tor switches at once, or the announced delay and then
// AExtraWait milliseconds. AOnDelay, when set, hears of an announced delay
// at once.
TTorRenewal RenewCircuits(TTorController& AController, int AExtraWait,
                          const std::function<void(int ASeconds)>& AOnDelay = nullptr);

// ---- Tor's own view of an exit

// A relay as circuit-status names it: "$FP~nickname".
struct TTorRelay {
  std::string Fingerprint;  // 40 hexadecimal digits, without "$"
  std::string Nickname;     // empty when Tor gave none
  bool operator==(const TTorRelay&) const = default;
};

// One STREAM event.
struct TTorStreamEvent {
  std::string StreamId;
  std::string Status;  // NEW, SENTCONNECT, SUCCEEDED, FAILED, CLOSED, ...
  std::string CircuitId;
  std::string Target;
  std::string SourceAddr;  // only in NEW events
  std::string Purpose;
  std::string Reason;  // why a stream failed or closed
};

struct TTorExitView {
  TTorRelay Relay;
  std::string Address;  // from the relay's router status entry
  // Tor's GeoIP answer, lower case: "??" for an address it has no country
  // for, empty when it has no GeoIP data at all.
  std::string Country;
};

// The STREAM event that AEvent is; none for any other event.
std::optional<TTorStreamEvent> ParseStreamEvent(const TTorReply& AEvent);

// Waits (at most ATimeout milliseconds) through the STREAM events of a
// controller subscribed to them for the stream whose SOURCE_ADDR is
// ASourceAddr (our SOCKS connection's local "address:port"; an IPv6 address
// with or without brackets), and returns the circuit it succeeded on. Raises when the stream fails or does
// not show up.
std::string WaitForStreamCircuit(TTorController& AController, const std::string& ASourceAddr, int ATimeout);

// The last hop of circuit ACircuitId in a circuit-status value (whatever the
// circuit's purpose); none when the circuit is not listed or has no path.
std::optional<TTorRelay> ExitOfCircuit(const std::string& ACircuitStatus, const std::string& ACircuitId);

// The address field of the "r" line of a router status entry; empty when
// there is none.
std::string AddressOfRouterStatus(const std::string& AStatus);

// circuit-status, then ns/id/<fingerprint>, then ip-to-country/<address>.
TTorExitView LookUpExit(TTorController& AController, const std::string& ACircuitId);

namespace detail {
// AValue as the inside of a quoted string of the control protocol: a
// backslash before each double quote and each backslash.
std::string TorControlEscape(const std::string& AValue);

// One token of a reply line: KEY=VALUE, or a bare word (Key empty). Quoted
// values lose their quotes and have their C escapes decoded.
struct TTorToken {
  std::string Key;
  std::string Value;
};
std::vector<TTorToken> SplitTorLine(std::string_view AText);
// The value of AKey among ATokens; none when absent.
std::optional<std::string> TorTokenValue(const std::vector<TTorToken>& ATokens, std::string_view AKey);
// The inside of a quoted string with its C escapes (\" \\ \' \n \t \r, octal
// \ooo, \xHH) decoded to bytes.
std::string TorUnescape(std::string_view AText);

// The 32 bytes of Tor's authentication cookie in AFileName. APasswordOffered
// adds to a refusal that ControlPassword would do instead.
std::string ReadTorCookie(const std::string& AFileName, bool APasswordOffered);
}  // namespace detail
