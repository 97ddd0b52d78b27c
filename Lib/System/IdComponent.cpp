#include "IdComponent.h"

#include "IdResourceStrings.h"
#include "IdStack.h"

const char* const IdStati[9] = {RSStatusResolving,     RSStatusConnecting,   RSStatusConnected,
                                RSStatusDisconnecting, RSStatusDisconnected, RSStatusText,
                                RSStatusText,          RSStatusText,         RSStatusText};

void TIdComponent::InitComponent() {
  TIdBaseComponent::InitComponent();
  TIdStack::IncUsage();
  FHoldsStack = true;
}

TIdComponent::~TIdComponent() {
  // The platform's destruction first (partners told, owned components
  // freed, which may still use the stack), then the stack use goes.
  TComponent::BeforeDestruction();
  if (FHoldsStack) {
    FHoldsStack = false;
    TIdStack::DecUsage();
  }
}

void TIdComponent::DoStatus(TIdStatus AStatus) {
  DoStatus(AStatus, {std::string()});
}

void TIdComponent::DoStatus(TIdStatus AStatus, const std::vector<TFormatArg>& AArgs) {
  if (!OnStatus) return;
  std::string LText;
  if (AStatus >= hsResolving && AStatus <= ftpAborted)
    LText = Format(IdStati[AStatus], AArgs.empty() ? std::vector<TFormatArg>{std::string()} : AArgs);
  OnStatus(this, AStatus, LText);
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, std::int64_t ASize) {
  if (FWorkTarget) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  if (++LInfo.Level == 1) {
    LInfo.Max = ASize;
    LInfo.Current = 0;
    // A BeginWork whose listener raises has not begun anything: its caller
    // makes no matching EndWork, so the level goes back.
    TScopeGuard LUndo([&LInfo] { --LInfo.Level; });
    if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
    LUndo.Dismiss();
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, std::int64_t ACount) {
  if (FWorkTarget) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  if (LInfo.Level < 1) return;
  LInfo.Current += ACount;
  if (OnWork) OnWork(this, AWorkMode, LInfo.Current);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  // The level goes down also when the listener raises; left up, every later
  // unit of work would stay silent. An unmatched EndWork must not push it
  // below 0 either.
  TScopeGuard LLower([&LInfo] {
    if (LInfo.Level > 0) --LInfo.Level;
  });
  if (LInfo.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
  // Work passed round a loop of targets would never reach an end.
  for (const TIdComponent* LTarget = AValue; LTarget; LTarget = LTarget->FWorkTarget)
    if (LTarget == this) throw EIdException(RSWorkTargetLoop);
  FWorkTarget = AValue;
  if (AValue) AValue->FreeNotification(this);
}

void TIdComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent && AComponent == FWorkTarget) FWorkTarget = nullptr;
  TIdBaseComponent::Notification(AComponent, AOperation);
}
