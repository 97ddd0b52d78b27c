// exitwatch: a window beside the local Tor daemon with two commands, "check"
// (where is the current exit?) and "change tor exit node".
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>

#include "Forms.h"
#include "IdCoreInit.h"
#include "IdProtocolsInit.h"
#include "IdSystemInit.h"
#include "SysUtils.h"
#include "unit1.h"

int main() {
  // The Tor control password and the service token pass through this
  // process's memory; a crash must not leave them in a core file. Not
  // dumpable also keeps other processes of the user from reading that memory.
  const struct rlimit LNoCore = {0, 0};
  setrlimit(RLIMIT_CORE, &LNoCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The libraries start in their order and stop in the reverse one, after
  // the window and its components are gone; the text code page becomes
  // UTF-8 when the application object is initialised.
  IdSystemInitialize();
  IdCoreInitialize();
  IdProtocolsInitialize();
  TScopeGuard LFinalize([] {
    IdProtocolsFinalize();
    IdCoreFinalize();
    IdSystemFinalize();
  });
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
