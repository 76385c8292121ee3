// The print dialog as the helper runs it: reports when it becomes visible ("dialog-open", at most
// once) and when the user confirms it ("submitting", always after "dialog-open").
#pragma once

#include <gtk/gtk.h>

namespace pagrel {

class PrintPanel {
 public:
  // How often the panel looks for a visible window while the dialog runs.
  static constexpr guint kVisibilityPollMs = 50;

  PrintPanel() = default;
  ~PrintPanel();
  PrintPanel(const PrintPanel&) = delete;
  PrintPanel& operator=(const PrintPanel&) = delete;

  // Watches the dialog that will hold `accessory` (the custom tab's widget) for its response.
  void WatchDialogOf(GtkWidget* accessory);

  // Shows the dialog modally and, when confirmed, prints; returns the operation's result.
  GtkPrintOperationResult RunModal(GtkPrintOperation* operation, GError** error);

  // The dialog ended with the print response.
  bool accepted() const { return accepted_; }
  // The dialog ended (with any response).
  bool responded() const { return responded_; }

 private:
  static gboolean onTick(gpointer self);
  static void onHierarchyChanged(GtkWidget* widget, GtkWidget* previous, gpointer self);
  static void onResponse(GtkDialog* dialog, gint response, gpointer self);
  void markShown();

  bool shown_ = false;
  bool accepted_ = false;
  bool responded_ = false;
  guint timer_ = 0;
  GtkWidget* dialog_ = nullptr;
  gulong responseHandler_ = 0;
};

// Whether any window of this program is on screen.
bool AnyWindowVisible();

}  // namespace pagrel
