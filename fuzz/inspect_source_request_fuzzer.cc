// The inspect-source request: the input both as the decoded document and as the encoded argument.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "ravelon/inspect_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)ravelon::decodeInspectSourceRequest(raw);
  (void)ravelon::parseInspectSourceRequest({"v1", base::EncodeBase64URL(raw)});
  (void)ravelon::parseInspectSourceRequest({"v1", raw});
  return 0;
}
