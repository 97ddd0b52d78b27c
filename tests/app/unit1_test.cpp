#include "unit1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "GtkTestSupport.h"

using testsupport::AllocationOf;
using testsupport::TDialogAnswerer;

namespace {

const std::string KBoxTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.";
const std::string KRefused = "Socket Error # 111\r\nConnection refused.";

// Puts a routine behind "change tor exit node" for one test.
class TRenewScope {
 public:
  explicit TRenewScope(detail::TRenewTorCircuitRoutine ARoutine)
      : FSaved(detail::SetRenewTorCircuitRoutine(std::move(ARoutine))) {}
  ~TRenewScope() { detail::SetRenewTorCircuitRoutine(std::move(FSaved)); }

 private:
  detail::TRenewTorCircuitRoutine FSaved;
};

class TCheckScope {
 public:
  explicit TCheckScope(detail::TCheckRoutine ARoutine)
      : FSaved(detail::SetCheckRoutine(std::move(ARoutine))) {}
  ~TCheckScope() { detail::SetCheckRoutine(std::move(FSaved)); }

 private:
  detail::TCheckRoutine FSaved;
};

// Starts the window as the program does: derived forms need their stored
// layout, and layouts are scaled.
class Unit1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string LError;
    if (!testsupport::StartTestApplication(LError)) FAIL() << LError;
    RequireDerivedFormResource = true;
    Application->SetScaled(true);
    Application->CreateForm(Form1);
    ASSERT_NE(nullptr, Form1);
  }
  void TearDown() override { FreeAndNil(Form1); }

  static void Press(TButton* AButton) { gtk_button_clicked(GTK_BUTTON(AButton->GetHandle())); }
};

}  // namespace

TEST_F(Unit1Test, StartUpGivesTheCaptionsAndOneEmptyPanel) {
  EXPECT_EQ(Form1, Application->GetMainForm());
  EXPECT_EQ("check", Form1->Button1->GetCaption());
  EXPECT_EQ("change tor exit node", Form1->Button2->GetCaption());
  EXPECT_STREQ("check", gtk_button_get_label(GTK_BUTTON(Form1->Button1->GetHandle())));
  EXPECT_STREQ("change tor exit node", gtk_button_get_label(GTK_BUTTON(Form1->Button2->GetHandle())));
  EXPECT_STREQ("Form1", gtk_window_get_title(Form1->GetWindow()));
  EXPECT_EQ("3.0.0.3", Form1->GetLCLVersion());

  TStatusPanels* LPanels = Form1->StatusBar1->GetPanels();
  ASSERT_EQ(1, LPanels->Count());
  TStatusPanel* LPanel = LPanels->Items(0);
  EXPECT_EQ(200, LPanel->GetWidth());
  EXPECT_EQ("", LPanel->GetText());
  EXPECT_STREQ("", gtk_label_get_text(GTK_LABEL(LPanel->GetLabelHandle())));

  // The stored layout as GTK placed it, scaled from 96 pixels per inch.
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  const double LScale = Application->ScreenPPI() / 96.0;
  auto S = [LScale](int AValue) { return static_cast<int>(std::lround(AValue * LScale)); };
  struct TCase {
    const char* Name;
    GtkWidget* Widget;
    int X, Y, Width, Height;
  };
  const TCase LCases[] = {
      {"Form1", Form1->GetHandle(), 0, 0, S(841), S(642)},
      {"Button1", Form1->Button1->GetHandle(), S(528), S(152), S(75), S(25)},
      {"Button2", Form1->Button2->GetHandle(), S(168), S(152), S(272), S(25)},
      {"StatusBar1", Form1->StatusBar1->GetHandle(), 0, S(612), S(841), S(30)},
  };
  for (const TCase& LCase : LCases) {
    GtkAllocation LAllocation = AllocationOf(LCase.Widget);
    if (LCase.Widget != Form1->GetHandle()) {
      EXPECT_EQ(LCase.X, LAllocation.x) << LCase.Name;
      EXPECT_EQ(LCase.Y, LAllocation.y) << LCase.Name;
    }
    EXPECT_EQ(LCase.Width, LAllocation.width) << LCase.Name;
    EXPECT_EQ(LCase.Height, LAllocation.height) << LCase.Name;
  }
  EXPECT_EQ(200, AllocationOf(LPanel->GetFrameHandle()).width);

  // Tab goes from "check" to "change tor exit node".
  GList* LChain = nullptr;
  ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(gtk_widget_get_parent(Form1->Button1->GetHandle())),
                                            &LChain));
  ASSERT_EQ(2u, g_list_length(LChain));
  EXPECT_EQ(Form1->Button1->GetHandle(), g_list_nth_data(LChain, 0));
  EXPECT_EQ(Form1->Button2->GetHandle(), g_list_nth_data(LChain, 1));
  g_list_free(LChain);
}

TEST_F(Unit1Test, FormCreateAddsNoPanelWhenThereIsOne) {
  Form1->StatusBar1->GetPanels()->Items(0)->SetText("Location: Berlin, DE");
  Form1->FormCreate(Form1);
  ASSERT_EQ(1, Form1->StatusBar1->GetPanels()->Count());
  EXPECT_EQ("Location: Berlin, DE", Form1->StatusBar1->GetPanels()->Items(0)->GetText());
}

TEST_F(Unit1Test, FailedRenewalShowsTheErrorBoxAndTheWindowGoesOn) {
  ASSERT_TRUE(testsupport::ShowAndLayOut(Form1->GetHandle()));
  int LRuns = 0;
  TRenewScope LRenew([&] {
    ++LRuns;
    throw Exception(KRefused);
  });
  // First answered with OK, then with Escape; each press runs the command
  // afresh and shows the box again.
  for (const auto& LAnswer : {testsupport::ClickButton("_OK"), testsupport::PressEscape()}) {
    TDialogAnswerer LAnswerer(LAnswer);
    Press(Form1->Button2);
    ASSERT_EQ(1u, LAnswerer.Seen.size());
    EXPECT_EQ(0, LAnswerer.Unclosed);
    EXPECT_EQ(KRefused + KBoxTail, LAnswerer.Seen[0].Text);
    EXPECT_EQ(GTK_MESSAGE_ERROR, LAnswerer.Seen[0].MessageType);
    EXPECT_TRUE(Form1->GetVisible());
  }
  EXPECT_EQ(2, LRuns);
  EXPECT_EQ("", Form1->StatusBar1->GetPanels()->Items(0)->GetText());
}

TEST_F(Unit1Test, EachPressRunsTheCommandOnce) {
  int LRenewals = 0;
  std::vector<TForm1*> LChecked;
  TRenewScope LRenew([&] { ++LRenewals; });
  TCheckScope LCheck([&](TForm1& AForm) { LChecked.push_back(&AForm); });
  TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
  Press(Form1->Button2);
  EXPECT_EQ(1, LRenewals);
  Press(Form1->Button2);
  EXPECT_EQ(2, LRenewals);
  Press(Form1->Button1);
  Press(Form1->Button1);
  EXPECT_EQ((std::vector<TForm1*>{Form1, Form1}), LChecked);
  EXPECT_EQ(2, LRenewals);
  // A successful run shows nothing.
  testsupport::RunLoopUntil([] { return false; }, 100);
  EXPECT_TRUE(LAnswerer.Seen.empty());
}

TEST_F(Unit1Test, CommandsNotYetBuiltSaySo) {
  for (TButton* LButton : {Form1->Button1, Form1->Button2}) {
    TDialogAnswerer LAnswerer(testsupport::ClickButton("_OK"));
    Press(LButton);
    ASSERT_EQ(1u, LAnswerer.Seen.size()) << LButton->GetName();
    EXPECT_EQ("not built yet." + KBoxTail, LAnswerer.Seen[0].Text);
  }
  // The routine is called directly too, not only through the button.
  EXPECT_THROW(RenewTorCircuit(), Exception);
}

// Abort ends the process at once with exit code 0; the press never returns.
TEST_F(Unit1Test, AbortEndsTheProcessWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TRenewScope LRenew([] { throw Exception(KRefused); });
        TDialogAnswerer LAnswerer([](GtkDialog* ADialog, const testsupport::TSeenDialog& ASeen) {
          std::fprintf(stderr, "box: %s\n", ASeen.Text == KRefused + KBoxTail ? "as expected" : "other text");
          testsupport::ClickDialogButton(ADialog, "_Abort");
        });
        Press(Form1->Button2);
        std::fprintf(stderr, "the press returned\n");
        std::fflush(stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "box: as expected\n$");
}
