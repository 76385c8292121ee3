// The print helper's PDF inspection over arbitrary bytes: it never crashes, and either refuses
// with one of its two codes and no pages, or reports at least one page, each with a finite size
// greater than zero and a quarter-turn rotation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pagrel/inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pagrel::Inspection got = pagrel::InspectPdf(bytes);
  if (got.failure) {
    if (*got.failure != pagrel::kInvalidPdf && *got.failure != pagrel::kInvalidPage) __builtin_trap();
    if (!got.pages.empty()) __builtin_trap();
    return 0;
  }
  if (got.pages.empty()) __builtin_trap();
  for (const pagrel::PageGeometry& page : got.pages) {
    double w = page.mediaBox.Width(), h = page.mediaBox.Height();
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) __builtin_trap();
    if (page.rotation != 0 && page.rotation != 90 && page.rotation != 180 && page.rotation != 270) __builtin_trap();
  }
  return 0;
}
