/*
 * Covers UTF-8 validation with one case for each kind of malformed sequence, and integer
 * conversion at the limits of the 64-bit types.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, UTF8) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xef\xbf\xbd", true},       // U+FFFD itself is well formed
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, so malformed input stays readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(IsValidUTF8(c.in), c.ok);
  }
}

TEST(TextTest, Integers) {
  EXPECT_EQ(Itoa(-42), "-42");
  EXPECT_EQ(Utoa(18446744073709551615u), "18446744073709551615");
  // The lowest value is accepted, while the same digits without the minus sign are one above
  // INT64_MAX and give nullopt.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInt64("+1"), std::nullopt);
  EXPECT_EQ(ParseInt64(" 1"), std::nullopt);
  EXPECT_EQ(ParseUint64("-1"), std::nullopt);
  EXPECT_EQ(ParseUint64("007"), 7u);
}

}  // namespace
}  // namespace base
