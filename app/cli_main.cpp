// exitwatch-cli: the command line beside the window (see ExitwatchCli.h).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitwatchCli.h"
#include "IdCoreInit.h"
#include "IdProtocolsInit.h"
#include "IdSystemInit.h"
#include "SysUtils.h"

int main(int argc, char** argv) {
  // The Tor control password and Tor's cookie pass through this process's
  // memory; a crash must not leave them in a core file. Not dumpable also
  // keeps other processes of the user from reading that memory.
  const struct rlimit LNoCore = {0, 0};
  setrlimit(RLIMIT_CORE, &LNoCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Text is UTF-8, as in the window; messages keep the C locale's English.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  // The libraries start in their order and stop in the reverse one.
  IdSystemInitialize();
  IdCoreInitialize();
  IdProtocolsInitialize();
  TScopeGuard LFinalize([] {
    IdProtocolsFinalize();
    IdCoreFinalize();
    IdSystemFinalize();
  });
  const std::vector<std::string> LArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunCli(LArgs, stdout, stderr);
}
