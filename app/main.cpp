// exitwatch: a window beside the local Tor daemon with two commands, "check"
// (where is the current exit?) and "change tor exit node".
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "AppResourceStrings.h"
#include "Forms.h"
#include "IdProtocolsInit.h"
#include "ProcessHardening.h"
#include "SysUtils.h"
#include "Version.h"
#include "unit1.h"

namespace {

// The exit code of a usage error, as in exitwatch-cli.
constexpr int KWindowExitUsage = 2;

// The window takes no arguments but --help and --version, which win over any
// other and need no display. Returns the exit code when the program ends here.
std::optional<int> AnswerArguments(int AArgc, char** AArgv) {
  if (AArgc <= 1) return std::nullopt;
  const std::vector<std::string> LArgs(AArgv + 1, AArgv + AArgc);
  auto LHas = [&LArgs](const char* AOption) {
    return std::find(LArgs.begin(), LArgs.end(), AOption) != LArgs.end();
  };
  if (LHas("--help")) {
    std::fputs(RSWindowHelp, stdout);
    return 0;
  }
  if (LHas("--version")) {
    std::fputs((FormatArgs(RSWindowVersion, KExitwatchVersion) + "\n").c_str(), stdout);
    return 0;
  }
  std::fputs(FormatArgs(RSWindowUnknownArgument, LArgs.front()).c_str(), stderr);
  return KWindowExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> LExit = AnswerArguments(argc, argv)) return *LExit;
  HardenProcess();
  // The libraries start in their order and stop in the reverse one, after
  // the window and its components are gone; the text code page becomes
  // UTF-8 when the application object is initialised. A command still
  // waiting on the network when the window closed holds its connection on a
  // worker thread, which the process's end stops: the libraries it uses stay
  // as they are until then.
  const TLibrariesScope LLibraries([] { return detail::CommandsRunning() > 0; });
  try {
    RequireDerivedFormResource = true;
    Application->SetScaled(true);
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->Run();
  } catch (const Exception& E) {
    std::fprintf(stderr, "exitwatch: %s\n", E.Message().c_str());
    return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "exitwatch: %s\n", E.what());
    return 1;
  }
  // The window and its components go while every module is still alive.
  FreeAndNil(Application);
  Form1 = nullptr;
  return 0;
}
