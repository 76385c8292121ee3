#include "pagrel/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "base/fd.h"

namespace pagrel {

namespace {

// The box of an array of exactly four numbers, normalised so that (x0, y0) is its lower-left
// corner: a box may be given by either pair of opposite corners. nullopt for anything else.
std::optional<PageBox> readBox(QPDFObjectHandle box) {
  if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = box.getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
  }
  return PageBox{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

bool usable(const PageBox& box) {
  double w = box.Width(), h = box.Height();
  return std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0;
}

// /Rotate as a clockwise quarter turn. Values that are not whole multiples of 90 degrees are not
// rotations a page can have and count as none.
int readRotation(QPDFObjectHandle page) {
  QPDFObjectHandle rotate = page.getKey("/Rotate");
  if (!rotate.isInteger()) return 0;
  long long r = rotate.getIntValue() % 360;
  if (r < 0) r += 360;
  return r % 90 == 0 ? static_cast<int>(r) : 0;
}

Inspection failed(std::string_view code) {
  Inspection out;
  out.failure = code;
  return out;
}

}  // namespace

Inspection InspectPdf(std::string_view bytes) {
  QPDF pdf;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    // Warnings about damaged files are the document's business, not this program's output.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    pdf.setLogger(logger);
    pdf.setSuppressWarnings(true);
    // No password is tried beyond the empty one: a document that needs one is locked.
    pdf.processMemoryFile("document", bytes.data(), bytes.size(), nullptr);
    // Inherited attributes come from the page's ancestors in the page tree, as the renderer walks
    // it, never from a /Parent entry that may point elsewhere: they are pushed down the tree onto
    // the pages and then read from each page's own dictionary.
    QPDFPageDocumentHelper helper(pdf);
    helper.pushInheritedAttributesToPage();
    pages = helper.getAllPages();
  } catch (const std::exception&) {
    return failed(kInvalidPdf);
  }
  if (pages.empty()) return failed(kInvalidPdf);

  Inspection out;
  out.pages.reserve(pages.size());
  for (QPDFPageObjectHelper& page : pages) {
    try {
      QPDFObjectHandle dict = page.getObjectHandle();
      if (!dict.isDictionary()) return failed(kInvalidPage);
      std::optional<PageBox> media = readBox(dict.getKey("/MediaBox"));
      if (!media || !usable(*media)) return failed(kInvalidPage);
      out.pages.push_back(PageGeometry{*media, readRotation(dict)});
    } catch (const std::exception&) {
      // The page's objects cannot be read.
      return failed(kInvalidPage);
    }
  }
  return out;
}

std::vector<PageSize> PageSizes(const std::vector<PageGeometry>& pages) {
  std::vector<PageSize> sizes;
  sizes.reserve(pages.size());
  for (const PageGeometry& page : pages) sizes.push_back(PageSize{page.mediaBox.Width(), page.mediaBox.Height()});
  return sizes;
}

std::optional<std::string> ReadDocumentFile(const std::string& path) {
  // Non-blocking so that a FIFO at the path cannot hold the open; it is refused just below.
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace pagrel
