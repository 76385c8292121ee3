/*
 * Checks that signed manifests verify, and that altered, malformed or wrongly keyed input is
 * refused with the right error. The good path uses the module's own Sign and Verify. For the bad
 * paths, signRaw signs any bytes directly through OpenSSL and envelopeOf wraps them, so content
 * that Sign would refuse can still arrive under a genuine signature. Two key pairs, each generated
 * once per process, supply the right signer and a wrong one.
 */
#include "releasemanifest/releasemanifest.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "tempdir/tempdir.h"

namespace releasemanifest {
namespace {

struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};

// Takes ownership of the BIO: the text is copied out before the free, since the data pointer leads
// into the BIO's memory.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

// RSA needs a modulus size as an extra argument. It is read from a variable argument list as
// size_t, so a plain int there would have the wrong type. The private key is written without a
// cipher because the loader refuses encrypted ones.
KeyPair newKeyPair(const char* algorithm = "ED25519") {
  EVP_PKEY* pkey = std::string_view(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  EXPECT_NE(pkey, nullptr);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, pkey);
  EVP_PKEY_free(pkey);
  return {bioText(priv), bioText(pub)};
}

// Signs arbitrary bytes with the private key, for envelopes the signer itself would not produce.
std::string signRaw(const std::string& privatePem, const std::string& bytes) {
  // Only the key loading is borrowed from the module; the signature is made with OpenSSL here,
  // which makes it an independent check of what Verify accepts.
  auto key = LoadPrivateKey(privatePem);
  EXPECT_TRUE(key.ok());
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key->native())), 1);
  EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
            1);
  EVP_MD_CTX_free(md);
  return sig;
}

// Checks nothing, so a signature of any length or one that belongs to other bytes can be wrapped.
std::string envelopeOf(const std::string& manifestBytes, const std::string& signature) {
  return R"({"schemaVersion":1,"manifest":")" + base::EncodeBase64URL(manifestBytes) + R"(","signature":")" +
         base::EncodeBase64URL(signature) + R"("})";
}

// The digest is that of the word "installer"; no installer file is involved. Each field is valid,
// so a test that changes one knows the cause of a refusal.
Manifest sampleManifest() {
  return Manifest{1, "org.example.document", "public", "macos", "universal", "2.4.1", base::Sha256Hex("installer")};
}

const KeyPair& keys() {
  static const KeyPair k = newKeyPair();
  return k;
}
// A valid Ed25519 pair too, so a mismatch with it can only show up as a signature error.
const KeyPair& otherKeys() {
  static const KeyPair k = newKeyPair();
  return k;
}

TEST(ReleaseManifest, SignedEnvelopeVerifiesToTheSameManifest) {
  auto envelope = Sign(sampleManifest(), keys().privatePem);
  ASSERT_TRUE(envelope.ok()) << envelope.error().Message();
  auto manifest = Verify(*envelope, keys().publicPem);
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(*manifest, sampleManifest());
  // The envelope carries the canonical manifest bytes.
  EXPECT_NE(envelope->find(base::EncodeBase64URL(strictjson::Encode(sampleManifest()))), std::string::npos);
}

// The expected error tells where an envelope fails: ErrInvalidSignature when the form is right but
// the bytes and signature do not match, ErrInvalidManifest for faults in the envelope or in a
// document whose signature is good.
TEST(ReleaseManifest, RefusesEnvelopesThatDoNotVerify) {
  const std::string good = *Sign(sampleManifest(), keys().privatePem);
  const std::string bytes = strictjson::Encode(sampleManifest());
  const std::string sig = signRaw(keys().privatePem, bytes);
  std::string alteredBytes = bytes;
  // 2.4.2 is a valid version of the same length, so the manifest stays canonical and only the
  // signature check can catch the change.
  alteredBytes.replace(alteredBytes.find("2.4.1"), 5, "2.4.2");
  std::string alteredSig = sig;
  // Flips a single bit and keeps the length at 64, so the signature gets past the length check.
  alteredSig[10] ^= 1;
  Manifest badVersion = sampleManifest();
  // The leading zero in "02" breaks the version rule. The bytes are then signed correctly, which
  // takes them as far as the field checks.
  badVersion.Version = "1.02.3";
  const std::string badVersionBytes = strictjson::Encode(badVersion);
  // Everything from the first comma on is kept, so the only difference from the canonical bytes is
  // one space after the colon.
  const std::string spaced = "{\"schemaVersion\": 1" + bytes.substr(bytes.find(','));
  // Swaps the first two members and takes the rest from ",\"edition\"" on. The values are
  // unchanged, so only the comparison with the canonical encoding refuses it.
  const std::string reordered = "{\"product\":\"org.example.document\",\"schemaVersion\":1" +
                                bytes.substr(bytes.find(",\"edition\""));
  std::string oversize = good;
  // The spaces go in before the closing brace, where JSON permits them, so the size limit is the
  // only thing that stops this envelope.
  oversize.insert(oversize.size() - 1, std::string(EnvelopeMaxBytes, ' '));

  struct Case {
    const char* name;
    std::string envelope;
    // A reference is enough, as the errors are function-local statics that outlive the table.
    const base::Error& want;
  };
  // The duplicate key repeats the same value 1 and is refused all the same. For the padded case,
  // inserting two characters before the end puts "=" inside the signature's closing quote.
  const Case cases[] = {
      {"another key's signature", *Sign(sampleManifest(), otherKeys().privatePem), ErrInvalidSignature()},
      {"altered manifest bytes", envelopeOf(alteredBytes, sig), ErrInvalidSignature()},
      {"altered signature", envelopeOf(bytes, alteredSig), ErrInvalidSignature()},
      {"short signature", envelopeOf(bytes, sig.substr(0, 63)), ErrInvalidManifest()},
      {"signed but invalid version", envelopeOf(badVersionBytes, signRaw(keys().privatePem, badVersionBytes)),
       ErrInvalidManifest()},
      {"signed but not canonical", envelopeOf(spaced, signRaw(keys().privatePem, spaced)), ErrInvalidManifest()},
      {"signed but reordered", envelopeOf(reordered, signRaw(keys().privatePem, reordered)), ErrInvalidManifest()},
      {"not JSON", "manifest", ErrInvalidManifest()},
      {"empty", "", ErrInvalidManifest()},
      {"unknown key", good.substr(0, good.size() - 1) + R"(,"keyId":"a"})", ErrInvalidManifest()},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"schemaVersion":1})", ErrInvalidManifest()},
      {"missing signature", R"({"schemaVersion":1,"manifest":")" + base::EncodeBase64URL(bytes) + R"("})",
       ErrInvalidManifest()},
      {"schema version 2", "{\"schemaVersion\":2" + good.substr(good.find(',')), ErrInvalidManifest()},
      {"padded base64", envelopeOf(bytes, sig).insert(envelopeOf(bytes, sig).size() - 2, "="), ErrInvalidManifest()},
      {"trailing content", good + "x", ErrInvalidManifest()},
      {"oversize", oversize, ErrInvalidManifest()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = Verify(c.envelope, keys().publicPem);
    ASSERT_FALSE(manifest.ok());
    EXPECT_TRUE(base::Is(manifest.error(), c.want)) << manifest.error().Message();
  }
  // The same envelope with only white space around it still verifies: the signed bytes are inside.
  EXPECT_TRUE(Verify(" " + good + "\n", keys().publicPem).ok());
}

TEST(ReleaseManifest, SignRefusesInvalidManifests) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Manifest&);
  };
  // Each change is as small as the rule permits: 64 capital A's have the right length and are
  // hexadecimal digits, so only their case is wrong, and "x64" is refused because the sample's
  // platform is macos.
  const Case cases[] = {
      {"schema version", [](Manifest& m) { m.SchemaVersion = 2; }},
      {"product", [](Manifest& m) { m.Product = "Org.Example"; }},
      {"edition", [](Manifest& m) { m.Edition = "beta"; }},
      {"arch of another platform", [](Manifest& m) { m.Arch = "x64"; }},
      {"platform", [](Manifest& m) { m.Platform = "darwin"; }},
      {"version", [](Manifest& m) { m.Version = "2.4"; }},
      {"upper-case digest", [](Manifest& m) { m.InstallerSha256 = std::string(64, 'A'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up.
    Manifest m = sampleManifest();
    c.change(m);
    auto envelope = Sign(m, keys().privatePem);
    ASSERT_FALSE(envelope.ok());
    EXPECT_TRUE(base::Is(envelope.error(), ErrInvalidManifest()));
  }
}

TEST(ReleaseManifest, KeysOfTheWrongKindAreRefused) {
  const KeyPair rsa = newKeyPair("RSA");
  struct Case {
    const char* name;
    bool isPrivate;
    std::string pem;
  };
  // The RSA keys are well-formed PEM and are refused for their algorithm. The garbage entry has
  // the right label around a body that is no key.
  const Case cases[] = {
      {"public key as private", true, keys().publicPem},
      {"private key as public", false, keys().privatePem},
      {"RSA private key", true, rsa.privatePem},
      {"RSA public key", false, rsa.publicPem},
      {"garbage", false, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"empty", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.isPrivate ? LoadPrivateKey(c.pem) : LoadPublicKey(c.pem);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(base::Is(key.error(), ErrInvalidKey()));
  }
  // The envelope itself is good, so the error shows that the key is judged first.
  auto verified = Verify(*Sign(sampleManifest(), keys().privatePem), rsa.publicPem);
  ASSERT_FALSE(verified.ok());
  EXPECT_TRUE(base::Is(verified.error(), ErrInvalidKey()));
  // A default-constructed Key holds a null pointer, which Sign must report rather than pass on to
  // OpenSSL.
  EXPECT_TRUE(base::Is(Sign(sampleManifest(), Key()).error(), ErrInvalidKey()));
}

}  // namespace
}  // namespace releasemanifest
