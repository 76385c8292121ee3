// Helper frames as they come off the connection, through the session the client reads with: the
// open response, then action responses until the stream or a frame fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "helperwire/session.h"
#include "testio/testio.h"

namespace {

using testio::BytesReader;
using testio::DiscardWriter;

const helperwire::Reference kReference{"0b7f6c1e-8a3d-4e2f-9c51-2d7e4a6b8c90",
                                       "9f2c1a7d3e5b8c4f6a0d2e1b7c9f3a5d8e6b4c2a0f1d3e5b7c9a1f3e5d7b9c1a"};
const char kNonce[] = "2b4d6f8a0c1e3a5c7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c";

const transaction::Action kActions[] = {{"prepare", ""}, {"install", "target"}, {"rollback", "rollback"},
                                        {"finalize", ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DiscardWriter writer;
  {
    BytesReader reader(input);
    auto session = helperwire::NewSession(&reader, &writer);
    (void)(*session)->ReadReady(kReference, kNonce);
  }
  {
    BytesReader reader(input);
    auto session = helperwire::NewSession(&reader, &writer);
    // A refused frame is consumed whole, so the frames after it are read too; past the end of
    // the input every read fails at once.
    for (size_t i = 0; i < 32; ++i) {
      const transaction::Action& action = kActions[i % 4];
      (void)(*session)->ReadExpectedActionResponse(kReference, action, action.Verb == "finalize" ? "cleanup" : "");
    }
  }
  return 0;
}
