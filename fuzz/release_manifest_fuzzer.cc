// The release manifest envelope: arbitrary bytes are refused with one of the manifest errors or
// verify to a valid manifest. Inputs of the form 's' + manifest JSON that decode as a manifest are
// also signed with a fuzzing-only key and must verify back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "releasemanifest/releasemanifest.h"

namespace {

// A key made for this fuzz target only; it signs nothing else.
constexpr std::string_view fuzzPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIOSMFpzlHZHDfjOu/Rp7yHpR82lJEB8IjvdTpAVC6k+J
-----END PRIVATE KEY-----
)";

const releasemanifest::Key& privateKey() {
  static const releasemanifest::Key key = std::move(releasemanifest::LoadPrivateKey(fuzzPrivateKey)).value();
  return key;
}

std::string publicPem() {
  return "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAQ1GKbpOVbyI7lAK+FEtMrpy13MSoa1zmNTEXXHa2CkY=\n"
         "-----END PUBLIC KEY-----\n";
}

void check(const base::Result<releasemanifest::Manifest>& manifest) {
  if (!manifest.ok()) {
    if (!base::Is(manifest.error(), releasemanifest::ErrInvalidManifest()) &&
        !base::Is(manifest.error(), releasemanifest::ErrInvalidSignature())) {
      __builtin_trap();
    }
    return;
  }
  if (!releasemanifest::ValidManifest(*manifest)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const releasemanifest::Key publicKey = std::move(releasemanifest::LoadPublicKey(publicPem())).value();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(releasemanifest::Verify(bytes, publicKey));
  if (!bytes.empty() && bytes[0] == 's') {
    releasemanifest::Manifest m;
    if (!strictjson::Decode(bytes.substr(1), &m, 2)) {
      auto envelope = releasemanifest::Sign(m, privateKey());
      if (envelope.ok()) {
        auto back = releasemanifest::Verify(*envelope, publicKey);
        if (!back.ok() || !(*back == m)) __builtin_trap();
      }
    }
  }
  return 0;
}
