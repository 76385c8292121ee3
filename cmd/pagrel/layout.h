// The arithmetic of the print view: where each document page lies in the view, and where and at
// which scale a PDF page is drawn into its page rectangle. Pure functions; the view calls them.
#pragma once

#include "pagrel/inspection.h"

namespace pagrel {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Gap between two laid-out pages, in points.
inline constexpr double kPageGap = 1;

// The rectangle of page n (from 1) in the view: pages of the paper's size stacked with a gap.
Rect RectForPage(int n, Size paper);
// The view's size for `pages` pages.
Size ViewSize(int pages, Size paper);
// Whether two rectangles overlap in an area (touching edges do not).
bool Intersects(const Rect& a, const Rect& b);

// The media box size as the page is seen: width and height exchanged when the page is turned by a
// quarter turn (rotation not a multiple of 180 degrees).
Size DisplayedSize(const PageGeometry& page);

struct Placement {
  Rect target;       // the rectangle the page is fitted or centred in
  double scale = 0;  // the drawing scale
  Rect destination;  // where the displayed page lands, centred in target
};

// Places a page into its page rectangle `pageRect`. `imageable` is the printable area of the
// paper, `scalingFactor` the print settings' scale. Shrinking to fit targets the printable area
// (moved by the page rectangle's origin) and never enlarges beyond 1 or the user's scale;
// otherwise the page is drawn at the user's scale centred on its page rectangle.
Placement PlacePage(Size displayed, const Rect& pageRect, const Rect& imageable, double scalingFactor,
                    bool shrinkToFit);

// An affine transform in cairo's order: x' = xx*x + xy*y + x0, y' = yx*x + yy*y + y0.
struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
};

// The transform from the renderer's page space to the view. The renderer draws a page turned by
// `rotation`, with y growing downwards, its origin at the top-left corner of the turned crop box
// (`crop`, in the file's coordinates). The result maps the turned media box onto `destination`
// (aspect kept, no extra turn), so the crop box lands at its place inside it.
Affine PageTransform(const PageBox& media, const PageBox& crop, int rotation, const Rect& destination);

}  // namespace pagrel
