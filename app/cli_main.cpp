// exitwatch-cli: the command line beside the window (see ExitwatchCli.h).
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitwatchCli.h"
#include "IdProtocolsInit.h"
#include "ProcessHardening.h"

int main(int argc, char** argv) {
  HardenProcess();
  // Text is UTF-8, as in the window; messages keep the C locale's English.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  // The libraries start in their order and stop in the reverse one.
  const TLibrariesScope LLibraries;
  const std::vector<std::string> LArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunCli(LArgs, stdout, stderr);
}
