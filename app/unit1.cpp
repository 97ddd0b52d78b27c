#include "unit1.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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
  RenewTorCircuitWithSettings();
}

void ProgramCheck(TForm1& AForm) {
  detail::ShowCheckOutcome(AForm, CheckExit());
}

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

void detail::ShowCheckOutcome(TForm1& AForm, const TCheckOutcome& AOutcome) {
  const std::string LText = AOutcome.Message();
  ::ShowMessage(LText);
  // The status bar has one line: the location without its source.
  if (AOutcome.Succeeded()) AForm.StatusBar1->GetPanels()->Items(0)->SetText(AOutcome.LocationText());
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
  }
}

void TForm1::Button1Click(TObject* /*Sender*/) {
  detail::TCheckRoutine LRoutine = CheckRoutine();
  LRoutine(*this);
}

void TForm1::Button2Click(TObject* /*Sender*/) {
  RenewTorCircuit();
}
