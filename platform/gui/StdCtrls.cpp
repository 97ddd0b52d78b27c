#include "StdCtrls.h"

#include <gtk/gtk.h>

#include "Forms.h"

namespace {

// A press reaches the handler through the platform's message dispatch.
void ButtonClicked(GtkButton*, gpointer AData) {
  auto* LButton = static_cast<TButton*>(AData);
  // GTK delivers no press to an insensitive button, but a "clicked" emitted
  // by other code would still arrive: a disabled button ignores it too.
  if (!LButton->GetEnabled()) return;
  detail::DispatchEvent(LButton, [LButton](TObject*) { LButton->Click(); });
}

}  // namespace

GtkWidget* TButton::CreateHandle() {
  GtkWidget* LButton = gtk_button_new_with_label(detail::MakeValidUTF8(GetCaption()).c_str());
  // ButtonClicked casts this pointer back from untyped data, so it must be passed as exactly a
  // TButton.
  g_signal_connect(LButton, "clicked", G_CALLBACK(ButtonClicked), this);
  gtk_widget_show(LButton);
  return LButton;
}

void TButton::CaptionChanged() {
  // Without a widget there is nothing to update, since CreateHandle reads the caption itself.
  if (GetHandle()) gtk_button_set_label(GTK_BUTTON(GetHandle()), detail::MakeValidUTF8(GetCaption()).c_str());
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

bool TButton::ReadProperty(const std::string& AName, const std::string& AValue, TFormReader& AReader) {
  if (AName == "OnClick") {
    OnClick = AReader.ReadMethod(GetName(), AName, AValue);
    return true;
  }
  return TControl::ReadProperty(AName, AValue, AReader);
}
