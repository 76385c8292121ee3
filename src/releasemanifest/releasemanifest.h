// Release manifests: a small JSON document naming one release's product, edition, platform,
// architecture, version and installer SHA-256, signed with Ed25519 and carried in a JSON envelope.
//
// The envelope (at most EnvelopeMaxBytes, strict JSON, no other keys):
//   {"schemaVersion":1,"manifest":"<base64url>","signature":"<base64url>"}
// "manifest" is the manifest document's exact bytes, "signature" the 64-byte Ed25519 signature
// over exactly those bytes; both are unpadded base64url, decoded strictly. The manifest document
// must be the canonical compact encoding of a valid Manifest (members in the order below):
//   {"schemaVersion":1,"product":"...","edition":"...","platform":"...","arch":"...",
//    "version":"...","installerSha256":"..."}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "strictjson/strictjson.h"

namespace releasemanifest {

inline constexpr int64_t SchemaVersion = 1;
// Largest envelope accepted, and largest manifest document inside it.
inline constexpr size_t EnvelopeMaxBytes = 16384;
inline constexpr size_t ManifestMaxBytes = 4096;

// The envelope or the manifest inside it is malformed, oversize, not canonical or not valid.
const base::Error& ErrInvalidManifest();  // "release manifest is invalid"
// The signature does not verify with the given key (wrong key or altered bytes).
const base::Error& ErrInvalidSignature();  // "release manifest signature is invalid"
// A PEM key could not be read as an Ed25519 key of the wanted kind.
const base::Error& ErrInvalidKey();  // "release manifest key is invalid"

struct Manifest {
  int64_t SchemaVersion = 0;    // "schemaVersion": 1
  std::string Product;          // "product": product pattern
  std::string Edition;          // "edition": "public" or "testing"
  std::string Platform;         // "platform": an operation platform ("macos", ...)
  std::string Arch;             // "arch": the architecture that goes with the platform
  std::string Version;          // "version": a desktop version
  std::string InstallerSha256;  // "installerSha256": 64 lower-case hexadecimal digits
  bool operator==(const Manifest&) const = default;
};

constexpr auto JSONFields(const Manifest*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &Manifest::SchemaVersion), Field("product", &Manifest::Product),
                            Field("edition", &Manifest::Edition), Field("platform", &Manifest::Platform),
                            Field("arch", &Manifest::Arch), Field("version", &Manifest::Version),
                            Field("installerSha256", &Manifest::InstallerSha256));
}

// Every member within its rules (see Manifest).
bool ValidManifest(const Manifest& manifest);

// An Ed25519 key loaded from PEM; move-only owner of the library's key object.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool valid() const { return pkey_ != nullptr; }
  void* native() const { return pkey_; }  // EVP_PKEY*

 private:
  friend base::Result<Key> LoadPublicKey(std::string_view pem);
  friend base::Result<Key> LoadPrivateKey(std::string_view pem);
  explicit Key(void* pkey) : pkey_(pkey) {}
  void* pkey_ = nullptr;
};

// A fresh Ed25519 key pair in PEM form (PKCS#8 private key, SubjectPublicKeyInfo public key).
struct KeyPairPem {
  std::string PrivatePem;
  std::string PublicPem;
};
base::Result<KeyPairPem> GenerateKeyPair();

// An Ed25519 public key ("PUBLIC KEY" PEM) or private key ("PRIVATE KEY" PEM, unencrypted);
// anything else is ErrInvalidKey.
base::Result<Key> LoadPublicKey(std::string_view pem);
base::Result<Key> LoadPrivateKey(std::string_view pem);

// The 64-byte Ed25519 signature of the bytes, and its check (any other size or a key of the
// wrong kind does not verify). Shared with the update feed, which is signed with the same keys.
base::Result<std::string> SignBytes(std::string_view bytes, const Key& privateKey);
bool VerifyBytes(std::string_view bytes, std::string_view signature, const Key& publicKey);

// Checks the envelope strictly and the signature with the public key and gives the manifest.
// Malformed, oversize or non-canonical input: ErrInvalidManifest; a signature that does not
// verify: ErrInvalidSignature; a key that is not an Ed25519 public key: ErrInvalidKey.
base::Result<Manifest> Verify(std::string_view envelope, const Key& publicKey);
base::Result<Manifest> Verify(std::string_view envelope, std::string_view publicKeyPem);

// The envelope bytes (compact JSON, no trailing line feed) of the manifest signed with the
// private key. An invalid manifest: ErrInvalidManifest; an unusable key: ErrInvalidKey.
base::Result<std::string> Sign(const Manifest& manifest, const Key& privateKey);
base::Result<std::string> Sign(const Manifest& manifest, std::string_view privateKeyPem);

}  // namespace releasemanifest
