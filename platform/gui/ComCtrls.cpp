/*
 * Shows a status bar as a horizontal GTK box with one framed label per panel. A panel keeps its
 * width and text itself and copies them to its widgets when these exist, so both can be set before
 * or after InitItem builds the frame. When a form is read, ReadCollection replaces the panels with
 * the stored ones.
 */
#include "ComCtrls.h"

#include <gtk/gtk.h>

#include "FormStream.h"
#include "Forms.h"

// --------------------------------------------------------------- TStatusPanel

TStatusPanel::~TStatusPanel() {
  // There is no frame if InitItem found no bar or no handle. Destroying the frame takes its label
  // along.
  if (!FFrame) return;
  gtk_widget_destroy(FFrame);
  g_object_unref(FFrame);
}

TStatusBar* TStatusPanel::GetStatusBar() const {
  auto* LPanels = static_cast<TStatusPanels*>(GetCollection());
  return LPanels ? LPanels->GetStatusBar() : nullptr;
}

void TStatusPanel::InitItem() {
  TStatusBar* LBar = GetStatusBar();
  if (!LBar || !LBar->GetHandle()) return;
  FLabel = gtk_label_new(detail::MakeValidUTF8(FText).c_str());
  gtk_misc_set_alignment(GTK_MISC(FLabel), 0.0f, 0.5f);
  gtk_misc_set_padding(GTK_MISC(FLabel), 2, 0);
  // A long text must not widen the panel.
  gtk_label_set_ellipsize(GTK_LABEL(FLabel), PANGO_ELLIPSIZE_END);
  FFrame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(FFrame), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(FFrame), FLabel);
  gtk_widget_set_size_request(FFrame, FWidth, -1);
  // Takes a reference of the panel's own, so the frame pointer stays valid until the destructor
  // even if the box is destroyed first.
  g_object_ref_sink(FFrame);
  gtk_box_pack_start(GTK_BOX(LBar->GetHandle()), FFrame, FALSE, FALSE, 0);
  // Packing appends the frame at the end; this moves it to the panel's place in the collection.
  gtk_box_reorder_child(GTK_BOX(LBar->GetHandle()), FFrame, GetIndex());
  gtk_widget_show_all(FFrame);
}

void TStatusPanel::SetWidth(int AValue) {
  FWidth = AValue < 0 ? 0 : AValue;
  if (FFrame) gtk_widget_set_size_request(FFrame, FWidth, -1);
}

void TStatusPanel::SetText(const std::string& AValue) {
  FText = AValue;
  if (FLabel) gtk_label_set_text(GTK_LABEL(FLabel), detail::MakeValidUTF8(FText).c_str());
}

void TStatusPanel::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TStatusPanel*>(ASource)) {
    SetWidth(LSource->GetWidth());
    SetText(LSource->GetText());
    return;
  }
  TCollectionItem::Assign(ASource);
}

// -------------------------------------------------------------- TStatusPanels

TStatusPanels::TStatusPanels(TStatusBar* AStatusBar)
    : TOwnedCollection(AStatusBar, ItemClass<TStatusPanel>()), FStatusBar(AStatusBar) {}

// ----------------------------------------------------------------- TStatusBar

TStatusBar::TStatusBar() : FPanels(new TStatusPanels(this)) {}

TStatusBar::~TStatusBar() {
  // Freed here, before the base destructor destroys the box that holds the panels' frames.
  FreeObject(FPanels);
}

void TStatusBar::InitComponent() {
  TControl::InitComponent();
  SetAlign(alBottom);
}

GtkWidget* TStatusBar::CreateHandle() {
  GtkWidget* LBox = gtk_hbox_new(FALSE, 2);
  gtk_widget_show(LBox);
  return LBox;
}

bool TStatusBar::ReadCollection(const std::string& AName, const std::vector<TStoredItem>& AItems,
                                TFormReader& AReader) {
  if (AName != "Panels") return TControl::ReadCollection(AName, AItems, AReader);
  FPanels->Clear();
  for (const TStoredItem& LItem : AItems) {
    TStatusPanel* LPanel = FPanels->Add();
    // The path names the panel in the reader's calls, for example StatusBar1.Panels[0] for the
    // first panel of a bar called StatusBar1.
    const std::string LPath = FormatArgs("%s.Panels[%d]", GetName(), LPanel->GetIndex());
    for (const TStoredProperty& LProperty : LItem.Properties) {
      if (LProperty.Name == "Width")
        LPanel->SetWidth(AReader.ReadScaled(LPath, LProperty.Name, LProperty.Value));
      else if (LProperty.Name == "Text")
        LPanel->SetText(LProperty.Value);
      else
        AReader.UnknownProperty(LPath, LProperty.Name);
    }
  }
  return true;
}
