// One conversation with Tor's control port, shared by the window and
// exitwatch-cli: connecting over TCP or the control socket, commands and
// their replies, and asynchronous events. The logins (TorLogin), the text
// forms (TorTextForms), NEWNYM (TorNewnym) and the exit lookup
// (TorExitLookup) are units of their own on top of it.
//
// Each command's reply is read before the next command is written. Tor
// closes the connection after a failed login, so a command written blindly
// would either vanish unseen or turn the real cause into a socket error.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Settings.h"
#include "ShownText.h"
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
// The events kept while a command's answer is awaited, in number and in
// bytes (each line counted with its line break). A busy Tor sends a few
// dozen small ones in that time; a peer that floods us is refused.
inline constexpr size_t KTorMaxBufferedEvents = 256;
inline constexpr size_t KTorMaxBufferedEventBytes = 256 * 1024;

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
  // The lines as they came, each with its control characters made visible
  // (ShownText), joined by CR LF and cut short, for messages; empty when the
  // reply repeated a secret.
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
  // How long Connect may wait for the connection, in milliseconds; 0: the
  // handler's own default.
  void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
  // Closes the connection, quietly; also done by the destructor.
  void Disconnect();

  // Logs in (defined in TorLogin). A non-empty APassword is sent as
  // AUTHENTICATE "password" (with a backslash before each quote and
  // backslash). With an empty one, Tor is asked once with PROTOCOLINFO which
  // logins it offers: SAFECOOKIE when it offers that with a cookie file, else
  // NULL when it needs no login. The plain COOKIE login is refused, even
  // when it is all Tor offers: it would send the contents of whatever file
  // the listener names to whoever listens on the port. A Tor that wants a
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

  // AMessage as an error of this conversation: withheld as a whole when it
  // repeats the password or the cookie, whatever its parts came from.
  ETorControlError Error(const std::string& AMessage) const;
  // The secrets this conversation knows.
  const TSecretTexts& Secrets() const { return FSecrets; }

  const TTorAddress& Address() const { return FAddress; }
  int ReplyTimeout() const { return FReplyTimeout; }
  TIdIOHandler* IOHandler() const { return FIO; }

 private:
  void WriteLine(const std::string& ALine);
  // Reads one whole reply or event within the reply time-out counted from
  // AStart.
  // VBytes gets the reply's size as counted against the bounds.
  TTorReply ReadReply(const std::string& AName, std::uint64_t AStart, size_t* VBytes = nullptr);
  void AuthenticateWithoutPassword();
  void SafeCookieLogin(const std::string& ACookieFile, bool APasswordOffered);
  void KeepCookieSecret(const std::string& ACookie);

  TTorAddress FAddress;
  int FReplyTimeout;
  int FConnectTimeout = 0;
  TIdTCPClient* FClient = nullptr;
  TIdIOHandlerUnixSocket* FSocket = nullptr;
  TIdIOHandler* FIO = nullptr;
  // The events kept for NextEvent, each with its size; and their sum.
  std::deque<std::pair<TTorReply, size_t>> FEvents;
  size_t FEventBytes = 0;
  // What a reply or a message must not carry: the password (as written and
  // as escaped) and the cookie (in hexadecimal, either case).
  TSecretTexts FSecrets;
  TTorLogin FLogin = TTorLogin::tlNone;
};
