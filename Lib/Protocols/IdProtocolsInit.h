// The start-up and shut-down of the HTTP library; see IdSystemInit.h for why
// registration is explicit.
#pragma once

#include <functional>
#include <utility>

#include "IdCoreInit.h"
#include "IdSystemInit.h"

// Registers the authentication schemes "Basic", "Digest" and "NTLM". Call
// after IdSystemInitialize() and IdCoreInitialize(). Calls nest: only the
// first one does the work.
void IdProtocolsInitialize();
// Frees the registry of schemes once the last IdProtocolsInitialize() has its
// matching call; before IdCoreFinalize().
void IdProtocolsFinalize();

// The start-up of a program that uses the whole library: the three libraries
// start in their order when the object is made and stop in the reverse one
// when it goes, after the program's last component. AKeepStarted, when
// given, is asked at that point; while it answers true the libraries stay as
// they are, for work on another thread that the process's end will stop.
class TLibrariesScope {
 public:
  explicit TLibrariesScope(std::function<bool()> AKeepStarted = nullptr)
      : FKeepStarted(std::move(AKeepStarted)) {
    IdSystemInitialize();
    IdCoreInitialize();
    IdProtocolsInitialize();
  }
  ~TLibrariesScope() {
    if (FKeepStarted && FKeepStarted()) return;
    IdProtocolsFinalize();
    IdCoreFinalize();
    IdSystemFinalize();
  }
  TLibrariesScope(const TLibrariesScope&) = delete;
  TLibrariesScope& operator=(const TLibrariesScope&) = delete;

 private:
  std::function<bool()> FKeepStarted;
};
