// "change tor exit node" against a real (offline) Tor daemon. Tor's own side
// is watched through a second control connection that subscribed to signal
// events: each NEWNYM that Tor takes shows up there as "650 SIGNAL NEWNYM".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "GtkTestSupport.h"
#include "IdException.h"
#include "Peers.h"
#include "TorControl.h"
#include "unit1.h"

namespace {

using namespace std::chrono_literals;
using peers::TTorPeer;

// The daemon, the watcher and the routine under test must agree on this value; a test that wants a
// refusal sends "wxyz-wxyz" instead.
const std::string KPassword = "abcd-efgh";
// Compared whole, code included, so the tests break if Tor's wording or the way it is passed on
// changes.
const std::string K515 =
    "515 Authentication failed: Password did not match HashedControlPassword value from configuration";
// The error box puts a full stop between the message and this text, which is why the window test
// joins them with ".".
const std::string KBoxTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";

// A control connection of its own, over a plain socket so that the oracle
// does not depend on the code under test.
class TTorWatcher {
 public:
  // Any failure ends the constructor with FReady still false and the reason in FError; it does not
  // throw. A test must therefore assert Ready() before it trusts what the watcher saw or did not
  // see.
  TTorWatcher(std::uint16_t APort, const std::string& APassword) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0) {
      FError = std::string("connect: ") + std::strerror(errno);
      return;
    }
    // The password goes between the quotes as it is, so it may hold neither a double quote nor a
    // backslash.
    const std::string LLogin = "AUTHENTICATE \"" + APassword + "\"\r\nSETEVENTS SIGNAL\r\n";
    if (send(FFd, LLogin.data(), LLogin.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(LLogin.size())) {
      FError = "send failed";
      return;
    }
    // Tor answers in order, one "250 OK" for each command. Waiting for the second one makes sure
    // the subscription stands before a test asks for a renewal; otherwise the event could pass
    // unseen.
    for (const char* LWhat : {"AUTHENTICATE", "SETEVENTS"}) {
      std::string LLine = ReadLine(5000);
      if (LLine != "250 OK") {
        FError = std::string(LWhat) + " got \"" + LLine + "\"";
        return;
      }
    }
    FReady = true;
  }
  ~TTorWatcher() {
    if (FFd >= 0) close(FFd);
  }
  TTorWatcher(const TTorWatcher&) = delete;
  TTorWatcher& operator=(const TTorWatcher&) = delete;

  bool Ready() const { return FReady; }
  const std::string& Error() const { return FError; }

  // True when "650 SIGNAL NEWNYM" arrives within AMilliseconds.
  bool SawNewnym(int AMilliseconds) {
    // One deadline covers the whole call, so other events arriving in between use up the time
    // instead of renewing it.
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    for (;;) {
      auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      if (LLeft.count() <= 0) return false;
      if (ReadLine(static_cast<int>(LLeft.count())) == "650 SIGNAL NEWNYM") return true;
    }
  }

 private:
  // The next line without its CR LF; empty when none comes in time.
  std::string ReadLine(int AMilliseconds) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    for (;;) {
      // Buffered bytes are searched before the socket is polled, because one recv may bring
      // several lines: "250 OK\r\n250 OK\r\n" yields the first line now and the second on the next
      // call without any wait.
      size_t LEnd = FPending.find("\r\n");
      if (LEnd != std::string::npos) {
        std::string LLine = FPending.substr(0, LEnd);
        FPending.erase(0, LEnd + 2);
        return LLine;
      }
      auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      pollfd LPoll{FFd, POLLIN, 0};
      // A time-out and a poll error both end as an empty line, which matches none of the replies
      // the callers look for.
      if (LLeft.count() <= 0 || poll(&LPoll, 1, static_cast<int>(LLeft.count())) != 1) return std::string();
      char LBuffer[1024];
      ssize_t LRead = recv(FFd, LBuffer, sizeof(LBuffer), 0);
      if (LRead <= 0) return std::string();
      FPending.append(LBuffer, static_cast<size_t>(LRead));
    }
  }

  int FFd = -1;
  bool FReady = false;
  std::string FError;
  // Bytes received beyond the last line handed out. They must survive between calls, or an event
  // that came in the same packet as a reply would be lost.
  std::string FPending;
};

TTorPeer::TOptions WithPassword() {
  TTorPeer::TOptions LOptions;
  LOptions.Password = KPassword;
  return LOptions;
}

// Turns the outcome into text, so that success can be compared like a message. Exceptions of other
// types pass through and fail the test.
std::string FailureOf(const std::function<void()>& ACall) {
  try {
    ACall();
  } catch (const Exception& E) {
    return E.Message();
  }
  return "(none)";
}

}  // namespace

// The expected form, and a password beyond ASCII (Tor hashes its bytes).
TEST(TorControlPeer, RenewalReachesTorAsNewnym) {
  // The second password is 11 bytes for 9 letters, since each umlaut takes two bytes in UTF-8.
  for (const std::string& LPassword : {KPassword, std::string("p\xC3\xA4ss-w\xC3\xB6rd")}) {
    SCOPED_TRACE(LPassword);
    TTorPeer::TOptions LOptions;
    LOptions.Password = LPassword;
    // A new daemon for each password, so that the log read below holds the logins of this round
    // alone.
    TTorPeer LTor(LOptions);
    TTorWatcher LWatcher(LTor.ControlPort(), LPassword);
    ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

    EXPECT_EQ("(none)", FailureOf([&] {
                detail::RenewTorCircuitAt("127.0.0.1", LTor.ControlPort(), LPassword, 5000);
              }));
    EXPECT_TRUE(LWatcher.SawNewnym(5000));
    // Tor logged our login (and the watcher's).
    const std::string LLog = LTor.ReadLog();
    size_t LLogins = 0;
    // Each search starts one character after the last match, so every occurrence is counted once.
    for (size_t i = LLog.find("Authenticated control connection"); i != std::string::npos;
         i = LLog.find("Authenticated control connection", i + 1))
      ++LLogins;
    EXPECT_EQ(2u, LLogins) << LLog;
  }
}

TEST(TorControlPeer, WrongPasswordRaisesTorsRefusalAndNoSignalArrives) {
  TTorPeer LTor(WithPassword());
  // The watcher logs in with the right password; its later silence then says something about the
  // signal and not about its own login.
  TTorWatcher LWatcher(LTor.ControlPort(), KPassword);
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

  std::string LMessage;
  try {
    detail::RenewTorCircuitAt("127.0.0.1", LTor.ControlPort(), "wxyz-wxyz", 5000);
    ADD_FAILURE() << "no exception";
  } catch (const ETorControlError& E) {
    LMessage = E.Message();
  }
  EXPECT_EQ("Tor refused AUTHENTICATE: " + K515, LMessage);
  EXPECT_EQ(std::string::npos, LMessage.find("wxyz-wxyz"));
  // Absence can only be shown by waiting, so this check takes its full second when it passes.
  EXPECT_FALSE(LWatcher.SawNewnym(1000));
}

TEST(TorControlPeer, NothingListeningOnceTorHasStoppedGivesTheRefusedSocketError) {
  TTorPeer LTor(WithPassword());
  // Taken before Stop, while the daemon still runs.
  const std::uint16_t LPort = LTor.ControlPort();
  LTor.Stop();
  ASSERT_FALSE(LTor.Running());
  try {
    detail::RenewTorCircuitAt("127.0.0.1", LPort, KPassword, 5000);
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& E) {
    // 111 is ECONNREFUSED on Linux.
    EXPECT_EQ("Socket Error # 111\r\nConnection refused.", E.Message());
  }
}

// The real button, with the real routine pointed at the test's Tor.
class TorControlWindowPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string LError;
    if (!testsupport::StartTestApplication(LError)) FAIL() << LError;
    RequireDerivedFormResource = true;
    Application->SetScaled(true);
    Application->CreateForm(Form1);
    ASSERT_NE(nullptr, Form1);
    ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  }
  void TearDown() override {
    // Undoes PointAt, whose routine would otherwise outlast the test and still name the port of a
    // Tor that is gone.
    detail::SetRenewTorCircuitRoutine(nullptr);
    FreeAndNil(Form1);
  }

  static void Press() { gtk_button_clicked(GTK_BUTTON(Form1->Button2->GetHandle())); }
  static void PointAt(std::uint16_t APort, const std::string& APassword) {
    // Both values are captured by copy, because the routine runs later, when the button is
    // pressed.
    detail::SetRenewTorCircuitRoutine(
        [APort, APassword] { detail::RenewTorCircuitAt("127.0.0.1", APort, APassword, 5000); });
  }
};

TEST_F(TorControlWindowPeer, PressShowsNothingAndTorGetsNewnym) {
  TTorPeer LTor(WithPassword());
  TTorWatcher LWatcher(LTor.ControlPort(), KPassword);
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();
  PointAt(LTor.ControlPort(), KPassword);

  // Has to exist before the press: a box is answered while the press is still being handled, as
  // the next test shows by reading Seen right after it.
  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press();
  // The condition is never true, so the loop runs its full 500 ms and gives a late box the chance
  // to appear.
  testsupport::RunLoopUntil([] { return false; }, 500);
  EXPECT_TRUE(LAnswerer.Seen.empty()) << LAnswerer.Seen[0].Text;
  EXPECT_TRUE(LWatcher.SawNewnym(5000));
}

TEST_F(TorControlWindowPeer, WrongPasswordShowsTorsReplyInTheErrorBox) {
  TTorPeer LTor(WithPassword());
  PointAt(LTor.ControlPort(), "wxyz-wxyz");

  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press();
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  EXPECT_EQ("Tor refused AUTHENTICATE: " + K515 + "." + KBoxTail, LAnswerer.Seen[0].Text);
  EXPECT_EQ(0, LAnswerer.Unclosed);
  EXPECT_TRUE(Form1->GetVisible());
}
