/*
 * Lets blocking code on the main thread pause while the registered instance gets regular Process
 * calls. InitComponent registers the first instance in GAntiFreeze and BeforeDestruction clears
 * it; the static calls go through that pointer, so without an active instance, or on another
 * thread, Sleep just sleeps and DoProcess does nothing.
 */
#include "IdAntiFreezeBase.h"

#include <chrono>
#include <thread>

TIdAntiFreezeBase* GAntiFreeze = nullptr;

namespace {
// Static initialisation runs on the thread that later runs main(), so this
// is the process's main thread.
const std::thread::id GMainThreadId = std::this_thread::get_id();

void PlainSleep(int AMilliseconds) {
  if (AMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}
}  // namespace

void TIdAntiFreezeBase::InitComponent() {
  TIdBaseComponent::InitComponent();
  FActive = true;
  FApplicationHasPriority = true;
  FIdleTimeOut = 250;
  FOnlyWhenIdle = true;
  if (!GAntiFreeze) GAntiFreeze = this;
}

void TIdAntiFreezeBase::BeforeDestruction() {
  if (GAntiFreeze == this) GAntiFreeze = nullptr;
  TIdBaseComponent::BeforeDestruction();
}

bool TIdAntiFreezeBase::ShouldUse() {
  return GAntiFreeze && std::this_thread::get_id() == GMainThreadId && GAntiFreeze->FActive;
}

void TIdAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
  if (!ShouldUse()) return;
  if (!GAntiFreeze->FOnlyWhenIdle || AIdle || AOverride) GAntiFreeze->Process();
}

void TIdAntiFreezeBase::Sleep(int ATimeout) {
  if (!ShouldUse()) {
    PlainSleep(ATimeout);
    return;
  }
  int LSlice = GAntiFreeze->FIdleTimeOut;
  if (LSlice > 0) {
    // With a slice of 250, a timeout of 600 sleeps 250, 250 and 100, and DoProcess runs after each
    // part.
    while (ATimeout > LSlice) {
      PlainSleep(LSlice);
      ATimeout -= LSlice;
      DoProcess(true, false);
      // Process may have freed the instance.
      if (!ShouldUse()) {
        PlainSleep(ATimeout);
        return;
      }
      // Read again, since Process may have changed the setting.
      LSlice = GAntiFreeze->FIdleTimeOut;
      if (LSlice <= 0) break;
    }
  }
  PlainSleep(ATimeout);
  DoProcess(true, false);
}
