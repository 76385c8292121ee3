// The print dialog as the helper runs it: reports when it becomes visible ("dialog-open", at most
// once) and when the user confirms it ("submitting", always after "dialog-open").
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "pagrel/events.h"

namespace pagrel {

// What the panel reports, apart from the toolkit: "dialog-open" once, the first time a window is
// seen or at the latest when the dialog is confirmed, then "submitting" on confirmation.
class PanelProgress {
 public:
  explicit PanelProgress(std::function<void(const Event&)> emit = Emit) : emit_(std::move(emit)) {}
  // One look at the screen.
  void Tick(bool anyWindowVisible);
  // The dialog ended; ok: with the print response. Only the first response counts.
  void Responded(bool ok);
  bool shown() const { return shown_; }
  bool accepted() const { return accepted_; }
  bool responded() const { return responded_; }

 private:
  void markShown();
  std::function<void(const Event&)> emit_;
  bool shown_ = false;
  bool accepted_ = false;
  bool responded_ = false;
};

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

  // Shows the dialog modally and, when confirmed, prints; returns the operation's result. May run
  // again after a preview: "dialog-open" is reported once in all, and the Preview response is no
  // response.
  GtkPrintOperationResult RunModal(GtkPrintOperation* operation, GError** error);

  // The dialog ended with the print response.
  bool accepted() const { return progress_.accepted(); }
  // The dialog ended (with any response).
  bool responded() const { return progress_.responded(); }

 private:
  static gboolean onTick(gpointer self);
  static void onHierarchyChanged(GtkWidget* widget, GtkWidget* previous, gpointer self);
  static void onResponse(GtkDialog* dialog, gint response, gpointer self);
  static gboolean onMapped(GtkWidget* dialog, GdkEvent* event, gpointer);
  // Stops watching the current dialog.
  void forgetDialog();
  PanelProgress progress_;
  guint timer_ = 0;
  GtkWidget* dialog_ = nullptr;
  gulong responseHandler_ = 0;
};

// Whether any window of this program is on screen.
bool AnyWindowVisible();

}  // namespace pagrel
