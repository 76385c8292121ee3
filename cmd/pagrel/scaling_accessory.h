// The print dialog's scaling tab: a choice between actual size and shrink to fit, with a notice.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "pagrel/arguments.h"
#include "pagrel/print_view.h"

namespace pagrel {

class ScalingAccessory {
 public:
  // Layout of the tab, in points.
  static constexpr int kSpacing = 8;
  static constexpr int kInset = 10;
  static constexpr int kWidth = 360;
  static constexpr int kNoticeWidth = 340;

  ScalingAccessory(Labels labels, PrintView* printView) : labels_(std::move(labels)), printView_(printView) {}
  ScalingAccessory(const ScalingAccessory&) = delete;
  ScalingAccessory& operator=(const ScalingAccessory&) = delete;

  // The tab's title.
  const std::string& Title() const { return labels_.Text(kLabelTitle); }
  // Builds the tab: the scaling combo box (actual size, shrink to fit) above the notice. The
  // returned widget is floating; the dialog takes it.
  GtkWidget* LoadView();
  // The combo box's action: item 1 is shrink to fit.
  void ChangeScaling(int selectedIndex) { SetShrinkToFit(selectedIndex == 1); }
  // Stores the choice and hands it to the print view, which draws every later page (printed or
  // previewed) with it.
  void SetShrinkToFit(bool value);
  bool shrinkToFit() const { return shrinkToFit_; }
  // The summary of the choice: the title as the name, the chosen item's text as the description.
  std::pair<std::string, std::string> SummaryItem() const;

 private:
  static void onChanged(GtkComboBox* combo, gpointer self);

  Labels labels_;
  PrintView* printView_;
  bool shrinkToFit_ = false;
  GtkWidget* combo_ = nullptr;
};

}  // namespace pagrel
