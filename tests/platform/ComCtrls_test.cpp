/*
 * Checks that the panels of a status bar and the GTK widgets behind them stay in step. Each test
 * gets a fresh form with a bar, changes panels through the collection and compares the outcome
 * with what GTK reports: order of children, requested or allocated width, and label text. The
 * application has to be started before the form is made, which the fixture sees to.
 */
#include "ComCtrls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GtkTestSupport.h"

namespace {

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string LError;
    // FAIL returns from SetUp at once, so no widget is made without GTK, and gtest then skips the
    // test body.
    if (!testsupport::StartTestApplication(LError)) FAIL() << LError;
    FForm.reset(TForm::CreateNew<TForm>());
    FBar = TComponent::Create<TStatusBar>(FForm.get());
    // The owner given above settles the bar's lifetime; becoming a control of the form is this
    // separate step.
    FForm->InsertControl(FBar);
  }

  // The panel frames in the order GTK shows them.
  std::vector<GtkWidget*> Frames() const {
    std::vector<GtkWidget*> LFrames;
    GList* LChildren = gtk_container_get_children(GTK_CONTAINER(FBar->GetHandle()));
    for (GList* l = LChildren; l; l = l->next) LFrames.push_back(GTK_WIDGET(l->data));
    // The caller owns the list nodes but not the widgets in them, so only the list is freed.
    g_list_free(LChildren);
    return LFrames;
  }

  static int RequestedWidth(GtkWidget* AWidget) {
    int LWidth = 0;
    // GTK gives -1 for a width that was never requested.
    gtk_widget_get_size_request(AWidget, &LWidth, nullptr);
    return LWidth;
  }

  TOwnedPtr<TForm> FForm;
  // Owned by FForm and freed with it.
  TStatusBar* FBar = nullptr;
};

}  // namespace

TEST_F(StatusBarTest, PanelsShowTheirTextAtTheirWidth) {
  EXPECT_EQ(alBottom, FBar->GetAlign());
  TStatusPanels* LPanels = FBar->GetPanels();
  TStatusPanel* LFirst = LPanels->Add();
  LFirst->SetWidth(200);
  LFirst->SetText("Location: Berlin, DE");
  TStatusPanel* LSecond = LPanels->Add();
  LSecond->SetWidth(80);
  // Comparing the whole list checks number, identity and order at once.
  ASSERT_EQ((std::vector<GtkWidget*>{LFirst->GetFrameHandle(), LSecond->GetFrameHandle()}), Frames());
  EXPECT_EQ(200, RequestedWidth(LFirst->GetFrameHandle()));
  EXPECT_EQ(80, RequestedWidth(LSecond->GetFrameHandle()));
  EXPECT_STREQ("Location: Berlin, DE", gtk_label_get_text(GTK_LABEL(LFirst->GetLabelHandle())));
  EXPECT_STREQ("", gtk_label_get_text(GTK_LABEL(LSecond->GetLabelHandle())));

  // A long text does not widen its panel on screen.
  LFirst->SetText(std::string(300, 'x'));
  ASSERT_TRUE(testsupport::ShowAndLayOut(FForm->GetHandle()));
  EXPECT_EQ(200, testsupport::AllocationOf(LFirst->GetFrameHandle()).width);

  // Text that is not UTF-8 is shown rather than dropped, and kept as given.
  LFirst->SetText("Z\xFCrich");
  EXPECT_EQ("Z\xFCrich", LFirst->GetText());
  // Byte FC is read as Latin-1 and becomes C3 BC in the label, while the property keeps the single
  // byte.
  EXPECT_STREQ("Z\xC3\xBCrich", gtk_label_get_text(GTK_LABEL(LFirst->GetLabelHandle())));
}

TEST_F(StatusBarTest, InsertAndDeleteKeepTheWidgetsInCollectionOrder) {
  TStatusPanels* LPanels = FBar->GetPanels();
  TStatusPanel* LB = LPanels->Add();
  // Inserting at 0 makes the order of creation (LB, LA, LC) differ from that of the collection
  // (LA, LB, LC), which the frames must follow.
  TStatusPanel* LA = static_cast<TStatusPanel*>(LPanels->Insert(0));
  TStatusPanel* LC = LPanels->Add();
  EXPECT_EQ((std::vector<GtkWidget*>{LA->GetFrameHandle(), LB->GetFrameHandle(), LC->GetFrameHandle()}),
            Frames());
  LPanels->Delete(1);
  EXPECT_EQ((std::vector<GtkWidget*>{LA->GetFrameHandle(), LC->GetFrameHandle()}), Frames());
  LPanels->Clear();
  EXPECT_TRUE(Frames().empty());
}

TEST_F(StatusBarTest, AssignCopiesWidthAndText) {
  TStatusPanel* LSource = FBar->GetPanels()->Add();
  LSource->SetWidth(123);
  LSource->SetText("copied");
  TStatusPanel* LCopy = FBar->GetPanels()->Add();
  LCopy->Assign(LSource);
  EXPECT_EQ(123, LCopy->GetWidth());
  // Read from the copy's label, so Assign has to reach the widget and not just the stored value.
  EXPECT_STREQ("copied", gtk_label_get_text(GTK_LABEL(LCopy->GetLabelHandle())));
}
