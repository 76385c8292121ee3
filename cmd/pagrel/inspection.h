// Inspection of a PDF's structure: the page list with each page's media box (normalised) and rotation
// (inherited values resolved along the page tree). Needs no display and no renderer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagrel/events.h"

namespace pagrel {

// A page box in default user space units (points): its lower-left and upper-right corners.
struct PageBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double Width() const { return x1 - x0; }
  double Height() const { return y1 - y0; }
};

struct PageGeometry {
  PageBox mediaBox;
  int rotation = 0;  // 0, 90, 180 or 270 (clockwise)
};

struct Inspection {
  std::optional<std::string_view> failure;  // kInvalidPdf or kInvalidPage
  std::vector<PageGeometry> pages;
};

// Inspects PDF bytes. "invalid-pdf" when they cannot be read as a PDF, need a password or have no
// pages; "invalid-page" when a page is missing or its media box is missing, malformed, or has a
// width or height that is not finite or is 0. A box counts by its size: whichever pair of opposite
// corners it lists, it is normalised first. Inherited boxes and rotation are resolved along the
// page tree. Never throws.
Inspection InspectPdf(std::string_view bytes);

// The sizes a "prepared" event reports.
std::vector<PageSize> PageSizes(const std::vector<PageGeometry>& pages);

// Reads a whole file; nullopt when it cannot be opened or read as a regular file.
std::optional<std::string> ReadDocumentFile(const std::string& path);

}  // namespace pagrel
