/*
 * Signs and verifies release manifests with Ed25519 through OpenSSL. Signing validates a manifest,
 * encodes it to its canonical bytes, signs those and wraps both in a JSON envelope; verifying
 * takes the same path backwards and trusts no field until the signature over the raw bytes holds.
 * Keys come from PEM text and live in a move-only Key, which frees the OpenSSL object. The PEM
 * overloads load a key and pass on to the overloads that take a Key.
 */
#include "releasemanifest/releasemanifest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "protocol/protocol.h"

namespace releasemanifest {
namespace {

// The fixed length of an Ed25519 signature, used both to size the output buffer and to turn away
// signatures of another length.
constexpr size_t signatureBytes = 64;
// Besides limiting the input, this keeps the size well inside int, which readPEM casts it to.
constexpr size_t keyFileMaxBytes = 16384;
// Serves for the manifest document too, which is just as flat.
constexpr int envelopeDepth = 2;  // an object of scalars

// The envelope record.
struct envelope {
  int64_t SchemaVersion = 0;
  std::string Manifest;
  std::string Signature;
};

// The pointer parameter only selects this overload by record type; its value is not used.
constexpr auto JSONFields(const envelope*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &envelope::SchemaVersion),
                            Field("manifest", &envelope::Manifest), Field("signature", &envelope::Signature));
}

void freeKey(void* pkey) { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

// Accepts null, so the result of a failed read or of an empty Key can be passed in without a
// check.
bool isEd25519(EVP_PKEY* pkey) { return pkey != nullptr && EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519; }

// The caller owns the returned key and must free it. Null stands for each failure: empty or
// oversize text, no PEM block of the wanted kind, or an encrypted private key. The BIO reads the
// caller's memory directly, which is enough since it is freed before returning.
EVP_PKEY* readPEM(std::string_view pem, bool isPrivate) {
  if (pem.empty() || pem.size() > keyFileMaxBytes) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  // No password callback: an encrypted private key is refused rather than prompted for.
  auto noPassword = [](char*, int, int, void*) -> int { return -1; };
  EVP_PKEY* pkey = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr)
                             : PEM_read_bio_PUBKEY(bio, nullptr, noPassword, nullptr);
  BIO_free(bio);
  return pkey;
}

// Whether the key holds private material (a public key loaded as such has none).
bool hasPrivatePart(EVP_PKEY* pkey) {
  // With a null buffer OpenSSL reports only the length, so no secret bytes are copied out.
  size_t len = 0;
  return EVP_PKEY_get_raw_private_key(pkey, nullptr, &len) == 1 && len > 0;
}

}  // namespace

const base::Error& ErrInvalidManifest() {
  static const base::Error err = base::NewError("release manifest is invalid");
  return err;
}
const base::Error& ErrInvalidSignature() {
  static const base::Error err = base::NewError("release manifest signature is invalid");
  return err;
}
const base::Error& ErrInvalidKey() {
  static const base::Error err = base::NewError("release manifest key is invalid");
  return err;
}

// Used by both Sign and Verify, so a manifest that can be signed also passes the rules on the
// receiving side. Platform and architecture are checked as a pair: each may be a known name and
// the combination still be refused.
bool ValidManifest(const Manifest& m) {
  return m.SchemaVersion == SchemaVersion && protocol::IsValidProduct(m.Product) &&
         std::find(protocol::Editions.begin(), protocol::Editions.end(), m.Edition) != protocol::Editions.end() &&
         protocol::validTarget(protocol::Target{m.Platform, m.Arch}) && protocol::IsValidDesktopVersion(m.Version) &&
         protocol::IsValidSHA256(m.InstallerSha256);
}

Key::~Key() { freeKey(pkey_); }
// The source is left null, so its destructor frees nothing and the key has one owner.
Key::Key(Key&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
Key& Key::operator=(Key&& other) noexcept {
  // Without this test, self-assignment would free the key and then store the dangling pointer
  // again.
  if (this != &other) {
    freeKey(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}

base::Result<Key> LoadPublicKey(std::string_view pem) {
  EVP_PKEY* pkey = readPEM(pem, false);
  // An RSA key can parse without error, so the algorithm is checked separately. The key is freed
  // here because no Key owns it yet.
  if (!isEd25519(pkey)) {
    EVP_PKEY_free(pkey);
    return ErrInvalidKey();
  }
  return Key(pkey);
}

base::Result<Key> LoadPrivateKey(std::string_view pem) {
  EVP_PKEY* pkey = readPEM(pem, true);
  if (!isEd25519(pkey) || !hasPrivatePart(pkey)) {
    EVP_PKEY_free(pkey);
    return ErrInvalidKey();
  }
  return Key(pkey);
}

base::Result<std::string> SignBytes(std::string_view bytes, const Key& privateKey) {
  auto* pkey = static_cast<EVP_PKEY*>(privateKey.native());
  // Stops default-constructed keys and keys from LoadPublicKey, which have the right algorithm but
  // nothing to sign with.
  if (!isEd25519(pkey) || !hasPrivatePart(pkey)) return ErrInvalidKey();
  std::string signature(signatureBytes, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which is
  // compared below.
  size_t len = signature.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return ErrInvalidKey();
  int signedOK = 0;
  // Ed25519 hashes internally, so no digest is named, and OpenSSL supports it only through the
  // one-shot call over the whole message, not through update calls.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    signedOK = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &len,
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  EVP_MD_CTX_free(md);
  if (signedOK != 1 || len != signatureBytes) return ErrInvalidKey();
  return signature;
}

bool VerifyBytes(std::string_view bytes, std::string_view signature, const Key& publicKey) {
  auto* pkey = static_cast<EVP_PKEY*>(publicKey.native());
  // A private key passes as well, since it also holds the public half.
  if (!isEd25519(pkey) || signature.size() != signatureBytes) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  int verified = 0;
  if (EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    verified = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  EVP_MD_CTX_free(md);
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return verified == 1;
}

// The order of checks decides which error the caller sees: an unusable key is reported before the
// envelope is looked at, and a malformed envelope before a bad signature.
base::Result<Manifest> Verify(std::string_view envelopeBytes, const Key& publicKey) {
  auto* pkey = static_cast<EVP_PKEY*>(publicKey.native());
  if (!isEd25519(pkey)) return ErrInvalidKey();
  if (envelopeBytes.empty() || envelopeBytes.size() > EnvelopeMaxBytes) return ErrInvalidManifest();
  envelope env;
  // Decode returns an error object that is true on failure, so this branch is the failing one.
  if (strictjson::Decode(envelopeBytes, &env, envelopeDepth)) return ErrInvalidManifest();
  if (env.SchemaVersion != SchemaVersion) return ErrInvalidManifest();
  auto manifestBytes = base::DecodeBase64URL(env.Manifest);
  auto signature = base::DecodeBase64URL(env.Signature);
  if (!manifestBytes.ok() || !signature.ok()) return ErrInvalidManifest();
  // A signature of the wrong length, say 63 bytes, counts as a malformed envelope and gives
  // ErrInvalidManifest, not ErrInvalidSignature.
  if (manifestBytes->empty() || manifestBytes->size() > ManifestMaxBytes || signature->size() != signatureBytes) {
    return ErrInvalidManifest();
  }

  // The signature is checked over the exact bytes before they are interpreted.
  if (!VerifyBytes(*manifestBytes, *signature, publicKey)) return ErrInvalidSignature();

  Manifest manifest;
  if (strictjson::Decode(*manifestBytes, &manifest, envelopeDepth)) return ErrInvalidManifest();
  // Encoding the decoded manifest again and comparing bytes refuses signed documents with extra
  // spaces or reordered members. Each manifest thus has exactly one accepted byte form.
  if (!ValidManifest(manifest) || strictjson::Encode(manifest) != *manifestBytes) return ErrInvalidManifest();
  return manifest;
}

base::Result<Manifest> Verify(std::string_view envelopeBytes, std::string_view publicKeyPem) {
  ASSIGN_OR_RETURN(Key key, LoadPublicKey(publicKeyPem));
  return Verify(envelopeBytes, key);
}

base::Result<std::string> Sign(const Manifest& manifest, const Key& privateKey) {
  auto* pkey = static_cast<EVP_PKEY*>(privateKey.native());
  if (!isEd25519(pkey) || !hasPrivatePart(pkey)) return ErrInvalidKey();
  if (!ValidManifest(manifest)) return ErrInvalidManifest();
  std::string bytes = strictjson::Encode(manifest);
  // The same limit as in Verify. At the full 4096 bytes the base64url text has 5462 characters and
  // the signature 86, so the envelope stays far below EnvelopeMaxBytes.
  if (bytes.size() > ManifestMaxBytes) return ErrInvalidManifest();

  ASSIGN_OR_RETURN(std::string signature, SignBytes(bytes, privateKey));

  // The signature covers the raw manifest bytes, not their base64url text.
  envelope env{SchemaVersion, base::EncodeBase64URL(bytes), base::EncodeBase64URL(signature)};
  return strictjson::Encode(env);
}

base::Result<std::string> Sign(const Manifest& manifest, std::string_view privateKeyPem) {
  ASSIGN_OR_RETURN(Key key, LoadPrivateKey(privateKeyPem));
  return Sign(manifest, key);
}


base::Result<KeyPairPem> GenerateKeyPair() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return base::NewError("key generation failed");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // The chain stops at the first failure, so a null BIO never reaches a writer. No cipher is
  // given, which leaves the private key unencrypted as LoadPrivateKey requires.
  const bool written = priv != nullptr && pub != nullptr &&
                       PEM_write_bio_PrivateKey(priv, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       PEM_write_bio_PUBKEY(pub, pkey) == 1;
  EVP_PKEY_free(pkey);
  // Takes over the BIO and frees it. The data pointer leads into the BIO's own memory, so the text
  // is copied first.
  const auto text = [](BIO* bio) {
    if (bio == nullptr) return std::string();
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  // Both BIOs are drained before the result is checked, so they are freed on the failure path too.
  KeyPairPem pair{text(priv), text(pub)};
  if (!written) return base::NewError("key encoding failed");
  return pair;
}

}  // namespace releasemanifest
