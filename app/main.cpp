// exitwatch: a window beside the local Tor daemon with two commands, "check"
// (where is the current exit?) and "change tor exit node".
#include <cstdio>
#include <exception>

#include "Forms.h"
#include "unit1.h"

int main() {
  // Every linked module has initialised itself before main runs; the text
  // code page becomes UTF-8 when the application object is initialised.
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
