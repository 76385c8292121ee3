// The update feed file: arbitrary bytes are refused with one of the feed errors or verify to a
// valid feed. Inputs of the form 's' + feed JSON that decode as a feed are also signed with a
// fuzzing-only key and must verify back to the same feed; the offer chosen from a valid feed is
// one of its releases.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "releasefeed/releasefeed.h"

namespace {

// A key made for this fuzz target only; it signs nothing else.
constexpr std::string_view fuzzPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIOSMFpzlHZHDfjOu/Rp7yHpR82lJEB8IjvdTpAVC6k+J
-----END PRIVATE KEY-----
)";

std::string publicPem() {
  return "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAQ1GKbpOVbyI7lAK+FEtMrpy13MSoa1zmNTEXXHa2CkY=\n"
         "-----END PUBLIC KEY-----\n";
}

void check(const base::Result<releasefeed::Feed>& feed) {
  if (!feed.ok()) {
    if (!base::Is(feed.error(), releasefeed::ErrInvalidFeed()) &&
        !base::Is(feed.error(), releasefeed::ErrInvalidSignature())) {
      __builtin_trap();
    }
    return;
  }
  if (!releasefeed::ValidFeed(*feed)) __builtin_trap();
  for (int bucket : {0, 50, 99}) {
    auto offer = releasefeed::ChooseOffer(*feed, "stable", "1.0.0", bucket);
    if (offer && !releasefeed::FindRelease(*feed, offer->Version)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const releasemanifest::Key publicKey = std::move(releasemanifest::LoadPublicKey(publicPem())).value();
  static const releasemanifest::Key privateKey = std::move(releasemanifest::LoadPrivateKey(fuzzPrivateKey)).value();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(releasefeed::VerifyFeed(bytes, publicKey));
  if (!bytes.empty() && bytes[0] == 's') {
    releasefeed::Feed feed;
    if (!strictjson::Decode(bytes.substr(1), &feed, 5)) {
      auto file = releasefeed::SignFeed(feed, privateKey);
      if (file.ok()) {
        auto back = releasefeed::VerifyFeed(*file, publicKey);
        if (!back.ok() || !(*back == feed)) __builtin_trap();
      }
    }
  }
  return 0;
}
