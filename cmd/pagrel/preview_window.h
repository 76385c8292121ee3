// The print preview: the pages drawn by the print view exactly as they will print (paper, scale,
// scaling choice), each on a sheet of its paper, in a window of the helper's own. Closing it (its
// close button or Escape) returns to the print panel.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "pagrel/layout.h"
#include "pagrel/print_view.h"

namespace pagrel {

// Where the sheets lie in the preview: each page's paper at `zoom`, stacked with `gap` around
// them.
struct PreviewLayout {
  static constexpr double kGap = 12;           // pixels around and between sheets
  static constexpr double kSheetWidth = 480;   // pixels a sheet is wide at most
  static constexpr double kSheetHeight = 620;  // pixels a sheet is high at most

  Size paper;
  int pages = 0;
  double zoom = 1;

  // The sheet of page n (from 1), in pixels.
  Rect Sheet(int n) const;
  // The whole drawing.
  Size Extent() const;
};

PreviewLayout LayoutPreview(Size paper, int pages);

// Draws every sheet: a white paper with the page printed on it as the view prints it.
void DrawPreview(cairo_t* cr, const PrintView& view, const PreviewLayout& layout);

// Shows the preview of the view's pages as a modal window over `parent` (may be null) and calls
// `closed` once when the window goes away. The view's print settings must be set.
void ShowPreviewWindow(GtkWindow* parent, const std::string& title, const PrintView* view, std::function<void()> closed);

}  // namespace pagrel
