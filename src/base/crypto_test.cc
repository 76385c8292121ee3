/*
 * Checks the hash against known digests, and the base64url codec on both accepted and refused
 * texts.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input as "a" and "bc" must not change the digest.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
}

TEST(CryptoTest, RandomDiffers) {
  auto a = Random32();
  auto b = Random32();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two independent 32-byte draws are equal with a chance of 2^-256, so a failure here points to a
  // broken source.
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, Base64URLStrict) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},
      {"_-8", true, "\xff\xef"},
      {"Zh", false, ""},     // non-zero trailing bits: not canonical
      {"Zg==", false, ""},   // padding
      {"Zm9v\n", false, ""}, // white space
      {"Z", false, ""},      // impossible length
      {"a+b/", false, ""},   // standard alphabet
  };
  // Accepted texts are also encoded back and must give the same input. Refused ones must carry the
  // sentinel, which callers match with Is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeBase64URL(c.in);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(EncodeBase64URL(*r), c.in);
    }
    if (!c.ok && !r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidBase64URL()));
    }
  }
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace base
