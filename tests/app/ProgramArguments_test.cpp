// The two programs' own answers to --help and --version, run as a user would
// run them: without a display, the version from the one header that CMake
// writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "PipedProcess.h"
#include "Version.h"

namespace {

using namespace std::chrono_literals;

// The programs sit in the build directory, one level above the test programs.
std::string BuildDir() {
  char LPath[4096];
  const ssize_t LLen = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  if (LLen <= 0) return std::string();
  const std::string LSelf(LPath, static_cast<size_t>(LLen));
  const std::string LDir = LSelf.substr(0, LSelf.rfind('/'));
  return LDir.substr(0, LDir.rfind('/'));
}

// The program with DISPLAY taken away, so that nothing can open a window.
TPipedRun RunWithoutDisplay(const std::string& AProgram, const std::vector<std::string>& AArgs) {
  std::vector<std::string> LArgv = {
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", BuildDir() + "/" + AProgram};
  LArgv.insert(LArgv.end(), AArgs.begin(), AArgs.end());
  return RunPiped(LArgv, "", 20s);
}

TEST(ProgramArguments, WindowAnswersWithoutADisplay) {
  const std::string LVersion = std::string("exitwatch ") + KExitwatchVersion + "\n";
  const std::string LTryHelp = "Try 'exitwatch --help'.\n";
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string OutStart;  // the start of standard output
    std::string Err;
  };
  const TCase LCases[] = {
      {{"--version"}, 0, LVersion, ""},
      {{"--help"}, 0, "Usage: exitwatch\n", ""},
      // --help wins over every other argument, --version over all but --help.
      {{"--version", "--help"}, 0, "Usage: exitwatch\n", ""},
      {{"--frob", "--version"}, 0, LVersion, ""},
      {{"--frob"}, 2, "", "exitwatch: unknown argument '--frob'\n" + LTryHelp},
      {{"check", "--json"}, 2, "", "exitwatch: unknown argument 'check'\n" + LTryHelp},
      {{"-version"}, 2, "", "exitwatch: unknown argument '-version'\n" + LTryHelp},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Args.front());
    const TPipedRun LRun = RunWithoutDisplay("exitwatch", LCase.Args);
    ASSERT_TRUE(LRun.Started && !LRun.TimedOut) << LRun.Describe();
    EXPECT_EQ(LRun.ExitCode, LCase.Exit) << LRun.Describe();
    EXPECT_EQ(LRun.Out.substr(0, LCase.OutStart.size()), LCase.OutStart);
    if (LCase.OutStart.empty()) {
      EXPECT_EQ(LRun.Out, "");
    }
    EXPECT_EQ(LRun.Err, LCase.Err);
  }
}

// The help text is the short usage, and names where the settings come from.
TEST(ProgramArguments, WindowHelpNamesTheOptionsAndTheSettings) {
  const TPipedRun LRun = RunWithoutDisplay("exitwatch", {"--help"});
  ASSERT_TRUE(LRun.Succeeded()) << LRun.Describe();
  for (const char* LPart : {"--help", "--version", "settings.ini", "exitwatch(1)", "exitwatch-cli"})
    EXPECT_NE(LRun.Out.find(LPart), std::string::npos) << LPart << " in:\n" << LRun.Out;
}

// Both programs print the version of the same generated header.
TEST(ProgramArguments, BothProgramsPrintTheOneVersion) {
  ASSERT_NE(std::string(KExitwatchVersion), "");
  const TPipedRun LWindow = RunWithoutDisplay("exitwatch", {"--version"});
  const TPipedRun LCli = RunWithoutDisplay("exitwatch-cli", {"--version"});
  ASSERT_TRUE(LWindow.Succeeded()) << LWindow.Describe();
  ASSERT_TRUE(LCli.Succeeded()) << LCli.Describe();
  EXPECT_EQ(LWindow.Out.substr(LWindow.Out.find(' ')), LCli.Out.substr(LCli.Out.find(' ')));
  EXPECT_EQ(LCli.Out, std::string("exitwatch-cli ") + KExitwatchVersion + "\n");
}

}  // namespace
