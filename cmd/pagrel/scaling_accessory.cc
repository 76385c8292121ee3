/*
 * Builds the scaling tab and carries the user's choice to the print view. A change in the combo
 * box runs through onChanged and ChangeScaling to SetShrinkToFit, which keeps a copy here for the
 * summary and for the next time the tab is built.
 */
#include "pagrel/scaling_accessory.h"

namespace pagrel {

GtkWidget* ScalingAccessory::LoadView() {
  combo_ = gtk_combo_box_text_new();
  // The order of the items matters: ChangeScaling takes index 1 as shrink to fit and any other as
  // actual size.
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo_), labels_.Text(kLabelActualSize).c_str());
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo_), labels_.Text(kLabelShrinkToFit).c_str());
  // Selected before "changed" is connected, so showing the stored choice does not count as a new
  // one.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo_), shrinkToFit_ ? 1 : 0);
  // The handler receives a bare pointer, so this object must outlive the combo box.
  g_signal_connect(combo_, "changed", G_CALLBACK(&ScalingAccessory::onChanged), this);
  atk_object_set_name(gtk_widget_get_accessible(combo_), Title().c_str());
  gtk_widget_set_halign(combo_, GTK_ALIGN_START);

  GtkWidget* notice = gtk_label_new(labels_.Text(kLabelNotice).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_xalign(GTK_LABEL(notice), 0);
  gtk_widget_set_halign(notice, GTK_ALIGN_START);
  gtk_widget_set_size_request(notice, kNoticeWidth, -1);
  gtk_label_set_max_width_chars(GTK_LABEL(notice), 1);  // wrap at the requested width
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(notice), attrs);
  // The label holds its own reference to the list.
  pango_attr_list_unref(attrs);
  gtk_style_context_add_class(gtk_widget_get_style_context(notice), GTK_STYLE_CLASS_DIM_LABEL);

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_container_set_border_width(GTK_CONTAINER(stack), kInset);
  gtk_widget_set_size_request(stack, kWidth, -1);
  gtk_widget_set_halign(stack, GTK_ALIGN_START);
  gtk_widget_set_valign(stack, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(stack), combo_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), notice, FALSE, FALSE, 0);
  gtk_widget_show_all(stack);
  return stack;
}

void ScalingAccessory::onChanged(GtkComboBox* combo, gpointer self) {
  // GTK gives -1 when nothing is selected, which ends up as actual size.
  static_cast<ScalingAccessory*>(self)->ChangeScaling(gtk_combo_box_get_active(combo));
}

void ScalingAccessory::SetShrinkToFit(bool value) {
  shrinkToFit_ = value;
  // Without a view the choice is still stored and summarized.
  if (printView_ != nullptr) printView_->SetShrinkToFit(value);
}

std::pair<std::string, std::string> ScalingAccessory::SummaryItem() const {
  return {Title(), labels_.Text(shrinkToFit_ ? kLabelShrinkToFit : kLabelActualSize)};
}

}  // namespace pagrel
