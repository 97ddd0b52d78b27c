// The main window with its two commands.
#pragma once

#include <functional>

#include "ComCtrls.h"
#include "ExitCheck.h"
#include "Forms.h"
#include "StdCtrls.h"

class TForm1 : public TForm {
 public:
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TStatusBar* StatusBar1 = nullptr;

  // "check": the exit check (CheckExit), its outcome shown in a message box
  // and, on success, then in panel 0 of the status bar. The check reports
  // every failure in its outcome; nothing leaves the handler.
  void Button1Click(TObject* Sender);
  // "change tor exit node": calls RenewTorCircuit and nothing else.
  void Button2Click(TObject* Sender);
  void FormCreate(TObject* Sender);

 protected:
  void DeclarePublished(TPublishedMembers& AMembers) override;
};

// The main window; set by the application object when it creates it.
extern TForm1* Form1;

// Asks the Tor daemon for new circuits. Every failure leaves it as an
// exception.
void RenewTorCircuit();

namespace detail {
// The routines behind the two commands, replaceable so that each command's
// implementation can be installed (and tests can put their own in place).
// Installing an empty function restores the default: for the renewal the
// program's own (Tor's control port at the TorControlAddress setting, logged
// in with ControlPassword or what Tor offers); for the check the program's
// CheckExit, its outcome shown on the window (ShowCheckOutcome).
// Each call returns the routine it replaces.
using TRenewTorCircuitRoutine = std::function<void()>;
using TCheckRoutine = std::function<void(TForm1& AForm)>;
TRenewTorCircuitRoutine SetRenewTorCircuitRoutine(TRenewTorCircuitRoutine ARoutine);
TCheckRoutine SetCheckRoutine(TCheckRoutine ARoutine);

// A check's outcome on the window: its message in a modal box, then, on
// success, the same text in the status bar's panel 0 (looked up when it is
// shown), which otherwise keeps the last location found.
void ShowCheckOutcome(TForm1& AForm, const TCheckOutcome& AOutcome);
}  // namespace detail
