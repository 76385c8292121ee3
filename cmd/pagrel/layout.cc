/*
 * Works out by plain arithmetic where pages lie and how they are drawn, with y growing downwards.
 * Page n starts n - 1 strides of paper height plus kPageGap down. PlacePage takes a size as
 * DisplayedSize gives it and yields a destination, the kind of rectangle PageTransform maps the
 * media box onto.
 */
#include "pagrel/layout.h"

#include <algorithm>
#include <utility>

namespace pagrel {

Rect RectForPage(int n, Size paper) {
  return Rect{0, (n - 1) * (paper.height + kPageGap), paper.width, paper.height};
}

// The last page's gap counts too: three pages 792 high give 3 * 793 = 2379, one past the last
// page's bottom.
Size ViewSize(int pages, Size paper) { return Size{paper.width, pages * (paper.height + kPageGap)}; }

bool Intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

Size DisplayedSize(const PageGeometry& page) {
  Size s{page.mediaBox.Width(), page.mediaBox.Height()};
  if (page.rotation % 180 != 0) std::swap(s.width, s.height);
  return s;
}

Placement PlacePage(Size displayed, const Rect& pageRect, const Rect& imageable, double scalingFactor,
                    bool shrinkToFit) {
  Placement p;
  if (shrinkToFit) {
    p.target = Rect{imageable.x + pageRect.x, imageable.y + pageRect.y, imageable.width, imageable.height};
    p.scale = std::min({std::min(scalingFactor, 1.0), p.target.width / displayed.width,
                        p.target.height / displayed.height});
  } else {
    p.target = pageRect;
    p.scale = scalingFactor;
  }
  double w = displayed.width * p.scale, h = displayed.height * p.scale;
  p.destination = Rect{p.target.x + p.target.width * 0.5 - w / 2, p.target.y + p.target.height * 0.5 - h / 2, w, h};
  return p;
}

Affine PageTransform(const PageBox& media, const PageBox& crop, int rotation, const Rect& destination) {
  // Corners in an upright, y-down frame whose origin is the media box's top-left corner.
  double mx0 = std::min(media.x0, media.x1), mx1 = std::max(media.x0, media.x1);
  double my0 = std::min(media.y0, media.y1), my1 = std::max(media.y0, media.y1);
  double mw = mx1 - mx0, mh = my1 - my0;
  double cx0 = std::min(crop.x0, crop.x1) - mx0, cx1 = std::max(crop.x0, crop.x1) - mx0;
  // The flip makes the upper edge the smaller value: a crop from 300 to 360 in a box 400 high
  // becomes 40 to 100.
  double cy0 = my1 - std::max(crop.y0, crop.y1), cy1 = my1 - std::min(crop.y0, crop.y1);
  // Turning the page clockwise moves a point of the upright frame to the turned frame.
  auto turn = [&](double x, double y) -> std::pair<double, double> {
    switch (rotation) {
      case 90: return {mh - y, x};
      case 180: return {mw - x, mh - y};
      case 270: return {y, mw - x};
      default: return {x, y};
    }
  };
  auto [ax, ay] = turn(cx0, cy0);
  auto [bx, by] = turn(cx1, cy1);
  // Turning can make another corner the top-left one, so the smaller coordinates win: (360, 20)
  // and (300, 180) give (300, 20).
  double offsetX = std::min(ax, bx), offsetY = std::min(ay, by);
  double turnedWidth = rotation % 180 != 0 ? mh : mw;
  // Only the width sets the scale, so destination must keep the turned box's aspect; a zero width
  // gives 0 rather than a division by zero.
  double s = turnedWidth > 0 ? destination.width / turnedWidth : 0;
  return Affine{s, 0, 0, s, destination.x + offsetX * s, destination.y + offsetY * s};
}

}  // namespace pagrel
