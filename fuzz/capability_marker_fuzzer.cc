// The update capability marker parser: arbitrary bytes are either refused with the marker error
// or yield a valid marker whose canonical bytes are exactly the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updatecapability/updatecapability.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<updatecapability::Marker> marker = updatecapability::Parse(bytes);
  if (!marker.ok()) {
    if (!base::Is(marker.error(), updatecapability::ErrInvalidMarker())) __builtin_trap();
    return 0;
  }
  if (!updatecapability::validMarker(*marker)) __builtin_trap();
  base::Result<std::string> canonical = updatecapability::canonicalBytes(*marker);
  if (!canonical.ok() || *canonical != bytes) __builtin_trap();
  return 0;
}
