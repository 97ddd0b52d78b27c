#include "unit1.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "AppResourceStrings.h"
#include "Dialogs.h"
#include "FormStream.h"
#include "Settings.h"
#include "WindowRenewal.h"

// The stored layout, compiled in from unit1.layout.xml by app/resources.cmake.
namespace detail {
extern const unsigned char unit1_layout[];
extern const std::size_t unit1_layout_size;
}  // namespace detail

TForm1* Form1 = nullptr;

namespace {

const bool KLayoutRegistered =
    (RegisterFormResource("TForm1", std::string_view(reinterpret_cast<const char*>(detail::unit1_layout),
                                                     detail::unit1_layout_size)),
     true);

// The program's own renewal: Tor's control port and the login from the
// settings, read (and a bad value refused) before anything is sent.
void ProgramRenewTorCircuit() {
  // One reading of the settings file per command.
  const TSettingsScope LSettings;
  RenewTorCircuitWithSettings();
}

TCheckOutcome ProgramCheck() {
  // One reading of the settings file per command, on the thread that runs
  // it.
  const TSettingsScope LSettings;
  return CheckExit();
}

// The installed icon and the desktop entry's StartupWMClass
// (data/exitwatch.desktop), so that docks link the window to its launcher.
constexpr char KWindowIconName[] = "exitwatch";
constexpr char KWindowClass[] = "exitwatch";
// Panel 1, Tor's view of the exit: "Exit: NICKNAME at ADDRESS, DE per Tor"
// with a nickname of up to 19 characters.
constexpr int KTorPanelWidth = 400;

std::atomic<int> GCommandsRunning{0};

detail::TRenewTorCircuitRoutine& RenewTorCircuitRoutine() {
  static detail::TRenewTorCircuitRoutine LRoutine = ProgramRenewTorCircuit;
  return LRoutine;
}

detail::TCheckRoutine& CheckRoutine() {
  static detail::TCheckRoutine LRoutine = ProgramCheck;
  return LRoutine;
}

}  // namespace

detail::TRenewTorCircuitRoutine detail::SetRenewTorCircuitRoutine(TRenewTorCircuitRoutine ARoutine) {
  if (!ARoutine) ARoutine = ProgramRenewTorCircuit;
  return std::exchange(RenewTorCircuitRoutine(), std::move(ARoutine));
}

detail::TCheckRoutine detail::SetCheckRoutine(TCheckRoutine ARoutine) {
  if (!ARoutine) ARoutine = ProgramCheck;
  return std::exchange(CheckRoutine(), std::move(ARoutine));
}

void RenewTorCircuit() {
  // A copy: the routine may install another one while it runs.
  detail::TRenewTorCircuitRoutine LRoutine = RenewTorCircuitRoutine();
  LRoutine();
}

int detail::CommandsRunning() {
  return GCommandsRunning.load();
}

void detail::ShowCheckOutcome(TForm1& AForm, const TCheckOutcome& AOutcome) {
  ::ShowMessage(ResultBoxText(AOutcome));
  if (!AOutcome.Succeeded()) return;
  TStatusPanels* LPanels = AForm.StatusBar1->GetPanels();
  // The status bar has one line: the location without its source.
  LPanels->Items(0)->SetText(AOutcome.LocationText());
  if (LPanels->Count() > 1) LPanels->Items(1)->SetText(TorPanelText(AOutcome));
}

void TForm1::DeclarePublished(TPublishedMembers& AMembers) {
  AMembers.Field("Button1", Button1)
      .Field("Button2", Button2)
      .Field("StatusBar1", StatusBar1)
      .Method("Button1Click", this, &TForm1::Button1Click)
      .Method("Button2Click", this, &TForm1::Button2Click)
      .Method("FormCreate", this, &TForm1::FormCreate);
}

void TForm1::FormCreate(TObject* /*Sender*/) {
  Button1->SetCaption("check");
  Button2->SetCaption("change tor exit node");
  TStatusPanels* LPanels = StatusBar1->GetPanels();
  if (LPanels->Count() == 0) {
    TStatusPanel* LPanel = LPanels->Add();
    LPanel->SetWidth(200);
    LPanel->SetText("");
    // Beside the location: Tor's own view of the exit.
    TStatusPanel* LTorPanel = LPanels->Add();
    LTorPanel->SetWidth(KTorPanelWidth);
    LTorPanel->SetText("");
  }
  SetIconName(KWindowIconName);
  SetWindowClass(KWindowClass, KWindowClass);
}

void TForm1::BeforeDestruction() {
  *FAlive = false;
  TForm::BeforeDestruction();
}

void TForm1::StartCommand(const char* ABusyText, std::function<TCommandEnd()> AWork) {
  if (FBusy) return;
  FBusy = true;
  Button1->SetEnabled(false);
  Button2->SetEnabled(false);
  TStatusPanel* LPanel = StatusBar1->GetPanels()->Items(0);
  FTextBefore = LPanel->GetText();
  LPanel->SetText(ABusyText);
  ++GCommandsRunning;
  // Detached: a window closed while a command waits on the network ends
  // the program at once, and the worker with it; its result then finds the
  // window gone, or the queue closed, and shows nothing.
  try {
    std::thread([this, AWork = std::move(AWork), LAlive = FAlive]() mutable {
      {
        TCommandEnd LEnd = AWork();
        QueueAsyncCall([this, LEnd = std::move(LEnd), LAlive = std::move(LAlive)] {
          if (!*LAlive) return;
          EndCommand();
          LEnd(*this);
        });
        // What the routine holds goes before the count says it is done.
        AWork = nullptr;
      }
      --GCommandsRunning;
    }).detach();
  } catch (...) {
    // No thread: the command never ran.
    --GCommandsRunning;
    EndCommand();
    throw;
  }
}

void TForm1::EndCommand() {
  FBusy = false;
  StatusBar1->GetPanels()->Items(0)->SetText(FTextBefore);
  Button1->SetEnabled(true);
  Button2->SetEnabled(true);
}

void TForm1::Button1Click(TObject* /*Sender*/) {
  // Copied here, on the main loop: a test may install another routine while
  // this one runs.
  detail::TCheckRoutine LRoutine = CheckRoutine();
  StartCommand(RSWindowChecking, [LRoutine = std::move(LRoutine)]() -> TCommandEnd {
    // CheckExit never raises; a routine that a test installs might.
    TCheckOutcome LOutcome;
    try {
      LOutcome = LRoutine();
    } catch (const std::exception& E) {
      LOutcome.Failure = RSLocationFailed + std::string(E.what());
    } catch (...) {
      LOutcome.Failure = std::string(RSLocationFailed) + RSLocationUnknownFailure;
    }
    return [LOutcome = std::move(LOutcome)](TForm1& AForm) { detail::ShowCheckOutcome(AForm, LOutcome); };
  });
}

void TForm1::Button2Click(TObject* /*Sender*/) {
  detail::TRenewTorCircuitRoutine LRoutine = RenewTorCircuitRoutine();
  StartCommand(RSWindowRenewing, [LRoutine = std::move(LRoutine)]() -> TCommandEnd {
    std::exception_ptr LFailure;
    try {
      LRoutine();
    } catch (...) {
      LFailure = std::current_exception();
    }
    // Raised again on the main loop, inside the queued call, whose dispatch
    // reports it as the default error report does for a click handler.
    return [LFailure](TForm1&) {
      if (LFailure) std::rethrow_exception(LFailure);
    };
  });
}
