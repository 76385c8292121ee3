// The health endpoint's reading of one incoming frame: arbitrary bytes arriving in arbitrary
// pieces are framed, recognised and verified. A frame is never empty, never longer than the limit
// and never holds a newline; a recognised document is exactly one of the two kinds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "health/exchange.h"

namespace {

// Hands out the input in pieces whose sizes come from the input's first byte.
class pieceReader final : public base::Reader {
 public:
  pieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t len) override {
    if (data_.empty()) return base::ErrEOF();
    size_t n = std::min({len, piece_, data_.size()});
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  pieceReader reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  auto frame = health::readFrame(reader, 4096);
  if (!frame.ok()) {
    if (!base::Is(frame.error(), health::errFrameBoundary())) __builtin_trap();
    return 0;
  }
  if (frame->empty() || frame->size() > 4096 || frame->find('\n') != std::string::npos) __builtin_trap();

  auto incoming = health::parseIncomingHealthFrame(*frame);
  if (!incoming.ok()) return 0;
  if (incoming->Acknowledgement.has_value() == incoming->Progress.has_value()) __builtin_trap();

  health::Expectation expected{"0123abcd-0123-4abc-8def-0123456789ab",
                               std::string(64, 'd'),
                               std::string(64, 'a'),
                               "2.0.0",
                               {4242, "linux:100:000001"},
                               {"posix", 1000u, ""}};
  health::PeerIdentity peer{expected.Process, expected.Principal};
  if (incoming->Acknowledgement) {
    // A verdict for every recognised acknowledgement, and a replay is always refused.
    (void)health::Verify(expected, peer, *incoming->Acknowledgement, false);
    if (health::Verify(expected, peer, *incoming->Acknowledgement, true) != health::RejectionReplay) __builtin_trap();
  } else {
    (void)health::VerifyProgress(expected, peer, *incoming->Progress);
  }
  return 0;
}
