// The networking component: status reports, progress (work) reports per
// direction with nesting, the forwarding of progress to a work target, and
// one use of the process-wide socket stack for as long as it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "IdBaseComponent.h"
#include "SysUtils.h"

enum TIdStatus {
  hsResolving = 0,
  hsConnecting = 1,
  hsConnected = 2,
  hsDisconnecting = 3,
  hsDisconnected = 4,
  hsStatusText = 5,
  ftpTransfer = 6,
  ftpReady = 7,
  ftpAborted = 8
};

// The status texts, each a format with at most one text argument.
extern const char* const IdStati[9];

enum TWorkMode { wmRead = 0, wmWrite = 1 };

struct TWorkInfo {
  std::int64_t Current = 0;
  std::int64_t Max = 0;
  std::int32_t Level = 0;  // nesting depth of BeginWork calls
};

using TIdStatusEvent =
    std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TObject* ASender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

class TIdComponent : public TIdBaseComponent {
 public:
  ~TIdComponent() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // ---- Virtual operations, in slot order
  // With a work target, each passes the call on and does nothing else.
  // The first BeginWork of a mode (level 0 to 1) sets Max and fires
  // OnWorkBegin; nested ones only count the level.
  virtual void BeginWork(TWorkMode AWorkMode, std::int64_t ASize = 0);
  // Adds to Current and fires OnWork, only inside a BeginWork/EndWork pair.
  virtual void DoWork(TWorkMode AWorkMode, std::int64_t ACount);
  // Fires OnWorkEnd on the outermost EndWork only.
  virtual void EndWork(TWorkMode AWorkMode);

  // Reports a status; the text is formatted only when OnStatus is set.
  void DoStatus(TIdStatus AStatus);
  void DoStatus(TIdStatus AStatus, const std::vector<TFormatArg>& AArgs);

  TIdComponent* GetWorkTarget() const { return FWorkTarget; }
  // Raises EIdException when AValue, or a target after it, is this
  // component.
  void SetWorkTarget(TIdComponent* AValue);
  const TWorkInfo& GetWorkInfo(TWorkMode AWorkMode) const { return FWorkInfos[AWorkMode]; }
  // Whether a DoWork for AWorkMode would count anything now: the component
  // at the end of the work-target chain is inside a BeginWork/EndWork pair
  // for that mode. Hot paths ask this first, so that progress costs nothing
  // while nobody has begun a unit of work (an override of DoWork is then
  // told of work only inside such a pair, which is where the base counts).
  bool WorkInProgress(TWorkMode AWorkMode) const {
    const TIdComponent* LTarget = this;
    while (LTarget->FWorkTarget) LTarget = LTarget->FWorkTarget;
    return LTarget->FWorkInfos[AWorkMode].Level > 0;
  }

  // Inherited defaults, then one use of the socket stack.
  void InitComponent() override;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  TWorkInfo FWorkInfos[2];
  TIdComponent* FWorkTarget = nullptr;
  // Set once the stack use is taken, so that a component whose
  // initialisation failed (or never ran) gives back nothing.
  bool FHoldsStack = false;
};
