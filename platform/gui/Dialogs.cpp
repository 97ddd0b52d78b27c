#include "Dialogs.h"

#include <gtk/gtk.h>

#include "Forms.h"
#include "GuiResourceStrings.h"

namespace {

// An application-defined response; GTK's own are negative.
constexpr gint AbortResponse = 1;

// The box belongs to the main window while that is on screen, so that it
// stays above it.
GtkWindow* DialogParent() {
  TForm* LMain = Application->GetMainForm();
  if (LMain && LMain->GetVisible()) return LMain->GetWindow();
  return nullptr;
}

GtkWidget* NewMessageBox(GtkMessageType AType, const std::string& ATitle, const std::string& AText) {
  // The text goes through "%s": it is never read as a format or as markup.
  GtkWidget* LDialog = gtk_message_dialog_new(DialogParent(), GTK_DIALOG_MODAL, AType, GTK_BUTTONS_NONE, "%s",
                                              detail::MakeValidUTF8(AText).c_str());
  gtk_window_set_title(GTK_WINDOW(LDialog), detail::MakeValidUTF8(ATitle).c_str());
  gtk_window_set_position(GTK_WINDOW(LDialog), GTK_WIN_POS_CENTER_ON_PARENT);
  return LDialog;
}

gint RunBox(GtkWidget* ADialog, gint ADefault) {
  gtk_dialog_set_default_response(GTK_DIALOG(ADialog), ADefault);
  GtkWidget* LDefault = gtk_dialog_get_widget_for_response(GTK_DIALOG(ADialog), ADefault);
  if (LDefault) gtk_widget_grab_focus(LDefault);
  gint LResponse = gtk_dialog_run(GTK_DIALOG(ADialog));
  gtk_widget_destroy(ADialog);
  return LResponse;
}

}  // namespace

void ShowMessage(const std::string& AText) {
  Application->Initialize();
  GtkWidget* LDialog = NewMessageBox(GTK_MESSAGE_OTHER, Application->GetTitle(), AText);
  gtk_dialog_add_button(GTK_DIALOG(LDialog), rsMbOK, GTK_RESPONSE_OK);
  RunBox(LDialog, GTK_RESPONSE_OK);
}

bool detail::RunErrorBox(const std::string& ATitle, const std::string& AText) {
  Application->Initialize();
  GtkWidget* LDialog = NewMessageBox(GTK_MESSAGE_ERROR, ATitle, AText);
  gtk_dialog_add_button(GTK_DIALOG(LDialog), rsMbOK, GTK_RESPONSE_OK);
  gtk_dialog_add_button(GTK_DIALOG(LDialog), rsMbAbort, AbortResponse);
  // Escape and the window's close button answer GTK_RESPONSE_DELETE_EVENT,
  // which counts as OK like every answer but Abort.
  return RunBox(LDialog, GTK_RESPONSE_OK) == AbortResponse;
}
