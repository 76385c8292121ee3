/*
 * Checks the scan pass, UTF-8 validation, record decoding, encoding, generic values and raw values
 * from the outside, through the public functions only. Most tests walk a table of inputs and
 * expected results, so a new case is usually one more row. The sample records carry their own
 * field tables, which the codecs find at compile time, and their defaulted equality lets a whole
 * decoded record be compared at once. No state passes from one test to another, but some tests
 * decode repeatedly into the same destination and depend on success replacing it and failure
 * leaving it alone.
 */
#include "strictjson/strictjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace strictjson_test {
namespace {

using strictjson::Verdict;

// Small record used inside Outer directly, in an optional and in a vector, so that strictness is
// exercised below the top level too.
struct Inner {
  int64_t N = 0;
  std::string S;
  bool operator==(const Inner&) const = default;
};
// Must stay in the same namespace as Inner, because Codec<Inner> finds it by argument-dependent
// lookup on a null const Inner pointer. The pointer only selects the overload and is never read.
constexpr auto JSONFields(const Inner*) {
  using strictjson::Field;
  return strictjson::Fields(Field("n", &Inner::N), Field("s", &Inner::S));
}

// Holds members that reach each of the integer, bool, string, optional, vector, map and nested
// record codecs. Small, Medium and Big differ in width and sign so that the range checks have
// distinct limits to meet.
struct Outer {
  std::string Name;
  uint8_t Small = 0;
  uint32_t Medium = 0;
  int64_t Big = 0;
  bool Flag = false;
  Inner Nested;
  std::optional<Inner> Maybe;
  // Same type as Maybe but flagged OmitEmpty in the table, so the two show both ways of writing an
  // optional without a value: Maybe as null, Hidden as no member at all.
  std::optional<Inner> Hidden;
  std::optional<uint32_t> Count;
  std::string Note;
  std::vector<Inner> List;
  std::map<std::string, std::string> Tags;
  bool operator==(const Outer&) const = default;
};
constexpr auto JSONFields(const Outer*) {
  using strictjson::Field;
  using strictjson::OmitEmpty;
  // The order here fixes the order of the encoded text that EncodeTest compares byte for byte;
  // moving an entry breaks those expectations even though decoding does not depend on order.
  return strictjson::Fields(Field("name", &Outer::Name), Field("small", &Outer::Small),
                            Field("medium", &Outer::Medium), Field("big", &Outer::Big),
                            Field("flag", &Outer::Flag), Field("nested", &Outer::Nested),
                            Field("maybe", &Outer::Maybe), Field("hidden", &Outer::Hidden, OmitEmpty),
                            Field("count", &Outer::Count, OmitEmpty), Field("note", &Outer::Note, OmitEmpty),
                            Field("list", &Outer::List), Field("tags", &Outer::Tags, OmitEmpty));
}

// Wraps inner in depth arrays, which puts inner itself at level depth + 1. Nest(63, "1") therefore
// has its scalar at level 64, while Nest(64, "") has its innermost empty array there.
std::string Nest(int depth, std::string_view inner) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

// Builds an object with n members k0, k1 and so on. With duplicate_last the final member is
// renamed k3, which repeats an earlier key only when n is above 4; for n = 100, k99 becomes a
// second k3.
std::string ManyKeys(int n, bool duplicate_last) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    int k = (duplicate_last && i == n - 1) ? 3 : i;
    s += "\"k" + std::to_string(k) + "\":" + std::to_string(i);
  }
  return s + "}";
}

TEST(ScanTest, Verdicts) {
  struct Case {
    std::string name;
    std::string input;
    Verdict want;
    // The default lets rows leave the limit out; just the rows about small limits give a fourth
    // value.
    int depth = strictjson::DefaultMaximumDepth;
  };
  // Syntax errors outrank strict-rule refusals: a duplicate key or excess depth followed by bad
  // syntax must still give kInvalidJSON, so the scan cannot stop at the first strict violation.
  // The 200000-level rows also need a scan whose call stack does not grow with nesting.
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", Verdict::kValid},
      {"scalars", R"([0,-0,1.5,-2e10,3E+2,4e-1,"",""])", Verdict::kValid},
      {"surrounding white space", " \t\r\n{}\n\n ", Verdict::kValid},
      {"top-level scalar", "17", Verdict::kValid},
      {"empty input", "", Verdict::kInvalidJSON},
      {"only white space", "  \n", Verdict::kInvalidJSON},
      {"two values", "{} {}", Verdict::kInvalidJSON},
      {"trailing comma text", "{},", Verdict::kInvalidJSON},
      {"trailing garbage", "[1]x", Verdict::kInvalidJSON},
      {"byte-order mark", "\xEF\xBB\xBF{}", Verdict::kInvalidJSON},
      {"form feed is not space", "\f{}", Verdict::kInvalidJSON},
      {"leading zero", "01", Verdict::kInvalidJSON},
      {"bare fraction", ".5", Verdict::kInvalidJSON},
      {"empty fraction", "1.", Verdict::kInvalidJSON},
      {"empty exponent", "1e", Verdict::kInvalidJSON},
      {"plus sign", "+1", Verdict::kInvalidJSON},
      {"lone minus", "-", Verdict::kInvalidJSON},
      {"hex", "0x1", Verdict::kInvalidJSON},
      {"raw control character", "\"a\tb\"", Verdict::kInvalidJSON},
      {"unknown escape", R"("\x41")", Verdict::kInvalidJSON},
      {"short unicode escape", R"("\u12")", Verdict::kInvalidJSON},
      {"unterminated string", R"("abc)", Verdict::kInvalidJSON},
      {"literal typo", "nul", Verdict::kInvalidJSON},
      {"trailing comma in array", "[1,]", Verdict::kInvalidJSON},
      {"trailing comma in object", R"({"a":1,})", Verdict::kInvalidJSON},
      {"missing colon", R"({"a" 1})", Verdict::kInvalidJSON},
      {"non-string key", "{1:2}", Verdict::kInvalidJSON},
      {"mismatched close", "[}", Verdict::kInvalidJSON},
      {"unclosed", "[[]", Verdict::kInvalidJSON},
      {"lone surrogate escape is valid JSON", R"("\ud800")", Verdict::kValid},
      {"duplicate key", R"({"a":1,"a":2})", Verdict::kInvalidDocument},
      {"duplicate nested key", R"({"a":{"b":1,"b":1}})", Verdict::kInvalidDocument},
      {"duplicate key in array element", R"([{"x":1},{"y":1,"y":2}])", Verdict::kInvalidDocument},
      {"escaped duplicate key", R"({"pid":1,"p\u0069d":2})", Verdict::kInvalidDocument},
      {"escaped duplicate of escaped key", R"({"\u0061":1,"\u0061":2})", Verdict::kInvalidDocument},
      {"keys differing by case", R"({"a":1,"A":2})", Verdict::kValid},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":1},"k":0})", Verdict::kValid},
      {"many distinct keys", ManyKeys(100, false), Verdict::kValid},
      {"duplicate among many keys", ManyKeys(100, true), Verdict::kInvalidDocument},
      {"depth 64 of empty arrays", Nest(64, ""), Verdict::kValid},
      {"scalar at depth 65", Nest(64, "1"), Verdict::kInvalidDocument},
      {"scalar at depth 64", Nest(63, "1"), Verdict::kValid},
      {"depth limit 1 refuses nesting", "[1]", Verdict::kInvalidDocument, 1},
      {"depth limit 1 takes a scalar", "1", Verdict::kValid, 1},
      {"depth limit 0", "1", Verdict::kInvalidDocument, 0},
      {"very deep nesting", Nest(200000, ""), Verdict::kInvalidDocument},
      {"very deep nesting with a syntax error", Nest(200000, "") + "]", Verdict::kInvalidJSON},
      {"duplicate key then a syntax error", R"({"a":1,"a":2} x)", Verdict::kInvalidJSON},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strictjson::Scan(c.input, c.depth), c.want);
  }
}

TEST(UTF8Test, WellFormedness) {
  struct Case {
    std::string input;
    bool valid;
  };
  // The row starting with abcdefgh has eight ASCII bytes followed by two bytes of a three-byte
  // sequence, so the end of input must be noticed after a run of plain text. In the no-break space
  // row, the space after \xA0 also ends the hex escape.
  const Case cases[] = {
      {"plain ascii text longer than eight bytes", true},
      {"\xC2\xA0 no-break space", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xE2\x82", false},  // truncated after the fast path
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strictjson::IsValidUTF8(c.input), c.valid);
  }
  Outer out;
  // The overlong bytes sit inside an otherwise well-formed document, which shows that the UTF-8
  // stage answers before the scan pass.
  EXPECT_EQ(strictjson::DecodeVerdict("{\"name\":\"\xC0\xAF\"}", &out, 64), Verdict::kInvalidUTF8);
}

TEST(DecodeTest, FullRecord) {
  // The raw literal keeps its line breaks, so white space between members is covered as well. The
  // second list element gives its keys in reverse order, and hidden is left out to stay without a
  // value.
  const std::string input = R"({"name":"x\u00e9\n","small":255,"medium":4294967295,"big":-9223372036854775808,
    "flag":true,"nested":{"n":1,"s":"a"},"maybe":{"n":2,"s":"b"},"count":0,"note":"hi",
    "list":[{"n":3,"s":""},{"s":"c","n":4}],"tags":{"z":"1","a":"2"}})";
  Outer got;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the document was
  // accepted.
  ASSERT_FALSE(strictjson::Decode(input, &got, strictjson::DefaultMaximumDepth));
  Outer want;
  want.Name = "x\xC3\xA9\n";
  want.Small = 255;
  want.Medium = 4294967295u;
  want.Big = INT64_MIN;
  want.Flag = true;
  want.Nested = {1, "a"};
  want.Maybe = Inner{2, "b"};
  // Engages the optional with zero; an absent count would compare unequal to this.
  want.Count = 0;
  want.Note = "hi";
  want.List = {{3, ""}, {4, "c"}};
  want.Tags = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(got, want);
}

TEST(DecodeTest, NullsAndAbsence) {
  Outer got;
  ASSERT_FALSE(strictjson::Decode(
      R"({"name":null,"small":null,"nested":null,"maybe":null,"count":null,"list":null})", &got, 64));
  EXPECT_EQ(got, Outer{});
  // Reusing got is fine because decoding fills a fresh value and then moves it over the
  // destination, so nothing from the previous call survives.
  ASSERT_FALSE(strictjson::Decode("{}", &got, 64));
  EXPECT_EQ(got, Outer{});
  ASSERT_FALSE(strictjson::Decode(R"({"count":0})", &got, 64));
  EXPECT_EQ(got.Count, std::optional<uint32_t>(0));
}

TEST(DecodeTest, IntegerForms) {
  struct Case {
    std::string member;
    std::string literal;
    bool ok;
  };
  // -0 is refused for small because an unsigned type rejects the sign itself, yet accepted for
  // big, where it parses to 0. 100e-2 equals 1 but is refused, since integer parsing stops at the
  // e with text left over. 256 fits the wide intermediate integer and fails only against the limit
  // of uint8_t.
  const Case cases[] = {
      {"small", "0", true},       {"small", "255", true},      {"small", "256", false},
      {"small", "-1", false},     {"small", "-0", false},      {"small", "1.0", false},
      {"small", "1e0", false},    {"medium", "4294967295", true}, {"medium", "4294967296", false},
      {"medium", "-1", false},    {"big", "9223372036854775807", true},
      {"big", "9223372036854775808", false}, {"big", "-9223372036854775809", false},
      {"big", "-0", true},        {"big", "2.5", false},       {"big", "1E3", false},
      {"big", "100e-2", false},   {"big", "\"1\"", false},     {"big", "true", false},
      {"big", "[]", false},       {"count", "-1", false},      {"count", "4294967295", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + "=" + c.literal);
    Outer got;
    // The literal goes in unquoted, so a row can also supply a string, a bool or an array to test
    // type mismatches.
    std::string input = "{\"" + c.member + "\":" + c.literal + "}";
    EXPECT_EQ(strictjson::DecodeVerdict(input, &got, 64) == Verdict::kValid, c.ok);
  }
}

TEST(DecodeTest, Refusals) {
  struct Case {
    std::string name;
    std::string input;
    Verdict want;
  };
  // Most rows are valid JSON that passes the scan and is refused by the decode pass. The duplicate
  // key is caught earlier, by the scan, and the trailing value is a syntax error, hence its
  // different verdict.
  const Case cases[] = {
      {"unknown top-level key", R"({"name":"a","extra":1})", Verdict::kInvalidDocument},
      {"unknown nested key", R"({"nested":{"n":1,"x":2}})", Verdict::kInvalidDocument},
      {"unknown key in array element", R"({"list":[{"n":1},{"q":1}]})", Verdict::kInvalidDocument},
      {"unknown key in optional", R"({"maybe":{"z":1}})", Verdict::kInvalidDocument},
      {"key differing in case", R"({"Name":"a"})", Verdict::kInvalidDocument},
      {"string for number", R"({"big":"1"})", Verdict::kInvalidDocument},
      {"number for string", R"({"name":1})", Verdict::kInvalidDocument},
      {"object for array", R"({"list":{}})", Verdict::kInvalidDocument},
      {"array for object", R"({"nested":[]})", Verdict::kInvalidDocument},
      {"number for bool", R"({"flag":1})", Verdict::kInvalidDocument},
      {"array at top", "[]", Verdict::kInvalidDocument},
      {"string at top", R"("x")", Verdict::kInvalidDocument},
      {"number in string map", R"({"tags":{"a":1}})", Verdict::kInvalidDocument},
      {"duplicate key", R"({"name":"a","name":"a"})", Verdict::kInvalidDocument},
      {"trailing value", R"({"name":"a"}{})", Verdict::kInvalidJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer got;
    // A marker that a partial write would overwrite: in the first row name is decoded to "a"
    // before the unknown key is met, yet the destination must keep this text.
    got.Name = "untouched";
    EXPECT_EQ(strictjson::DecodeVerdict(c.input, &got, 64), c.want);
    EXPECT_EQ(got.Name, "untouched");
    EXPECT_TRUE(base::Is(strictjson::Decode(c.input, &got, 64), strictjson::ErrInvalidDocument()));
  }
}

TEST(DecodeTest, DestinationAndDepthArguments) {
  // The type argument is spelled out because it cannot be deduced from nullptr.
  EXPECT_TRUE(base::Is(strictjson::Decode<Outer>("{}", nullptr, 64), strictjson::ErrInvalidDocument()));
  Outer got;
  EXPECT_TRUE(base::Is(strictjson::Decode("{}", &got, 0), strictjson::ErrInvalidDocument()));
  EXPECT_TRUE(base::Is(strictjson::Decode("{}", &got, -3), strictjson::ErrInvalidDocument()));
  // The outer object is at depth 1 and the nested one at depth 2, so limit 2 suffices. On the next
  // line the number 1 sits at depth 3 and is refused.
  EXPECT_FALSE(strictjson::Decode(R"({"nested":{}})", &got, 2));
  EXPECT_TRUE(base::Is(strictjson::Decode(R"({"nested":{"n":1}})", &got, 2), strictjson::ErrInvalidDocument()));
}

TEST(DecodeTest, EscapesInKeysAndValues) {
  Outer got;
  ASSERT_FALSE(strictjson::Decode(R"({"n\u0061me":"\ud83d\ude00\ud800x\udc00\"\\\/\b\f\r\t"})", &got, 64));
  EXPECT_EQ(got.Name, "\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD\"\\/\b\f\r\t");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-character row passes a length of 5 because its first byte is NUL and would
  // otherwise end the string. The last input is split into two literals because b is a hex digit
  // and would be absorbed into \xFF. U+2027 stays unescaped although it directly precedes U+2028.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\x7f\xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80", "\"\x7f\xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(strictjson::Encode(c.in), c.want);
  }
}

TEST(EncodeTest, MemberOrderOmissionAndNulls) {
  Outer v;
  // hidden, count, note and tags are empty and flagged, so they vanish; nested stays, with its own
  // members at their defaults.
  EXPECT_EQ(strictjson::Encode(v),
            R"({"name":"","small":0,"medium":0,"big":0,"flag":false,"nested":{"n":0,"s":""},"maybe":null,"list":[]})");
  v.Name = "n";
  v.Big = -5;
  v.Maybe = Inner{7, "s"};
  // Holds an all-default record, but the optional has a value, so OmitEmpty does not drop it. The
  // same goes for the zero in Count below.
  v.Hidden = Inner{};
  v.Count = 0;
  v.Note = "x";
  v.List = {{1, "a"}};
  v.Tags = {{"b", "2"}, {"\xC3\xA9", "3"}, {"B", "1"}, {"a", "0"}};
  const std::string want =
      R"({"name":"n","small":0,"medium":0,"big":-5,"flag":false,"nested":{"n":0,"s":""},"maybe":{"n":7,"s":"s"},)"
      R"("hidden":{"n":0,"s":""},"count":0,"note":"x","list":[{"n":1,"s":"a"}],"tags":{"B":"1","a":"0","b":"2","\u00e9":"3"}})";
  std::string got = strictjson::Encode(v);
  // The map keys appear in ascending byte order: "B" < "a" < "b" < "\xC3\xA9".
  EXPECT_EQ(got, std::string(want).replace(want.find("\\u00e9"), 6, "\xC3\xA9"));
  Outer back;
  ASSERT_FALSE(strictjson::Decode(got, &back, 64));
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace strictjson_test

namespace strictjson_test {
namespace {

TEST(ValueTest, GenericDocuments) {
  using strictjson::Value;
  // The entries are deliberately out of order; the map sorts them, so the encoded text starts with
  // alpha and code comes before type.
  Value::Object details{{"zeta", Value(int64_t{-3})},
                        {"alpha", Value("a<b")},
                        {"chain", Value(Value::Array{Value(Value::Object{{"type", "x"}, {"code", 2}}), Value()})},
                        {"ok", Value(true)}};
  const std::string text = strictjson::Encode(Value(details));
  EXPECT_EQ(text, R"({"alpha":"a\u003cb","chain":[{"code":2,"type":"x"},null],"ok":true,"zeta":-3})");
  // Decoding into a map sends the top level through the map codec and each member through the
  // Value codec, so both are used on the same text.
  std::map<std::string, Value> back;
  ASSERT_FALSE(strictjson::Decode(text, &back, 64));
  EXPECT_EQ(Value(Value::Object(back.begin(), back.end())), Value(details));
  // All three are valid JSON, so the refusal has to come from the decode pass: a fraction, an
  // exponent, and an integer above the int64_t maximum.
  for (std::string_view bad : {R"({"a":1.5})", R"({"a":1e3})", R"({"a":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(strictjson::Decode(bad, &back, 64));
  }
}

}  // namespace
}  // namespace strictjson_test

namespace strictjson_test {
namespace {

// Two raw members around an ordinary one, so that undecoded text and a decoded integer share a
// document.
struct WithRaw {
  strictjson::RawValue A;
  strictjson::RawValue B;
  int64_t C = 0;
  bool operator==(const WithRaw&) const = default;
};
constexpr auto JSONFields(const WithRaw*) {
  using strictjson::Field;
  return strictjson::Fields(Field("a", &WithRaw::A), Field("b", &WithRaw::B), Field("c", &WithRaw::C));
}

TEST(RawValueTest, KeepsTheExactText) {
  struct Case {
    std::string input;
    std::string a, b;
    int64_t c;
  };
  // An absent b stays empty while a null a keeps the text null. Quotes and brackets inside strings
  // must not end a value early, and the space before the comma in the last row is not part of b.
  const Case cases[] = {
      {R"({"a":null,"c":3})", "null", "", 3},
      {R"({"a":"x\"]}","b":-1.5e3,"c":1})", R"("x\"]}")", "-1.5e3", 1},
      {R"({"b":{"k":[1,{"z":"]"}]} , "a":true})", "true", R"({"k":[1,{"z":"]"}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    WithRaw got;
    ASSERT_FALSE(strictjson::Decode(c.input, &got, 64));
    EXPECT_EQ(got, (WithRaw{{c.a}, {c.b}, c.c}));
  }
  // The raw text is spliced in without quoting or escaping, and the empty second member is written
  // as null so that the object remains valid JSON.
  EXPECT_EQ(strictjson::Encode(WithRaw{{"[1,2]"}, {}, 4}), R"({"a":[1,2],"b":null,"c":4})");
}

}  // namespace
}  // namespace strictjson_test
