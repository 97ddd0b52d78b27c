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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GtkTestSupport.h"
#include "IdException.h"
#include "MainFormSupport.h"
#include "MessageOf.h"
#include "Peers.h"
#include "TorWatcher.h"
#include "WindowRenewal.h"
#include "unit1.h"

namespace {

using namespace std::chrono_literals;
using peers::TTorPeer;

// Plain ASCII with no quote or backslash, because TTorWatcher::PasswordLogin puts the password
// between quotes without escaping it.
const std::string KPassword = "abcd-efgh";
// Compared word for word with what Tor sends back, so it carries no full stop. The window test
// adds the one that the error box shows.
const std::string K515 =
    "515 Authentication failed: Password did not match HashedControlPassword value from configuration";
const std::string KBoxTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";

// Only the password is fixed here. Auth keeps its default, under which the tests below log in by
// password and an empty password is refused.
TTorPeer::TOptions WithPassword() {
  TTorPeer::TOptions LOptions;
  LOptions.Password = KPassword;
  return LOptions;
}

// Gives the exception's message, or "(none)" when ACall returns normally. Comparing with "(none)"
// therefore checks for success and prints the actual error when there was one.
std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "(none)");
}

}  // namespace

// The expected form, and a password beyond ASCII (Tor hashes its bytes).
TEST(WindowRenewalPeer, RenewalReachesTorAsNewnym) {
  // The escapes are the UTF-8 bytes of a-umlaut and o-umlaut. A hex escape runs on through any hex
  // digits that follow, so the letters after them (s and r) matter: an "a" to "f" there would be
  // swallowed. Each password gets a Tor of its own, which keeps the login count below at two per
  // round.
  for (const std::string& LPassword : {KPassword, std::string("p\xC3\xA4ss-w\xC3\xB6rd")}) {
    SCOPED_TRACE(LPassword);
    TTorPeer::TOptions LOptions;
    LOptions.Password = LPassword;
    TTorPeer LTor(LOptions);
    // The watcher has to be subscribed before the renewal, since Tor reports a signal only to
    // connections already listening for it. Its constructor returns ready only after both
    // AUTHENTICATE and SETEVENTS were answered with "250 OK".
    TTorWatcher LWatcher(LTor.ControlPort(), TTorWatcher::PasswordLogin(LPassword));
    ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

    EXPECT_EQ("(none)", FailureOf([&] {
                detail::RenewTorCircuitAt("127.0.0.1", LTor.ControlPort(), LPassword, 5000);
              }));
    EXPECT_TRUE(LWatcher.SawNewnym(5000));
    // Tor logged our login (and the watcher's).
    const std::string LLog = LTor.ReadLog();
    size_t LLogins = 0;
    // Searching again from i + 1 steps past the match just counted; without it the loop would find
    // the same one for ever.
    for (size_t i = LLog.find("Authenticated control connection"); i != std::string::npos;
         i = LLog.find("Authenticated control connection", i + 1))
      ++LLogins;
    EXPECT_EQ(2u, LLogins) << LLog;
  }
}

TEST(WindowRenewalPeer, WrongPasswordRaisesTorsRefusalAndNoSignalArrives) {
  TTorPeer LTor(WithPassword());
  TTorWatcher LWatcher(LTor.ControlPort(), TTorWatcher::PasswordLogin(KPassword));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

  std::string LMessage;
  // Only ETorControlError is caught, so an exception of another type fails the test too.
  try {
    detail::RenewTorCircuitAt("127.0.0.1", LTor.ControlPort(), "wxyz-wxyz", 5000);
    ADD_FAILURE() << "no exception";
  } catch (const ETorControlError& E) {
    LMessage = E.Message();
  }
  EXPECT_EQ("Tor refused AUTHENTICATE: " + K515, LMessage);
  // The refusal may end up on screen, so it must not repeat the password that was tried.
  EXPECT_EQ(std::string::npos, LMessage.find("wxyz-wxyz"));
  // Absence can only be shown by waiting, so a passing check takes the whole second.
  EXPECT_FALSE(LWatcher.SawNewnym(1000));
}

// With no password the window logs in with what Tor offers: the cookie
// (through SAFECOOKIE), or nothing at all. A Tor that wants a password says
// so, and nothing is signalled.
TEST(WindowRenewalPeer, EmptyPasswordLogsInWithWhatTorOffers) {
  struct TCase {
    const char* Name;
    peers::TTorAuth Auth;
    bool Works;
  };
  const TCase LCases[] = {
      {"cookie", peers::TTorAuth::Cookie, true},
      {"cookie or password", peers::TTorAuth::Both, true},
      {"no login", peers::TTorAuth::None, true},
      {"password only", peers::TTorAuth::Password, false},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TTorPeer::TOptions LOptions;
    LOptions.Auth = LCase.Auth;
    TTorPeer LTor(LOptions);
    // The watcher needs a login that this Tor accepts, whatever the window is given: a bare
    // AUTHENTICATE for no login, the quoted password, or the cookie file's bytes in hex. Where
    // both are offered it takes the cookie.
    std::string LLogin = "AUTHENTICATE";
    if (LCase.Auth == peers::TTorAuth::Password) LLogin = TTorWatcher::PasswordLogin(LTor.Password());
    if (LCase.Auth == peers::TTorAuth::Cookie || LCase.Auth == peers::TTorAuth::Both)
      LLogin = TTorWatcher::CookieLogin(LTor.CookieFile());
    TTorWatcher LWatcher(LTor.ControlPort(), LLogin);
    ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();
    const std::string LFailure =
        FailureOf([&] { detail::RenewTorCircuitAt("127.0.0.1", LTor.ControlPort(), "", 5000); });
    if (LCase.Works) {
      EXPECT_EQ("(none)", LFailure);
      EXPECT_TRUE(LWatcher.SawNewnym(5000));
    } else {
      EXPECT_EQ("Tor's control port at 127.0.0.1:" + std::to_string(LTor.ControlPort()) +
                    " accepts only a password. Set ControlPassword (the environment variable "
                    "EXITWATCH_CONTROL_PASSWORD or the settings file) to Tor's control password.",
                LFailure);
      EXPECT_FALSE(LWatcher.SawNewnym(1000));
    }
  }
}

// The program's own renewal takes Tor's address from the settings: here
// Debian's way, a control socket and the cookie.
TEST(WindowRenewalPeer, ProgramRenewalFollowsTheAddressSetting) {
  TTorPeer::TOptions LOptions;
  LOptions.Auth = peers::TTorAuth::Cookie;
  // Tor gets a control socket beside its TCP control port. The renewal goes through the socket
  // while the watcher listens over TCP, and the signal still reaches it because Tor sends the
  // event to every subscribed connection.
  LOptions.ControlSocket = true;
  TTorPeer LTor(LOptions);
  TTorWatcher LWatcher(LTor.ControlPort(), TTorWatcher::CookieLogin(LTor.CookieFile()));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal. The new directory is empty, which keeps the settings file of whoever runs the
  // test out of the result.
  char LHome[] = "/tmp/exitwatch-home-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(LHome));
  const char* const LNames[] = {"XDG_CONFIG_HOME", "EXITWATCH_TOR_CONTROL_ADDRESS",
                                "EXITWATCH_CONTROL_PASSWORD"};
  std::vector<std::optional<std::string>> LSaved;
  // The values are copied because a later setenv may invalidate what getenv returned. nullopt
  // keeps "not set" apart from "set but empty", which the settings treat differently.
  for (const char* LName : LNames)
    LSaved.push_back(getenv(LName) ? std::optional<std::string>(getenv(LName)) : std::nullopt);
  // Set up before the first setenv, so the environment is put back however the test ends. rmdir
  // removes the directory only while it is empty.
  TScopeGuard LRestore([&] {
    for (size_t i = 0; i < LSaved.size(); ++i) {
      if (LSaved[i])
        setenv(LNames[i], LSaved[i]->c_str(), 1);
      else
        unsetenv(LNames[i]);
    }
    rmdir(LHome);
  });
  setenv("XDG_CONFIG_HOME", LHome, 1);
  setenv("EXITWATCH_TOR_CONTROL_ADDRESS", ("unix:" + LTor.ControlSocketPath()).c_str(), 1);
  unsetenv("EXITWATCH_CONTROL_PASSWORD");
  EXPECT_EQ("(none)", FailureOf([] { RenewTorCircuitWithSettings(); }));
  EXPECT_TRUE(LWatcher.SawNewnym(5000));
}

TEST(WindowRenewalPeer, NothingListeningOnceTorHasStoppedGivesTheRefusedSocketError) {
  TTorPeer LTor(WithPassword());
  // Noted while Tor is running, then used once the process is gone and the kernel refuses
  // connections to it.
  const std::uint16_t LPort = LTor.ControlPort();
  LTor.Stop();
  ASSERT_FALSE(LTor.Running());
  try {
    detail::RenewTorCircuitAt("127.0.0.1", LPort, KPassword, 5000);
    ADD_FAILURE() << "no exception";
  } catch (const ETorControlError& E) {
    // The address, the reason and what to do.
    EXPECT_EQ("Cannot connect to Tor's control port at 127.0.0.1:" + std::to_string(LPort) +
                  ": Connection refused. Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor "
                  "Browser on 127.0.0.1:9151. Set TorControlAddress to choose.",
              E.Message());
  }
}

// The real button, with the real routine pointed at the test's Tor.
class WindowRenewalWindowPeer : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::CreateMainForm(); }
  // The routine outlives the test that set it; left in place, it would send a later press to a Tor
  // that has already stopped.
  void TearDown() override {
    detail::SetRenewTorCircuitRoutine(nullptr);
    FreeAndNil(Form1);
  }

  // The command runs on a worker thread; its box comes back on the main
  // loop once it ends.
  static void Press() {
    gtk_button_clicked(GTK_BUTTON(Form1->Button2->GetHandle()));
    EXPECT_TRUE(testsupport::RunLoopUntil([] { return !Form1->GetBusy(); }, 20000));
  }
  // The lambda copies the port and password because it runs later, on the worker thread, when the
  // parameters no longer exist.
  static void PointAt(std::uint16_t APort, const std::string& APassword) {
    detail::SetRenewTorCircuitRoutine(
        [APort, APassword] { detail::RenewTorCircuitAt("127.0.0.1", APort, APassword, 5000); });
  }
};

TEST_F(WindowRenewalWindowPeer, PressShowsNothingAndTorGetsNewnym) {
  TTorPeer LTor(WithPassword());
  TTorWatcher LWatcher(LTor.ControlPort(), TTorWatcher::PasswordLogin(KPassword));
  ASSERT_TRUE(LWatcher.Ready()) << LWatcher.Error();
  PointAt(LTor.ControlPort(), KPassword);

  // In place before the press, so that a box that does appear is answered instead of waiting for a
  // user.
  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press();
  // The condition is never true, so this simply runs the main loop for its full time and gives an
  // unwanted box the chance to show.
  testsupport::RunLoopUntil([] { return false; }, 500);
  // Seen[0] is read only when the expectation fails, that is, when there is at least one entry.
  EXPECT_TRUE(LAnswerer.Seen.empty()) << LAnswerer.Seen[0].Text;
  EXPECT_TRUE(LWatcher.SawNewnym(5000));
}

TEST_F(WindowRenewalWindowPeer, WrongPasswordShowsTorsReplyInTheErrorBox) {
  TTorPeer LTor(WithPassword());
  PointAt(LTor.ControlPort(), "wxyz-wxyz");

  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press();
  // The form can stop being busy before the box has been shown, so the loop runs on until the
  // answerer has seen it.
  testsupport::RunLoopUntil([&] { return !LAnswerer.Seen.empty(); }, 5000);
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  EXPECT_EQ("Tor refused AUTHENTICATE: " + K515 + "." + KBoxTail, LAnswerer.Seen[0].Text);
  EXPECT_EQ(0, LAnswerer.Unclosed);
  // OK means ignore: the window must still be there after the error.
  EXPECT_TRUE(Form1->GetVisible());
}

// A Tor that wants a password, and none set: the box says what to do.
TEST_F(WindowRenewalWindowPeer, EmptyPasswordOnAPasswordTorShowsWhatToDo) {
  TTorPeer LTor(WithPassword());
  PointAt(LTor.ControlPort(), "");

  testsupport::TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press();
  testsupport::RunLoopUntil([&] { return !LAnswerer.Seen.empty(); }, 5000);
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  // This message ends with its own full stop, so the box's tail follows directly, unlike Tor's 515
  // reply above, which gets one added.
  EXPECT_EQ("Tor's control port at 127.0.0.1:" + std::to_string(LTor.ControlPort()) +
                " accepts only a password. Set ControlPassword (the environment variable "
                "EXITWATCH_CONTROL_PASSWORD "
                "or the settings file) to Tor's control password." +
                KBoxTail,
            LAnswerer.Seen[0].Text);
}
