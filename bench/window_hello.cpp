// A GTK 2 hello world with the main window's widgets, for window_map_cost:
// a top-level window of the form's size with its icon name and class, a box
// with a fixed layout holding the two buttons where the form has them, and
// the status bar's two panels (a framed label each). It links GTK alone.
//
//   window_hello
#include <gtk/gtk.h>

namespace {

GtkWidget* Panel(GtkWidget* ABar, int AWidth) {
  GtkWidget* LLabel = gtk_label_new("");
  gtk_misc_set_alignment(GTK_MISC(LLabel), 0.0f, 0.5f);
  gtk_misc_set_padding(GTK_MISC(LLabel), 2, 0);
  gtk_label_set_ellipsize(GTK_LABEL(LLabel), PANGO_ELLIPSIZE_END);
  GtkWidget* LFrame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(LFrame), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(LFrame), LLabel);
  gtk_widget_set_size_request(LFrame, AWidth, -1);
  gtk_box_pack_start(GTK_BOX(ABar), LFrame, FALSE, FALSE, 0);
  return LFrame;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* LWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(LWindow), "exitwatch");
  gtk_window_set_default_size(GTK_WINDOW(LWindow), 841, 642);
  gtk_window_move(GTK_WINDOW(LWindow), 478, 199);
  gtk_window_set_icon_name(GTK_WINDOW(LWindow), "exitwatch");
  gtk_window_set_wmclass(GTK_WINDOW(LWindow), "exitwatch", "exitwatch");
  g_signal_connect(LWindow, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* LBox = gtk_vbox_new(FALSE, 0);
  GtkWidget* LFixed = gtk_fixed_new();
  gtk_box_pack_start(GTK_BOX(LBox), LFixed, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(LWindow), LBox);
  GtkWidget* LCheck = gtk_button_new_with_label("check");
  gtk_widget_set_size_request(LCheck, 75, 25);
  gtk_fixed_put(GTK_FIXED(LFixed), LCheck, 528, 152);
  GtkWidget* LRenew = gtk_button_new_with_label("change tor exit node");
  gtk_widget_set_size_request(LRenew, 272, 25);
  gtk_fixed_put(GTK_FIXED(LFixed), LRenew, 168, 152);
  GtkWidget* LBar = gtk_hbox_new(FALSE, 2);
  gtk_widget_set_size_request(LBar, -1, 30);
  Panel(LBar, 200);
  Panel(LBar, 400);
  gtk_box_pack_end(GTK_BOX(LBox), LBar, FALSE, FALSE, 0);
  gtk_widget_show_all(LWindow);
  gtk_main();
  return 0;
}
