// The frames the install helper daemon reads, as they come off a connection: the open frame,
// then action frames until the stream or a frame fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "helperwire/frame.h"
#include "open_checks.h"
#include "testio/testio.h"

namespace {

using testio::BytesReader;
using testio::DiscardWriter;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  DiscardWriter writer;
  auto frames = helperwire::NewFramer(&reader, &writer);
  base::Result<std::string> open = frames->ReadFrame();
  if (!open.ok()) return 0;
  std::optional<helperwire::OpenRequest> request = installhelper::DecodeOpenFrame(*open);
  helperwire::Reference reference{"0b7f6c1e-8a3d-4e2f-9c51-2d7e4a6b8c90",
                                  "9f2c1a7d3e5b8c4f6a0d2e1b7c9f3a5d8e6b4c2a0f1d3e5b7c9a1f3e5d7b9c1a"};
  if (request) reference = {request->OperationID, request->RequestDigest};
  for (int i = 0; i < 32; ++i) {
    base::Result<std::string> body = frames->ReadFrame();
    if (!body.ok()) break;
    (void)installhelper::DecodeActionFrame(*body, reference);
  }
  return 0;
}
