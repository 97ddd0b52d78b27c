// The renewal conversation against a scripted control port on loopback.
#include "WindowRenewal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "IdException.h"
#include "IdStack.h"
#include "LoopbackServer.h"
#include "MessageOf.h"
#include "TorTextForms.h"

namespace {

using namespace std::chrono_literals;

// KAuthenticate spells this password out again, and the byte count in the first conversation test
// depends on its nine characters, so the three change together.
const std::string KPassword = "abcd-efgh";
const std::string KAuthenticate = "AUTHENTICATE \"abcd-efgh\"\r\n";
const std::string KNewnym = "SIGNAL NEWNYM\r\n";
const std::string KOK = "250 OK\r\n";
// Kept without its line end, because the scripts append CR LF when they send it while the expected
// messages carry the text without one.
const std::string K515 =
    "515 Authentication failed: Password did not match HashedControlPassword value from configuration";

// The message of the exception that ACall raises; "(none)" when it returns.
std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "(none)");
}

// The port exists only once AServer does, so it is read from there. The 3000 ms default is ample
// for a scripted answer; the time-out test passes its own 400.
void Renew(TLoopbackServer& AServer, const std::string& APassword = KPassword, int ATimeout = 3000) {
  detail::RenewTorCircuitAt("127.0.0.1", AServer.Port(), APassword, ATimeout);
}

}  // namespace

// The result has no surrounding quotes, so an empty value stays empty; the quotes around the
// password show up only in the full lines that the conversation tests expect.
TEST(TorControlEscape, QuotesAndBackslashesGetABackslash) {
  struct TCase {
    std::string Value, Escaped;
  };
  // Behind the C++ escapes, the fifth row turns the two characters \" into the four \\\". Each
  // input character must be escaped once: treating quotes first and backslashes in a second pass
  // would also double the backslash just added, making a"b into a\\"b.
  const TCase LCases[] = {
      {"abcd-efgh", "abcd-efgh"}, {"", ""}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"\\\"", "\\\\\\\""},
      {"\"\"", "\\\"\\\""},
  };
  for (const TCase& LCase : LCases)
    EXPECT_EQ(LCase.Escaped, detail::TorControlEscape(LCase.Value)) << LCase.Value;
}

TEST(WindowRenewal, SendsTheTwoLinesByteForByteThenCloses) {
  struct TCase {
    const char* Name;
    std::string Password;
    std::string FirstLine;
  };
  // In the second row the password is the six characters ab"c\d and goes out as ab\"c\\d. In the
  // third, the escape \xA4 ends only because s is no hex digit; a letter from a to f there would
  // be read as part of it.
  const TCase LCases[] = {
      {"expected form", KPassword, KAuthenticate},
      {"quote and backslash", "ab\"c\\d", "AUTHENTICATE \"ab\\\"c\\\\d\"\r\n"},
      // Sent as its own bytes, not dropped by a text conversion.
      {"beyond ASCII", "p\xC3\xA4ss", "AUTHENTICATE \"p\xC3\xA4ss\"\r\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // ReceiveToEnd: the client closes once it has its second answer.
    LServer.ReceiveUntil("\r\n").Send(KOK).ReceiveUntil("\r\n").Send(KOK).ReceiveToEnd();
    LServer.Start();
    EXPECT_EQ("(none)", FailureOf([&] { Renew(LServer, LCase.Password); }));
    // The script ends with ReceiveToEnd, so a true result also proves that the client closed.
    // Waiting first means that Received is compared when the conversation is over.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LCase.FirstLine + KNewnym, LServer.Received());
    // A password of the expected form gives exactly 26 + 15 bytes.
    if (LCase.Password == KPassword) {
      // 26 is AUTHENTICATE (12), a space, two quotes, nine password characters and CR LF; 15 is
      // SIGNAL NEWNYM (13) and CR LF.
      EXPECT_EQ(26u + 15u, LServer.Received().size());
    }
  }
  // The client and its handler are gone: nothing holds the socket stack.
  EXPECT_EQ(nullptr, GStack);
}

TEST(WindowRenewal, AcceptsEveryFormOfASuccessReply) {
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Answer;
  };
  // In the data block the inner "250 OK" is content: only the line with a lone dot ends the block,
  // and "..x" is a content line whose leading dot was doubled. The reply ends at the "250 OK"
  // after that. The row in pieces splits both the code and the text, so one read need not hold a
  // whole line.
  const TCase LCases[] = {
      {"multi-line", [](TLoopbackServer& S) { S.Send("250-first\r\n250-second\r\n250 OK\r\n"); }},
      {"data block", [](TLoopbackServer& S) { S.Send("250+data\r\n250 OK\r\n..x\r\n.\r\n250 OK\r\n"); }},
      {"in pieces", [](TLoopbackServer& S) { S.Send("25").Sleep(50).Send("0 O").Sleep(50).Send("K\r\n"); }},
      {"bare LF", [](TLoopbackServer& S) { S.Send("250 OK\n"); }},
      {"code alone", [](TLoopbackServer& S) { S.Send("250\r\n"); }},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n");
    // This only adds steps to the script, between the two ReceiveUntil steps; the pauses of the
    // row in pieces pass once the server runs.
    LCase.Answer(LServer);
    LServer.ReceiveUntil("\r\n").Send(KOK).ReceiveToEnd();
    LServer.Start();
    EXPECT_EQ("(none)", FailureOf([&] { Renew(LServer); }));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(KAuthenticate + KNewnym, LServer.Received());
  }
}

// Any other reply raises with Tor's text, and nothing more is sent after a
// refused login.
TEST(WindowRenewal, RefusalCarriesTheReplyAndEndsTheConversation) {
  // Received shows where the conversation stopped: KAuthenticate alone means that SIGNAL NEWNYM
  // was never sent.
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    std::string Message;
    std::string Received;
  };
  // The expected text keeps the CR LF between reply lines and drops the last one. "250OK" counts
  // as a refusal although it starts with 250, because no separator follows the code; a bare "250"
  // is accepted in the test above.
  const TCase LCases[] = {
      {"wrong password, peer waits",
       [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send(K515 + "\r\n").ReceiveToEnd(); },
       "Tor refused AUTHENTICATE: " + K515, KAuthenticate},
      // Tor itself closes right after a 515; the reply is still what counts.
      {"wrong password, peer closes",
       [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send(K515 + "\r\n").Close(); },
       "Tor refused AUTHENTICATE: " + K515, KAuthenticate},
      {"multi-line refusal",
       [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send("552-first\r\n552 second\r\n").ReceiveToEnd(); },
       "Tor refused AUTHENTICATE: 552-first\r\n552 second", KAuthenticate},
      {"malformed success",
       [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send("250OK\r\n").ReceiveToEnd(); },
       "Tor refused AUTHENTICATE: 250OK", KAuthenticate},
      {"signal refused",
       [](TLoopbackServer& S) {
         S.ReceiveUntil("\r\n")
             .Send(KOK)
             .ReceiveUntil("\r\n")
             .Send("552 Unrecognized signal\r\n")
             .ReceiveToEnd();
       },
       "Tor refused SIGNAL NEWNYM: 552 Unrecognized signal", KAuthenticate + KNewnym},
      {"reply repeats the password",
       [](TLoopbackServer& S) {
         // The opening 250- line does not make this a success, since the reply ends with 515. The
         // password stands in the first line, so checking the last line alone would leak it.
         S.ReceiveUntil("\r\n").Send("250-you said abcd-efgh\r\n515 no\r\n").ReceiveToEnd();
       },
       "Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)", KAuthenticate},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    std::string LMessage;
    // Catching by type pins the exception's class as well as its text; any other exception leaves
    // the loop and fails the test.
    try {
      Renew(LServer);
      ADD_FAILURE() << "no exception";
    } catch (const ETorControlError& E) {
      LMessage = E.Message();
    }
    EXPECT_EQ(LCase.Message, LMessage);
    EXPECT_EQ(std::string::npos, LMessage.find(KPassword));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LCase.Received, LServer.Received());
  }
  // The socket stack must be released when the conversation ends in an exception too, not just
  // after a success.
  EXPECT_EQ(nullptr, GStack);
}

// A flood of reply lines does not make the message grow without end.
TEST(WindowRenewal, LongRefusalIsCutShort) {
  const std::string LPrefix = "Tor refused AUTHENTICATE: ";
  // With a limit of 1024 characters after the prefix, one place is left, enough for the CR of the
  // next separator alone. The expected message ends without such a stray CR.
  const std::string LLong = "552-" + std::string(1019, 'x');  // 1023 characters
  std::string LHundred = "552-" + std::string(96, 'y');       // 100 characters
  std::string LFlood;
  for (int i = 0; i < 50; ++i) LFlood += LHundred + "\r\n";
  std::string LFloodText;
  for (int i = 0; i < 11; ++i) LFloodText += (i ? "\r\n" : "") + LHundred;
  // Ten lines with nine separators take 1018 characters and the next separator makes 1020, so the
  // cut keeps just "552-" of the eleventh line. The prefix is not counted in the 1024.
  LFloodText.resize(1024);
  struct TCase {
    const char* Name;
    std::string Reply;
    std::string Message;
  };
  const TCase LCases[] = {
      {"one line fills it", LLong + "\r\n552-more\r\n552 end\r\n", LPrefix + LLong},
      {"many lines", LFlood + "552 end\r\n", LPrefix + LFloodText},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n").Send(LCase.Reply).ReceiveToEnd();
    LServer.Start();
    EXPECT_EQ(LCase.Message, FailureOf([&] { Renew(LServer); }));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// Whether the peer repeats the password as given or quoted, the reply is
// withheld.
TEST(WindowRenewal, ReplyRepeatingThePasswordInAnyFormIsWithheld) {
  struct TCase {
    const char* Name;
    std::string Password;
    std::string Sent;
    std::string Reply;
  };
  // The quoted reply holds p\"w, in which the plain password p"w does not occur, so a search for
  // the password as given would miss it.
  const TCase LCases[] = {
      {"quoted", "p\"w", "AUTHENTICATE \"p\\\"w\"\r\n", "515 bad \"p\\\"w\"\r\n"},
      {"beyond ASCII", "p\xC3\xA4ss", "AUTHENTICATE \"p\xC3\xA4ss\"\r\n", "515 bad p\xC3\xA4ss\r\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n").Send(LCase.Reply).ReceiveToEnd();
    LServer.Start();
    EXPECT_EQ("Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)",
              FailureOf([&] { Renew(LServer, LCase.Password); }));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LCase.Sent, LServer.Received());
  }
}

// The whole reply must come within the time-out: silence, a line never
// finished, and continuation lines that never end all give up in time.
TEST(WindowRenewal, NoAnswerInTimeSaysSo) {
  struct TCase {
    const char* Name;
    std::function<void(TLoopbackServer&)> Script;
    std::string Message;
    std::string Received;
    // False where the peer is still sending when the client gives up.
    bool ScriptEnds = true;
  };
  // A line comes every 100 ms for about 3 s. A time-out that began anew with each line would not
  // expire during that time, so this row needs one deadline for the whole reply.
  auto LTrickle = [](TLoopbackServer& S) {
    S.ReceiveUntil("\r\n");
    for (int i = 0; i < 30; ++i) S.Send("250-still busy\r\n").Sleep(100);
    S.ReceiveToEnd();
  };
  const TCase LCases[] = {
      {"silence", [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").ReceiveToEnd(); },
       "Tor did not answer AUTHENTICATE within 400 ms.", KAuthenticate},
      {"unfinished line", [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send("250 O").ReceiveToEnd(); },
       "Tor did not answer AUTHENTICATE within 400 ms.", KAuthenticate},
      {"endless reply", LTrickle, "Tor did not answer AUTHENTICATE within 400 ms.", KAuthenticate, false},
      {"signal unanswered",
       [](TLoopbackServer& S) { S.ReceiveUntil("\r\n").Send(KOK).ReceiveUntil("\r\n").ReceiveToEnd(); },
       "Tor did not answer SIGNAL NEWNYM within 400 ms.", KAuthenticate + KNewnym},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LCase.Script(LServer);
    LServer.Start();
    const auto LStart = std::chrono::steady_clock::now();
    std::string LMessage;
    try {
      Renew(LServer, KPassword, 400);
      ADD_FAILURE() << "no exception";
    } catch (const ETorControlError& E) {
      LMessage = E.Message();
    }
    const auto LElapsed = std::chrono::steady_clock::now() - LStart;
    EXPECT_EQ(LCase.Message, LMessage);
    // The time-out is counted in whole milliseconds.
    EXPECT_GE(LElapsed, 399ms);
    // The bound lies well under the 3 s of the trickle, so a client that waits for the lines to
    // stop fails here, while a slow machine still has about 1100 ms to spare.
    EXPECT_LT(LElapsed, 1500ms);
    // The client closed the connection: the script ran to its end, or its
    // next send failed.
    EXPECT_EQ(LCase.ScriptEnds, LServer.Wait()) << LServer.Error();
    if (!LCase.ScriptEnds) {
      EXPECT_NE(std::string::npos, LServer.Error().find("send")) << LServer.Error();
    }
    EXPECT_EQ(LCase.Received, LServer.Received());
  }
}

// The two failures differ in type: a refused connection comes as ETorControlError with advice, a
// connection closed before any reply as the socket library's own EIdConnClosedGracefully.
TEST(WindowRenewal, NetworkFailuresArriveUnchanged) {
  // Nothing listening.
  const std::uint16_t LPort = TLoopbackServer::UnusedPort();
  try {
    detail::RenewTorCircuitAt("127.0.0.1", LPort, KPassword, 1000);
    ADD_FAILURE() << "no exception";
  } catch (const ETorControlError& E) {
    // The address, the reason and what to do.
    EXPECT_EQ("Cannot connect to Tor's control port at 127.0.0.1:" + std::to_string(LPort) +
                  ": Connection refused. Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor "
                  "Browser on 127.0.0.1:9151. Set TorControlAddress to choose.",
              E.Message());
  }

  // Closed without a word.
  TLoopbackServer LServer;
  // Closing only after the first line has arrived makes Received predictable and places the
  // failure in the wait for the reply, not in the sending.
  LServer.ReceiveUntil("\r\n").Close();
  LServer.Start();
  EXPECT_THROW(Renew(LServer), EIdConnClosedGracefully);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(KAuthenticate, LServer.Received());
  EXPECT_EQ(nullptr, GStack);
}

// A CR LF inside the password would end the AUTHENTICATE line early, and the rest, here SIGNAL
// HALT, would reach Tor as a line of its own.
TEST(WindowRenewal, PasswordThatWouldBreakTheLineIsRefusedBeforeConnecting) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  LServer.Start();
  // The last password needs its length of 5: built from the literal alone it would stop at the NUL
  // and become "ab", which is acceptable and would connect.
  for (const std::string& LPassword : {std::string("abcd\r\nSIGNAL HALT"), std::string("ab\ncd"),
                                       std::string("ab\rcd"), std::string("ab\0cd", 5)}) {
    const std::string LMessage = FailureOf([&] { Renew(LServer, LPassword); });
    EXPECT_EQ(
        "The Tor control password contains a CR, LF or NUL character, which the Tor control protocol cannot "
        "carry.",
        LMessage);
  }
  // Give a connection, had there been one, time to be accepted.
  std::this_thread::sleep_for(200ms);
  // The message alone would not show that the check comes before connecting; the count does. Wait
  // is not called, because without a connection the script has nothing to receive.
  EXPECT_EQ(0, LServer.AcceptedCount());
}
