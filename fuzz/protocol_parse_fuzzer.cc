// One protocol parser on arbitrary bytes, chosen at compile time. A document that parses must
// encode canonically and parse again to the same record; a refusal must carry a ValidationError.
#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

namespace {

#if defined(FUZZ_REQUEST)
auto parse(std::string_view raw) { return protocol::ParseOperationRequestPayload(raw); }
std::string encode(const protocol::OperationRequestPayload& d) { return protocol::EncodeOperationRequestPayload(d); }
#elif defined(FUZZ_STATE)
auto parse(std::string_view raw) { return protocol::ParseOperationStateDocument(raw); }
std::string encode(const protocol::OperationStateDocument& d) { return protocol::EncodeOperationStateDocument(d); }
#elif defined(FUZZ_RESULT)
auto parse(std::string_view raw) { return protocol::ParseOperationResultDocument(raw); }
std::string encode(const protocol::OperationResultDocument& d) { return protocol::EncodeOperationResultDocument(d); }
#elif defined(FUZZ_ACKNOWLEDGEMENT)
auto parse(std::string_view raw) { return protocol::ParseHealthAcknowledgement(raw); }
std::string encode(const protocol::HealthAcknowledgement& d) { return protocol::EncodeHealthAcknowledgement(d); }
#elif defined(FUZZ_PROGRESS)
auto parse(std::string_view raw) { return protocol::ParseHealthProgress(raw); }
std::string encode(const protocol::HealthProgress& d) { return protocol::EncodeHealthProgress(d); }
#else
#error "define the parser to fuzz"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(raw);
  if (!parsed.ok()) {
    if (protocol::ValidationErrorCodeOf(parsed.error()).empty()) __builtin_trap();
    return 0;
  }
  auto again = parse(encode(*parsed));
  if (!again.ok() || !(*again == *parsed)) __builtin_trap();
  return 0;
}
