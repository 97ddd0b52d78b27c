// exitwatch-cli as scripts use it: the built program, run with arguments
// and an environment of the test's choosing, judged by its exit code and
// its two outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CliSupport.h"
#include "ExitwatchCli.h"
#include "LoopbackServer.h"
#include "Peers.h"
#include "UnixSocketServer.h"

namespace {

using namespace std::chrono_literals;

using testsupport::TCliEnvironment;

// The child process inherits this process's environment, so what a test sets through its
// TCliEnvironment decides what the program reads. Set the variables before the call. A run gets 30
// seconds; one that takes longer shows as TimedOut.
peers::TProcessRun RunCli(const std::vector<std::string>& AArgs) {
  return testsupport::RunCliProgram(AArgs);
}

// It begins with a line break because it is appended straight to a message that has none of its
// own. The usage errors in the table below end with it and go with exit code 2; failures of the
// work itself end with a plain line break and exit code 1.
const std::string KTryHelp = "\nTry 'exitwatch-cli --help'.\n";

}  // namespace

TEST(ExitwatchCli, UsageErrorsAndExitCodes) {
  // Keep this object alive until the last RunCli of the test: it clears the program's variables
  // and points it at an empty configuration home, and its destructor puts them back. Without it
  // the user's own settings would change the expected texts.
  TCliEnvironment LEnvironment;
  // Nothing listens there: a command that gets as far as Tor fails at once.
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  // The refused port also separates the two kinds of failure. If a bad command line slipped past
  // the argument checks, its case would end with exit code 1 and the refusal's text instead of 2
  // and the usage message.
  LEnvironment.ControlPort(LUnused);
  const std::string LRefused = testsupport::ControlRefused(LUnused);
  // The refusal holds no double quote, backslash or control character, and an apostrophe needs no
  // escape in JSON, so the same text serves inside the expected object. A message that gained such
  // a character would need escaping as below.
  const std::string LJsonRefused = LRefused;
  // Without a service the check needs Tor's control port, and says so.
  const std::string LNoHost =
      "Failed to retrieve location: Without a geolocation service (GeoServiceHost is empty) the check asks "
      "Tor's control port which exit it chose, but the control port cannot be used: " +
      LRefused +
      " Give Tor a control port (ControlPort 9051 in torrc, or Debian's control socket with "
      "TorControlAddress=unix:/run/tor/control) and set TorControlAddress and ControlPassword to reach it, "
      "or "
      "set GeoServiceHost to a geolocation service.";
  // The expected JSON string is escaped here by hand, apart from the program's own escaping, so
  // that a mistake there cannot hide itself. A quote becomes backslash and quote, CR and LF become
  // \r and \n, and other characters pass unchanged. The text must therefore hold no backslash and
  // no other control character.
  std::string LJsonNoHost;
  for (char c : LNoHost)
    LJsonNoHost += c == '"' ? std::string("\\\"") : c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  // Args leaves out the program's name, which RunCliProgram puts in front. Out and Err are the
  // complete texts of the two outputs, final line break included, so an extra line on either one
  // fails the case.
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  // Number cases sit just outside the limits: 0 and 101 for 1 to 100, 9 and 86401 for 10 to 86400.
  // A country list of the right shape is quoted in upper case, so "de,uk" is refused for 'UK',
  // while one of the wrong shape is quoted as typed, such as '{de}'. A version option wins over a
  // bad option after it. After a first "--" even a second one is an ordinary argument, so "-- --
  // renew" fails on the command '--'.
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
      // watch's options, and renew's countries.
      {{"watch", "--every", "9"},
       2,
       "",
       "exitwatch-cli: --every needs a whole number of seconds from 10 to 86400, not '9'" + KTryHelp},
      {{"watch", "--every=86401"},
       2,
       "",
       "exitwatch-cli: --every needs a whole number of seconds from 10 to 86400, not '86401'" + KTryHelp},
      {{"watch", "--renew-every", "5"},
       2,
       "",
       "exitwatch-cli: --renew-every cannot be under 10 seconds, not '5': Tor switches to new circuits at "
       "most "
       "once every 10 seconds and delays any renewal that comes sooner" +
           KTryHelp},
      {{"watch", "--renew-every", "1e3"},
       2,
       "",
       "exitwatch-cli: --renew-every needs a whole number of seconds from 10 to 86400, not '1e3'" + KTryHelp},
      {{"watch", "--count", "0"},
       2,
       "",
       "exitwatch-cli: --count needs a whole number from 1 to 1000000, not '0'" + KTryHelp},
      {{"watch", "--count"}, 2, "", "exitwatch-cli: option --count needs a value" + KTryHelp},
      {{"check", "--every", "10"}, 2, "", "exitwatch-cli: option --every does not go with check" + KTryHelp},
      {{"renew", "--count", "3"}, 2, "", "exitwatch-cli: option --count does not go with renew" + KTryHelp},
      {{"watch", "--confirm"}, 2, "", "exitwatch-cli: option --confirm does not go with watch" + KTryHelp},
      {{"watch", "--country", "DE"},
       2,
       "",
       "exitwatch-cli: option --country does not go with watch" + KTryHelp},
      {{"check", "--any-country"},
       2,
       "",
       "exitwatch-cli: option --any-country does not go with check" + KTryHelp},
      {{"renew", "--any-country=yes"},
       2,
       "",
       "exitwatch-cli: option --any-country takes no value" + KTryHelp},
      {{"renew", "--any-country", "--country", "DE"},
       2,
       "",
       "exitwatch-cli: option --country does not go with --any-country" + KTryHelp},
      {{"renew", "--any-country", "--confirm"},
       2,
       "",
       "exitwatch-cli: option --confirm does not go with --any-country" + KTryHelp},
      {{"renew", "--country", "XX"},
       2,
       "",
       "exitwatch-cli: 'XX' is not an ISO 3166-1 country code" + KTryHelp},
      {{"renew", "--country=de,uk"},
       2,
       "",
       "exitwatch-cli: 'UK' is not an ISO 3166-1 country code" + KTryHelp},
      {{"renew", "--country", "DEU"},
       2,
       "",
       "exitwatch-cli: --country needs ISO 3166-1 two-letter country codes separated by commas, such as "
       "DE,NL, "
       "not 'DEU'" +
           KTryHelp},
      {{"renew", "--country", "DE,"},
       2,
       "",
       "exitwatch-cli: --country needs ISO 3166-1 two-letter country codes separated by commas, such as "
       "DE,NL, "
       "not 'DE,'" +
           KTryHelp},
      {{"renew", "--country", "{de}"},
       2,
       "",
       "exitwatch-cli: --country needs ISO 3166-1 two-letter country codes separated by commas, such as "
       "DE,NL, "
       "not '{de}'" +
           KTryHelp},
      {{"renew", "--country"}, 2, "", "exitwatch-cli: option --country needs a value" + KTryHelp},
      // watch, and renew with countries, need the control port first.
      {{"watch", "--count", "1"},
       1,
       "",
       "exitwatch-cli: " + LRefused +
           "\nexitwatch-cli: watch ended after 0 check(s): 0 change(s) of the exit, 0 failure(s)\n"},
      {{"renew", "--country", "de,NL"}, 1, "", "exitwatch-cli: " + LRefused + "\n"},
      {{"renew", "--any-country"}, 1, "", "exitwatch-cli: " + LRefused + "\n"},
      {{"--version"}, 0, "exitwatch-cli 0.1.0\n", ""},
      {{"renew", "--version"}, 0, "exitwatch-cli 0.1.0\n", ""},
      {{"-V"}, 0, "exitwatch-cli 0.1.0\n", ""},
      {{"check", "-V", "--frob"}, 0, "exitwatch-cli 0.1.0\n", ""},
      // "--" ends the options: what follows is never one.
      {{"--", "--version"}, 2, "", "exitwatch-cli: unknown command '--version'" + KTryHelp},
      {{"--", "-h"}, 2, "", "exitwatch-cli: unknown command '-h'" + KTryHelp},
      {{"renew", "--", "--json"}, 2, "", "exitwatch-cli: unexpected argument '--json'" + KTryHelp},
      {{"--", "--", "renew"}, 2, "", "exitwatch-cli: unknown command '--'" + KTryHelp},
      {{"-x"}, 2, "", "exitwatch-cli: unknown option '-x'" + KTryHelp},
      {{"check", "--rounds", "2"}, 2, "", "exitwatch-cli: --rounds goes with --confirm only" + KTryHelp},
      {{"check", "renew"}, 2, "", "exitwatch-cli: unexpected argument 'renew'" + KTryHelp},
      {{"--rounds=2", "--confirm", "renew", "--json", "--frob"},
       2,
       "",
       "exitwatch-cli: unknown option '--frob'" + KTryHelp},
      // Without a service the check needs the control port: one that cannot
      // be reached fails it.
      {{"check"}, 1, "", "exitwatch-cli: " + LNoHost + "\n"},
      {{"check", "--json"}, 1, "{\"error\":\"" + LJsonNoHost + "\"}\n", "exitwatch-cli: " + LNoHost + "\n"},
      // renew --confirm needs the control port before its first check.
      {{"renew", "--confirm", "--rounds", "2"}, 1, "", "exitwatch-cli: " + LRefused + "\n"},
      {{"--json", "renew", "--confirm"},
       1,
       "{\"error\":\"" + LJsonRefused + "\"}\n",
       "exitwatch-cli: " + LRefused + "\n"},
      // Failures reach the exit code, the message standard error and, with
      // --json, the object.
      {{"renew"}, 1, "", "exitwatch-cli: " + LRefused + "\n"},
      {{"--json", "renew"}, 1, "{\"error\":\"" + LJsonRefused + "\"}\n", "exitwatch-cli: " + LRefused + "\n"},
      {{"--json", "--", "renew"},
       1,
       "{\"error\":\"" + LJsonRefused + "\"}\n",
       "exitwatch-cli: " + LRefused + "\n"},
  };
  for (const TCase& LCase : LCases) {
    // The arguments are joined into the trace, so a failed expectation names the command line at
    // fault rather than a position in the table. For {"renew", "--frob"} it reads "exitwatch-cli
    // renew --frob".
    std::string LName;
    for (const std::string& LArg : LCase.Args) LName += " " + LArg;
    SCOPED_TRACE("exitwatch-cli" + LName);
    const peers::TProcessRun LRun = RunCli(LCase.Args);
    // A run that hangs is told apart from one that ends with the wrong code. The checks are
    // expectations, not assertions, so the remaining cases still run after a failure.
    EXPECT_FALSE(LRun.TimedOut);
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode);
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
  }

  // A setting that cannot be used is reported before anything is sent.
  LEnvironment.Set("EXITWATCH_TOR_CONTROL_ADDRESS", "unix:run/tor/control");
  // The path after "unix:" lacks its leading slash. A bad setting is a failure with exit code 1,
  // not a usage error with 2, and the message carries no hint about --help. It names the
  // environment variable as the source, so the user knows where to mend it.
  const peers::TProcessRun LBadSetting = RunCli({"renew"});
  EXPECT_EQ(1, LBadSetting.ExitCode);
  EXPECT_EQ(
      "exitwatch-cli: TorControlAddress from the environment variable EXITWATCH_TOR_CONTROL_ADDRESS names a "
      "socket path that does not start with /. Write it as host:port (for example 127.0.0.1:9051 or "
      "[::1]:9051) or as unix:/path (for example unix:/run/tor/control).\n",
      LBadSetting.Err);

  // The SOCKS address is read before the check's request: for check it is
  // the location's failure, for renew --confirm a failure before it starts.
  LEnvironment.ControlPort(TLoopbackServer::UnusedPort());
  // The control address was made well formed again just before, so the SOCKS address is the one
  // setting left to complain of. Otherwise the bad control address from the previous step could be
  // reported in its place.
  LEnvironment.Set("EXITWATCH_TOR_SOCKS_ADDRESS", "unix:/run/tor/socks");
  const std::string LBadSocks =
      "TorSocksAddress from the environment variable EXITWATCH_TOR_SOCKS_ADDRESS names a socket, but "
      "exitwatch reaches Tor's SOCKS port over TCP only. Write it as host:port (for example 127.0.0.1:9050 "
      "or [::1]:9050).";
  // The control port would refuse here too, and the table above shows the text check gives for
  // that. Getting the SOCKS message instead proves that this address is judged before the control
  // port is tried.
  const peers::TProcessRun LBadCheck = RunCli({"check"});
  EXPECT_EQ(1, LBadCheck.ExitCode);
  EXPECT_EQ("exitwatch-cli: Failed to retrieve location: " + LBadSocks + "\n", LBadCheck.Err);
  // The same order holds for renew --confirm: its case in the table ended with the control port's
  // refusal, and here the SOCKS address is reported first. The text lacks the "Failed to retrieve
  // location" prefix because no check has begun.
  const peers::TProcessRun LBadConfirm = RunCli({"renew", "--confirm"});
  EXPECT_EQ(1, LBadConfirm.ExitCode);
  EXPECT_EQ("exitwatch-cli: " + LBadSocks + "\n", LBadConfirm.Err);
}

TEST(ExitwatchCli, HelpDocumentsCommandsFieldsAndExitCodes) {
  // The first element spells out its type so that the loop can deduce the list's; the others may
  // then be plain braces. Help wins over an unknown option before it and over --json. In the last
  // list -h stands before "--", so it counts, while the --version after it is an ordinary
  // argument.
  for (const std::vector<std::string>& LArgs : {std::vector<std::string>{"--help"},
                                                {"renew", "--bogus", "--help"},
                                                {"--json", "--help"},
                                                {"-h"},
                                                {"check", "-h", "--", "--version"}}) {
    const peers::TProcessRun LRun = RunCli(LArgs);
    EXPECT_EQ(0, LRun.ExitCode);
    EXPECT_EQ("", LRun.Err);
    // Position 0 means the usage line opens the output, with nothing before it. This holds for
    // "--json --help" as well: help stays plain text and is not wrapped in an object.
    EXPECT_EQ(0u, LRun.Out.find("Usage: exitwatch-cli [--json] COMMAND [OPTIONS]\n")) << LRun.Out;
    // The help is searched for parts, not compared whole, so its wording can change while the
    // listed commands, fields, variables and exit codes must stay. The spaces around "  renew ", "
    // watch " and "  --  " tie the match to the entry in the list, since the bare words also occur
    // in running text.
    for (const char* LPart : {"  renew ",
                              "  check ",
                              "--confirm [--rounds N]",
                              "\"switched\"",
                              "\"delay_seconds\"",
                              "\"error\"",
                              "\"city\"",
                              "\"country\"",
                              "\"ip\"",
                              "\"tor\"",
                              "\"nickname\"",
                              "\"fingerprint\"",
                              "\"address\"",
                              "\"changed\"",
                              "\"rounds\"",
                              "\"before\"",
                              "\"after\"",
                              "\"countries_differ\"",
                              "\"tor_error\"",
                              "\"compared_by\"",
                              "\"tor_control\"",
                              "\"tor_socks\"",
                              "-h, --help",
                              "-V, --version",
                              "  --  ",
                              "EXITWATCH_TOR_SOCKS_ADDRESS",
                              "EXITWATCH_TOR_CONTROL_ADDRESS",
                              "unix:/run/tor/control",
                              "0  done",
                              "1  failed",
                              "2  usage error",
                              "3  the exit did not change",
                              "  watch ",
                              "--every SECONDS",
                              "--renew-every SECONDS",
                              "--count N",
                              "--country CC[,CC...]",
                              "--any-country",
                              "\"time\"",
                              "\"renewed\"",
                              "\"countries\"",
                              "\"in_countries\"",
                              "running configuration",
                              "program that uses this Tor",
                              "SIGINT"})
      EXPECT_NE(std::string::npos, LRun.Out.find(LPart)) << LPart;
  }
}

TEST(ExitwatchCli, RenewReportsTheSwitchAndTheDelay) {
  TCliEnvironment LEnvironment;
  // With a password set, the first line the program sends has a fixed form, which lets the whole
  // conversation be compared at the end of each case.
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "abcd-efgh");
  // This note belongs to standard error in both modes. With --json, standard output therefore
  // holds the one object and nothing else, and a script can parse it without filtering.
  const std::string LDelaying =
      "Tor is delaying by 1 second(s): it takes at most one switch every 10 seconds. Waiting for the "
      "switch.\n";
  // Answer may hold more than the reply line: the delayed cases put Tor's rate limit notice right
  // behind "250 OK". SleepMs 0 sends the event straight after the answer; -1 leaves it out, so the
  // program has to run into its own time limit.
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Answer;  // to SIGNAL NEWNYM
    int SleepMs;         // then "650 SIGNAL NEWNYM", unless negative
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  // In the delayed cases the number comes from the text of the notice: "delaying by 1 second(s)"
  // gives delay_seconds 1, and the script then lets 1000 ms pass before the event. Without a
  // notice the delay is 0. A switch that is not reported still yields both fields, with switched
  // false, next to the error.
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
    // A new server for each case keeps the conversations apart, so Received() below can be
    // compared with one exchange.
    TLoopbackServer LServer;
    // Longer than the program waits for a switch that is never reported.
    LServer.SetStepTimeout(15000);
    // The script answers line by line: the first two replies are for AUTHENTICATE and SETEVENTS,
    // and the case's own answer follows the third line, SIGNAL NEWNYM. A program that sent one
    // line fewer would leave the script waiting, and Wait() would report it.
    LServer.ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveUntil("\r\n").Send("250 OK\r\n");
    LServer.ReceiveUntil("\r\n").Send(LCase.Answer);
    if (LCase.SleepMs >= 0) LServer.Sleep(LCase.SleepMs).Send("650 SIGNAL NEWNYM\r\n");
    LServer.ReceiveToEnd();
    // The whole script has to be in place before Start(), and the port is known only from its
    // return value. That is why the address is set here, once for each case, and before the
    // program runs.
    LEnvironment.ControlPort(LServer.Start());
    const peers::TProcessRun LRun = RunCli(LCase.Args);
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode) << LRun.Describe();
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
    // The script ends with ReceiveToEnd(), so it is complete once the program has closed its
    // connection. Waiting for that first makes sure Received() holds everything that was sent.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    // The order matters as much as the text. The program subscribes to SIGNAL and NOTICE before it
    // asks for the switch; asked the other way round, Tor could send the notice or the event
    // before anyone was subscribed, and the program would wait for nothing.
    EXPECT_EQ("AUTHENTICATE \"abcd-efgh\"\r\nSETEVENTS SIGNAL NOTICE\r\nSIGNAL NEWNYM\r\n",
              LServer.Received());
  }
}

// Neither output carries the password, even when Tor's reply repeats it.
TEST(ExitwatchCli, OutputNeverHoldsThePassword) {
  TCliEnvironment LEnvironment;
  // The password repeats one short group of letters, so the search further down can look for that
  // group alone. It would catch half of the password as well as the whole.
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "wxyz-wxyz");
  TLoopbackServer LServer;
  // The script plays a Tor that quotes the password back in its refusal. This is the first reply
  // of the conversation, so the program stops here and sends no further command.
  LServer.ReceiveUntil("\r\n").Send("515 Authentication failed: you said \"wxyz-wxyz\"\r\n").ReceiveToEnd();
  LEnvironment.ControlPort(LServer.Start());
  const peers::TProcessRun LRun = RunCli({"--json", "renew"});
  EXPECT_EQ(1, LRun.ExitCode);
  // Tor's reply is replaced as a whole rather than having the password cut out of it. What remains
  // names the refused command and the reason the reply is missing.
  EXPECT_EQ("{\"error\":\"Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)\"}\n",
            LRun.Out);
  EXPECT_EQ(std::string::npos, LRun.Err.find("wxyz"));
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// Line breaks inside a message reach the terminal as LF alone; the JSON
// object keeps the message's text.
TEST(ExitwatchCli, LineBreaksInMessagesReachTheTerminalAsLf) {
  TCliEnvironment LEnvironment;
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "abcd-efgh");
  for (const bool LJson : {false, true}) {
    SCOPED_TRACE(LJson ? "JSON" : "text");
    TLoopbackServer LServer;
    // This is one reply in two lines: by the control protocol "515-" announces that more follows
    // and "515 " closes it. The program has to read both before it reports, and the CRLF between
    // them is the line break under test.
    LServer.ReceiveUntil("\r\n").Send("515-Authentication failed\r\n515 Try again\r\n").ReceiveToEnd();
    LEnvironment.ControlPort(LServer.Start());
    const peers::TProcessRun LRun =
        RunCli(LJson ? std::vector<std::string>{"--json", "renew"} : std::vector<std::string>{"renew"});
    EXPECT_EQ(1, LRun.ExitCode);
    // Standard error is the same with and without --json: the CR is dropped and the LF kept. The
    // second line keeps its status code and gets no prefix of the program's.
    EXPECT_EQ("exitwatch-cli: Tor refused AUTHENTICATE: 515-Authentication failed\n515 Try again\n",
              LRun.Err);
    // In the object the break is written as the escapes \r\n, so the object still takes one line
    // of output while a parser gets back the original text. Without --json a failure leaves
    // standard output empty.
    EXPECT_EQ(LJson
                  ? "{\"error\":\"Tor refused AUTHENTICATE: 515-Authentication failed\\r\\n515 Try again\"}\n"
                  : "",
              LRun.Out);
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

// A result that cannot be written is a failure with its reason, whatever
// the command found.
TEST(ExitwatchCli, AResultThatCannotBeWrittenFails) {
  TCliEnvironment LEnvironment;
  // The three cover a text of one line, a long text and a command whose result is an object.
  // Version and help would otherwise end with exit code 0, so the failed write has to turn success
  // into 1.
  for (const char* LArgs : {"--version", "--help", "--json renew"}) {
    SCOPED_TRACE(LArgs);
    // Writing to /dev/full fails with "No space left on device", as a full disk would. The
    // program's path is handed over as $0 and quoted, so it may hold spaces, while the arguments
    // are pasted in unquoted so that "--json renew" splits in two. Through exec the shell's exit
    // code is the program's own.
    const peers::TProcessRun LRun = peers::RunProcess(
        {"/bin/sh", "-c", "exec \"$0\" " + std::string(LArgs) + " >/dev/full", testsupport::CliPath()}, 30s);
    EXPECT_EQ(1, LRun.ExitCode);
    const std::string LTail =
        "exitwatch-cli: cannot write the result to standard output: No space left on device.\n";
    // Only the end of standard error is compared, because renew can put its own message there
    // first. The size is asserted beforehand: with a shorter text the unsigned subtraction below
    // would wrap round and substr would throw.
    ASSERT_GE(LRun.Err.size(), LTail.size()) << LRun.Err;
    EXPECT_EQ(LTail, LRun.Err.substr(LRun.Err.size() - LTail.size()));
  }
  // Standard error that cannot be written changes nothing of the result.
  const peers::TProcessRun LRun =
      peers::RunProcess({"/bin/sh", "-c", "exec \"$0\" --version 2>/dev/full", testsupport::CliPath()}, 30s);
  // Here the two outputs trade places: the full device takes the messages while standard output
  // stays usable. Success and the complete version line are still required.
  EXPECT_EQ(0, LRun.ExitCode);
  EXPECT_EQ("exitwatch-cli 0.1.0\n", LRun.Out);
}

// A key of the settings file that names no setting is a warning that names
// the line and, when close, the key meant; keys keep their case. Values
// never show.
TEST(ExitwatchCli, UnknownSettingsKeysAreWarnedOf) {
  TCliEnvironment LEnvironment;
  const std::uint16_t LUnused = TLoopbackServer::UnusedPort();
  // The control address comes from the environment, and the file below does not set it. The
  // command therefore gets past the warnings and ends with a refusal whose text is known in full.
  LEnvironment.ControlPort(LUnused);
  const std::string LFile = LEnvironment.SettingsFile();
  // The configuration home starts out empty, so the program's directory in it must be made first;
  // an ofstream does not create directories.
  std::filesystem::create_directories(std::filesystem::path(LFile).parent_path());
  {
    // The block closes the stream, and so writes the text out, before the program is started.
    std::ofstream LOut(LFile);
    LOut << "# a comment\n"
            "[exitwatch]\n"
            "ControlPasswrd = secret-one\n"
            "\n"
            "controlpassword=secret-two\r\n"
            "GeoServiceHost=geo.example.org\n"
            "Frobnicate=secret-three\n"
            "TorSocksAdress=127.0.0.1:9050\n"
            "no equals sign here\n"
            " GeoServiceToken =0123456789abcd\n";
  }
  // The umask decides what rights a new file gets, and a settings file that group or others can
  // write is refused, as a later test shows. Setting the rights outright keeps that refusal from
  // replacing the warnings.
  std::filesystem::permissions(LFile,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string LAt = "exitwatch-cli: warning: settings file " + LFile + ", line ";
  const std::string LIgnored = " is not a setting, so the line is ignored.";
  // The four warnings show three endings: a near miss gets "Did you mean", a key that differs in
  // case alone is told that case counts, and 'Frobnicate', which resembles no setting, gets no
  // suggestion. They stand in the order of the file.
  const std::string LWarnings = LAt + "3: 'ControlPasswrd'" + LIgnored + " Did you mean ControlPassword?\n" +
                                LAt + "5: 'controlpassword'" + LIgnored +
                                " Keys are case-sensitive: write ControlPassword.\n" + LAt +
                                "7: 'Frobnicate'" + LIgnored + "\n" + LAt + "8: 'TorSocksAdress'" + LIgnored +
                                " Did you mean TorSocksAddress?\n";
  const peers::TProcessRun LRun = RunCli({"renew"});
  EXPECT_EQ(1, LRun.ExitCode);
  EXPECT_EQ(LWarnings + "exitwatch-cli: " + testsupport::ControlRefused(LUnused) + "\n", LRun.Err);
  for (const char* LSecret : {"secret-one", "secret-two", "secret-three"})
    EXPECT_EQ(std::string::npos, LRun.Err.find(LSecret));
  // Usage errors, help and version read no settings.
  EXPECT_EQ("", RunCli({"--version"}).Err);
}

namespace {

// A SOCKS 5 proxy that grants the CONNECT to svc.test.net:80, reads the
// request head and sends AAnswer as the service.
void ScriptService(TLoopbackServer& AServer, const std::string& AAnswer) {
  // The script counts bytes, so the name's length matters: a CONNECT request has 4 fixed bytes, 1
  // for the length, the name and 2 for the port. With 12 characters that is 7 + 12 = 19 bytes. A
  // wrong count would leave bytes for the next step or make the script wait for more.
  const std::string LHost = "svc.test.net";
  // The three bytes are the SOCKS greeting with one method offered, and the reply picks "no
  // authentication". The replies are built with an explicit length because they hold zero bytes,
  // at which a plain string literal would end. The second one reports success with an IPv4 address
  // and a port, 10 bytes in all. From then on the same connection carries HTTP.
  AServer.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(7 + LHost.size())
      .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
      .ReceiveUntil("\r\n\r\n")
      .Send(AAnswer)
      .ReceiveToEnd();
}

std::string JsonAnswer(const std::string& ABody) {
  // Content-Length is counted from the body, so a case can change its text without touching the
  // header. The size is in bytes, as HTTP wants it.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

}  // namespace

// What the service and Tor's control port send reaches the text output only
// with its control characters made visible and never with a secret, and
// the JSON output exactly, but never with a secret either.
TEST(ExitwatchCli, PeersTextsAreShownSafely) {
  TCliEnvironment LEnvironment;
  // With a service host set, the location comes from the service and Tor's control port adds only
  // its view of the exit. That is why a refused control port leaves the exit code at 0 in the
  // cases whose service answer is good.
  LEnvironment.GeoService("svc.test.net", "0123456789abcd");
  LEnvironment.Password("s3cr3t-Pa55");
  // Cases without a ControlReply share this port, so the refusal's text can be built once, here,
  // for all of them.
  const std::uint16_t LNoControlPort = TLoopbackServer::UnusedPort();
  const std::string LNoTor = testsupport::ControlRefused(LNoControlPort);
  const std::string LNoTorNote = "exitwatch-cli: Tor's view of the exit is unknown: " + LNoTor + "\n";
  const std::string LNoTorJson = "\"tor_error\":\"" + LNoTor + "\"";
  // The whole message is replaced, not the token alone. This covers a status line as well as a
  // body, since the failure's text may quote either.
  const std::string LTokenWithheld =
      "Failed to retrieve location: (this message repeats the geolocation service's token and is not "
      "shown)";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Answer;
    std::string ControlReply;  // to AUTHENTICATE; empty: no control port
    int ExitCode;
    std::string Out;
    std::string Err;
  };
  const TCase LCases[] = {
      {"a country that forges a line of ours",
       {"check"},
       JsonAnswer("{\"city\":\"Berlin\",\"country\":\"DE\\nTor's view of the exit: Forged ($" +
                  std::string(40, 'A') + ") at 192.0.2.1, country DE in Tor's GeoIP data\"}"),
       "",
       0,
       "Location: Berlin, DE\\nTor's view of the exit: Forged ($" + std::string(40, 'A') +
           ") at 192.0.2.1, country DE in Tor's GeoIP data\n",
       LNoTorNote},
      {"the same, JSON",
       {"--json", "check"},
       JsonAnswer("{\"city\":\"Berlin\",\"country\":\"DE\\nForged\"}"),
       "",
       0,
       "{\"source\":\"service\",\"city\":\"Berlin\",\"country\":\"DE\\nForged\"," + LNoTorJson + "}\n",
       LNoTorNote},
      {"a screen clear and a C1 control in the city",
       {"check"},
       JsonAnswer("{\"city\":\"\\u001b[2J\\u009b2JParis\",\"country\":\"FR\"}"),
       "",
       0,
       "Location: \\x1B[2J\\u009B2JParis, FR\n",
       LNoTorNote},
      {"the token in the status line",
       {"--json", "check"},
       "HTTP/1.1 403 Forbidden: 0123456789abcd\r\nContent-Length: 0\r\n\r\n",
       "",
       1,
       "{\"error\":\"" + LTokenWithheld + "\"," + LNoTorJson + "}\n",
       LNoTorNote + "exitwatch-cli: " + LTokenWithheld + "\n"},
      {"the token in a body that is not JSON",
       {"check"},
       JsonAnswer("x0123456789ABCD"),
       "",
       1,
       "",
       LNoTorNote + "exitwatch-cli: " + LTokenWithheld + "\n"},
      {"a control character in the status line",
       {"check"},
       "HTTP/1.1 403 No\x1B]0;pwned\x07\r\nContent-Length: 0\r\n\r\n",
       "",
       1,
       "",
       LNoTorNote + "exitwatch-cli: Failed to retrieve location: HTTP/1.1 403 No\\x1B]0;pwned\\x07 (check "
                    "GeoServiceToken)\n"},
      {"the password split by Tor's reply",
       {"--json", "check"},
       JsonAnswer("{\"city\":\"Oslo\",\"country\":\"NO\"}"),
       "515-you sent \"s3cr3\r\n515 t-Pa55\"\r\n",
       0,
       "{\"source\":\"service\",\"city\":\"Oslo\",\"country\":\"NO\",\"tor_error\":\"Tor refused "
       "AUTHENTICATE: (its reply repeats "
       "the "
       "password and is not shown)\"}\n",
       "exitwatch-cli: Tor's view of the exit is unknown: Tor refused AUTHENTICATE: (its reply repeats the "
       "password and is not shown)\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    // This one server is both Tor's SOCKS port and the service behind it, so no name has to be
    // resolved and nothing leaves the machine.
    TLoopbackServer LService;
    ScriptService(LService, LCase.Answer);
    LEnvironment.SocksPort(LService.Start());
    TLoopbackServer LControl;
    // An empty reply stands for a control port that refuses. LControl is then left without a
    // script and is not started, and the address is set back to the unused port, because an
    // earlier case may have changed it.
    if (LCase.ControlReply.empty()) {
      LEnvironment.ControlPort(LNoControlPort);
    } else {
      LControl.ReceiveUntil("\r\n").Send(LCase.ControlReply).ReceiveToEnd();
      LEnvironment.ControlPort(LControl.Start());
    }
    // The entry point runs in this process, where the wait for stream events can be passed in;
    // here it is 500 instead of the default. The variables set above are read from this same
    // process.
    const peers::TProcessRun LRun = testsupport::RunCliHere(LCase.Args, testsupport::ServiceAt(80, 500));
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode);
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
    // The comparisons above already fix both texts. These searches hold on their own, so a case
    // whose expected text was copied from a leaking output would still fail. The second one looks
    // for the part of the password after the split.
    for (const std::string& LOutput : {LRun.Out, LRun.Err}) {
      EXPECT_EQ(std::string::npos, LOutput.find("0123456789abcd"));
      EXPECT_EQ(std::string::npos, LOutput.find("t-Pa55"));
    }
    // The script has to be played to its end, which proves that the answer under test was
    // delivered and the program did not fail earlier for another reason.
    EXPECT_TRUE(LService.Wait()) << LService.Error();
  }
}

// renew's failure leaves through the same gate: a password that Tor's
// reply splits across its lines reaches neither output.
TEST(ExitwatchCli, RenewWithholdsASplitPassword) {
  TCliEnvironment LEnvironment;
  LEnvironment.Password("s3cr3t-Pa55");
  const std::string LFailure = "Tor refused AUTHENTICATE: (its reply repeats the password and is not shown)";
  TLoopbackServer LServer;
  // The password is split by the CRLF and the next line's status code, so a plain search of the
  // raw reply would not find it.
  LServer.ReceiveUntil("\r\n").Send("515-you sent \"s3cr3\r\n515 t-Pa55\"\r\n").ReceiveToEnd();
  LEnvironment.ControlPort(LServer.Start());
  // Default targets are enough: renew without --confirm makes no check, so the service's port is
  // not used.
  const peers::TProcessRun LRun = testsupport::RunCliHere({"--json", "renew"}, TCheckTargets());
  EXPECT_EQ(1, LRun.ExitCode);
  EXPECT_EQ("{\"error\":\"" + LFailure + "\"}\n", LRun.Out);
  EXPECT_EQ("exitwatch-cli: " + LFailure + "\n", LRun.Err);
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// The command line runs where no display is: it links no GUI library.
TEST(ExitwatchCli, LinksNoWindowLibrary) {
  // "readelf -d" prints the dynamic section, whose NEEDED entries name the libraries the program
  // itself asks for. Libraries that those pull in are not listed.
  const peers::TProcessRun LRun = peers::RunProcess({"readelf", "-d", testsupport::CliPath()}, 30s);
  // The searches below look for something absent, so they would pass on empty output. These two
  // assertions make sure that readelf ran and that its output does list libraries.
  ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
  ASSERT_NE(std::string::npos, LRun.Out.find("(NEEDED)")) << LRun.Out;
  for (const char* LLibrary : {"gtk", "gdk", "glib", "X11", "cairo", "pango"})
    EXPECT_EQ(std::string::npos, LRun.Out.find(LLibrary)) << LRun.Out;
}

// A command reads its settings file once: a check takes every setting from
// the reading it started with. The seam is the control port, which the
// check reaches after reading the addresses and before it reads the
// service's settings: there the file is made writable by others, which a
// second reading would refuse. The check goes on to the SOCKS port, whose
// refusal is its failure.
TEST(ExitwatchCli, ACommandReadsTheSettingsFileOnce) {
  TCliEnvironment LEnvironment;
  // The flag is atomic because the control port's handler sets it from the server's thread while
  // this one is busy running the command.
  std::atomic<bool> LChanged{false};
  TUnixSocketServer LControl([&](int) {
    // Mode 0666 lets group and others write the file. The result of chmod is kept, not assumed,
    // because the test proves nothing if the rights stayed as they were.
    LChanged = chmod(LEnvironment.SettingsFile().c_str(), 0666) == 0;
    return false;
  });
  ASSERT_TRUE(LControl.Listening()) << LControl.Error();
  TLoopbackServer LSocks;
  // The request for "localhost" is 7 + 9 = 16 bytes, counted as in ScriptService. The second byte
  // of the last reply, 1, is SOCKS for a general failure, which gives the check an error text that
  // no other step here produces.
  LSocks.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(16)
      .Send(std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10));
  // The server starts before the file is written because the file has to name its port.
  const std::uint16_t LSocksPort = LSocks.Start();
  std::filesystem::create_directories(std::filesystem::path(LEnvironment.SettingsFile()).parent_path());
  // No variable overrides these, so all four settings come from the file. The temporary stream is
  // closed at the end of the statement, so the text is complete before the rights are set and the
  // command runs.
  std::ofstream(LEnvironment.SettingsFile())
      << "TorSocksAddress=127.0.0.1:" << LSocksPort << "\nTorControlAddress=unix:" << LControl.Path()
      << "\nGeoServiceHost=localhost\nGeoServiceToken=0123456789abcd\n";
  // The first reading must succeed whatever the umask is, so the file starts out writable by its
  // owner alone.
  ASSERT_EQ(0, chmod(LEnvironment.SettingsFile().c_str(), 0600));

  const peers::TProcessRun LRun = testsupport::RunCliHere({"check"}, TCheckTargets());
  // This guards the rest of the test: without it a check that never reached the control port would
  // leave the file as it was, and the absence of the refusal below would mean nothing.
  EXPECT_TRUE(LChanged.load());
  EXPECT_EQ(1, LRun.ExitCode) << LRun.Describe();
  // The text is searched for and not compared whole, since standard error may also carry a note
  // about Tor's view of the exit. The SOCKS failure shows that the check went on after the rights
  // had changed.
  EXPECT_NE(std::string::npos,
            LRun.Err.find("exitwatch-cli: Failed to retrieve location: General SOCKS server failure.\n"))
      << LRun.Err;
  EXPECT_EQ(std::string::npos, LRun.Err.find("can be written by group or others")) << LRun.Err;
  EXPECT_TRUE(LSocks.Wait()) << LSocks.Error();

  // The next command reads the file again, and refuses it.
  const peers::TProcessRun LNext = testsupport::RunCliHere({"check"}, TCheckTargets());
  // The refusal expected here uses the same words that were required to be absent above. If the
  // program's wording changed, this search would fail, so the earlier one cannot go stale
  // unnoticed.
  EXPECT_EQ(1, LNext.ExitCode) << LNext.Describe();
  EXPECT_NE(std::string::npos, LNext.Err.find("can be written by group or others")) << LNext.Err;
}

// renew's countries against a control port of the test's own: what is sent,
// byte for byte (SETCONF or RESETCONF, never SAVECONF; nothing at all for a
// code that is not ISO 3166-1's, nor a change for a Tor without GeoIP data).
TEST(ExitwatchCli, RenewCountrySendsExitNodesOnlyAfterItsChecks) {
  TCliEnvironment LEnvironment;
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "abcd-efgh");
  const std::string LLogin = "AUTHENTICATE \"abcd-efgh\"\r\n";
  // A successful renewal ends with these two lines, after the change of ExitNodes. Were the order
  // reversed, the new circuits could still be built under the old setting.
  const std::string LRenewal = "SETEVENTS SIGNAL NOTICE\r\nSIGNAL NEWNYM\r\n";
  // The note goes to standard error with --json too, and names the countries the way Tor is given
  // them: lower case, in braces.
  const std::string LSetNote =
      "exitwatch-cli: note: ExitNodes is now {de},{nl} in Tor's running configuration, not in torrc (nothing "
      "is saved); this affects every program that uses this Tor, until Tor restarts or reloads torrc, or "
      "'exitwatch-cli renew --any-country' resets it.\n";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    // Tor's answer to each line the program sends, after the login's.
    std::vector<std::string> Answers;
    int ExitCode;
    std::string Out;
    std::string Err;
    std::string Received;  // after the login
  };
  const TCase LCases[] = {
      {"two countries",
       {"--json", "renew", "--country", "de,NL,DE"},
       {"250-ip-to-country/127.0.0.1=??\r\n250 OK\r\n", "250 OK\r\n", "250 OK\r\n",
        "250 OK\r\n650 SIGNAL NEWNYM\r\n"},
       0,
       "{\"switched\":true,\"delay_seconds\":0,\"countries\":[\"DE\",\"NL\"]}\n",
       LSetNote,
       "GETINFO ip-to-country/127.0.0.1\r\nSETCONF ExitNodes={de},{nl}\r\n" + LRenewal},
      {"no GeoIP data",
       {"renew", "--country", "DE,NL"},
       {"551 GeoIP data not loaded\r\n"},
       1,
       "",
       "exitwatch-cli: Tor has no GeoIP data loaded, so it cannot choose exits by country; nothing was "
       "changed. Install Debian's tor-geoipdb (or set GeoIPFile in torrc) and restart Tor. Tor said: 551 "
       "GeoIP "
       "data not loaded\n",
       "GETINFO ip-to-country/127.0.0.1\r\n"},
      {"any country",
       {"renew", "--any-country"},
       {"250 OK\r\n", "250 OK\r\n", "250 OK\r\n650 SIGNAL NEWNYM\r\n"},
       0,
       "Tor switched to new circuits at once.\n",
       "exitwatch-cli: note: ExitNodes is reset to Tor's default (any country) in its running configuration, "
       "not in torrc (nothing is saved); this affects every program that uses this Tor.\n",
       "RESETCONF ExitNodes\r\n" + LRenewal},
      {"Tor refuses the setting",
       {"renew", "--country", "DE"},
       {"250-ip-to-country/127.0.0.1=??\r\n250 OK\r\n", "552 Unrecognized option\r\n"},
       1,
       "",
       "exitwatch-cli: Tor refused SETCONF ExitNodes={de}: 552 Unrecognized option\n",
       "GETINFO ip-to-country/127.0.0.1\r\nSETCONF ExitNodes={de}\r\n"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    TLoopbackServer LServer;
    LServer.SetStepTimeout(15000);
    // The login is the same in all cases and is answered here, so Answers begins with the first
    // line that differs.
    LServer.ReceiveUntil("\r\n").Send("250 OK\r\n");
    // One answer goes out for each line received. Anything the program sent after the last one is
    // taken in by ReceiveToEnd() and would show up in Received(), which is how an unwanted
    // SAVECONF would be noticed.
    for (const std::string& LAnswer : LCase.Answers) LServer.ReceiveUntil("\r\n").Send(LAnswer);
    LServer.ReceiveToEnd();
    LEnvironment.ControlPort(LServer.Start());
    const peers::TProcessRun LRun = RunCli(LCase.Args);
    EXPECT_EQ(LCase.ExitCode, LRun.ExitCode) << LRun.Describe();
    EXPECT_EQ(LCase.Out, LRun.Out);
    EXPECT_EQ(LCase.Err, LRun.Err);
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LLogin + LCase.Received, LServer.Received());
  }

  // A code that is not ISO 3166-1's, and a renewal more often than Tor
  // allows, are refused before the control port hears anything.
  for (const std::vector<std::string>& LArgs : {std::vector<std::string>{"renew", "--country", "XX"},
                                                {"renew", "--country", "DE,QQ", "--confirm"},
                                                {"watch", "--renew-every", "9"}}) {
    // Unlike an unused port, a listening server can tell whether anyone tried to connect. One
    // wrong code spoils the whole list: "DE,QQ" is refused although DE is valid. The interval of 9
    // is just under the minimum of 10.
    TLoopbackServer LServer;
    LServer.SetStepTimeout(2000);
    LServer.ReceiveUntil("\r\n");
    LEnvironment.ControlPort(LServer.Start());
    const peers::TProcessRun LRun = RunCli(LArgs);
    EXPECT_EQ(2, LRun.ExitCode) << LArgs[2] << " " << LRun.Err;
    // No connection at all is required, which is stricter than no command sent. LArgs[2] labels
    // the failure; it exists because the three lists have at least three elements.
    EXPECT_EQ(0, LServer.AcceptedCount()) << LArgs[2];
    EXPECT_EQ("", LServer.Received());
  }
}

// watch against a control port of the test's own that goes away: the check
// that fails prints its error as its line and the watch goes on, until the
// control port cannot be reached again; then it ends with exit code 1 and
// the summary.
TEST(ExitwatchCli, WatchGoesOnAfterAFailedCheckAndEndsWhenTheControlPortIsGone) {
  TCliEnvironment LEnvironment;
  LEnvironment.Set("EXITWATCH_CONTROL_PASSWORD", "abcd-efgh");
  // Nothing listens at the SOCKS port: the check fails at once.
  const std::string LSocks = "127.0.0.1:" + std::to_string(TLoopbackServer::UnusedPort());
  // With this refusal the check ends quickly and with a text known in full, while the control port
  // is still there to follow the check's stream.
  LEnvironment.Set("EXITWATCH_TOR_SOCKS_ADDRESS", LSocks);
  LEnvironment.GeoService("geo.example.org", "0123456789abcd");
  // The server is held by pointer so that the thread below can destroy it, and with it the
  // listening port, while the program is still running.
  auto LServer = std::make_unique<TLoopbackServer>();
  LServer->SetStepTimeout(15000);
  // The watch's own connection, closed once it is subscribed to CIRC.
  LServer->ReceiveUntil("\r\n").Send("250 OK\r\n").ReceiveUntil("\r\n").Send("250 OK\r\n").Close();
  // The check's connection, for Tor's view of its stream.
  LServer->Accept()
      .ReceiveUntil("\r\n")
      .Send("250 OK\r\n")
      .ReceiveUntil("\r\n")
      .Send("250 OK\r\n")
      .ReceiveToEnd();
  // The port is kept in a variable of its own because the server is gone by the time the final
  // message is compared.
  const std::uint16_t LControlPort = LServer->Start();
  LEnvironment.ControlPort(LControlPort);
  // Once both conversations are over, the port goes away for good.
  std::string LReceived, LError;
  // These three are plain variables: the thread writes them and the test reads them after join(),
  // which puts the writes before the reads.
  bool LPlayed = false;
  // The order inside the thread matters: the script's result, the received text and the error are
  // copied before reset() destroys their source. The wait is limited to 20 seconds, so a program
  // that never connects cannot block the test.
  std::thread LCloser([&] {
    LPlayed = LServer->Wait(20000);
    LReceived = LServer->Received();
    LError = LServer->Error();
    LServer.reset();
  });
  // There is no --count, so the watch has no end of its own; the lost control port is what must
  // end it.
  const peers::TProcessRun LRun = RunCli({"watch", "--every", "10"});
  // The join comes before any check of the results. It also has to happen before the thread object
  // goes out of scope, since destroying a joinable std::thread ends the process.
  LCloser.join();
  EXPECT_TRUE(LPlayed) << LError;
  // After the SOCKS port's refusal the check asks whether Tor is connected
  // yet; the script does not answer.
  EXPECT_EQ(
      "AUTHENTICATE \"abcd-efgh\"\r\nSETEVENTS CIRC\r\nAUTHENTICATE \"abcd-efgh\"\r\nSETEVENTS STREAM\r\n"
      "GETINFO status/bootstrap-phase\r\n",
      LReceived);
  // The failed check alone did not end the watch. The code is 1 because the control port stayed
  // unreachable.
  EXPECT_EQ(1, LRun.ExitCode) << LRun.Describe();
  // "TIME Failed to retrieve location: ...", on one line.
  EXPECT_EQ(
      " Failed to retrieve location: Cannot connect to Tor's SOCKS port at " + LSocks +
          ": Connection refused. Is Tor running? Debian's tor listens on 127.0.0.1:9050; Tor Browser on "
          "127.0.0.1:9150. Set TorSocksAddress to choose.\n",
      LRun.Out.substr(20));
  // The comparison above skips the first 20 characters, which hold the time, and starts at the
  // space after it. Exactly one line break means that one check was reported, in agreement with
  // the summary below.
  EXPECT_EQ(1, std::count(LRun.Out.begin(), LRun.Out.end(), '\n')) << LRun.Out;
  // The loss is reported once, after the 3 attempts, with the reason of the refusal. The summary
  // follows even though the watch failed, and counts the failed check both as a check and as a
  // failure.
  EXPECT_EQ(
      "exitwatch-cli: Tor's control port was lost and could not be reached again in 3 attempt(s): Cannot "
      "connect to Tor's control port at 127.0.0.1:" +
          std::to_string(LControlPort) +
          ": Connection refused. Is Tor running? Debian's tor listens on unix:/run/tor/control; Tor "
          "Browser on 127.0.0.1:9151. Set TorControlAddress to choose.\nexitwatch-cli: watch ended after "
          "1 check(s): 0 change(s) of the exit, 1 failure(s)\n",
      LRun.Err);
}
