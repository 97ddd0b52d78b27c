// The shared control connection against scripted control ports, for the
// replies a real (offline) tor does not give on demand: events between a
// command and its answer, logins it is not configured for, a listener that
// does not know the cookie, circuits with paths, announced delays.
#include "TorController.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "LoopbackServer.h"
#include "MessageOf.h"
#include "TorExitLookup.h"
#include "TorLogin.h"
#include "TorNewnym.h"
#include "TorTextForms.h"
#include "UnixSocketServer.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// SocketPath stays empty, which makes this a TCP address; the socket tests at the end fill in
// SocketPath instead and leave the host alone.
TTorAddress At(std::uint16_t APort) {
  TTorAddress LAddress;
  LAddress.Host = "127.0.0.1";
  LAddress.Port = APort;
  return LAddress;
}

// The tables below use "(none)" as the expected text of a case that must succeed, so one
// comparison covers success and failure.
std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "(none)");
}

// Measured on the steady clock, so a change of the system time cannot upset the time bounds.
long ElapsedMs(TClock::time_point AStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count());
}

// A cookie and its hexadecimal form as Tor's login takes it.
const std::string KCookie = [] {
  std::string LBytes;
  // Runs from 0xA0 to 0xA0 + 31 = 0xBF: 32 different bytes, the exact length of a Tor cookie, none
  // of them ASCII.
  for (int i = 0; i < 32; ++i) LBytes.push_back(static_cast<char>(0xA0 + i));
  return LBytes;
}();
// Two upper-case digits for each byte of KCookie, 64 in all. It is written out by hand, so it has
// to change together with KCookie.
const std::string KCookieHex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";

// A directory of the test's own, removed afterwards.
class TTempDir {
 public:
  TTempDir() {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char LTemplate[] = "/tmp/exitwatch-torctl-XXXXXX";
    if (mkdtemp(LTemplate)) FPath = LTemplate;
  }
  ~TTempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code LIgnored;
    std::filesystem::remove_all(FPath, LIgnored);
  }
  const std::string& Path() const { return FPath; }
  // Writes AFile (below the directory, made as needed) with ABytes.
  std::string Write(const std::string& AFile, const std::string& ABytes, mode_t AMode = 0600) const {
    const std::string LPath = FPath + "/" + AFile;
    // Lets a test name a file in a subdirectory that does not exist yet, such as
    // "run/control.authcookie".
    std::filesystem::create_directories(std::filesystem::path(LPath).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are on file before the mode changes and the path is returned.
    std::ofstream(LPath, std::ios::binary) << ABytes;
    // Set explicitly because the mode of a newly created file depends on the umask, and because
    // writing to an existing file would keep its old mode.
    chmod(LPath.c_str(), AMode);
    return LPath;
  }

 private:
  std::string FPath;
};

// Runs ACheck as the user nobody, in a grandchild, and exits with its code.
// Meant for the statement of a death test: the threadsafe style runs the
// whole test again in the child, which makes temporary paths of its own, and
// the exit skips every destructor; this child is still root, so it removes
// APaths itself once the check is done.
[[noreturn]] void RunAsNobodyAndExit(const std::function<void()>& ACheck,
                                     const std::vector<std::string>& APaths) {
  const pid_t LChild = fork();
  if (LChild == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Emptying the supplementary groups keeps the check from passing through a group that
    // root happened to belong to. Exit code 2 marks a failure to change identity.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ACheck();
    // _exit runs no destructors and flushes no stdio buffers. ACheck has to report through stderr,
    // which is unbuffered.
    _exit(0);
  }
  int LStatus = 0;
  // A signal may interrupt the wait, so it is repeated on EINTR. If fork failed, LChild is -1 and
  // the loop is skipped.
  while (LChild > 0 && waitpid(LChild, &LStatus, 0) < 0 && errno == EINTR) {
  }
  // Comes after the wait, because the check still needs these files while it runs.
  for (const std::string& LPath : APaths) {
    std::error_code LIgnored;
    std::filesystem::remove_all(LPath, LIgnored);
  }
  // Passes on the grandchild's own code: 0 when the check ran, 2 when it could not become nobody.
  // A failed fork or a death by signal gives 3, so neither can look like a pass.
  _exit(LChild > 0 && WIFEXITED(LStatus) ? WEXITSTATUS(LStatus) : 3);
}

// APath as Tor writes COOKIEFILE: quoted, a backslash before '"', '\' and
// '\'', every byte outside printable ASCII as three octal digits.
std::string TorQuoted(const std::string& APath) {
  std::string LQuoted = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up compare as 128 to 255 and take the
  // octal branch; as a signed char they would be negative.
  for (unsigned char c : APath) {
    if (c == '"' || c == '\\' || c == '\'') {
      LQuoted += '\\';
      LQuoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Room for the backslash, three digits and the closing NUL. The byte 0xC3, for example,
      // becomes \303.
      char LOctal[5];
      std::snprintf(LOctal, sizeof(LOctal), "\\%03o", c);
      LQuoted += LOctal;
    } else {
      LQuoted += static_cast<char>(c);
    }
  }
  return LQuoted + "\"";
}

// AAuth is everything after "AUTH ", so a caller passes the METHODS= part and, where the case
// needs it, a COOKIEFILE= already quoted by TorQuoted.
std::string ProtocolInfo(const std::string& AAuth) {
  return "250-PROTOCOLINFO 1\r\n250-AUTH " + AAuth + "\r\n250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
}

const std::string KOK = "250 OK\r\n";

}  // namespace

// ------------------------------------------------------------------ replies

TEST(TorControllerReplies, EventsBeforeTheAnswerAreKeptInOrder) {
  TLoopbackServer LServer;
  // The script waits for the command line before it sends, so the first two events reach the
  // client between its GETINFO and the answer. The third follows the answer.
  LServer.ReceiveUntil("\r\n")
      .Send("650 SIGNAL NEWNYM\r\n650-CONF_CHANGED\r\n650-SocksPort=9050\r\n650 OK\r\n")
      .Sleep(50)
      .Send("250-version=0.4.9.11\r\n250 OK\r\n")
      .Send("650 STREAM 1 NEW 0 x:80\r\n")
      .ReceiveToEnd();
  // Start comes after the script is laid down and returns the port to connect to; the second
  // argument is the controller's reply time-out in milliseconds.
  TTorController LTor(At(LServer.Start()), 2000);
  LTor.Connect();
  EXPECT_EQ("0.4.9.11", LTor.GetInfo("version"));
  std::vector<std::string> LEvents;
  while (std::optional<TTorReply> LEvent = LTor.NextEvent(300)) LEvents.push_back(LEvent->Text);
  // The three lines of CONF_CHANGED form one event: "650-" announces another line and "650 " ends
  // it. Five event lines on the wire therefore give three entries, in the order of arrival.
  const std::vector<std::string> LExpected = {
      "650 SIGNAL NEWNYM", "650-CONF_CHANGED\r\n650-SocksPort=9050\r\n650 OK", "650 STREAM 1 NEW 0 x:80"};
  EXPECT_EQ(LExpected, LEvents);
  // The script ends with ReceiveToEnd, which is over once the client closes, so Disconnect has to
  // come before Wait here and in the tests below.
  LTor.Disconnect();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ("GETINFO version\r\n", LServer.Received());
}

TEST(TorControllerReplies, GetInfoTakesOneLineAnswersAndDataBlocks) {
  struct TCase {
    const char* Name;
    std::string Reply;
    std::string Value;  // or the failure
  };
  // GetInfo joins the lines of a data block with "\n" and takes one dot off a line that starts
  // with two. The wire text "1 BUILT a", "..dotted", "", "2 EXTENDED b" so becomes "1 BUILT
  // a\n.dotted\n\n2 EXTENDED b". A reply that names another key is an error, not an empty value.
  const TCase LCases[] = {
      {"one line", "250-circuit-status=\r\n250 OK\r\n", ""},
      {"one line with blanks", "250-circuit-status=1 BUILT $AB~x PURPOSE=GENERAL\r\n250 OK\r\n",
       "1 BUILT $AB~x PURPOSE=GENERAL"},
      // Lines keep their order; a leading dot comes doubled on the wire.
      {"data block", "250+circuit-status=\r\n1 BUILT a\r\n..dotted\r\n\r\n2 EXTENDED b\r\n.\r\n250 OK\r\n",
       "1 BUILT a\n.dotted\n\n2 EXTENDED b"},
      // Empty lines at the start of a block are lines too.
      {"data block from an empty line", "250+circuit-status=\r\n\r\n\r\nx\r\n.\r\n250 OK\r\n", "\n\nx"},
      {"empty data block", "250+circuit-status=\r\n.\r\n250 OK\r\n", ""},
      {"other key", "250-version=1\r\n250 OK\r\n",
       "Tor's answer to GETINFO circuit-status does not carry its value: 250-version=1\r\n250 OK"},
      {"refused", "552 Unrecognized key \"circuit-status\"\r\n",
       "Tor refused GETINFO circuit-status: 552 Unrecognized key \"circuit-status\""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n").Send(LCase.Reply).ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    std::string LValue;
    try {
      LValue = LTor.GetInfo("circuit-status");
    } catch (const ETorControlError& E) {
      LValue = E.Message();
    }
    EXPECT_EQ(LCase.Value, LValue);
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(TorControllerReplies, WhatNoCommandAskedForIsRefused) {
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    std::string Failure;
  };
  // The first script sends "250 OK" before the client has asked anything. In the second the "-"
  // after 650 promises another line that does not come, so the event stays open.
  const TCase LCases[] = {
      {"an answer without a command", [](TLoopbackServer& S) { S.Send(KOK).ReceiveToEnd(); },
       "Tor sent a reply that no command asked for: 250 OK"},
      {"an event never finished", [](TLoopbackServer& S) { S.Send("650-STREAM 1\r\n").ReceiveToEnd(); },
       "Tor did not complete an event within 300 ms."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    // The 300 ms given here are the ones the second message names: they limit how long an event,
    // once begun, may take to complete.
    TTorController LTor(At(LServer.Start()), 300);
    LTor.Connect();
    const auto LStart = TClock::now();
    EXPECT_EQ(LCase.Failure, FailureOf([&] { LTor.NextEvent(2000); }));
    // NextEvent was allowed 2000 ms, so ending before 1500 shows that the shorter time-out applied
    // and not the caller's wait.
    EXPECT_LT(ElapsedMs(LStart), 1500);
  }
}

TEST(TorControllerReplies, ALineThatWouldCarryASecondCommandIsNotSent) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  TTorController LTor(At(LServer.Start()), 1000);
  LTor.Connect();
  // The third line needs its length spelled out, since a string built from the bare literal would
  // stop at the NUL. Its 11 characters are "GETINFO a", the NUL and "b". The second argument of
  // Command is the name the message uses, so the rejected line itself does not appear in it.
  for (const std::string& LLine : {std::string("GETINFO a\r\nSIGNAL HALT"), std::string("GETINFO a\nb"),
                                   std::string("GETINFO a\0b", 11)})
    EXPECT_EQ("A control command may not contain a CR, LF or NUL character; GETINFO was not sent.",
              FailureOf([&] { LTor.Command(LLine, "GETINFO"); }));
  LTor.Disconnect();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  // Nothing at all arrived, so the check comes before the first byte is written and not in the
  // middle of a line.
  EXPECT_EQ("", LServer.Received());
}

// A peer that sends without end cannot make us hold more than the bound.
TEST(TorControllerReplies, AnEndlessReplyIsCutOff) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n");
  // One line is 4 + 16000 + 2 = 16006 bytes. A chunk of 64 lines is 1024384 bytes and six chunks
  // are 6146304, well past the limit of 4194304. Each line starts with "250-", so the reply has no
  // last line that could end it early.
  const std::string LLine = "250-" + std::string(16000, 'x') + "\r\n";
  std::string LChunk;
  for (int i = 0; i < 64; ++i) LChunk += LLine;
  for (int i = 0; i < 6; ++i) LServer.Send(LChunk);
  LServer.ReceiveToEnd();
  // The long time-out makes sure that the size limit ends the reply and not the clock.
  TTorController LTor(At(LServer.Start()), 20000);
  LTor.Connect();
  EXPECT_EQ("Tor's reply to GETINFO x is longer than 4194304 bytes.", FailureOf([&] { LTor.GetInfo("x"); }));
}

// Events that come while an answer is awaited are kept for later, but only
// up to a bound in number and in bytes; a flood beyond it ends the
// conversation instead of filling the memory.
TEST(TorControllerReplies, EventsKeptBeforeAnAnswerAreBounded) {
  // 14 bytes with its line break. The 256 events that LFlood allows come to 3584 bytes, far below
  // the byte limit, so in the cases built from it the number of events decides.
  const std::string LSmall = "650 NOTICE x\r\n";
  // An event of ALines lines of 10 KiB each, line breaks included.
  auto Large = [](size_t ALines) {
    std::string LEvent;
    // Each line is 4 bytes of prefix, 10234 of filling and 2 of line break, 10240 together. "650-"
    // on all but the last line keeps them one event.
    for (size_t i = 1; i <= ALines; ++i)
      LEvent += (i < ALines ? "650-" : "650 ") + std::string(10 * 1024 - 6, 'x') + "\r\n";
    return LEvent;
  };
  // 102400 bytes. Two of these make 204800 and fit into 262144, three make 307200 and do not,
  // while the number of events stays tiny. Large(30) has the same 307200 bytes in a single event,
  // which is refused even with nothing else kept.
  const std::string LLarge = Large(10);
  auto Times = [](const std::string& AEvent, size_t ACount) {
    std::string LAll;
    for (size_t i = 0; i < ACount; ++i) LAll += AEvent;
    return LAll;
  };
  // Written out with its numbers, so a change of either limit has to be made here too.
  const std::string LFlood =
      "Tor sent more than 256 events or 262144 bytes of events before its answer to GETINFO version; "
      "exitwatch stopped listening.";
  struct TCase {
    const char* Name;
    std::string Events;
    std::string Failure;  // "(none)": answered
    size_t Kept;
  };
  const TCase LCases[] = {
      {"as many events as are kept", Times(LSmall, KTorMaxBufferedEvents), "(none)", KTorMaxBufferedEvents},
      {"as many bytes as are kept", Times(LLarge, 2), "(none)", 2},
      {"one event too many", Times(LSmall, KTorMaxBufferedEvents + 1), LFlood, 0},
      {"too many bytes", Times(LLarge, 3), LFlood, 0},
      {"one event larger than all that is kept", Large(30), LFlood, 0},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // Events and answer go out together, after the command has been read, so the client meets the
    // whole flood while it waits for its answer.
    LServer.ReceiveUntil("\r\n").Send(LCase.Events + "250-version=0.4.9.11\r\n250 OK\r\n").ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 5000);
    LTor.Connect();
    EXPECT_EQ(LCase.Failure, FailureOf([&] { LTor.GetInfo("version"); }));
    size_t LKept = 0;
    // After a refusal there is no connection left to read from, so the count stays 0. Otherwise a
    // wait of 0 ms takes out what was kept and stops at the first empty result.
    if (LTor.IOHandler())
      while (LTor.NextEvent(0)) ++LKept;
    EXPECT_EQ(LCase.Kept, LKept);
    // Refused: the connection is closed, the rest of the flood unread.
    EXPECT_EQ(LCase.Failure != "(none)", LTor.IOHandler() == nullptr);
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// ------------------------------------------------------------------ logins

TEST(TorControllerLogin, EmptyPasswordTakesTheFirstLoginTorOffers) {
  TTempDir LDir;
  // The file exists and holds a valid cookie, so in the second case it is the choice of login that
  // keeps it from being sent and not a failure to read it.
  const std::string LPlain = LDir.Write("control.authcookie", KCookie);
  struct TCase {
    const char* Name;
    std::string Auth;
    std::string Sent;
    TTorLogin Login;
  };
  const TCase LCases[] = {
      {"no login needed", "METHODS=NULL", "AUTHENTICATE\r\n", TTorLogin::tlNull},
      // The plain cookie is never sent, not even beside a login that needs nothing.
      {"none beside a plain cookie", "METHODS=NULL,COOKIE COOKIEFILE=" + TorQuoted(LPlain),
       "AUTHENTICATE\r\n", TTorLogin::tlNull},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // PROTOCOLINFO, the login and GETINFO each take one ReceiveUntil. The GETINFO at the end shows
    // that the login read exactly its own replies and left the conversation in step.
    LServer.ReceiveUntil("\r\n").Send(ProtocolInfo(LCase.Auth)).ReceiveUntil("\r\n").Send(KOK);
    LServer.ReceiveUntil("\r\n").Send("250-version=0.4.9.11\r\n250 OK\r\n").ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    LTor.Authenticate("");
    EXPECT_EQ(LCase.Login, LTor.Login());
    EXPECT_EQ("0.4.9.11", LTor.GetInfo("version"));
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    // Compares the whole transcript, so a command too many, or the cookie after AUTHENTICATE,
    // would show up here.
    EXPECT_EQ("PROTOCOLINFO 1\r\n" + LCase.Sent + "GETINFO version\r\n", LServer.Received());
  }
}

// A login that cannot succeed says what to do and sends nothing more.
TEST(TorControllerLogin, ImpossibleLoginsSayWhatToDo) {
  TTempDir LDir;
  // A readable, valid cookie: the plain cookie case is refused although the login could have been
  // carried out.
  const std::string LCookieFile = LDir.Write("cookie", KCookie);
  // This path is not created, so reading it fails with "No such file or directory".
  const std::string LMissing = LDir.Path() + "/missing";
  struct TCase {
    const char* Name;
    std::string Reply;  // to PROTOCOLINFO
    std::string Failure;
  };
  // The port is known only once each case's server has started, so the table holds a marker that
  // the loop replaces.
  const std::string LAddress = "127.0.0.1:%PORT%";
  const TCase LCases[] = {
      {"password only", ProtocolInfo("METHODS=HASHEDPASSWORD"),
       "Tor's control port at " + LAddress +
           " accepts only a password. Set ControlPassword (the environment variable "
           "EXITWATCH_CONTROL_PASSWORD "
           "or the settings file) to Tor's control password."},
      // Whatever listens could name any file of ours; its contents stay here.
      {"plain cookie only", ProtocolInfo("METHODS=COOKIE COOKIEFILE=" + TorQuoted(LCookieFile)),
       "Tor's control port at " + LAddress +
           " offers only the plain COOKIE login, which would send the contents of whatever file the port "
           "names to whoever listens there; exitwatch uses SAFECOOKIE. Set ControlPassword, or use a Tor "
           "that offers SAFECOOKIE (every Tor since 0.2.3 does)."},
      {"unknown methods", ProtocolInfo("METHODS=FOO,BAR"),
       "Tor's control port at " + LAddress + " offers no login that exitwatch knows (METHODS=FOO,BAR)."},
      {"cookie without a file", ProtocolInfo("METHODS=COOKIE,SAFECOOKIE"),
       "Tor's control port at " + LAddress +
           " offers no login that exitwatch knows (METHODS=COOKIE,SAFECOOKIE)."},
      {"no AUTH line", "250-PROTOCOLINFO 1\r\n250 OK\r\n",
       "Tor's answer to PROTOCOLINFO names no login methods: 250-PROTOCOLINFO 1\r\n250 OK"},
      {"refused", "514 Authentication required.\r\n",
       "Tor refused PROTOCOLINFO: 514 Authentication required."},
      {"cookie missing, password possible",
       ProtocolInfo("METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD COOKIEFILE=" + TorQuoted(LMissing)),
       "Cannot read Tor's authentication cookie file " + LMissing +
           ": No such file or directory. Alternatively set ControlPassword to Tor's control password."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n").Send(LCase.Reply).ReceiveToEnd();
    const std::uint16_t LPort = LServer.Start();
    std::string LExpected = LCase.Failure;
    // The search result is checked first because replace throws when given npos. Replacing one
    // marker is enough, as no message here holds two; 6 is the length of "%PORT%".
    if (LExpected.find("%PORT%") != std::string::npos)
      LExpected.replace(LExpected.find("%PORT%"), 6, std::to_string(LPort));
    TTorController LTor(At(LPort), 2000);
    LTor.Connect();
    EXPECT_EQ(LExpected, FailureOf([&] { LTor.Authenticate(""); }));
    // A failed attempt must leave the login state where it started, so that nobody takes the
    // connection for logged in.
    EXPECT_EQ(TTorLogin::tlNone, LTor.Login());
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    // Only the question about the login methods went out; the refusal was decided before any
    // AUTHENTICATE or AUTHCHALLENGE.
    EXPECT_EQ("PROTOCOLINFO 1\r\n", LServer.Received());
  }
}

TEST(TorControllerLogin, RefusedCookieCarriesTorsReplyButNeverTheCookie) {
  TTempDir LDir;
  // The offer is complete and the cookie readable, so the login gets as far as AUTHCHALLENGE,
  // which is the command the listener then refuses.
  const std::string LAuth =
      "METHODS=COOKIE,SAFECOOKIE COOKIEFILE=" + TorQuoted(LDir.Write("cookie", KCookie));
  std::string LLower = KCookieHex, LMixed = KCookieHex;
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : LLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Takes every third character from the lower-case form, so the text starts "a0A1A2a3". It equals
  // neither the upper-case nor the lower-case form and is found only by a comparison that ignores
  // case.
  for (size_t i = 0; i < LMixed.size(); i += 3) LMixed[i] = LLower[i];
  // The first reply does not repeat the cookie and is shown as it is. In the last one the first 20
  // digits stand on one line and the other 44 on the next, so neither line holds the cookie; the
  // reply has to be searched as a whole, without its codes and line breaks.
  const std::pair<std::string, std::string> LCases[] = {
      {"515 Cookie authentication is disabled\r\n",
       "Tor refused AUTHCHALLENGE: 515 Cookie authentication is disabled"},
      {"515 you sent " + KCookieHex + "\r\n",
       "Tor refused AUTHCHALLENGE: (its reply repeats Tor's cookie and is not shown)"},
      {"515-you sent\r\n515 " + LLower + "\r\n",
       "Tor refused AUTHCHALLENGE: (its reply repeats Tor's cookie and is not shown)"},
      // Mixed case, and split across the reply's lines.
      {"515 you sent " + LMixed + "\r\n",
       "Tor refused AUTHCHALLENGE: (its reply repeats Tor's cookie and is not shown)"},
      {"515-you sent " + KCookieHex.substr(0, 20) + "\r\n515 " + KCookieHex.substr(20) + "\r\n",
       "Tor refused AUTHCHALLENGE: (its reply repeats Tor's cookie and is not shown)"},
  };
  for (const auto& [LReply, LFailure] : LCases) {
    SCOPED_TRACE(LReply);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n").Send(ProtocolInfo(LAuth)).ReceiveUntil("\r\n").Send(LReply).ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    const std::string LMessage = FailureOf([&] { LTor.Authenticate(""); });
    EXPECT_EQ(LFailure, LMessage);
    // Holds whatever the wording of the message, so it still guards the cookie if the expected
    // texts above are changed.
    EXPECT_EQ(std::string::npos, LMessage.find(KCookieHex));
    EXPECT_EQ(std::string::npos, LMessage.find(LLower));
  }
}

// A refusal that repeats the password, however Tor split or quoted it, is
// withheld; one that does not is shown with its control characters made
// visible.
TEST(TorControllerLogin, RefusedPasswordIsNeverShown) {
  const std::string LWithheld = "Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)";
  struct TCase {
    const char* Name;
    std::string Password;
    std::string Reply;
    std::string Failure;
  };
  // A reply is withheld if the password appears in it raw, across a line break, inside a data
  // block, or in the form it was sent in: pa"ss\w travels as pa\"ss\\w and does not contain the
  // raw password. The last reply does not repeat it and is shown, with ESC as \x1B, BEL as \x07
  // and the lone CR as \r; a CR without LF does not end the line.
  const TCase LCases[] = {
      {"as sent", "s3cr3t-Pa55", "515 you sent \"s3cr3t-Pa55\"\r\n", LWithheld},
      {"split across two lines", "s3cr3t-Pa55", "515-you sent \"s3cr3\r\n515 t-Pa55\"\r\n", LWithheld},
      {"in a data block", "s3cr3t-Pa55", "515+you sent\r\ns3cr3t-\r\nPa55\r\n.\r\n515 failed\r\n", LWithheld},
      {"escaped as sent", "pa\"ss\\w", "515 you sent \"pa\\\"ss\\\\w\"\r\n", LWithheld},
      {"control characters", "s3cr3t-Pa55", "515 Bad\x1B[2J\rpassword\x07\r\n",
       "Tor refused AUTHENTICATE: 515 Bad\\x1B[2J\\rpassword\\x07"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // One exchange is enough: with a password given, AUTHENTICATE is the first command and
    // PROTOCOLINFO is not asked, so this reply answers the login itself.
    LServer.ReceiveUntil("\r\n").Send(LCase.Reply).ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    EXPECT_EQ(LCase.Failure, FailureOf([&] { LTor.Authenticate(LCase.Password); }));
  }
}

// A listener that answers the safe cookie challenge without knowing the
// cookie gets refused before it sees anything derived from the cookie; a
// malformed answer is refused the same way.
TEST(TorControllerLogin, ChallengeAnswerThatProvesNothingEndsTheLogin) {
  TTempDir LDir;
  const std::string LCookieFile = LDir.Write("cookie", KCookie);
  const std::string LAuth = "METHODS=COOKIE,SAFECOOKIE COOKIEFILE=" + TorQuoted(LCookieFile);
  // Well formed, 32 bytes in hexadecimal, but unrelated to the cookie. The true server hash
  // depends on the client's nonce, which is new for each login, so no fixed value can stand in for
  // it.
  const std::string LHex64 = "E2FE7DB1B4B11CBA30D3073529540606E6E4706B869EEED23F6F7A8D85F5BA64";
  const std::string LMalformed = "Tor's answer to AUTHCHALLENGE is malformed: ";
  struct TCase {
    const char* Name;
    std::string Reply;
    std::string Failure;  // %PORT% stands for the port
  };
  // In the first case the answer parses and fails as proof. The next four break its form, by a
  // missing nonce, a short hash, digits outside hexadecimal or another keyword, and quote the
  // answer in full. The last is a plain refusal by Tor.
  const TCase LCases[] = {
      {"wrong server hash", "250 AUTHCHALLENGE SERVERHASH=" + LHex64 + " SERVERNONCE=" + LHex64 + "\r\n",
       "The control port at 127.0.0.1:%PORT% did not prove that it knows Tor's authentication cookie in " +
           LCookieFile + ", so exitwatch did not log in. Something other than Tor may be listening there."},
      {"no nonce", "250 AUTHCHALLENGE SERVERHASH=" + LHex64 + "\r\n",
       LMalformed + "250 AUTHCHALLENGE SERVERHASH=" + LHex64},
      {"short hash", "250 AUTHCHALLENGE SERVERHASH=ABCD SERVERNONCE=" + LHex64 + "\r\n",
       LMalformed + "250 AUTHCHALLENGE SERVERHASH=ABCD SERVERNONCE=" + LHex64},
      {"not hexadecimal",
       "250 AUTHCHALLENGE SERVERHASH=" + std::string(64, 'G') + " SERVERNONCE=" + LHex64 + "\r\n",
       LMalformed + "250 AUTHCHALLENGE SERVERHASH=" + std::string(64, 'G') + " SERVERNONCE=" + LHex64},
      {"other keyword", "250 CHALLENGE SERVERHASH=" + LHex64 + " SERVERNONCE=" + LHex64 + "\r\n",
       LMalformed + "250 CHALLENGE SERVERHASH=" + LHex64 + " SERVERNONCE=" + LHex64},
      {"refused", "515 Cookie authentication is disabled\r\n",
       "Tor refused AUTHCHALLENGE: 515 Cookie authentication is disabled"},
  };
  // Gathers the client nonce of each case, so they can be compared after the loop.
  std::vector<std::string> LNonces;
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // The reply in the table answers AUTHCHALLENGE. ReceiveToEnd then records whatever the client
    // still sends, which is how a stray AUTHENTICATE would be noticed.
    LServer.ReceiveUntil("\r\n")
        .Send(ProtocolInfo(LAuth))
        .ReceiveUntil("\r\n")
        .Send(LCase.Reply)
        .ReceiveToEnd();
    const std::uint16_t LPort = LServer.Start();
    std::string LExpected = LCase.Failure;
    if (LExpected.find("%PORT%") != std::string::npos)
      LExpected.replace(LExpected.find("%PORT%"), 6, std::to_string(LPort));
    TTorController LTor(At(LPort), 2000);
    LTor.Connect();
    EXPECT_EQ(LExpected, FailureOf([&] { LTor.Authenticate(""); }));
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    // The challenge line, then nothing: no AUTHENTICATE follows.
    const std::string LReceived = LServer.Received();
    const std::string LPrefix = "PROTOCOLINFO 1\r\nAUTHCHALLENGE SAFECOOKIE ";
    // 41 bytes of prefix, 64 digits for a nonce of 32 bytes and the CR LF make 107. This is an
    // ASSERT because the substr calls below rely on the length; one more command would make the
    // text longer and fail here.
    ASSERT_EQ(LPrefix.size() + 64 + 2, LReceived.size()) << LReceived;
    EXPECT_EQ(LPrefix, LReceived.substr(0, LPrefix.size()));
    const std::string LNonce = LReceived.substr(LPrefix.size(), 64);
    // The nonce goes out in upper-case digits; a lower-case one would fail this test.
    EXPECT_EQ(std::string::npos, LNonce.find_first_not_of("0123456789ABCDEF")) << LNonce;
    EXPECT_EQ("\r\n", LReceived.substr(LReceived.size() - 2));
    LNonces.push_back(LNonce);
  }
  // A fresh nonce for every login.
  for (size_t i = 1; i < LNonces.size(); ++i) EXPECT_NE(LNonces[0], LNonces[i]);
}

// ------------------------------------------------------------- cookie file

TEST(TorCookieFile, OnlyAFileOfExactly32BytesIsACookie) {
  TTempDir LDir;
  const std::string LFifo = LDir.Path() + "/fifo";
  ASSERT_EQ(0, mkfifo(LFifo.c_str(), 0600));
  struct TCase {
    std::string Path;
    std::string Failure;
  };
  // The cookie is accepted at 32 bytes exactly: 31, 33 and 0 are refused with the number found. A
  // directory and a FIFO are refused for what they are, before their size plays a part.
  const TCase LCases[] = {
      {LDir.Write("good", KCookie), "(none)"},
      {LDir.Write("short", KCookie.substr(1)),
       "Tor's authentication cookie file " + LDir.Path() + "/short holds 31 bytes instead of 32."},
      {LDir.Write("long", KCookie + "x"),
       "Tor's authentication cookie file " + LDir.Path() + "/long holds 33 bytes instead of 32."},
      {LDir.Write("empty", ""),
       "Tor's authentication cookie file " + LDir.Path() + "/empty holds 0 bytes instead of 32."},
      {LDir.Path(), "Tor's authentication cookie file " + LDir.Path() + " is not a regular file."},
      // Refused at once: opening a FIFO nobody writes must not wait.
      {LFifo, "Tor's authentication cookie file " + LFifo + " is not a regular file."},
      {LDir.Path() + "/none",
       "Cannot read Tor's authentication cookie file " + LDir.Path() + "/none: No such file or directory."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Path);
    std::string LCookie;
    // LCookie is assigned only if the call returns, so its content is compared only in the case
    // that expects success.
    EXPECT_EQ(LCase.Failure, FailureOf([&] { LCookie = detail::ReadTorCookie(LCase.Path, false); }));
    if (LCase.Failure == "(none)") {
      EXPECT_EQ(KCookie, LCookie);
    }
  }
  // The second argument says whether a password would be another way in; when true, the same
  // refusal ends with the advice to set ControlPassword.
  EXPECT_EQ("Tor's authentication cookie file " + LDir.Path() +
                " is not a regular file. Alternatively set ControlPassword to Tor's control password.",
            FailureOf([&] { detail::ReadTorCookie(LDir.Path(), true); }));
}

// The refusal of a cookie that the user may not read says who may: on
// Debian the group debian-tor. Checked in a child that gives up root, since
// root may read anything.
TEST(TorCookieFile, UnreadableCookieSaysWhoMayReadIt) {
  // Root is needed twice: to give the files to another group, and to become nobody in the
  // grandchild.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  struct group* LGroupEntry = getgrnam("debian-tor");
  // A machine without Tor's package has no such group; "daemon" then takes its place, and the
  // expected text uses whichever name was found.
  if (!LGroupEntry) LGroupEntry = getgrnam("daemon");
  ASSERT_NE(nullptr, LGroupEntry);
  // getgrnam returns a pointer to static storage that a later lookup may overwrite, so the id and
  // the name are copied at once.
  const gid_t LGroup = LGroupEntry->gr_gid;
  const std::string LGroupName = LGroupEntry->gr_name;
  TTempDir LDir;
  const std::string LGroupHint = " Members of its group " + LGroupName +
                                 " may use it: add your user to that group (on Debian: sudo adduser $USER " +
                                 LGroupName + ") and log in again.";
  struct TCase {
    const char* Name;
    mode_t DirectoryMode;
    mode_t FileMode;
    std::string Hint;
  };
  // Nobody belongs to neither owner nor group, so the last digit of each mode decides, and 0640
  // and 0600 both refuse. The hint follows the middle digit: 4 lets the group read, 0 leaves only
  // the owner. In the third case the directory already turns nobody away, so the file's own mode
  // is out of reach, and still the group has to be named.
  const TCase LCases[] = {
      {"group may read", 0755, 0640, LGroupHint},
      {"owner only", 0755, 0600, " Only its owner root may use it."},
      // Debian's /run/tor: only the group may enter the directory.
      {"directory for the group", 0750, 0640, LGroupHint},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    const std::string LSub = LDir.Path() + "/run";
    std::filesystem::create_directories(LSub);
    // The same file is written again in each round; Write sets the new mode even though the file
    // exists.
    const std::string LFile = LDir.Write("run/control.authcookie", KCookie, LCase.FileMode);
    // mkdtemp makes the directory 0700, which would stop nobody at the top. Opening it leaves the
    // subdirectory and the file as the only obstacles.
    ASSERT_EQ(0, chmod(LDir.Path().c_str(), 0755));
    ASSERT_EQ(0, chown(LSub.c_str(), 0, LGroup));
    ASSERT_EQ(0, chmod(LSub.c_str(), LCase.DirectoryMode));
    ASSERT_EQ(0, chown(LFile.c_str(), 0, LGroup));
    // In the threadsafe style the child runs this code again with a directory of its own, so the
    // text is built from the path of the process that compares it.
    const std::string LExpected =
        "Cannot read Tor's authentication cookie file " + LFile + ": Permission denied." + LCase.Hint;
    EXPECT_EXIT(RunAsNobodyAndExit(
                    [&] {
                      const std::string LMessage = FailureOf([&] { detail::ReadTorCookie(LFile, false); });
                      // An EXPECT failing in the grandchild would not reach the test's own
                      // process, so the comparison is made here and its outcome printed for
                      // EXPECT_EXIT to match. On a mismatch the real message is printed, so it
                      // appears in the failure report.
                      std::fprintf(stderr, "%s\n", LMessage == LExpected ? "as expected" : LMessage.c_str());
                    },
                    {LDir.Path()}),
                ::testing::ExitedWithCode(0), "as expected");
  }
}

// ----------------------------------------------------------- text forms

TEST(TorControllerText, SplitTorLineTakesKeywordsQuotesAndEscapes) {
  struct TCase {
    std::string Line;
    std::vector<std::pair<std::string, std::string>> Tokens;
  };
  // Inside quotes \303\274 becomes the bytes C3 BC, while \x41 and \101 both become "A" and \7 the
  // byte 7. Several blanks count as one separator, "b=" gives an empty value, and "=x" with no key
  // before it stays a bare word. The expected text of the escape case is split in two literals
  // because "\x07A" would be read as one longer hexadecimal escape.
  const TCase LCases[] = {
      {"AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/a b/c\"",
       {{"", "AUTH"}, {"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/a b/c"}}},
      {"COOKIEFILE=\"/x/\\303\\274 \\\"q\\\" \\\\ \\'\"", {{"COOKIEFILE", "/x/\xC3\xBC \"q\" \\ '"}}},
      {"VERSION Tor=\"0.4.9.11\"", {{"", "VERSION"}, {"Tor", "0.4.9.11"}}},
      {"  a  b=  c ", {{"", "a"}, {"b", ""}, {"", "c"}}},
      {"K=\"\\n\\t\\r\\x41\\7\\101z\"",
       {{"K",
         "\n\t\rA\x07"
         "Az"}}},
      // An unclosed quote runs to the end of the line.
      {"K=\"open", {{"K", "open"}}},
      {"\"bare quoted\" =x", {{"", "bare quoted"}, {"", "=x"}}},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Line);
    std::vector<std::pair<std::string, std::string>> LTokens;
    // Tokens are copied into pairs, which can be compared as a whole; a bare word has an empty
    // key.
    for (const detail::TTorToken& LToken : detail::SplitTorLine(LCase.Line))
      LTokens.emplace_back(LToken.Key, LToken.Value);
    EXPECT_EQ(LCase.Tokens, LTokens);
  }
}

TEST(TorExit, StreamEventsAreReadFieldByField) {
  auto LEvent = [](const std::string& AText) {
    TTorReply LReply;
    // Builds the one-line event by hand, with the code, the separator of a last line, the text and
    // no data, so the parser is tested without a connection.
    LReply.Lines.push_back(TTorReplyLine{"650", ' ', AText, ""});
    return LReply;
  };
  // The four fields after STREAM are taken by position; what follows is looked up by keyword, so
  // its order does not matter.
  const std::optional<TTorStreamEvent> LNew = ParseStreamEvent(LEvent(
      "STREAM 23 NEW 0 example.com:80 SOURCE_ADDR=127.0.0.1:52880 PURPOSE=USER CLIENT_PROTOCOL=SOCKS5"));
  ASSERT_TRUE(LNew);
  EXPECT_EQ("23", LNew->StreamId);
  EXPECT_EQ("NEW", LNew->Status);
  EXPECT_EQ("0", LNew->CircuitId);
  EXPECT_EQ("example.com:80", LNew->Target);
  EXPECT_EQ("127.0.0.1:52880", LNew->SourceAddr);
  EXPECT_EQ("USER", LNew->Purpose);
  const std::optional<TTorStreamEvent> LFailed =
      ParseStreamEvent(LEvent("STREAM 23 FAILED 0 example.com:80 REASON=TIMEOUT"));
  ASSERT_TRUE(LFailed);
  EXPECT_EQ("TIMEOUT", LFailed->Reason);
  // A keyword that Tor left out reads as an empty string and not as an error.
  EXPECT_EQ("", LFailed->SourceAddr);
  // Refused are another kind of event, a stream event that stops after its status, a circuit
  // event, and one with a KEY=VALUE pair where the circuit id belongs.
  for (const char* LOther : {"SIGNAL NEWNYM", "STREAM 23 NEW", "CIRC 1 BUILT $A~a", "STREAM 1 NEW X=0 a:1"})
    EXPECT_FALSE(ParseStreamEvent(LEvent(LOther))) << LOther;
  TTorReply LAnswer = LEvent("STREAM 23 NEW 0 example.com:80");
  // The same text under code 250 is the answer to a command and must not be taken for an event.
  LAnswer.Lines[0].Code = "250";
  EXPECT_FALSE(ParseStreamEvent(LAnswer));
}

TEST(TorExit, TheExitIsTheLastHopOfTheCircuitWhateverItsPurpose) {
  // A "$" and 40 hexadecimal digits. The expected relays use substr(1), since the fingerprint is
  // returned without the "$".
  const std::string A = "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string B = "$BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const std::string C = "$CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
  // Mixes upper and lower case; the fingerprint is expected back just as Tor wrote it.
  const std::string D = "$0123456789abcdef0123456789ABCDEF01234567";
  // The hops stand in order, separated by commas, and the nickname follows "~" or "=" or is
  // missing, as in circuit 9. Circuit 10 has no path, so its third field is already a keyword.
  // Circuit 15 is not yet BUILT and still counts, with the last hop it has.
  const std::string LStatus = "5 BUILT " + A + "~guard," + B + "~middle," + C +
                              "~exit1 BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL\n"
                              "7 BUILT " +
                              A + "~guard," + B + "~middle," + D +
                              "~exit3 PURPOSE=CONFLUX_LINKED CONFLUX_ID=F00\n"
                              "8 BUILT " +
                              A + "=guard," + C +
                              "=named PURPOSE=CONFLUX_LINKED CONFLUX_ID=F00\n"
                              "9 BUILT " +
                              B +
                              " PURPOSE=GENERAL\n"
                              "10 LAUNCHED BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL\n"
                              "11 BUILT $SHORT~x PURPOSE=GENERAL\n"
                              "15 EXTENDED " +
                              A + "~guard PURPOSE=GENERAL";
  struct TCase {
    std::string Circuit;
    std::optional<TTorRelay> Exit;
  };
  const TCase LCases[] = {
      {"5", TTorRelay{C.substr(1), "exit1"}},
      {"7", TTorRelay{D.substr(1), "exit3"}},
      {"8", TTorRelay{C.substr(1), "named"}},
      {"9", TTorRelay{B.substr(1), ""}},
      {"15", TTorRelay{A.substr(1), "guard"}},
      {"10", std::nullopt},  // no path yet
      {"11", std::nullopt},  // no fingerprint
      {"1", std::nullopt},   // not listed; "10", "11" and "15" are not "1"
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Circuit);
    EXPECT_EQ(LCase.Exit, ExitOfCircuit(LStatus, LCase.Circuit));
  }
}

TEST(TorExit, TheAddressIsTheSeventhFieldOfTheRLine) {
  // Counting "r" itself as the first field, the date is the fifth, the time the sixth and the
  // address the seventh. The r line need not come first. A line that ends before the address, a
  // seventh field that is no address, and an entry without an r line each give an empty string.
  const std::pair<std::string, std::string> LCases[] = {
      {"r exit3 AAAA BBBB 2038-01-01 00:00:00 127.0.0.14 21113 0\ns Exit Fast Running Valid\nw Bandwidth=30",
       "127.0.0.14"},
      {"s Exit\nr exit3 AAAA BBBB 2038-01-01 00:00:00 203.0.113.7 9001 0", "203.0.113.7"},
      {"r exit3 AAAA BBBB 2038-01-01 00:00:00", ""},
      {"r exit3 AAAA BBBB 2038-01-01 00:00:00 not-an-address 9001 0", ""},
      {"s Exit\nw Bandwidth=30", ""},
  };
  for (const auto& [LStatus, LAddress] : LCases)
    EXPECT_EQ(LAddress, AddressOfRouterStatus(LStatus)) << LStatus;
}

// Our own SOCKS connection is found by its source address among other
// streams; its circuit is the one it succeeded on.
TEST(TorExit, WaitForStreamCircuitFollowsOurStream) {
  const std::string LOurs = "127.0.0.1:2222";
  struct TCase {
    const char* Name;
    std::string Events;
    std::string Result;
  };
  // In the first case stream 6 is ours by the source address in its NEW event; later events lack
  // that address and are matched by the number 6. It is tried on circuit 12, detached, and
  // succeeds on 14, so 14 is the result, while the success of stream 5 on 11 is passed over. The
  // last case uses port 22220, which starts with 2222, so a comparison of prefixes would wrongly
  // accept it.
  const TCase LCases[] = {
      {"succeeded",
       "650 STREAM 4 NEW 0 127.0.0.1.$BB.exit:1 PURPOSE=DIR_FETCH\r\n"
       "650 STREAM 5 NEW 0 x:80 SOURCE_ADDR=127.0.0.1:1111 PURPOSE=USER\r\n"
       "650 SIGNAL NEWNYM\r\n"
       "650 STREAM 6 NEW 0 y:80 SOURCE_ADDR=127.0.0.1:2222 PURPOSE=USER\r\n"
       "650 STREAM 5 SUCCEEDED 11 x:80\r\n"
       "650 STREAM 6 SENTCONNECT 12 y:80\r\n"
       "650 STREAM 6 DETACHED 12 y:80 REASON=TIMEOUT\r\n"
       "650 STREAM 6 SENTCONNECT 14 y:80\r\n"
       "650 STREAM 6 SUCCEEDED 14 y:80\r\n",
       "14"},
      {"failed",
       "650 STREAM 6 NEW 0 y:80 SOURCE_ADDR=127.0.0.1:2222 PURPOSE=USER\r\n"
       "650 STREAM 6 FAILED 0 y:80 REASON=TIMEOUT\r\n",
       "Tor's stream 6 from 127.0.0.1:2222 ended (FAILED REASON=TIMEOUT) before it was attached to a "
       "circuit."},
      {"another source only", "650 STREAM 5 NEW 0 x:80 SOURCE_ADDR=127.0.0.1:22220 PURPOSE=USER\r\n",
       "Tor reported no stream from 127.0.0.1:2222 within 400 ms."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // The script waits for no command, because WaitForStreamCircuit only listens. Subscribing to
    // stream events is the caller's task.
    LServer.Send(LCase.Events).ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    std::string LResult;
    try {
      // The 400 ms bound the wait for our stream and are the number named in the last message.
      LResult = WaitForStreamCircuit(LTor, LOurs, 400);
    } catch (const ETorControlError& E) {
      LResult = E.Message();
    }
    EXPECT_EQ(LCase.Result, LResult);
  }
}

// A message made of a stream event's fields carries no secret, however Tor
// quoted it, and shows Tor's control characters only made visible.
TEST(TorExit, AStreamsReasonIsShownSafely) {
  const std::string LNew = "650 STREAM 7 NEW 0 y:80 SOURCE_ADDR=127.0.0.1:2222 PURPOSE=USER\r\n";
  const std::string LEnded = "Tor's stream 7 from 127.0.0.1:2222 ended (";
  const std::string LTail = ") before it was attached to a circuit.";
  const std::string LWithheld = "(this message repeats the password and is not shown)";
  // The comparison has to use the decoded reason: \145 is "e", which turns s\145cret-pw into the
  // password, and the CR LF decoded within "secr", "et-pw" must be ignored. It also has to come
  // before control characters are made visible: a decoded tab shown as \t would no longer match
  // the password with its real tab.
  const struct {
    std::string Password;
    std::string Event;
    std::string Failure;
  } LCases[] = {
      {"secret-pw", "FAILED 0 y:80 REASON=TIMEOUT", LEnded + "FAILED REASON=TIMEOUT" + LTail},
      {"secret-pw", "FAILED 0 y:80 REASON=secret-pw", LWithheld},
      // Decoded from a quoted string: octal, and split by an escaped line break.
      {"secret-pw", "FAILED 0 y:80 REASON=\"s\\145cret-pw\"", LWithheld},
      {"secret-pw", "CLOSED 0 y:80 REASON=\"secr\\r\\net-pw\"", LWithheld},
      {"secret-pw", "FAILED 0 y:80 REASON=\"x\\033[2J\\nTor's view\"",
       LEnded + "FAILED REASON=x\\x1B[2J\\nTor's view" + LTail},
      // A password with a tab, decoded from the quoted reason and then shown.
      {"tab\tpw", "FAILED 0 y:80 REASON=\"tab\\tpw\"", LWithheld},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Event);
    TLoopbackServer LServer;
    // The first reply answers the login, and both events follow at once; they may arrive before
    // the wait starts and must then be found all the same.
    LServer.ReceiveUntil("\r\n").Send(KOK).Send(LNew + "650 STREAM 7 " + LCase.Event + "\r\n").ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    // This is how the controller learns which text to withhold; without a login it would have no
    // password to look for.
    LTor.Authenticate(LCase.Password);
    EXPECT_EQ(LCase.Failure, FailureOf([&] { WaitForStreamCircuit(LTor, "127.0.0.1:2222", 1000); }));
  }
}

// Our own address may be written with brackets round an IPv6 address or
// without them, on either side; it is the same address.
TEST(TorExit, AnIPv6SourceMatchesWithOrWithoutBrackets) {
  // The empty pair guards an edge: events without SOURCE_ADDR read as an empty address, so if an
  // empty address of ours matched, the first such stream would be taken for ours. The message then
  // shows two blanks where the address would be.
  const struct {
    const char* Ours;
    const char* Source;  // in the NEW event
    const char* Result;
  } LCases[] = {
      {"[::1]:2222", "[::1]:2222", "7"},
      {"[::1]:2222", "::1:2222", "7"},
      {"::1:2222", "[::1]:2222", "7"},
      {"[::1]:2222", "[::1]:22220", "Tor reported no stream from [::1]:2222 within 300 ms."},
      {"", "", "Tor reported no stream from  within 300 ms."},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(std::string(LCase.Ours) + " / " + LCase.Source);
    TLoopbackServer LServer;
    // A match ends with circuit 7, taken from the SUCCEEDED event of the same stream.
    LServer
        .Send(std::string("650 STREAM 3 NEW 0 y:80 SOURCE_ADDR=") + LCase.Source +
              " PURPOSE=USER\r\n650 STREAM 3 SUCCEEDED 7 y:80\r\n")
        .ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    std::string LResult;
    try {
      LResult = WaitForStreamCircuit(LTor, LCase.Ours, 300);
    } catch (const ETorControlError& E) {
      LResult = E.Message();
    }
    EXPECT_EQ(LCase.Result, LResult);
  }
}

TEST(TorExit, LookUpExitAsksForTheCircuitTheRelayAndItsCountry) {
  const std::string LFP = "0123456789ABCDEF0123456789ABCDEF01234567";
  // Circuits 3 and 4 end at the same relay, as linked circuits do, so the question that follows is
  // the same for either of them.
  const std::string LCircuits =
      "250+circuit-status=\r\n"
      "3 BUILT $AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA~g,$" +
      LFP +
      "~exit3 PURPOSE=CONFLUX_LINKED CONFLUX_ID=1\r\n"
      "4 BUILT $AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA~g,$" +
      LFP + "~exit3 PURPOSE=CONFLUX_LINKED CONFLUX_ID=1\r\n.\r\n250 OK\r\n";
  const std::string LStatus =
      "250+ns/id/" + LFP +
      "=\r\nr exit3 ASNFZ4mrze8BI0VniavN7wEjRWc DIGEST 2038-01-01 00:00:00 127.0.0.14 21113 0\r\n"
      "s Exit Fast Running Valid\r\n.\r\n250 OK\r\n";
  struct TCase {
    const char* Name;
    std::string CountryReply;
    std::string Country;
  };
  const TCase LCases[] = {
      {"known", "250-ip-to-country/127.0.0.14=de\r\n250 OK\r\n", "de"},
      {"unknown to Tor", "250-ip-to-country/127.0.0.14=??\r\n250 OK\r\n", "??"},
      {"no GeoIP data", "551 GeoIP data not loaded\r\n", ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // Three questions, three replies, in this order: each depends on the answer before it, from
    // the circuit to the fingerprint to the address.
    LServer.ReceiveUntil("\r\n").Send(LCircuits).ReceiveUntil("\r\n").Send(LStatus);
    LServer.ReceiveUntil("\r\n").Send(LCase.CountryReply).ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    const TTorExitView LView = LookUpExit(LTor, "4");
    EXPECT_EQ(LFP, LView.Relay.Fingerprint);
    EXPECT_EQ("exit3", LView.Relay.Nickname);
    EXPECT_EQ("127.0.0.14", LView.Address);
    EXPECT_EQ(LCase.Country, LView.Country);
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ("GETINFO circuit-status\r\nGETINFO ns/id/" + LFP + "\r\nGETINFO ip-to-country/127.0.0.14\r\n",
              LServer.Received());
  }

  // A circuit Tor does not list, and an entry without an address.
  TLoopbackServer LServer;
  // One connection serves two lookups. The one for circuit 9 ends after the first reply, so the
  // second copy of the list belongs to circuit 3, whose router entry then has no r line. A lookup
  // that asked more or fewer questions would put the replies out of step.
  LServer.ReceiveUntil("\r\n").Send(LCircuits).ReceiveUntil("\r\n").Send(LCircuits);
  LServer.ReceiveUntil("\r\n").Send("250+ns/id/" + LFP + "=\r\ns Exit\r\n.\r\n250 OK\r\n").ReceiveToEnd();
  TTorController LTor(At(LServer.Start()), 2000);
  LTor.Connect();
  EXPECT_EQ("Tor does not list circuit 9 with its path in circuit-status.",
            FailureOf([&] { LookUpExit(LTor, "9"); }));
  EXPECT_EQ("Tor's router status entry for " + LFP + " has no address.",
            FailureOf([&] { LookUpExit(LTor, "3"); }));
}

// Tor's view of the exit is shown and written out, so none of its parts may
// carry the password that Tor echoed into it.
TEST(TorExit, AViewThatRepeatsThePasswordIsRefused) {
  const std::string LFP = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string LStatus =
      "250+ns/id/" + LFP + "=\r\nr x ASNF DIGEST 2038-01-01 00:00:00 127.0.0.14 21113 0\r\n.\r\n250 OK\r\n";
  // The relay's nickname and the country both come from Tor's replies, so each is tried with the
  // password in it while the other stays harmless. The first case shows that the same conversation
  // succeeds without it.
  const struct {
    const char* Name;
    std::string Nickname;
    std::string Country;
    std::string Failure;
  } LCases[] = {
      {"none", "exit3", "de", "(none)"},
      {"as the nickname", "secret-pw", "de", "(this message repeats the password and is not shown)"},
      {"as the country", "exit3", "secret-pw", "(this message repeats the password and is not shown)"},
  };
  for (const auto& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // Answers the AUTHENTICATE below, from which the controller knows the password to look for.
    LServer.ReceiveUntil("\r\n").Send(KOK);
    LServer.ReceiveUntil("\r\n").Send("250-circuit-status=4 BUILT $" + LFP + "~" + LCase.Nickname +
                                      " PURPOSE=GENERAL\r\n250 OK\r\n");
    LServer.ReceiveUntil("\r\n").Send(LStatus);
    // Every case gets the full set of replies, so a refusal comes from what they contain and not
    // from a reply that is missing.
    LServer.ReceiveUntil("\r\n").Send("250-ip-to-country/127.0.0.14=" + LCase.Country + "\r\n250 OK\r\n");
    LServer.ReceiveToEnd();
    TTorController LTor(At(LServer.Start()), 2000);
    LTor.Connect();
    LTor.Authenticate("secret-pw");
    EXPECT_EQ(LCase.Failure, FailureOf([&] { LookUpExit(LTor, "4"); }));
  }
}

// --------------------------------------------------------------- NEWNYM

TEST(TorRenewal, ReportsASwitchAtOnceOrAfterTheAnnouncedDelay) {
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Answer;  // to SIGNAL NEWNYM
    // Milliseconds granted on top of an announced delay. Without an announcement the wait is the
    // controller's reply time-out instead.
    int ExtraWait;
    bool Switched;
    int Delay;
    // Lower bounds sit 50 ms below the nominal wait to allow for timer rounding; upper bounds
    // leave room for a slow machine but still tell a wrong wait from a right one.
    long MinMs, MaxMs;
    // The longest wait in milliseconds whatever delay is announced. One case lowers it to 2000, so
    // that a delay of 9999 seconds can be tested in two.
    int MaxWait = KTorMaxSwitchWait;
    std::string Failure = "";  // the message when Tor did not switch
  };
  const std::string LNotice = "650 NOTICE Rate limiting NEWNYM request: delaying by ";
  // With a delay of 1 s and 300 ms on top, a switch that does not come is given up after 1300 ms.
  // Without a usable delay the 600 ms time-out applies, also for the notice that says "x" in place
  // of a number. The messages give whole seconds: 600 ms read as 1 and 1600 ms as 2.
  const TCase LCases[] = {
      {"at once", [](TLoopbackServer& S) { S.Send("250 OK\r\n650 SIGNAL NEWNYM\r\n"); }, 200, true, 0, 0,
       1000},
      // Seen before the answer: still ours.
      {"event first", [](TLoopbackServer& S) { S.Send("650 SIGNAL NEWNYM\r\n250 OK\r\n"); }, 200, true, 0, 0,
       1000},
      {"delayed",
       [](TLoopbackServer& S) {
         // The other notice and the RELOAD signal lie between the announcement and the switch;
         // they must neither end the wait nor count as the switch.
         S.Send("250 OK\r\n650 NOTICE Rate limiting NEWNYM request: delaying by 1 second(s)\r\n")
             .Send("650 NOTICE Something else happened\r\n650 SIGNAL RELOAD\r\n")
             .Sleep(1000)
             .Send("650 SIGNAL NEWNYM\r\n");
       },
       2000, true, 1, 950, 2500},
      // Nothing comes: the wait ends at the reply time-out.
      {"never reported", [](TLoopbackServer& S) { S.Send("250 OK\r\n"); }, 2000, false, 0, 550, 1500},
      // The delay, then the grace, and no more.
      {"delayed, never reported",
       [](TLoopbackServer& S) {
         S.Send("250 OK\r\n650 NOTICE Rate limiting NEWNYM request: delaying by 1 second(s)\r\n");
       },
       300, false, 1, 1250, 2500},
      {"odd notice",
       [](TLoopbackServer& S) {
         S.Send("250 OK\r\n650 NOTICE Rate limiting NEWNYM request: delaying by x second(s)\r\n");
       },
       200, false, 0, 550, 1500, KTorMaxSwitchWait,
       "Tor did not report the switch to new circuits within 1 second(s)."},
      // Longer than Tor ever delays: waited for only as long as the bound.
      {"a delay beyond the bound",
       [&](TLoopbackServer& S) { S.Send("250 OK\r\n" + LNotice + "9999 second(s)\r\n"); }, 5000, false, 9999,
       1950, 3000, 2000,
       "Tor announced a delay of 9999 second(s), longer than its rate limit of 10 seconds allows; exitwatch "
       "waited 2 second(s) and Tor did not report the switch to new circuits."},
      // Each notice again must not start the wait afresh.
      {"the notice repeated",
       [&](TLoopbackServer& S) {
         S.Send("250 OK\r\n" + LNotice + "1 second(s)\r\n");
         // The repeats arrive at about 400, 800 and 1200 ms. Counted from the first notice the
         // wait ends at 1000 + 600 = 1600 ms; started afresh by the last one it would reach 2800,
         // beyond the bound of 2300.
         for (int i = 0; i < 3; ++i) S.Sleep(400).Send(LNotice + "1 second(s)\r\n");
       },
       600, false, 1, 1550, 2300, KTorMaxSwitchWait,
       "Tor did not report the switch to new circuits within 2 second(s)."},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // The first OK answers SETEVENTS, which has to come before the signal, or Tor's notice and the
    // switch could pass unreported. The case's own answer starts once SIGNAL NEWNYM has arrived.
    LServer.ReceiveUntil("\r\n").Send(KOK).ReceiveUntil("\r\n");
    LCase.Answer(LServer);
    LServer.ReceiveToEnd();
    // The 600 ms matter here: they are the whole wait when no delay is announced.
    TTorController LTor(At(LServer.Start()), 600);
    LTor.Connect();
    std::vector<int> LAnnounced;
    const auto LStart = TClock::now();
    const TTorRenewal LRenewal = RenewCircuits(
        LTor, LCase.ExtraWait, [&](int S) { LAnnounced.push_back(S); }, LCase.MaxWait);
    const long LElapsed = ElapsedMs(LStart);
    // Cases without a text leave this empty and are judged by the flags and times below.
    if (!LCase.Failure.empty()) {
      EXPECT_EQ(LCase.Failure, SwitchNotReported(LRenewal));
    }
    EXPECT_EQ(LCase.Switched, LRenewal.Switched);
    EXPECT_EQ(LCase.Delay, LRenewal.DelaySeconds);
    // The callback runs once for an announced delay, even when the notice is repeated, and not at
    // all when none is announced.
    EXPECT_EQ(LCase.Delay ? std::vector<int>{LCase.Delay} : std::vector<int>{}, LAnnounced);
    EXPECT_GE(LElapsed, LCase.MinMs);
    EXPECT_LE(LElapsed, LCase.MaxMs);
    LTor.Disconnect();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ("SETEVENTS SIGNAL NOTICE\r\nSIGNAL NEWNYM\r\n", LServer.Received());
  }
}

// ---------------------------------------------------------- control socket

TEST(TorControllerSocket, TalksOverAControlSocket) {
  // The handler names the server it belongs to. That works because it runs when a client connects,
  // which happens after the constructor is done.
  TUnixSocketServer LServer([&](int AFd) {
    LServer.ReceiveUntil(AFd, "\r\n");
    TUnixSocketServer::SendAll(AFd, ProtocolInfo("METHODS=NULL"));
    LServer.ReceiveUntil(AFd, "\r\n");
    TUnixSocketServer::SendAll(AFd, KOK);
    LServer.ReceiveUntil(AFd, "\r\n");
    // The event follows the OK in the same write, so Expect has to stop after its own reply and
    // leave the rest for NextEvent.
    TUnixSocketServer::SendAll(AFd, "250 OK\r\n650 SIGNAL NEWNYM\r\n");
    LServer.ReceiveToEnd(AFd);
    return false;
  });
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  TTorAddress LAddress;
  LAddress.SocketPath = LServer.Path();
  TTorController LTor(LAddress, 2000);
  LTor.Connect();
  LTor.Authenticate("");
  EXPECT_EQ(TTorLogin::tlNull, LTor.Login());
  LTor.Expect("SIGNAL NEWNYM");
  const std::optional<TTorReply> LEvent = LTor.NextEvent(1000);
  ASSERT_TRUE(LEvent);
  EXPECT_EQ("650 SIGNAL NEWNYM", LEvent->Text);
  LTor.Disconnect();
  // The server records what it receives on its own side, so the test polls for up to 2 seconds. 45
  // is the length of the expected text: 16 + 14 + 15 bytes, line breaks included.
  for (int i = 0; i < 200 && LServer.Received().size() < 45; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ("PROTOCOLINFO 1\r\nAUTHENTICATE\r\nSIGNAL NEWNYM\r\n", LServer.Received());
}

// Debian's socket belongs to the group debian-tor: a user outside it hears
// which group to join.
TEST(TorControllerSocket, SocketTheUserMayNotUseSaysWhoMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
  struct group* LGroupEntry = getgrnam("debian-tor");
  if (!LGroupEntry) LGroupEntry = getgrnam("daemon");
  ASSERT_NE(nullptr, LGroupEntry);
  // Copied at once, since the entry lives in static storage that another lookup may overwrite.
  const std::string LGroupName = LGroupEntry->gr_name;
  // No conversation is scripted, because the connection is meant to be refused before one could
  // begin.
  TUnixSocketServer LServer(nullptr);
  ASSERT_TRUE(LServer.Listening()) << LServer.Error();
  // Opening the directory lets nobody reach the socket, so the refusal comes from the socket's own
  // mode.
  ASSERT_EQ(0, chmod(LServer.Directory().c_str(), 0755));
  ASSERT_EQ(0, chown(LServer.Path().c_str(), 0, LGroupEntry->gr_gid));
  // Connecting to a Unix socket needs write permission on it. 0660 gives that to owner and group
  // but not to nobody, and the group's share is what the hint is drawn from.
  ASSERT_EQ(0, chmod(LServer.Path().c_str(), 0660));
  const std::string LExpected = "Cannot connect to Tor's control socket " + LServer.Path() +
                                ": Permission denied. Members of its group " + LGroupName +
                                " may use it: add your user to that group (on Debian: sudo adduser $USER " +
                                LGroupName + ") and log in again.";
  TTorAddress LAddress;
  LAddress.SocketPath = LServer.Path();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunAsNobodyAndExit(
                  [&] {
                    // The controller is created inside the check, so it connects as nobody and not
                    // as root, whom the mode would not stop.
                    TTorController LTor(LAddress, 1000);
                    const std::string LMessage = FailureOf([&] { LTor.Connect(); });
                    // Printed for EXPECT_EXIT to match on stderr, as in the cookie file test; a
                    // different message is shown in full.
                    std::fprintf(stderr, "%s\n", LMessage == LExpected ? "as expected" : LMessage.c_str());
                  },
                  {LServer.Directory()}),
              ::testing::ExitedWithCode(0), "as expected");
}
