/*
 * Draws PDF pages with cairo into page rectangles that share one view coordinate system.
 * SetDocument and the print settings come first, since page count, rectangles and scale are all
 * read from them at draw time.
 */
#include "pagrel/print_view.h"

#include <utility>

namespace pagrel {

PrintView::~PrintView() {
  if (document_ != nullptr) g_object_unref(document_);
}

void PrintView::SetDocument(PopplerDocument* document, std::vector<PageGeometry> pages) {
  // The new reference is taken before the old one is dropped, so setting the same document again
  // cannot free it.
  if (document != nullptr) g_object_ref(document);
  if (document_ != nullptr) g_object_unref(document_);
  document_ = document;
  pages_ = std::move(pages);
}

bool PrintView::KnowsPageRange(int* first, int* count) {
  *first = 1;
  *count = PageCount();
  // Three pages on 612 x 792 paper give a frame 2379 high, 793 for each page.
  Size size = ViewSize(PageCount(), printInfo_.paper);
  frame_ = Rect{0, 0, size.width, size.height};
  return true;
}

Rect PrintView::RectForPage(int n) const { return pagrel::RectForPage(n, printInfo_.paper); }

void PrintView::DrawRect(cairo_t* cr, const Rect& dirty) const {
  if (document_ == nullptr) return;
  for (int i = 0; i < PageCount(); ++i) {
    Rect r = RectForPage(i + 1);
    if (!Intersects(r, dirty)) continue;
    const PageGeometry& geometry = pages_[static_cast<size_t>(i)];
    Placement placement =
        PlacePage(DisplayedSize(geometry), r, printInfo_.imageable, printInfo_.scalingFactor, shrinkToFit_);
    // Poppler counts pages from 0, RectForPage from 1.
    PopplerPage* page = poppler_document_get_page(document_, i);
    if (page == nullptr) continue;
    PopplerRectangle crop{};
    poppler_page_get_crop_box(page, &crop);
    Affine t = PageTransform(geometry.mediaBox, PageBox{crop.x1, crop.y1, crop.x2, crop.y2}, geometry.rotation,
                             placement.destination);
    cairo_save(cr);
    // The clip is in view coordinates, so it must precede the page transform; it cuts an oversized
    // page at its own rectangle.
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.xx, t.yx, t.xy, t.yy, t.x0, t.y0);
    cairo_transform(cr, &m);
    poppler_page_render_for_printing(page, cr);
    cairo_restore(cr);
    g_object_unref(page);
  }
}

}  // namespace pagrel
