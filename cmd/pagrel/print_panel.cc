/*
 * Runs the GTK print dialog and turns what happens to it into the two progress events. While
 * RunModal blocks, a timer polls for a visible window, and the dialog's "response" signal settles
 * the answer; both paths feed PanelProgress, whose flags keep an event from repeating. The dialog
 * is found through the accessory widget, so WatchDialogOf has to be called before that widget is
 * put into the dialog.
 */
#include "pagrel/print_panel.h"

namespace pagrel {

void PanelProgress::markShown() {
  if (shown_) return;
  shown_ = true;
  emit_(SimpleEvent("dialog-open"));
}

void PanelProgress::Tick(bool anyWindowVisible) {
  if (anyWindowVisible) markShown();
}

void PanelProgress::Responded(bool ok) {
  if (responded_) return;
  responded_ = true;
  accepted_ = ok;
  if (accepted_) {
    // Confirmed before any look saw the dialog: it was on screen all the same.
    markShown();
    emit_(SimpleEvent("submitting"));
  }
}

bool AnyWindowVisible() {
  GList* windows = gtk_window_list_toplevels();
  bool visible = false;
  for (GList* l = windows; l != nullptr && !visible; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // A widget that is not realized has no GdkWindow, hence the null test before asking whether it
    // is viewable.
    GdkWindow* gdk = gtk_widget_get_window(w);
    visible = gtk_widget_get_mapped(w) && gdk != nullptr && gdk_window_is_viewable(gdk);
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return visible;
}

PrintPanel::~PrintPanel() {
  if (timer_ != 0) g_source_remove(timer_);
  forgetDialog();
}

void PrintPanel::WatchDialogOf(GtkWidget* accessory) {
  g_signal_connect(accessory, "hierarchy-changed", G_CALLBACK(&PrintPanel::onHierarchyChanged), this);
}

void PrintPanel::onHierarchyChanged(GtkWidget* widget, GtkWidget*, gpointer self) {
  auto* panel = static_cast<PrintPanel*>(self);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // The signal fires on every change of ancestors, and the toplevel of an unanchored widget is
  // merely its topmost parent, so anything but a dialog is passed over.
  if (panel->dialog_ != nullptr || !GTK_IS_DIALOG(top)) return;
  panel->dialog_ = top;
  // GObject nulls dialog_ when the dialog is destroyed, so forgetDialog never touches a dead one.
  g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&panel->dialog_));
  panel->responseHandler_ = g_signal_connect(top, "response", G_CALLBACK(&PrintPanel::onResponse), panel);
  g_signal_connect(top, "map-event", G_CALLBACK(&PrintPanel::onMapped), nullptr);
}

gboolean PrintPanel::onMapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  // The panel opens in front of other windows, with the keyboard.
  gtk_window_present(GTK_WINDOW(dialog));
  return FALSE;
}

void PrintPanel::forgetDialog() {
  if (dialog_ == nullptr) return;
  if (responseHandler_ != 0) g_signal_handler_disconnect(dialog_, responseHandler_);
  responseHandler_ = 0;
  g_object_remove_weak_pointer(G_OBJECT(dialog_), reinterpret_cast<gpointer*>(&dialog_));
  dialog_ = nullptr;
}

gboolean PrintPanel::onTick(gpointer self) {
  auto* panel = static_cast<PrintPanel*>(self);
  if (!panel->progress_.shown()) panel->progress_.Tick(AnyWindowVisible());
  return G_SOURCE_CONTINUE;
}

void PrintPanel::onResponse(GtkDialog*, gint response, gpointer self) {
  auto* panel = static_cast<PrintPanel*>(self);
  if (panel->timer_ != 0) {
    g_source_remove(panel->timer_);
    panel->timer_ = 0;
  }
  // Preview is no answer: the panel comes back after it, and its next response counts.
  if (response == GTK_RESPONSE_APPLY) {
    // Letting go of this dialog allows the next one to be picked up; responded_ stays false.
    panel->forgetDialog();
    return;
  }
  panel->progress_.Responded(response == GTK_RESPONSE_OK);
}

GtkPrintOperationResult PrintPanel::RunModal(GtkPrintOperation* operation, GError** error) {
  timer_ = g_timeout_add(kVisibilityPollMs, &PrintPanel::onTick, this);
  GtkPrintOperationResult result =
      gtk_print_operation_run(operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, nullptr, error);
  // Still set if the run ended without a response; onResponse zeroes the id so the source is not
  // removed twice.
  if (timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  return result;
}

}  // namespace pagrel
