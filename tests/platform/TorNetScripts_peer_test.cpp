// The mechanics of the private Tor network's scripts that need no
// bootstrapped network: the exits' nftables chains (each exit user leaves
// from its own address, and stays on loopback), the lifetime of a network
// whose owner dies, and the refusal of bad options.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

std::vector<std::string> SplitCommas(const std::string& AText) {
  std::vector<std::string> LResult;
  size_t LStart = 0;
  while (LStart <= AText.size()) {
    const size_t LEnd = std::min(AText.find(',', LStart), AText.size());
    if (LEnd > LStart) LResult.push_back(AText.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  return LResult;
}

// PIDs of the processes whose command line mentions AText.
std::vector<pid_t> ProcessesMentioning(const std::string& AText) {
  std::vector<pid_t> LPids;
  for (const auto& LEntry : std::filesystem::directory_iterator("/proc")) {
    const std::string LName = LEntry.path().filename();
    if (LName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream LIn(LEntry.path() / "cmdline", std::ios::binary);
    const std::string LCommand((std::istreambuf_iterator<char>(LIn)), std::istreambuf_iterator<char>());
    if (LCommand.find(AText) != std::string::npos) LPids.push_back(static_cast<pid_t>(std::stol(LName)));
  }
  return LPids;
}

}  // namespace

TEST(TorNetScripts, EachExitUserLeavesFromItsOwnAddressAndStaysOnLoopback) {
  auto LResult = RunSafetyNetSelfTest();
  if (LResult["SELFTEST"] == "unavailable") GTEST_SKIP() << LResult["REASON"];
  ASSERT_EQ("ran", LResult["SELFTEST"]);
  ASSERT_EQ("on", LResult["EXITS"]);
  // Other users keep the address the kernel picked.
  EXPECT_EQ("127.0.0.1", LResult["OTHER_USER_SOURCE"]);
  int LExits = 0;
  for (int N = 1; LResult.count("EXIT" + std::to_string(N) + "_ADDRESS"); ++N) {
    SCOPED_TRACE("exit " + std::to_string(N));
    const std::string LAddress = LResult["EXIT" + std::to_string(N) + "_ADDRESS"];
    EXPECT_EQ(0u, LAddress.rfind("127.0.0.", 0)) << LAddress;
    EXPECT_NE("127.0.0.1", LAddress);
    EXPECT_EQ(LAddress, LResult["EXIT" + std::to_string(N) + "_SOURCE"]);
    ++LExits;
  }
  EXPECT_EQ(4, LExits);
  EXPECT_EQ("refused", LResult["EXIT_OTHER4"]);
  EXPECT_EQ("refused", LResult["EXIT_OTHER6"]);
  // Both refusals counted, on top of the daemon users' two.
  EXPECT_EQ(std::stoul(LResult["BLOCKED"]) + 2, std::stoul(LResult["BLOCKED_WITH_EXITS"]));
}

TEST(TorNetScripts, ANetworkEndsWithTheProcessThatStartedIt) {
  // The wrapper shell is the owner: it exits as soon as the script returns,
  // as a crashed test would, without ever running stop. --no-wait skips the
  // bootstrap: every node listens by then, which is all this needs.
  TProcessRun LRun = RunProcess(
      {"bash", "-c", "OWNER_PID=$$ bash \"$0\" start --exits 2 --no-wait", PeerScriptDir() + "/tornet.sh"},
      120s);
  ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
  auto LValues = ParseKeyValues(LRun.Out);
  const std::string LStateDir = LValues["STATE_DIR"];
  ASSERT_FALSE(LStateDir.empty()) << LRun.Describe();
  std::vector<std::pair<pid_t, unsigned long long>> LDaemons;
  for (const std::string& LEntry : SplitCommas(LValues["PIDS"])) {
    const size_t LColon = LEntry.find(':');
    ASSERT_NE(std::string::npos, LColon) << LEntry;
    LDaemons.emplace_back(static_cast<pid_t>(std::stol(LEntry.substr(0, LColon))),
                          std::stoull(LEntry.substr(LColon + 1)));
  }
  // Three authorities, two exits, the client.
  EXPECT_EQ(6u, LDaemons.size()) << LRun.Out;
  EXPECT_EQ(2u, SplitCommas(LValues["EXIT_ADDRESSES"]).size());
  EXPECT_EQ(0u, LValues.count("BOOTSTRAP_MS")) << "--no-wait waited for the bootstrap";

  auto AnyAlive = [&] {
    for (const auto& [LPid, LStart] : LDaemons)
      if (ProcessAlive(LPid, LStart)) return true;
    return false;
  };
  const auto LDeadline = std::chrono::steady_clock::now() + 15s;
  while ((AnyAlive() || std::filesystem::exists(LStateDir)) && std::chrono::steady_clock::now() < LDeadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(AnyAlive()) << "a tor outlived the process that started the network";
  EXPECT_FALSE(std::filesystem::exists(LStateDir));
  if (AnyAlive() || std::filesystem::exists(LStateDir)) RunPeerScript("tornet.sh", {"stop", LStateDir}, 60s);
}

TEST(TorNetScripts, BadOptionsAreRefusedBeforeAnythingStarts) {
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } LCases[] = {
      {{"start", "--exits", "1"}, "--exits must be 2 to 4"},
      {{"start", "--exits", "5"}, "--exits must be 2 to 4"},
      {{"start", "--exits", "two"}, "not a number of exits: 'two'"},
      {{"start", "--bootstrap-timeout", "0"}, "not a timeout in seconds: '0'"},
      {{"start", "--geoip", "/nonexistent/geoip"}, "cannot read the GeoIP file /nonexistent/geoip"},
      {{"start", "--socks-port", "9050"}, "unknown option --socks-port"},
      {{"stop", "/tmp"}, "/tmp is not a state directory of these scripts"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
    TProcessRun LRun = RunPeerScript("tornet.sh", C.Args, 30s);
    EXPECT_EQ(1, LRun.ExitCode) << LRun.Describe();
    EXPECT_NE(std::string::npos, LRun.Err.find(C.Message)) << LRun.Describe();
    EXPECT_EQ(std::string::npos, LRun.Out.find("STATE_DIR=")) << LRun.Describe();
  }
}

TEST(TorNetScripts, AStartPastItsBoundFailsWithTheLogsAndLeavesNothing) {
  // Three authorities need a voting round or two to agree: two seconds are
  // too few for any network.
  TProcessRun LRun = RunPeerScript("tornet.sh", {"start", "--exits", "2", "--bootstrap-timeout", "2"}, 120s);
  EXPECT_EQ(1, LRun.ExitCode) << LRun.Describe();
  EXPECT_NE(std::string::npos,
            LRun.Err.find("the authorities did not agree on a consensus with all 2 exits within 2 s"))
      << LRun.Describe();
  EXPECT_NE(std::string::npos, LRun.Err.find("--- the last lines of auth1's log:")) << LRun.Describe();
  EXPECT_EQ(std::string::npos, LRun.Out.find("STATE_DIR=")) << LRun.Describe();
  const std::string LMarker = "stopped the network and removed ";
  const size_t LAt = LRun.Err.find(LMarker);
  ASSERT_NE(std::string::npos, LAt) << LRun.Describe();
  const std::string LStateDir =
      LRun.Err.substr(LAt + LMarker.size(), LRun.Err.find('\n', LAt) - LAt - LMarker.size());
  ASSERT_EQ(0u, LStateDir.rfind("/tmp/exitwatch-tornet.", 0)) << LStateDir;
  EXPECT_FALSE(std::filesystem::exists(LStateDir));
  // Every tor was started with a torrc in the state directory, every keeper
  // with the directory itself; a keeper ends within a tick of its daemon.
  const auto LDeadline = std::chrono::steady_clock::now() + 5s;
  while (!ProcessesMentioning(LStateDir).empty() && std::chrono::steady_clock::now() < LDeadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ProcessesMentioning(LStateDir).empty()) << "a process of " << LStateDir << " still runs";
}
