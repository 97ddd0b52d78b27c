// The main window with its two commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ComCtrls.h"
#include "ExitCheck.h"
#include "Forms.h"
#include "StdCtrls.h"

class TForm1 : public TForm {
 public:
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TStatusBar* StatusBar1 = nullptr;

  // "check": the exit check (CheckExit) on a worker thread; its outcome is
  // shown once it ends, on the main loop: the message box, then, on success,
  // the location in panel 0 and Tor's view in panel 1. The check reports
  // every failure in its outcome; nothing leaves the handler.
  void Button1Click(TObject* Sender);
  // "change tor exit node": RenewTorCircuit on a worker thread; a failure
  // is reported on the main loop as one that leaves a click handler.
  void Button2Click(TObject* Sender);
  void FormCreate(TObject* Sender);

  // True while a command runs: both buttons are then disabled and panel 0
  // says what is going on.
  bool GetBusy() const { return FBusy; }

 protected:
  void DeclarePublished(TPublishedMembers& AMembers) override;
  void BeforeDestruction() override;

 private:
  // What a command's worker hands back, run on the main loop once the
  // window is idle again.
  using TCommandEnd = std::function<void(TForm1& AForm)>;
  // Disables the buttons, shows ABusyText in panel 0 and runs AWork on a
  // worker thread. AWork must not raise and must not touch the window.
  void StartCommand(const char* ABusyText, std::function<TCommandEnd()> AWork);
  // Back on the main loop: the buttons and panel 0's text as before.
  void EndCommand();

  bool FBusy = false;
  std::string FTextBefore;
  // Cleared when the window goes, so that a command that ends later shows
  // nothing; only the main loop reads it.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// The main window; set by the application object when it creates it.
extern TForm1* Form1;

// Asks the Tor daemon for new circuits. Every failure leaves it as an
// exception.
void RenewTorCircuit();

namespace detail {
// The routines behind the two commands, replaceable so that each command's
// implementation can be installed (and tests can put their own in place).
// Both run on the command's worker thread: they must not touch the window.
// Installing an empty function restores the default: for the renewal the
// program's own (Tor's control port at the TorControlAddress setting, logged
// in with ControlPassword or what Tor offers); for the check the program's
// CheckExit.
// Each call returns the routine it replaces.
using TRenewTorCircuitRoutine = std::function<void()>;
using TCheckRoutine = std::function<TCheckOutcome()>;
TRenewTorCircuitRoutine SetRenewTorCircuitRoutine(TRenewTorCircuitRoutine ARoutine);
TCheckRoutine SetCheckRoutine(TCheckRoutine ARoutine);

// A check's outcome on the window: its message in a modal box (on success
// followed by the warning when Tor's country and the service's differ),
// then, on success, the location in the status bar's panel 0 (looked up
// when it is shown), which otherwise keeps the last location found, and
// Tor's view in panel 1.
void ShowCheckOutcome(TForm1& AForm, const TCheckOutcome& AOutcome);

// The number of commands whose worker has not finished: the program's end
// must not free the libraries under one.
int CommandsRunning();
}  // namespace detail
