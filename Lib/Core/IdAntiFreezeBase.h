// The hook that blocking loops call so that a GUI could keep processing its
// messages. Only the main thread is served, and only while an instance
// exists; this program never makes one, so the hook never acts here.
#pragma once

#include "IdBaseComponent.h"

class TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  // An instance exists, the caller is the main thread, and it is Active.
  static bool ShouldUse();
  // Calls the instance's Process when ShouldUse and (not OnlyWhenIdle, or
  // AIdle, or AOverride).
  static void DoProcess(bool AIdle = true, bool AOverride = false);
  // Sleeps ATimeout milliseconds; with ShouldUse, in slices of IdleTimeOut
  // with a DoProcess after each.
  static void Sleep(int ATimeout);

  // Lets the platform process its pending messages.
  virtual void Process() = 0;

  bool GetActive() const { return FActive; }
  void SetActive(bool AValue) { FActive = AValue; }
  bool GetApplicationHasPriority() const { return FApplicationHasPriority; }
  void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority = AValue; }
  int GetIdleTimeOut() const { return FIdleTimeOut; }
  void SetIdleTimeOut(int AValue) { FIdleTimeOut = AValue; }
  bool GetOnlyWhenIdle() const { return FOnlyWhenIdle; }
  void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

  // Sets the defaults and becomes GAntiFreeze when there is none yet.
  void InitComponent() override;
  void BeforeDestruction() override;

 protected:
  bool FActive = true;
  bool FApplicationHasPriority = true;
  int FIdleTimeOut = 250;
  bool FOnlyWhenIdle = true;
};

// The one instance of the process, or none.
extern TIdAntiFreezeBase* GAntiFreeze;
