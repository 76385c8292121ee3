/*
 * Lays out print pages as zoomed sheets in one column and shows them in a modal GTK window.
 * ShowPreviewWindow fixes the layout once from the view's paper and page count, then keeps it with
 * the view pointer and the callback in a heap previewState that onDraw and onDestroy share.
 * Drawing goes from onDraw through DrawPreview to the view. Escape and the header's close button
 * both end in onDestroy, which frees the state and runs the callback.
 */
#include "pagrel/preview_window.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace pagrel {

Rect PreviewLayout::Sheet(int n) const {
  const double w = paper.width * zoom, h = paper.height * zoom;
  return Rect{kGap, kGap + (n - 1) * (h + kGap), w, h};
}

Size PreviewLayout::Extent() const {
  return Size{paper.width * zoom + 2 * kGap, kGap + pages * (paper.height * zoom + kGap)};
}

PreviewLayout LayoutPreview(Size paper, int pages) {
  PreviewLayout layout;
  layout.paper = paper;
  layout.pages = pages;
  // An empty paper keeps zoom 1 and avoids a division by zero. Otherwise the tighter limit wins:
  // 612 by 792 gives about min(0.784, 0.783), so the sheet is 620 high.
  if (paper.width > 0 && paper.height > 0) {
    layout.zoom = std::min(PreviewLayout::kSheetWidth / paper.width, PreviewLayout::kSheetHeight / paper.height);
  }
  return layout;
}

void DrawPreview(cairo_t* cr, const PrintView& view, const PreviewLayout& layout) {
  for (int n = 1; n <= layout.pages; ++n) {
    const Rect sheet = layout.Sheet(n);
    cairo_save(cr);
    cairo_rectangle(cr, sheet.x, sheet.y, sheet.width, sheet.height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The path is kept so that the same rectangle can clip the page's drawing to its own sheet.
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    // The page exactly as it prints: its page rectangle at the paper's origin, at the sheet's zoom.
    const Rect r = view.RectForPage(n);
    cairo_translate(cr, sheet.x, sheet.y);
    cairo_scale(cr, layout.zoom, layout.zoom);
    // Cairo applies the last call first: the page's corner moves to the origin, is zoomed, then
    // lands on the sheet.
    cairo_translate(cr, -r.x, -r.y);
    view.DrawRect(cr, r);
    cairo_restore(cr);
  }
}

namespace {

struct previewState {
  // Borrowed: the view must outlive the window, which draws from it until destroyed.
  const PrintView* view;
  PreviewLayout layout;
  std::function<void()> closed;
};

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* state = static_cast<previewState*>(data);
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_paint(cr);
  DrawPreview(cr, *state->view, state->layout);
  return TRUE;
}

gboolean onKey(GtkWidget* window, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_destroy(window);
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<previewState*>(data);
  // The callback is moved out before the state that holds it is deleted, so it can still run
  // afterwards.
  std::function<void()> closed = std::move(state->closed);
  delete state;
  if (closed) closed();
}

}  // namespace

void ShowPreviewWindow(GtkWindow* parent, const std::string& title, const PrintView* view, std::function<void()> closed) {
  auto* state = new previewState{view, LayoutPreview(view->printInfo().paper, view->PageCount()), std::move(closed)};
  const Size extent = state->layout.Extent();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  // The close button is drawn by the window itself, so it is there with or without a window manager.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);

  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, static_cast<int>(std::ceil(extent.width)), static_cast<int>(std::ceil(extent.height)));
  g_signal_connect(area, "draw", G_CALLBACK(&onDraw), state);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // With no horizontal scrolling the window must be as wide as the sheets, hence the natural width
  // passed up below.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  // The height asked for stops at 620 + 2 * 12 = 644 pixels, one full sheet with its gaps; a
  // shorter drawing asks only for its own height.
  gtk_scrolled_window_set_min_content_height(
      GTK_SCROLLED_WINDOW(scrolled),
      static_cast<int>(std::ceil(std::min(extent.height, PreviewLayout::kSheetHeight + 2 * PreviewLayout::kGap))));
  gtk_container_add(GTK_CONTAINER(scrolled), area);
  gtk_container_add(GTK_CONTAINER(window), scrolled);

  g_signal_connect(window, "key-press-event", G_CALLBACK(&onKey), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&onDestroy), state);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace pagrel
