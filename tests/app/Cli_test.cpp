// exitwatch-cli as scripts use it: the built program, run with arguments
// and an environment of the test's choosing, judged by its exit code and
// its two outputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "Peers.h"

namespace {

using namespace std::chrono_literals;

// The program sits in the build directory, one level above the test programs.
std::string CliPath() {
  char LPath[4096];
  const ssize_t LLength = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  if (LLength <= 0) return std::string();
  const std::string LSelf(LPath, static_cast<size_t>(LLength));
  const std::string LDir = LSelf.substr(0, LSelf.rfind('/'));
  return LDir.substr(0, LDir.rfind('/')) + "/exitwatch-cli";
}

// The settings the program sees: an empty configuration home, and the
// variables the test sets; everything is put back afterwards.
class TCliEnvironment {
 public:
  TCliEnvironment() {
    char LTemplate[] = "/tmp/exitwatch-cli-XXXXXX";
    if (mkdtemp(LTemplate)) FHome = LTemplate;
    for (const char* LName : {"XDG_CONFIG_HOME", "EXITWATCH_CONTROL_PASSWORD",
                              "EXITWATCH_TOR_CONTROL_ADDRESS", "EXITWATCH_TOR_SOCKS_ADDRESS"}) {
      const char* LValue = getenv(LName);
      FSaved.emplace_back(LName, LValue ? std::optional<std::string>(LValue) : std::nullopt);
      unsetenv(LName);
    }
    setenv("XDG_CONFIG_HOME", FHome.c_str(), 1);
  }
  ~TCliEnvironment() {
    for (const auto& [LName, LValue] : FSaved) {
      if (LValue)
        setenv(LName.c_str(), LValue->c_str(), 1);
      else
        unsetenv(LName.c_str());
    }
    std::error_code LIgnored;
    std::filesystem::remove_all(FHome, LIgnored);
  }
  void Set(const char* AName, const std::string& AValue) { setenv(AName, AValue.c_str(), 1); }
  void ControlPort(std::uint16_t APort) {
    Set("EXITWATCH_TOR_CONTROL_ADDRESS", "127.0.0.1:" + std::to_string(APort));
  }

 private:
  std::string FHome;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

peers::TProcessRun RunCli(const std::vector<std::string>& AArgs) {
  std::vector<std::string> LArgv{CliPath()};
  LArgv.insert(LArgv.end(), AArgs.begin(), AArgs.end());
  return peers::RunProcess(LArgv, 30s);
}

const std::string KTryHelp = "\nTry 'exitwatch-cli --help'.\n";

}  // namespace

TEST(ExitwatchCli, UsageErrorsAndExitCodes) {
  TCliEnvironment LEnvironment;
  // Nothing listens there: a command that gets as far as Tor fails at once.
  LEnvironment.ControlPort(TLoopbackServer::UnusedPort());
  const std::string LRefused = "Socket Error # 111\r\nConnection refused.";
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  const TCase LCases[] = {
      {{}, 2, "", "exitwatch-cli: no command given" + KTryHelp},
      {{"--json"}, 2, "", "exitwatch-cli: no command given" + KTryHelp},
      {{"frobnicate"}, 2, "", "exitwatch-cli: unknown command 'frobnicate'" + KTryHelp},
      {{"renew", "--frob"}, 2, "", "exitwatch-cli: unknown option '--frob'" + KTryHelp},
      {{"renew", "check"}, 2, "", "exitwatch-cli: unexpected argument 'check'" + KTryHelp},
      {{"--json=yes", "renew"}, 2, "", "exitwatch-cli: option --json takes no value" + KTryHelp},
      {{"renew", "--rounds", "3"}, 2, "", "exitwatch-cli: --rounds goes with --confirm only" + KTryHelp},
      {{"renew", "--confirm", "--rounds"}, 2, "", "exitwatch-cli: option --rounds needs a value" + KTryHelp},
      {{"renew", "--confirm", "--rounds", "0"},
       2,
       "",
       "exitwatch-cli: --rounds needs a whole number from 1 to 100, not '0'" + KTryHelp},
      {{"renew", "--confirm", "--rounds=101"},
       2,
       "",
       "exitwatch-cli: --rounds needs a whole number from 1 to 100, not '101'" + KTryHelp},
      {{"renew", "--confirm", "--rounds", "-1"},
       2,
       "",
       "exitwatch-cli: --rounds needs a whole number from 1 to 100, not '-1'" + KTryHelp},
      {{"check", "--confirm"}, 2, "", "exitwatch-cli: option --confirm does not go with check" + KTryHelp},
      {{"--version"}, 0, "exitwatch-cli 0.1.0\n", ""},
      {{"renew", "--version"}, 0, "exitwatch-cli 0.1.0\n", ""},
      // Not yet there: they fail, and say so.
      {{"check"}, 1, "", "exitwatch-cli: check is not built yet\n"},
      {{"check", "--json"},
       1,
       "{\"error\":\"check is not built yet\"}\n",
       "exitwatch-cli: check is not built yet\n"},
      {{"renew", "--confirm", "--rounds", "2"}, 1, "", "exitwatch-cli: renew --confirm is not built yet\n"},
      // Failures reach the exit code, the message standard error and, with
      // --json, the object.
      {{"renew"}, 1, "", "exitwatch-cli: " + LRefused + "\n"},
      {{"--json", "renew"},
       1,
       "{\"error\":\"Socket Error # 111\\r\\nConnection refused.\"}\n",
       "exitwatch-cli: " + LRefused + "\n"},
  };
  for (const TCase& LCase : LCases) {
    std::string LName;
    for (const std::string& LArg : LCase.Args) LName += " " + LArg;
    SCOPED_TRACE("exitwatch-cli" + LName);
    const peers::TProcessRun LRun = RunCli(LCase.Args);
    EXPECT_FALSE(LRun.TimedOut);
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode);
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
  }

  // A setting that cannot be used is reported before anything is sent.
  LEnvironment.Set("EXITWATCH_TOR_CONTROL_ADDRESS", "unix:run/tor/control");
  const peers::TProcessRun LBadSetting = RunCli({"renew"});
  EXPECT_EQ(1, LBadSetting.ExitCode);
  EXPECT_EQ(
      "exitwatch-cli: TorControlAddress from the environment variable EXITWATCH_TOR_CONTROL_ADDRESS names a "
      "socket path that does not start with /. Write it as host:port (for example 127.0.0.1:9051 or "
      "[::1]:9051) or as unix:/path (for example unix:/run/tor/control).\n",
      LBadSetting.Err);
}

TEST(ExitwatchCli, HelpDocumentsCommandsFieldsAndExitCodes) {
  for (const std::vector<std::string>& LArgs :
       {std::vector<std::string>{"--help"}, {"renew", "--bogus", "--help"}, {"--json", "--help"}}) {
    const peers::TProcessRun LRun = RunCli(LArgs);
    EXPECT_EQ(0, LRun.ExitCode);
    EXPECT_EQ("", LRun.Err);
    EXPECT_EQ(0u, LRun.Out.find("Usage: exitwatch-cli [--json] COMMAND [OPTIONS]\n")) << LRun.Out;
    for (const char* LPart :
         {"  renew ", "  check ", "--confirm [--rounds N]", "\"switched\"", "\"delay_seconds\"", "\"error\"",
          "EXITWATCH_TOR_CONTROL_ADDRESS", "unix:/run/tor/control", "0  done", "1  failed", "2  usage error",
          "3  the exit did not change"})
      EXPECT_NE(std::string::npos, LRun.Out.find(LPart)) << LPart;
  }
}

TEST(ExitwatchCli, RenewReportsTheSwitchAndTheDelay) {
  TCliEnvironment LEnvironment;
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "abcd-efgh");
  const std::string LDelaying =
      "Tor is delaying by 1 second(s): it takes at most one switch every 10 seconds. Waiting for the "
      "switch.\n";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Answer;  // to SIGNAL NEWNYM
    int SleepMs;         // then "650 SIGNAL NEWNYM", unless negative
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  const TCase LCases[] = {
      {"at once", {"renew"}, "250 OK\r\n", 0, 0, "Tor switched to new circuits at once.\n", ""},
      {"at once, JSON",
       {"renew", "--json"},
       "250 OK\r\n",
       0,
       0,
       "{\"switched\":true,\"delay_seconds\":0}\n",
       ""},
      {"delayed",
       {"renew"},
       "250 OK\r\n650 NOTICE Rate limiting NEWNYM request: delaying by 1 second(s)\r\n",
       1000,
       0,
       "Tor switched to new circuits after delaying by 1 second(s).\n",
       LDelaying},
      {"delayed, JSON",
       {"--json", "renew"},
       "250 OK\r\n650 NOTICE Rate limiting NEWNYM request: delaying by 1 second(s)\r\n",
       1000,
       0,
       "{\"switched\":true,\"delay_seconds\":1}\n",
       LDelaying},
      {"never reported",
       {"--json", "renew"},
       "250 OK\r\n",
       -1,
       1,
       "{\"switched\":false,\"delay_seconds\":0,\"error\":\"Tor did not report the switch to new circuits "
       "within 5 "
       "second(s).\"}\n",
       "exitwatch-cli: Tor did not report the switch to new circuits within 5 second(s).\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    // Longer than the program waits for a switch that is never reported.
    LServer.SetStepTimeout(15000);
    LServer.ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveUntil("\r\n").Send("250 OK\r\n");
    LServer.ReceiveUntil("\r\n").Send(LCase.Answer);
    if (LCase.SleepMs >= 0) LServer.Sleep(LCase.SleepMs).Send("650 SIGNAL NEWNYM\r\n");
    LServer.ReceiveToEnd();
    LEnvironment.ControlPort(LServer.Start());
    const peers::TProcessRun LRun = RunCli(LCase.Args);
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode) << LRun.Describe();
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ("AUTHENTICATE \"abcd-efgh\"\r\nSETEVENTS SIGNAL NOTICE\r\nSIGNAL NEWNYM\r\n",
              LServer.Received());
  }
}

// Neither output carries the password, even when Tor's reply repeats it.
TEST(ExitwatchCli, OutputNeverHoldsThePassword) {
  TCliEnvironment LEnvironment;
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "wxyz-wxyz");
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n").Send("515 Authentication failed: you said \"wxyz-wxyz\"\r\n").ReceiveToEnd();
  LEnvironment.ControlPort(LServer.Start());
  const peers::TProcessRun LRun = RunCli({"--json", "renew"});
  EXPECT_EQ(1, LRun.ExitCode);
  EXPECT_EQ("{\"error\":\"Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)\"}\n",
            LRun.Out);
  EXPECT_EQ(std::string::npos, LRun.Err.find("wxyz"));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// The command line runs where no display is: it links no GUI library.
TEST(ExitwatchCli, LinksNoWindowLibrary) {
  const peers::TProcessRun LRun = peers::RunProcess({"readelf", "-d", CliPath()}, 30s);
  ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
  ASSERT_NE(std::string::npos, LRun.Out.find("(NEEDED)")) << LRun.Out;
  for (const char* LLibrary : {"gtk", "gdk", "glib", "X11", "cairo", "pango"})
    EXPECT_EQ(std::string::npos, LRun.Out.find(LLibrary)) << LRun.Out;
}
