// Helpers for tests that drive the real GTK widgets: answering the modal
// dialogs that a command opens, and letting the event loop run. Header-only,
// so that only test programs that link the GUI layer compile it.
#pragma once

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "XvfbDisplay.h"

namespace testsupport {

// What a test saw of one dialog, read from the real widgets.
struct TSeenDialog {
  std::string Title;
  std::string Text;
  bool IsMessageDialog = false;
  GtkMessageType MessageType = GTK_MESSAGE_OTHER;
  bool HasImage = false;
  bool Modal = false;
  std::vector<std::string> Buttons;
  std::string DefaultButton;
};

// The dialog's buttons from left to right, as they are on screen.
inline std::vector<GtkWidget*> DialogButtons(GtkDialog* ADialog) {
  std::vector<GtkWidget*> LButtons;
  GList* LChildren = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(ADialog)));
  for (GList* l = LChildren; l; l = l->next)
    if (GTK_IS_BUTTON(l->data)) LButtons.push_back(GTK_WIDGET(l->data));
  g_list_free(LChildren);
  std::stable_sort(LButtons.begin(), LButtons.end(), [](GtkWidget* A, GtkWidget* B) {
    GtkAllocation a, b;
    gtk_widget_get_allocation(A, &a);
    gtk_widget_get_allocation(B, &b);
    return a.x < b.x;
  });
  return LButtons;
}

inline std::string ButtonLabel(GtkWidget* AButton) {
  const gchar* LLabel = gtk_button_get_label(GTK_BUTTON(AButton));
  return LLabel ? LLabel : "";
}

inline TSeenDialog DescribeDialog(GtkDialog* ADialog) {
  TSeenDialog LSeen;
  const gchar* LTitle = gtk_window_get_title(GTK_WINDOW(ADialog));
  LSeen.Title = LTitle ? LTitle : "";
  LSeen.Modal = gtk_window_get_modal(GTK_WINDOW(ADialog));
  if (GTK_IS_MESSAGE_DIALOG(ADialog)) {
    LSeen.IsMessageDialog = true;
    gchar* LText = nullptr;
    GtkMessageType LType = GTK_MESSAGE_OTHER;
    g_object_get(ADialog, "text", &LText, "message-type", &LType, nullptr);
    LSeen.Text = LText ? LText : "";
    g_free(LText);
    LSeen.MessageType = LType;
    GtkWidget* LImage = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(ADialog));
    LSeen.HasImage = LImage && gtk_widget_get_visible(LImage) && GTK_IS_IMAGE(LImage) &&
                     gtk_image_get_storage_type(GTK_IMAGE(LImage)) != GTK_IMAGE_EMPTY;
  }
  for (GtkWidget* LButton : DialogButtons(ADialog)) {
    LSeen.Buttons.push_back(ButtonLabel(LButton));
    if (gtk_widget_has_default(LButton)) LSeen.DefaultButton = ButtonLabel(LButton);
  }
  return LSeen;
}

// Clicks the dialog's button with the given label.
inline bool ClickDialogButton(GtkDialog* ADialog, const std::string& ALabel) {
  for (GtkWidget* LButton : DialogButtons(ADialog))
    if (ButtonLabel(LButton) == ALabel) {
      gtk_button_clicked(GTK_BUTTON(LButton));
      return true;
    }
  return false;
}

// Sends a key press and release to the window through the X server.
inline void PressKey(GtkWidget* AWindow, guint AKey, GdkModifierType AModifiers = GdkModifierType(0)) {
  GdkWindow* LWindow = gtk_widget_get_window(AWindow);
  gdk_test_simulate_key(LWindow, -1, -1, AKey, AModifiers, GDK_KEY_PRESS);
  gdk_test_simulate_key(LWindow, -1, -1, AKey, AModifiers, GDK_KEY_RELEASE);
}

// Watches for modal dialogs while a command runs: each dialog that appears on
// screen is described and then answered by AAnswer, from inside the dialog's
// own event loop. A dialog that the answer does not close within the time
// limit is closed by force and recorded in Unclosed, so a test never hangs.
class TDialogAnswerer {
 public:
  using TAnswer = std::function<void(GtkDialog* ADialog, const TSeenDialog& ASeen)>;

  explicit TDialogAnswerer(TAnswer AAnswer, int ACloseTimeoutMs = 5000)
      : FAnswer(std::move(AAnswer)), FCloseTimeoutMs(ACloseTimeoutMs) {
    FSource = g_timeout_add(10, &TDialogAnswerer::Poll, this);
  }
  TDialogAnswerer(const TDialogAnswerer&) = delete;
  TDialogAnswerer& operator=(const TDialogAnswerer&) = delete;
  ~TDialogAnswerer() { g_source_remove(FSource); }

  std::vector<TSeenDialog> Seen;
  int Unclosed = 0;

 private:
  static gboolean Poll(gpointer AData) {
    static_cast<TDialogAnswerer*>(AData)->Check();
    return TRUE;
  }

  void Check() {
    std::set<GtkWidget*> LPresent;
    GList* LToplevels = gtk_window_list_toplevels();
    for (GList* l = LToplevels; l; l = l->next) {
      GtkWidget* LWidget = GTK_WIDGET(l->data);
      if (!GTK_IS_DIALOG(LWidget) || !gtk_widget_get_mapped(LWidget)) continue;
      LPresent.insert(LWidget);
      if (LWidget == FAnswered) {
        if (std::chrono::steady_clock::now() > FAnsweredAt + std::chrono::milliseconds(FCloseTimeoutMs)) {
          ++Unclosed;
          FAnswered = nullptr;
          gtk_dialog_response(GTK_DIALOG(LWidget), GTK_RESPONSE_DELETE_EVENT);
        }
        continue;
      }
      if (FAnswered) continue;
      FAnswered = LWidget;
      FAnsweredAt = std::chrono::steady_clock::now();
      Seen.push_back(DescribeDialog(GTK_DIALOG(LWidget)));
      FAnswer(GTK_DIALOG(LWidget), Seen.back());
    }
    g_list_free(LToplevels);
    if (FAnswered && !LPresent.count(FAnswered)) FAnswered = nullptr;
  }

  TAnswer FAnswer;
  int FCloseTimeoutMs;
  guint FSource = 0;
  GtkWidget* FAnswered = nullptr;
  std::chrono::steady_clock::time_point FAnsweredAt;
};

// Answers that tests use often.
inline TDialogAnswerer::TAnswer ClickButton(const std::string& ALabel) {
  return [ALabel](GtkDialog* ADialog, const TSeenDialog&) { ClickDialogButton(ADialog, ALabel); };
}
inline TDialogAnswerer::TAnswer PressEscape() {
  return [](GtkDialog* ADialog, const TSeenDialog&) { PressKey(GTK_WIDGET(ADialog), GDK_KEY_Escape); };
}
inline TDialogAnswerer::TAnswer PressReturn() {
  return [](GtkDialog* ADialog, const TSeenDialog&) { PressKey(GTK_WIDGET(ADialog), GDK_KEY_Return); };
}

// Runs the event loop until ADone holds or ATimeoutMs passes; true when ADone
// held.
inline bool RunLoopUntil(const std::function<bool()>& ADone, int ATimeoutMs = 5000) {
  auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!ADone()) {
    if (std::chrono::steady_clock::now() > LDeadline) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (ADone()) break;
    g_usleep(5000);
  }
  return true;
}

}  // namespace testsupport

#include "Forms.h"

namespace testsupport {

// For window tests: a display (a private Xvfb when DISPLAY is unset) and an
// initialised application object. False, with the reason, when there is none.
inline bool StartTestApplication(std::string& AError) {
  if (!EnsureTestDisplay(AError)) return false;
  try {
    Application->Initialize();
  } catch (const Exception& E) {
    AError = E.Message();
    return false;
  }
  return true;
}

// Shows the window and lets GTK lay it out, so that allocations are real.
// The X server has then seen every request for it, so that another client
// (support/XWindowClient.h) finds the window.
inline bool ShowAndLayOut(GtkWidget* AWindow) {
  gtk_widget_show(AWindow);
  const bool LShown = RunLoopUntil([AWindow] {
    GtkAllocation LAllocation;
    gtk_widget_get_allocation(AWindow, &LAllocation);
    return gtk_widget_get_mapped(AWindow) && LAllocation.width > 1;
  });
  gdk_flush();
  return LShown;
}

inline GtkAllocation AllocationOf(GtkWidget* AWidget) {
  GtkAllocation LAllocation;
  gtk_widget_get_allocation(AWidget, &LAllocation);
  return LAllocation;
}

}  // namespace testsupport
