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
    if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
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
  if (LInfo.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
  // An unmatched EndWork must not push the level below 0: every later
  // BeginWork would then stay silent.
  if (LInfo.Level > 0) --LInfo.Level;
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
