// The print view: the document's pages laid out one per printed page, each PDF page drawn into its
// page rectangle at the chosen scale or shrunk to the printable area.
#pragma once

#include <cairo.h>
#include <poppler.h>

#include <vector>

#include "pagrel/inspection.h"
#include "pagrel/layout.h"

namespace pagrel {

// What the view reads from the print operation's own settings.
struct PrintInfo {
  Size paper;              // paper size as oriented
  Rect imageable;          // printable area of the paper
  double scalingFactor = 1;
};

class PrintView {
 public:
  explicit PrintView(Rect frame) : frame_(frame) {}
  ~PrintView();
  PrintView(const PrintView&) = delete;
  PrintView& operator=(const PrintView&) = delete;

  // The document to print (a reference is kept) and its inspected page geometry, in page order.
  void SetDocument(PopplerDocument* document, std::vector<PageGeometry> pages);
  void SetPrintInfo(const PrintInfo& info) { printInfo_ = info; }
  const PrintInfo& printInfo() const { return printInfo_; }

  bool shrinkToFit() const { return shrinkToFit_; }
  void SetShrinkToFit(bool value) { shrinkToFit_ = value; }

  // Pages 1 … N, one per document page; resizes the view to hold them all.
  bool KnowsPageRange(int* first, int* count);
  Rect RectForPage(int n) const;
  // Each page rectangle is placed at the paper's origin.
  double LocationOfPrintRectX() const { return 0; }
  double LocationOfPrintRectY() const { return 0; }
  // Draws the pages whose rectangles intersect `dirty` into cr (view coordinates).
  void DrawRect(cairo_t* cr, const Rect& dirty) const;

  const Rect& frame() const { return frame_; }
  int PageCount() const { return static_cast<int>(pages_.size()); }

 private:
  Rect frame_;
  PopplerDocument* document_ = nullptr;
  std::vector<PageGeometry> pages_;
  PrintInfo printInfo_;
  bool shrinkToFit_ = false;
};

}  // namespace pagrel
