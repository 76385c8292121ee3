// Strict JSON: one tokenizer that validates UTF-8, tracks depth and refuses duplicate keys and
// trailing content; records decoded and encoded through declarative field tables; a compact writer.
//
// Describing a record. Put a constexpr JSONFields function next to the struct, in the struct's
// namespace (it is found by argument-dependent lookup). The table lists each member once: its JSON
// key, the member pointer and optional flags (and, rarely, a custom codec). The order of the table
// is the order of the members when writing.
//
//   struct LaunchRecord {
//     std::string Role;
//     int64_t PID = 0;
//     std::optional<std::string> Note;
//     std::vector<std::string> Arguments;
//     bool operator==(const LaunchRecord&) const = default;
//   };
//   constexpr auto JSONFields(const LaunchRecord*) {
//     using strictjson::Field;
//     return strictjson::Fields(Field("role", &LaunchRecord::Role),
//                               Field("pid", &LaunchRecord::PID),
//                               Field("note", &LaunchRecord::Note, strictjson::OmitEmpty),
//                               Field("arguments", &LaunchRecord::Arguments));
//   }
//
//   LaunchRecord rec;
//   base::Error err = strictjson::Decode(bytes, &rec, strictjson::DefaultMaximumDepth);
//   std::string line = strictjson::Encode(rec);
//
// Member types with built-in codecs: every integer type (width and sign checked from the literal:
// a fraction or an exponent is not an integer), bool, std::string, std::optional<T> (absent or
// null = none; written as null unless OmitEmpty), std::vector<T>, std::map<std::string, T> (keys
// written in ascending byte order), and any record with a JSONFields table. Reading refuses keys
// that no field names (at every level) and type mismatches; a JSON null for a member that is not
// optional leaves it at its empty value. OmitEmpty leaves out "", 0, false, none and empty
// containers when writing (a record member is never considered empty).
//
// A custom codec is a struct with
//   static bool Read(strictjson::Reader&, M&);          // false refuses the document
//   static void Write(strictjson::Writer&, const M&);
//   static bool IsEmpty(const M&);
// passed as the fourth argument: Field("k", &R::m, strictjson::NoFlags, MyCodec{}).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace strictjson {

inline constexpr int DefaultMaximumDepth = 64;

// "strict JSON document is invalid": the single refusal of Decode.
const base::Error& ErrInvalidDocument();

// Which stage refused an input (for callers that report the stages apart).
enum class Verdict {
  kValid,
  kInvalidUTF8,      // not well-formed UTF-8
  kInvalidJSON,      // not exactly one syntactically valid JSON value
  kInvalidDocument,  // valid JSON refused by the strict rules or by the record decoder
};

// Well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool IsValidUTF8(std::string_view raw);

// The scan pass over UTF-8 input: kInvalidJSON when `raw` is not exactly one JSON value (white
// space may surround it); otherwise kInvalidDocument when a value lies deeper than maximumDepth
// (the top-level value is at depth 1) or an object names a key twice (compared after
// unescaping); otherwise kValid. Iterative: nesting costs one byte of memory per level.
Verdict Scan(std::string_view raw, int maximumDepth);

// ---- Reading ----

// A cursor over input that passed Scan; codecs pull tokens from it. Any method returning false
// means "not this kind of token" (nothing consumed) or a refusal.
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Consumes a null literal if one is next.
  bool ConsumeNull();
  // Reads a string token into out (unescaped; a lone surrogate escape becomes U+FFFD).
  bool ReadString(std::string& out);
  // Reads a number token as its literal text.
  bool ReadNumber(std::string_view& literal);
  bool ReadBool(bool& out);
  // Consumes '{'. Then NextKey yields each member key (valid until the next NextKey) and the
  // caller reads the value; NextKey returns false after consuming '}'.
  bool BeginObject();
  bool NextKey(std::string_view& key);
  // Consumes '['. Then NextElement returns true before each element, false after ']'.
  bool BeginArray();
  bool NextElement();
  // Reads any one value and yields its exact text.
  bool ReadRaw(std::string_view& text);
  // Only white space remains.
  bool AtEnd();

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  const char* p_;
  const char* end_;
  std::string key_scratch_;
};

// Parses an integer literal of a JSON number into I: refuses fractions, exponents, a sign on
// unsigned types and values out of range.
template <std::integral I>
bool ParseIntegerLiteral(std::string_view lit, I& out) {
  if (lit.empty()) return false;
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if constexpr (std::is_unsigned_v<I>) {
    if (*first == '-') return false;
    uint64_t v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || v > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(v);
  } else {
    int64_t v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || v < std::numeric_limits<I>::min() ||
        v > std::numeric_limits<I>::max()) {
      return false;
    }
    out = static_cast<I>(v);
  }
  return true;
}

// ---- Writing ----

// Compact JSON appended to a string. Strings are escaped with exactly: \" \\ \n \r \t, other
// bytes below 0x20 as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029; an ill-formed UTF-8 byte is written as \ufffd so the output is always valid.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { Sep(), out_.append("null"), need_comma_ = true; }
  void Bool(bool v) { Sep(), out_.append(v ? "true" : "false"), need_comma_ = true; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view v) { Sep(), AppendQuoted(v), need_comma_ = true; }
  void BeginObject() { Sep(), out_.push_back('{'), need_comma_ = false; }
  void Key(std::string_view k) { Sep(), AppendQuoted(k), out_.push_back(':'), need_comma_ = false; }
  void EndObject() { out_.push_back('}'), need_comma_ = true; }
  void BeginArray() { Sep(), out_.push_back('['), need_comma_ = false; }
  void EndArray() { out_.push_back(']'), need_comma_ = true; }
  // Appends JSON text as it is (the caller vouches for it).
  void Raw(std::string_view json) { Sep(), out_.append(json), need_comma_ = true; }

 private:
  void Sep() {
    if (need_comma_) out_.push_back(',');
  }
  void AppendQuoted(std::string_view v);
  std::string& out_;
  bool need_comma_ = false;
};

// ---- Field tables ----

enum FieldFlags : unsigned {
  NoFlags = 0,
  OmitEmpty = 1u << 0,  // not written when empty ("", 0, false, none, empty container)
};

template <typename M>
struct Codec;  // specialised below for the built-in member types and for records

template <typename R, typename M, typename C = Codec<M>>
struct Field {
  constexpr Field(std::string_view k, M R::*m, unsigned f = NoFlags, C = C{}) : key(k), member(m), flags(f) {}
  std::string_view key;
  M R::*member;
  unsigned flags;
  using codec = C;
};
template <typename R, typename M>
Field(std::string_view, M R::*) -> Field<R, M, Codec<M>>;
template <typename R, typename M>
Field(std::string_view, M R::*, unsigned) -> Field<R, M, Codec<M>>;
template <typename R, typename M, typename C>
Field(std::string_view, M R::*, unsigned, C) -> Field<R, M, C>;

template <typename... F>
constexpr auto Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// A record: a type with a constexpr JSONFields(const T*) found by argument-dependent lookup.
template <typename T>
concept Record = requires { JSONFields(static_cast<const T*>(nullptr)); };

// ---- Built-in codecs ----

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Codec<I> {
  static bool Read(Reader& r, I& v) {
    if (r.ConsumeNull()) return true;
    std::string_view lit;
    return r.ReadNumber(lit) && ParseIntegerLiteral(lit, v);
  }
  static void Write(Writer& w, const I& v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.Uint(v);
    } else {
      w.Int(v);
    }
  }
  static bool IsEmpty(const I& v) { return v == 0; }
};

template <>
struct Codec<bool> {
  static bool Read(Reader& r, bool& v) { return r.ConsumeNull() || r.ReadBool(v); }
  static void Write(Writer& w, const bool& v) { w.Bool(v); }
  static bool IsEmpty(const bool& v) { return !v; }
};

template <>
struct Codec<std::string> {
  static bool Read(Reader& r, std::string& v) { return r.ConsumeNull() || r.ReadString(v); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool Read(Reader& r, std::optional<T>& v) {
    if (r.ConsumeNull()) {
      v.reset();
      return true;
    }
    return Codec<T>::Read(r, v.emplace());
  }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool Read(Reader& r, std::vector<T>& v) {
    v.clear();
    if (r.ConsumeNull()) return true;
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      if (!Codec<T>::Read(r, v.emplace_back())) return false;
    }
    return true;
  }
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static bool Read(Reader& r, std::map<std::string, T>& v) {
    v.clear();
    if (r.ConsumeNull()) return true;
    if (!r.BeginObject()) return false;
    std::string_view key;
    while (r.NextKey(key)) {
      // Keys are unique after the scan pass.
      if (!Codec<T>::Read(r, v[std::string(key)])) return false;
    }
    return true;
  }
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();  // std::map orders std::string keys by unsigned byte comparison
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <Record R>
struct Codec<R> {
  static constexpr auto fields = JSONFields(static_cast<const R*>(nullptr));

  static bool Read(Reader& r, R& v) {
    if (r.ConsumeNull()) return true;  // leaves the record empty
    if (!r.BeginObject()) return false;
    std::string_view key;
    while (r.NextKey(key)) {
      bool matched = false;
      bool ok = true;
      std::apply(
          [&](const auto&... f) {
            (void)((f.key == key ? (matched = true, ok = ReadField(r, v, f), true) : false) || ...);
          },
          fields);
      if (!matched || !ok) return false;  // unknown member or bad value
    }
    return true;
  }

  static void Write(Writer& w, const R& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, fields);
    w.EndObject();
  }

  static bool IsEmpty(const R&) { return false; }

 private:
  template <typename F>
  static bool ReadField(Reader& r, R& v, const F& f) {
    return F::codec::Read(r, v.*(f.member));
  }
  template <typename F>
  static void WriteField(Writer& w, const R& v, const F& f) {
    const auto& m = v.*(f.member);
    if ((f.flags & OmitEmpty) && F::codec::IsEmpty(m)) return;
    w.Key(f.key);
    F::codec::Write(w, m);
  }
};

// The exact text of one JSON value, kept undecoded ("null" included, so an absent member
// (empty Text) and a null one can be told apart). Written back verbatim; empty Text is written as
// null.
struct RawValue {
  std::string Text;
  bool operator==(const RawValue&) const = default;
};

template <>
struct Codec<RawValue> {
  static bool Read(Reader& r, RawValue& v) {
    std::string_view text;
    if (!r.ReadRaw(text)) return false;
    v.Text.assign(text);
    return true;
  }
  static void Write(Writer& w, const RawValue& v) {
    if (v.Text.empty()) {
      w.Null();
    } else {
      w.Raw(v.Text);
    }
  }
  static bool IsEmpty(const RawValue& v) { return v.Text.empty(); }
};

// ---- Generic values ----

// Any JSON value whose numbers are integers (within int64): for free-form maps such as diagnostic
// details. Objects keep their keys in ascending byte order.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  friend struct Codec<Value>;
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object> v_;
};

template <>
struct Codec<Value> {
  static bool Read(Reader& r, Value& v) { return ReadNested(r, v, 0); }
  static void Write(Writer& w, const Value& v);
  static bool IsEmpty(const Value& v) { return v.IsNull(); }

 private:
  // Nesting deeper than this is refused even when the caller allowed more depth.
  static constexpr int kMaximumNesting = 1000;
  static bool ReadNested(Reader& r, Value& v, int depth);
};

// ---- Entry points ----

// Strict decoding with the verdict of the stage that refused: UTF-8, then the scan pass (exactly
// one JSON value; depth and duplicate keys), then the decode pass (unknown keys, types, ranges)
// and end of input. On success *destination is replaced; on failure it is left untouched. A null
// destination or a maximumDepth below 1 is kInvalidDocument (after the UTF-8 and JSON checks).
template <typename T>
Verdict DecodeVerdict(std::string_view raw, T* destination, int maximumDepth) {
  if (!IsValidUTF8(raw)) return Verdict::kInvalidUTF8;
  Verdict v = Scan(raw, maximumDepth);
  if (v != Verdict::kValid) return v;
  if (destination == nullptr || maximumDepth <= 0) return Verdict::kInvalidDocument;
  T value{};
  Reader r(raw);
  if (!Codec<T>::Read(r, value) || !r.AtEnd()) return Verdict::kInvalidDocument;
  *destination = std::move(value);
  return Verdict::kValid;
}

// Fills *destination from raw or returns ErrInvalidDocument (no detail is given).
template <typename T>
base::Error Decode(std::string_view raw, T* destination, int maximumDepth) {
  if (DecodeVerdict(raw, destination, maximumDepth) != Verdict::kValid) return ErrInvalidDocument();
  return base::Error();
}

// Compact JSON of a value, members in table order.
template <typename T>
void EncodeTo(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::Write(w, value);
}
template <typename T>
std::string Encode(const T& value) {
  std::string out;
  EncodeTo(out, value);
  return out;
}

}  // namespace strictjson
