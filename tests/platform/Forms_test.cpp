#include "Forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ComCtrls.h"
#include "Dialogs.h"
#include "GtkTestSupport.h"
#include "StdCtrls.h"
#include "XWindowClient.h"

// After gtest's headers: Xlib's macros (None, Bool, Status) break them.
#include <gdk/gdkx.h>

using testsupport::AllocationOf;
using testsupport::TDialogAnswerer;
using testsupport::TSeenDialog;

namespace {

// The fixed end of the error box text, which follows the message and its full stop.
const char KBoxTail[] = "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";

// A form with a field per stored component and handlers the layout names.
class TProbeForm : public TForm {
 public:
  // Filled by the layout reader through the names given in DeclarePublished, and null again once
  // the component is freed.
  TButton* OkButton = nullptr;
  TStatusBar* Bar = nullptr;
  std::vector<std::string> Log;
  TObject* LastSender = nullptr;

  void OkClick(TObject* Sender) {
    LastSender = Sender;
    Log.push_back("click");
  }
  // Logs whether both fields were already filled when OnCreate ran, which makes the order of
  // loading visible to the test.
  void ProbeCreate(TObject*) { Log.push_back(OkButton && Bar ? "create after loading" : "create too early"); }

 protected:
  // Ties names in the layout to members: a field receives the component of that name, and a method
  // is found through the value of an event property such as OnClick. A name that differs from the
  // layout is not connected.
  void DeclarePublished(TPublishedMembers& AMembers) override {
    AMembers.Field("OkButton", OkButton)
        .Field("Bar", Bar)
        .Method("OkClick", this, &TProbeForm::OkClick)
        .Method("ProbeCreate", this, &TProbeForm::ProbeCreate);
  }
};

// A non-visual component with one property, for layouts that place one.
class TProbeComponent : public TComponent {
 public:
  std::string Note;
};

class TComponentForm : public TForm {
 public:
  // A field for a component that is no control, to show that loading does not depend on widgets.
  TProbeComponent* Helper = nullptr;

 protected:
  void DeclarePublished(TPublishedMembers& AMembers) override { AMembers.Field("Helper", Helper); }
};

// A derived form class that never has a stored layout.
class TBareForm : public TForm {};

// The numbers allow exact checks on screen: in a client area 300 high, a bar of height 24 at the
// bottom must start at 276.
const char KProbeLayout[] = R"(<?xml version="1.0"?>
<object class="TProbeForm" name="ProbeForm">
  <property name="Left">40</property>
  <property name="Top">30</property>
  <property name="ClientWidth">400</property>
  <property name="ClientHeight">300</property>
  <property name="Caption">Probe &amp; caption</property>
  <property name="OnCreate">ProbeCreate</property>
  <object class="TButton" name="OkButton">
    <property name="Left">100</property>
    <property name="Top">50</property>
    <property name="Width">120</property>
    <property name="Height">30</property>
    <property name="Caption">press me</property>
    <property name="OnClick">OkClick</property>
  </object>
  <object class="TStatusBar" name="Bar">
    <property name="Height">24</property>
    <collection name="Panels">
      <item><property name="Width">50</property><property name="Text">one</property></item>
      <item><property name="Width">120</property></item>
    </collection>
  </object>
</object>)";

// Registers a layout for the probe form for the length of one test.
class TLayoutScope {
 public:
  explicit TLayoutScope(const std::string& AData, const std::string& AClass = "TProbeForm")
      : FData(AData), FClass(AClass) {
    RegisterFormResource(FClass, FData);
  }
  // Also runs when an assertion ends the test early, so no layout is left for later tests.
  ~TLayoutScope() { UnregisterFormResource(FClass); }

 private:
  std::string FData;
  // Kept because the destructor needs it to take out the right entry.
  std::string FClass;
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string LError;
    if (!testsupport::StartTestApplication(LError)) FAIL() << LError;
    // Tests may change both settings freely; TearDown puts these values back even after a failed
    // assertion.
    FSavedRequire = RequireDerivedFormResource;
    FSavedScaled = Application->GetScaled();
  }
  void TearDown() override {
    RequireDerivedFormResource = FSavedRequire;
    Application->SetScaled(FSavedScaled);
    // A handler set by a test captures that test's locals by reference and must not be called once
    // they are gone.
    Application->OnException = nullptr;
  }

  bool FSavedRequire = false;
  bool FSavedScaled = false;
};

}  // namespace

TEST(ExceptionReportText, BuildsTheErrorBoxText) {
  struct TCase {
    const char* Message;
    std::string Expected;
  };
  // A full stop is added where the message does not end in one: the socket error stays as it is,
  // "not built yet" gets one, and a trailing blank is kept with the stop after it.
  const TCase LCases[] = {
      {"Socket Error # 111\r\nConnection refused.",
       std::string("Socket Error # 111\r\nConnection refused.") + KBoxTail},
      {"not built yet", std::string("not built yet.") + KBoxTail},
      {"", KBoxTail},
      {".", std::string(".") + KBoxTail},
      // The message is an argument, never a format.
      {"50% off %s %d", std::string("50% off %s %d.") + KBoxTail},
      // Latin-1 text is made UTF-8 before the full stop is added.
      {"caf\xE9", std::string("caf\xC3\xA9.") + KBoxTail},
      {"ends with a blank ", std::string("ends with a blank .") + KBoxTail},
  };
  for (const TCase& LCase : LCases)
    EXPECT_EQ(LCase.Expected, detail::ExceptionReportText(LCase.Message)) << LCase.Message;
}

TEST(MakeValidUTF8, KeepsValidSequencesAndReencodesStrayBytes) {
  struct TCase {
    std::string Input;
    std::string Expected;
  };
  // Valid sequences pass unchanged, and each byte that belongs to none is taken as Latin-1 and
  // encoded by itself. In the fourth case C3 A9 is valid and stays, while FF becomes C3 BF.
  const TCase LCases[] = {
      {"plain ASCII", "plain ASCII"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"M\xFCnchen", "M\xC3\xBCnchen"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xC3\xBF"},
      // A sequence cut short at the end.
      {"x\xE2\x82", "x\xC3\xA2\xC2\x82"},
      // Overlong form of '/'.
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
      // A UTF-16 surrogate written as UTF-8.
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      // GTK takes C strings and would end the text at a NUL: it is shown as
      // the symbol for NUL.
      {std::string("a\0b\0", 4), "a\xE2\x90\x80" + std::string("b\xE2\x90\x80")},
      {"", ""},
  };
  for (const TCase& LCase : LCases) EXPECT_EQ(LCase.Expected, detail::MakeValidUTF8(LCase.Input));
}

TEST_F(FormsTest, LoadsTheStoredLayoutBeforeOnCreate) {
  // Has to stand before the form, because creation looks the layout up by class name.
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  EXPECT_EQ("ProbeForm", LForm->GetName());
  EXPECT_STREQ("Probe & caption", gtk_window_get_title(LForm->GetWindow()));
  ASSERT_NE(nullptr, LForm->OkButton);
  ASSERT_NE(nullptr, LForm->Bar);
  // Comparing the whole log also shows that OnCreate ran exactly once.
  EXPECT_EQ(std::vector<std::string>{"create after loading"}, LForm->Log);
  // The form owns what its layout creates, so the components go when the form goes.
  EXPECT_EQ(LForm.get(), LForm->OkButton->GetOwner());
  EXPECT_STREQ("press me", gtk_button_get_label(GTK_BUTTON(LForm->OkButton->GetHandle())));

  TStatusPanels* LPanels = LForm->Bar->GetPanels();
  ASSERT_EQ(2, LPanels->Count());
  EXPECT_EQ(50, LPanels->Items(0)->GetWidth());
  EXPECT_EQ("one", LPanels->Items(0)->GetText());
  EXPECT_EQ(120, LPanels->Items(1)->GetWidth());

  // The positions are where GTK really put the widgets.
  ASSERT_TRUE(testsupport::ShowAndLayOut(LForm->GetHandle()));
  // The layout gives no outer size; ClientWidth and ClientHeight alone must lead to 400 by 300.
  GtkAllocation LWindow = AllocationOf(LForm->GetHandle());
  EXPECT_EQ(400, LWindow.width);
  EXPECT_EQ(300, LWindow.height);
  GtkAllocation LButton = AllocationOf(LForm->OkButton->GetHandle());
  EXPECT_EQ(100, LButton.x);
  EXPECT_EQ(50, LButton.y);
  EXPECT_EQ(120, LButton.width);
  EXPECT_EQ(30, LButton.height);
  // The status bar spans the bottom of the window.
  GtkAllocation LBar = AllocationOf(LForm->Bar->GetHandle());
  EXPECT_EQ(0, LBar.x);
  // The bar has no stored position or width. Its alignment to the bottom gives x = 0, the full
  // width and y = 276.
  EXPECT_EQ(300 - 24, LBar.y);
  EXPECT_EQ(400, LBar.width);
  EXPECT_EQ(24, LBar.height);
  EXPECT_EQ(50, AllocationOf(LPanels->Items(0)->GetFrameHandle()).width);
  // The last panel keeps its 120 although 400 - 50 = 350 would be free for it.
  EXPECT_EQ(120, AllocationOf(LPanels->Items(1)->GetFrameHandle()).width);

  // A press of the real button reaches the handler the layout names.
  gtk_button_clicked(GTK_BUTTON(LForm->OkButton->GetHandle()));
  // The sender is the button that was pressed, not the form that has the handler.
  EXPECT_EQ(LForm->OkButton, LForm->LastSender);
  // The log already holds the entry from OnCreate, so the last one is looked at.
  EXPECT_EQ("click", LForm->Log.back());
}

TEST_F(FormsTest, FieldIsClearedWhenItsComponentIsFreed) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  ASSERT_NE(nullptr, LForm->OkButton);
  // Freed directly rather than through the form. Were the field not cleared, it would point to
  // freed memory.
  FreeObject(LForm->OkButton);
  EXPECT_EQ(nullptr, LForm->OkButton);
  // Only the status bar is left, so the freed button has gone from the list of controls as well.
  EXPECT_EQ(1u, LForm->GetControls().size());
}

TEST_F(FormsTest, TabOrderFollowsTheStoredValues) {
  TLayoutScope LLayout(R"(<object class="TProbeForm" name="ProbeForm">
    <object class="TButton" name="Second"><property name="TabOrder">2</property></object>
    <object class="TButton" name="First"><property name="TabOrder">1</property></object>
  </object>)");
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  // The probe form has no fields named Second or First, and that is no error: the buttons are
  // created all the same.
  ASSERT_EQ(2u, LForm->GetControls().size());
  // The controls keep the order of the layout, so index 0 is the button with TabOrder 2 and index
  // 1 the one with TabOrder 1.
  GtkWidget* LSecond = LForm->GetControls()[0]->GetHandle();
  GtkWidget* LFirst = LForm->GetControls()[1]->GetHandle();
  GList* LChain = nullptr;
  // GTK returns true only if a chain was set explicitly. It is set on the container that holds the
  // buttons, hence the parent and not the window.
  ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(gtk_widget_get_parent(LFirst)), &LChain));
  ASSERT_EQ(2u, g_list_length(LChain));
  EXPECT_EQ(LFirst, g_list_nth_data(LChain, 0));
  EXPECT_EQ(LSecond, g_list_nth_data(LChain, 1));
  // The chain is a copy whose nodes belong to the caller.
  g_list_free(LChain);
}

TEST_F(FormsTest, BadLayoutsFailWithTheirMessage) {
  // Puts AButtonBody inside the OkButton object and AExtra beside it in the form, so that each
  // case spells out only its faulty part.
  auto Layout = [](const std::string& AButtonBody, const std::string& AExtra = "") {
    return R"(<object class="TProbeForm" name="ProbeForm"><object class="TButton" name="OkButton">)" +
           AButtonBody + "</object>" + AExtra + "</object>";
  };
  struct TCase {
    std::string Layout;
    std::string Message;
  };
  // A bad property is reported with component and property name, a misplaced or unknown component
  // with the name of its container. In the case of "Bar" the field exists but is a TStatusBar
  // pointer, so a TButton must not be stored in it.
  const TCase LCases[] = {
      {Layout(R"(<property name="Colour">red</property>)"),
       "Error reading OkButton.Colour: Unknown property"},
      {Layout(R"(<property name="Left">12px</property>)"),
       "Error reading OkButton.Left: '12px' is not a valid integer value"},
      {Layout(R"(<property name="Width"></property>)"),
       "Error reading OkButton.Width: '' is not a valid integer value"},
      {Layout(R"(<property name="OnClick">Nope</property>)"),
       "Error reading OkButton.OnClick: method Nope not found"},
      {Layout("", R"(<object class="TEdit" name="Edit1"/>)"),
       "Error reading ProbeForm: class TEdit not found"},
      {Layout("", R"(<object class="TButton" name="Bar"/>)"),
       "Error reading ProbeForm: field Bar does not hold a TStatusBar"},
      {Layout(R"(<collection name="Items"/>)"), "Error reading OkButton.Items: Unknown collection"},
      {Layout(R"(<object class="TButton" name="Inner"/>)"),
       "Error reading OkButton: a TButton cannot hold other components"},
      {R"(<object class="TOther" name="ProbeForm"/>)", "Stored layout of TProbeForm describes class TOther"},
      {R"(<object class="TProbeForm" name="ProbeForm"><property name="Tag">1</property></object>)",
       "Error reading ProbeForm.Tag: Unknown property"},
  };
  for (const TCase& LCase : LCases) {
    // Lives for one pass of the loop, since every case registers its layout under the same class
    // name.
    TLayoutScope LLayout(LCase.Layout);
    try {
      TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
      // Reached only when creation succeeded, which is itself the failure.
      ADD_FAILURE() << "no error for " << LCase.Layout;
    } catch (const EReadError& E) {
      EXPECT_EQ(LCase.Message, E.Message());
    }
  }
}

TEST_F(FormsTest, NonVisualComponentReadsItsPropertiesThroughItsClass) {
  // The first callback makes an instance for the given owner. The second sets one property from
  // its text and returns false for a name it does not know, which the loader turns into the
  // "Unknown property" error checked at the end.
  RegisterComponentClass(
      "TProbeComponent",
      [](TComponent* AOwner) -> TComponent* { return TComponent::Create<TProbeComponent>(AOwner); },
      [](TComponent* AComponent, const std::string& AName, const std::string& AValue) {
        if (AName != "Note") return false;
        // The cast is unchecked and relies on being given only components of the class registered
        // here.
        static_cast<TProbeComponent*>(AComponent)->Note = AValue;
        return true;
      });
  {
    // The enclosing block frees the form and ends this registration before another layout is
    // registered for the same class.
    TLayoutScope LLayout(R"(<object class="TComponentForm" name="Form">
      <object class="TProbeComponent" name="Helper"><property name="Note">kept</property></object>
    </object>)",
                         "TComponentForm");
    TOwnedPtr<TComponentForm> LForm(TComponent::Create<TComponentForm>());
    ASSERT_NE(nullptr, LForm->Helper);
    EXPECT_EQ("kept", LForm->Helper->Note);
    EXPECT_EQ(LForm.get(), LForm->Helper->GetOwner());
    // The form owns the component but does not list it as a control, since it has no widget.
    EXPECT_TRUE(LForm->GetControls().empty());
  }
  TLayoutScope LLayout(R"(<object class="TComponentForm" name="Form">
      <object class="TProbeComponent" name="Helper"><property name="Left">5</property></object>
    </object>)",
                       "TComponentForm");
  try {
    TOwnedPtr<TComponentForm> LForm(TComponent::Create<TComponentForm>());
    ADD_FAILURE() << "an unknown property was accepted";
  } catch (const EReadError& E) {
    // Left is a valid property of a button, but here only the callback of the component's own
    // class decides.
    EXPECT_EQ("Error reading Helper.Left: Unknown property", E.Message());
  }
}

TEST_F(FormsTest, DerivedFormWithoutLayoutNeedsCreateNewWhenRequired) {
  const std::string LMessage =
      "Form resource TBareForm not found. For resourceless forms CreateNew constructor must be used. See the "
      "global variable RequireDerivedFormResource.";
  // With this on, a derived form class without a layout is an error; TearDown restores the former
  // value.
  RequireDerivedFormResource = true;
  try {
    TOwnedPtr<TBareForm> LForm(TComponent::Create<TBareForm>());
    ADD_FAILURE() << "a derived form without layout was created";
  } catch (const EResNotFound& E) {
    EXPECT_EQ(LMessage, E.Message());
  }
  // The plain form class and CreateNew need no layout.
  EXPECT_NO_THROW(TOwnedPtr<TForm>(TComponent::Create<TForm>()));
  // CreateNew works for the derived class even while the flag is on, because it does not ask for a
  // layout.
  EXPECT_NO_THROW(TOwnedPtr<TBareForm>(TForm::CreateNew<TBareForm>()));

  RequireDerivedFormResource = false;
  TOwnedPtr<TBareForm> LForm(TComponent::Create<TBareForm>());
  // With the flag off the missing layout is accepted, and the form simply comes up without
  // controls.
  EXPECT_TRUE(LForm->GetControls().empty());
}

TEST_F(FormsTest, ScaledLayoutFollowsTheScreenResolution) {
  TLayoutScope LLayout(KProbeLayout);
  GdkScreen* LScreen = gdk_screen_get_default();
  // Made now, GTK's settings would reset the resolution set below.
  gtk_settings_get_default();
  const gdouble LSaved = gdk_screen_get_resolution(LScreen);
  // Twice the usual 96 dots per inch, hence the factor 2 when scaling is on.
  gdk_screen_set_resolution(LScreen, 192);
  // The screen is shared with the other tests, and the guard resets it on an early return too.
  TScopeGuard LRestore([&] { gdk_screen_set_resolution(LScreen, LSaved); });
  struct TCase {
    bool AppScaled;
    bool FormScaled;
    int Factor;
  };
  // Scaling needs both switches; with either of them off the stored numbers are used as they are.
  for (const TCase& LCase : {TCase{true, true, 2}, TCase{false, true, 1}, TCase{true, false, 1}}) {
    Application->SetScaled(LCase.AppScaled);
    // Made with new instead of Create, because SetScaled has to come between construction and
    // InitComponent, which loads the layout and applies the factor.
    TOwnedPtr<TProbeForm> LForm(new TProbeForm());
    LForm->SetScaled(LCase.FormScaled);
    LForm->InitComponent();
    EXPECT_EQ(100 * LCase.Factor, LForm->OkButton->GetLeft());
    EXPECT_EQ(120 * LCase.Factor, LForm->OkButton->GetWidth());
    EXPECT_EQ(400 * LCase.Factor, LForm->GetClientWidth());
    // Widths inside a collection scale like those of controls: 50 becomes 100.
    EXPECT_EQ(50 * LCase.Factor, LForm->Bar->GetPanels()->Items(0)->GetWidth());
  }
}

TEST_F(FormsTest, CreateFormSetsTheReferenceAndTheMainForm) {
  TLayoutScope LLayout(KProbeLayout);
  // A main form left from before would make the checks below meaningless, so the test stops here.
  ASSERT_EQ(nullptr, Application->GetMainForm());
  TProbeForm* LForm = nullptr;
  Application->CreateForm(LForm);
  ASSERT_NE(nullptr, LForm);
  // The application owns the form, but the test frees it itself, so that the shared application
  // does not keep it.
  TOwnedPtr<TProbeForm> LFree(LForm);
  EXPECT_EQ(LForm, Application->GetMainForm());
  EXPECT_EQ(Application, LForm->GetOwner());
  TProbeForm* LSecond = nullptr;
  Application->CreateForm(LSecond);
  TOwnedPtr<TProbeForm> LFreeSecond(LSecond);
  // The first form created stays the main form; later ones do not replace it.
  EXPECT_EQ(LForm, Application->GetMainForm());
  LFree.reset();
  // The second form is still alive at this point and does not move up into the empty place.
  EXPECT_EQ(nullptr, Application->GetMainForm());
}

TEST_F(FormsTest, FailedCreateFormLeavesNoForm) {
  // "x" is no integer, so creation fails while the layout is being read, when the form object
  // already exists.
  TLayoutScope LLayout(R"(<object class="TProbeForm"><property name="Left">x</property></object>)");
  TProbeForm* LForm = nullptr;
  const int LCount = Application->ComponentCount();
  EXPECT_THROW(Application->CreateForm(LForm), EReadError);
  // The caller's variable must not point to the form that was destroyed.
  EXPECT_EQ(nullptr, LForm);
  EXPECT_EQ(nullptr, Application->GetMainForm());
  // An unchanged count shows that the failed form was also taken off its owner's list.
  EXPECT_EQ(LCount, Application->ComponentCount());
}

// The error box for an exception that leaves a real button's click handler.
TEST_F(FormsTest, ExceptionFromAClickShowsTheErrorBoxAndTheProgramGoesOn) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  ASSERT_TRUE(testsupport::ShowAndLayOut(LForm->GetHandle()));
  Application->SetTitle("probe title");
  TScopeGuard LTitle([] { Application->SetTitle(""); });
  int LRuns = 0;
  // Takes the place of the handler that the layout had connected.
  LForm->OkButton->OnClick = [&](TObject*) {
    ++LRuns;
    throw Exception("Socket Error # 111\r\nConnection refused.");
  };
  struct TCase {
    const char* Name;
    TDialogAnswerer::TAnswer Answer;
  };
  // Three ways to close the box, all of which let the program go on. Abort, which by the box's own
  // text kills the program, is not among them.
  const TCase LCases[] = {{"OK button", testsupport::ClickButton("_OK")},
                          {"Escape", testsupport::PressEscape()},
                          {"Return (the default)", testsupport::PressReturn()}};
  for (const TCase& LCase : LCases) {
    // Has to be in place before the click: the box is modal, and the check of Seen right after the
    // click expects it to have come and gone.
    TDialogAnswerer LAnswerer(LCase.Answer);
    gtk_button_clicked(GTK_BUTTON(LForm->OkButton->GetHandle()));
    ASSERT_EQ(1u, LAnswerer.Seen.size()) << LCase.Name;
    EXPECT_EQ(0, LAnswerer.Unclosed) << LCase.Name;
    const TSeenDialog& LSeen = LAnswerer.Seen[0];
    EXPECT_EQ(std::string("Socket Error # 111\r\nConnection refused.") + KBoxTail, LSeen.Text);
    EXPECT_EQ("probe title", LSeen.Title);
    EXPECT_EQ(GTK_MESSAGE_ERROR, LSeen.MessageType);
    EXPECT_TRUE(LSeen.Modal);
    EXPECT_EQ((std::vector<std::string>{"_OK", "_Abort"}), LSeen.Buttons);
    // OK as the default button is what makes Return mean "go on" and not "abort".
    EXPECT_EQ("_OK", LSeen.DefaultButton);
  }
  // One run per case: the button still works after each reported error.
  EXPECT_EQ(3, LRuns);
}

// A message that a peer filled with a NUL byte still shows in full, the
// two fixed lines included, in the error box and in a message box.
TEST_F(FormsTest, MessageWithANulShowsInFull) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  // The length is given because the constructor would otherwise stop at the NUL: 30 characters
  // before it, the NUL itself and six after it make 37.
  const std::string LMessage("Tor refused AUTHENTICATE: 515 \0hidden", 37);
  LForm->OkButton->OnClick = [&](TObject*) { throw Exception(LMessage); };
  {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    gtk_button_clicked(GTK_BUTTON(LForm->OkButton->GetHandle()));
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    // The NUL appears as its visible symbol, the UTF-8 bytes E2 90 80, and what follows it is not
    // cut off.
    EXPECT_EQ("Tor refused AUTHENTICATE: 515 \xE2\x90\x80hidden." + std::string(KBoxTail),
              LAnswerer.Seen[0].Text);
  }
  // The first answerer ended with the block above, so each box is recorded by its own.
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  ShowMessage(LMessage);
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  // Unlike the error box, a plain message gets neither a full stop nor the fixed lines.
  EXPECT_EQ("Tor refused AUTHENTICATE: 515 \xE2\x90\x80hidden", LAnswerer.Seen[0].Text);
}

TEST_F(FormsTest, HandleExceptionByKind) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    bool Shown;
    std::string Text;
  };
  // EAbort ends an operation silently. Platform and standard exceptions show their own message,
  // while a thrown int has none to show and gets a fixed text.
  const TCase LCases[] = {
      {"abort", [] { throw EAbort("silent"); }, false, ""},
      {"platform exception", [] { throw EConvertError("bad value"); }, true,
       std::string("bad value.") + KBoxTail},
      {"standard exception", [] { throw std::runtime_error("boom"); }, true, std::string("boom.") + KBoxTail},
      {"anything else", [] { throw 42; }, true, std::string("Exception of an unknown kind.") + KBoxTail},
  };
  for (const TCase& LCase : LCases) {
    LForm->OkButton->OnClick = [&](TObject*) { LCase.Raise(); };
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    gtk_button_clicked(GTK_BUTTON(LForm->OkButton->GetHandle()));
    // A box that should not come would have come by now.
    testsupport::RunLoopUntil([] { return false; }, 100);
    // ASSERT, because the text check below reads Seen[0], which exists only if a box was shown.
    ASSERT_EQ(LCase.Shown ? 1u : 0u, LAnswerer.Seen.size()) << LCase.Name;
    if (LCase.Shown) {
      EXPECT_EQ(LCase.Text, LAnswerer.Seen[0].Text) << LCase.Name;
    }
  }
}

TEST_F(FormsTest, ApplicationHandlerReplacesTheErrorBox) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  std::vector<std::string> LHandled;
  TObject* LSender = nullptr;
  // Once set, the handler gets the sender and the exception, and the error box stays away.
  Application->OnException = [&](TObject* Sender, const Exception& E) {
    LSender = Sender;
    LHandled.push_back(E.Message());
  };
  LForm->OkButton->OnClick = [](TObject*) { throw Exception("handled elsewhere"); };
  // No box is expected, but if one came it would be answered and recorded instead of blocking the
  // test.
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  gtk_button_clicked(GTK_BUTTON(LForm->OkButton->GetHandle()));
  // Runs the loop for a moment, so that a box that comes late is noticed too.
  testsupport::RunLoopUntil([] { return false; }, 100);
  EXPECT_TRUE(LAnswerer.Seen.empty());
  EXPECT_EQ(std::vector<std::string>{"handled elsewhere"}, LHandled);
  EXPECT_EQ(LForm->OkButton, LSender);
}

TEST_F(FormsTest, DirectClickLetsTheExceptionReachTheCaller) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  LForm->OkButton->OnClick = [](TObject*) { throw Exception("to the caller"); };
  // Click called from code lets the exception through. It is caught only for clicks that arrive by
  // way of GTK, whose C code exceptions must not cross.
  EXPECT_THROW(LForm->OkButton->Click(), Exception);
}

TEST_F(FormsTest, ShowMessageIsAPlainBoxWithOneOKButton) {
  Application->SetTitle("message title");
  TScopeGuard LTitle([] { Application->SetTitle(""); });
  for (const auto& LAnswer : {testsupport::ClickButton("_OK"), testsupport::PressEscape()}) {
    TDialogAnswerer LAnswerer(LAnswer);
    // Returns only after the box has been closed, so Seen can be read straight away.
    ShowMessage("Location: Berlin, DE");
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(0, LAnswerer.Unclosed);
    const TSeenDialog& LSeen = LAnswerer.Seen[0];
    EXPECT_EQ("Location: Berlin, DE", LSeen.Text);
    EXPECT_EQ("message title", LSeen.Title);
    // GTK gives this message type no icon, which fits the missing image checked next.
    EXPECT_EQ(GTK_MESSAGE_OTHER, LSeen.MessageType);
    EXPECT_FALSE(LSeen.HasImage);
    EXPECT_TRUE(LSeen.Modal);
    EXPECT_EQ(std::vector<std::string>{"_OK"}, LSeen.Buttons);
  }
  // Text that is not UTF-8 is still shown, not dropped by GTK.
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  ShowMessage("Z\xFCrich");
  ASSERT_EQ(1u, LAnswerer.Seen.size());
  EXPECT_EQ("Z\xC3\xBCrich", LAnswerer.Seen[0].Text);
}

TEST_F(FormsTest, RunShowsTheMainFormAndEndsWhenItIsClosed) {
  TLayoutScope LLayout(KProbeLayout);
  TProbeForm* LForm = nullptr;
  Application->CreateForm(LForm);
  TOwnedPtr<TProbeForm> LFree(LForm);
  // CreateForm leaves the form hidden; showing it is up to Run.
  ASSERT_FALSE(LForm->GetVisible());
  struct TState {
    TProbeForm* Form;
    bool WasVisible;
  } LState{LForm, false};
  bool LTimedOut = false;
  // Once the window is on screen, close it as its close button does: GTK
  // gets a delete event for it.
  g_timeout_add(
      20,
      [](gpointer AData) -> gboolean {
        // The callback is a plain function pointer for GLib and cannot capture, so its state comes
        // in through AData.
        auto* LState = static_cast<TState*>(AData);
        GtkWidget* LWindow = LState->Form->GetHandle();
        // TRUE keeps the timer, so the check repeats every 20 ms until the window is on screen.
        if (!gtk_widget_get_mapped(LWindow)) return TRUE;
        LState->WasVisible = true;
        GdkEvent* LEvent = gdk_event_new(GDK_DELETE);
        // The event needs a reference of its own to the window, because gdk_event_free gives one
        // up.
        LEvent->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(LWindow)));
        LEvent->any.send_event = TRUE;
        gtk_main_do_event(LEvent);
        gdk_event_free(LEvent);
        // FALSE removes the timer, so the window is closed only once.
        return FALSE;
      },
      &LState);
  // If closing the window did not end the loop, this stops it after ten seconds, and the test
  // fails instead of hanging.
  guint LSafety = g_timeout_add(
      10000,
      [](gpointer AData) -> gboolean {
        *static_cast<bool*>(AData) = true;
        Application->Terminate();
        return FALSE;
      },
      &LTimedOut);
  Application->Run();
  // After firing, the timer has removed itself by returning FALSE, so it is removed by hand only
  // while pending. Left in place, it could later write to LTimedOut after the test had returned.
  if (!LTimedOut) g_source_remove(LSafety);
  EXPECT_FALSE(LTimedOut);
  EXPECT_TRUE(LState.WasVisible);
  EXPECT_TRUE(Application->GetTerminated());
  // Closing hides the form without freeing it, so LFree still has a live object to free.
  EXPECT_FALSE(LForm->GetVisible());
}

// Calls queued from other threads run on the main loop, in the order they
// were queued, and an exception that leaves one is reported as one that
// leaves a click handler.
TEST_F(FormsTest, QueuedCallsRunOnTheMainLoopInOrder) {
  const std::thread::id LMain = std::this_thread::get_id();
  std::vector<int> LRan;
  std::vector<bool> LOnMain;
  bool LQueued = true;
  std::thread LWorker([&] {
    for (int i = 0; i < 5; ++i)
      LQueued = QueueAsyncCall([&, i] {
                  LRan.push_back(i);
                  LOnMain.push_back(std::this_thread::get_id() == LMain);
                }) &&
                LQueued;
  });
  LWorker.join();
  ASSERT_TRUE(LQueued);
  // Nothing runs before the loop does.
  EXPECT_TRUE(LRan.empty());
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return LRan.size() == 5; }));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), LRan);
  EXPECT_EQ(std::vector<bool>(5, true), LOnMain);

  std::vector<std::string> LReported;
  Application->OnException = [&](TObject*, const Exception& E) { LReported.push_back(E.Message()); };
  ASSERT_TRUE(Application->QueueAsyncCall([] { throw Exception("queued failure"); }));
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !LReported.empty(); }));
  EXPECT_EQ(std::vector<std::string>{"queued failure"}, LReported);
}

// A disabled button is greyed out, and a "clicked" that reaches it anyway
// runs no handler; enabled again it takes presses.
TEST_F(FormsTest, DisabledButtonIsInsensitiveAndIgnoresPresses) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  GtkWidget* LButton = LForm->OkButton->GetHandle();
  EXPECT_TRUE(LForm->OkButton->GetEnabled());
  EXPECT_TRUE(gtk_widget_get_sensitive(LButton));
  LForm->OkButton->SetEnabled(false);
  EXPECT_FALSE(LForm->OkButton->GetEnabled());
  EXPECT_FALSE(gtk_widget_get_sensitive(LButton));
  gtk_button_clicked(GTK_BUTTON(LButton));
  EXPECT_TRUE(LForm->Log.empty() || LForm->Log.back() != "click");
  LForm->OkButton->SetEnabled(true);
  EXPECT_TRUE(gtk_widget_get_sensitive(LButton));
  gtk_button_clicked(GTK_BUTTON(LButton));
  ASSERT_FALSE(LForm->Log.empty());
  EXPECT_EQ("click", LForm->Log.back());
}

// What a window manager and a dock read from the X server: the window class
// set before the first show, and the protocols GTK answers (the ping is
// answered while the loop runs).
TEST_F(FormsTest, WindowCarriesItsClassIconAndAnswersPings) {
  TLayoutScope LLayout(KProbeLayout);
  TOwnedPtr<TProbeForm> LForm(TComponent::Create<TProbeForm>());
  LForm->SetWindowClass("probe", "ProbeClass");
  LForm->SetIconName("probe-icon");
  EXPECT_STREQ("probe-icon", gtk_window_get_icon_name(LForm->GetWindow()));
  ASSERT_TRUE(testsupport::ShowAndLayOut(LForm->GetHandle()));
  const Window LXid = GDK_WINDOW_XID(gtk_widget_get_window(LForm->GetHandle()));
  testsupport::TXWindowClient LClient;
  ASSERT_TRUE(LClient.Opened());
  EXPECT_EQ("probe/ProbeClass", LClient.WindowClass(LXid));
  const std::vector<std::string> LProtocols = LClient.Protocols(LXid);
  EXPECT_NE(LProtocols.end(), std::find(LProtocols.begin(), LProtocols.end(), "_NET_WM_PING"));
  EXPECT_NE(LProtocols.end(), std::find(LProtocols.begin(), LProtocols.end(), "WM_DELETE_WINDOW"));

  // Without a running loop the ping goes unanswered; with one, it is
  // answered.
  EXPECT_FALSE(LClient.Ping(LXid, std::chrono::milliseconds(200)));
  testsupport::TPinger LPinger(LXid, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return LPinger.Times().size() >= 3; }, 3000));
  LPinger.Stop();
  EXPECT_FALSE(LPinger.OpenFailed());
  EXPECT_EQ(0, LPinger.Lost());
}
