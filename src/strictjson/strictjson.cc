/*
 * Checks, reads and writes strict JSON. Scan runs a Scanner over the bytes and tells valid input
 * from broken syntax and from well-formed input refused for its depth or a repeated key;
 * IsValidUTF8 is a separate check that Scan does not call. Reader then pulls values through a
 * moving cursor with light checks of its own, leaning on the scan for grammar. Writer appends to
 * one output string and carries separator state between calls in need_comma_. Codec<Value> joins
 * both ends: it builds a Value tree by probing a Reader and walks such a tree out through a
 * Writer.
 */
#include "strictjson/strictjson.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace strictjson {

const base::Error& ErrInvalidDocument() {
  // A function-local static is built once, on the first call, even if threads race for it; later
  // calls return a reference to the same object.
  static const base::Error err = base::NewError("strict JSON document is invalid");
  return err;
}

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that can be copied as they are inside a JSON string token (UTF-8 checked beforehand).
struct PlainStringTable {
  bool plain[256];
  constexpr PlainStringTable() : plain() {
    // Bytes from 0x80 up count as plain, so multi-byte sequences pass through a string token
    // unexamined.
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainStringTable kPlain;

// Needs four digits that HexValue accepts, since its -1 for a bad one would spill over the other
// bits; the scan makes that check in String. For 20ac the parts are 0x2000 | 0 | 0xA0 | 0xC =
// 0x20AC.
uint32_t Hex4(const unsigned char* p) {
  return static_cast<uint32_t>(HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 | HexValue(p[3]));
}

// The limits follow payload size: 7 bits fit one byte, 11 fit two, 16 fit three, and larger values
// take four. 0xE9 becomes C3 A9.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends the unescaped content of a string token body [p, end) whose escapes are known to be
// well formed. A surrogate escape that is not part of a valid pair becomes U+FFFD.
void AppendUnescaped(std::string& out, const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p != '\\') ++p;
    // The run is empty when two escapes are adjacent, and the append then adds nothing.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    // Reading p[1] without a bounds test relies on the body not ending in a lone backslash, which
    // String has ruled out.
    unsigned char e = p[1];
    p += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = Hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A complete second escape takes six bytes, so the length is tested before p[0] and p[1]
          // are read.
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t lo = Hex4(p + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              // Both halves carry ten bits above the 0x10000 base: D83D and DE00 give 0x10000 +
              // 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low half reached here had no high half directly before it, since a valid pair is
          // consumed in one step above.
          cp = 0xFFFD;
        }
        AppendCodePoint(out, cp);
        break;
      }
      default: break;  // unreachable on scanned input
    }
  }
}

// The scan pass: an iterative tokenizer with a byte stack of open containers. After a strict
// refusal (depth or duplicate key) it keeps checking syntax only, so that a syntax error anywhere
// still reports kInvalidJSON.
class Scanner {
 public:
  // A negative limit becomes 0, and 0 refuses even a bare scalar because a value counts towards
  // its own depth. The bytes of raw must outlive the Scanner, which keeps pointers and key views
  // into them.
  Scanner(std::string_view raw, int maximum_depth)
      : p_(reinterpret_cast<const unsigned char*>(raw.data())),
        end_(p_ + raw.size()),
        raw_size_(raw.size()),
        max_depth_(maximum_depth < 0 ? 0 : static_cast<size_t>(maximum_depth)) {}

  // The outer loop expects a value at p_; the inner loop has just finished one and decides what
  // may follow. Nesting is held in containers_, so deep input costs heap and not call stack. A
  // strict refusal is reported once the input has been consumed to its end.
  Verdict Run() {
    SkipSpace();
    for (;;) {
      // A value is due here.
      if (p_ == end_) return Verdict::kInvalidJSON;
      // Depth is the number of open containers plus this value. With a limit of 2, [[]] passes
      // because the inner array sits at depth 2, while the 1 in [[1]] sits at depth 3.
      if (containers_.size() + 1 > max_depth_) strict_failed_ = true;
      unsigned char c = *p_;
      bool complete = true;  // false when a non-empty container was opened
      if (c == '{') {
        ++p_;
        containers_.push_back('{');
        // Skipped once a strict check has failed. The flag is never cleared, so CloseObject pops
        // key_begin_ under the same condition and the two stay matched.
        if (!strict_failed_) key_begin_.push_back(keys_.size());
        SkipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          CloseObject();
        } else {
          if (!Key()) return Verdict::kInvalidJSON;
          complete = false;
        }
      } else if (c == '[') {
        ++p_;
        containers_.push_back('[');
        SkipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          containers_.pop_back();
        } else {
          complete = false;
        }
      } else if (c == '"') {
        bool escaped;
        const unsigned char* body;
        if (!String(body, escaped)) return Verdict::kInvalidJSON;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number()) return Verdict::kInvalidJSON;
      } else if (c == 't') {
        if (!Literal("true", 4)) return Verdict::kInvalidJSON;
      } else if (c == 'f') {
        if (!Literal("false", 5)) return Verdict::kInvalidJSON;
      } else if (c == 'n') {
        if (!Literal("null", 4)) return Verdict::kInvalidJSON;
      } else {
        return Verdict::kInvalidJSON;
      }
      // An opened container with content needs its first value next; for an object, Key has
      // already consumed the name and the colon.
      if (!complete) continue;

      // After a complete value: close containers or move to the next member or element.
      for (;;) {
        SkipSpace();
        if (containers_.empty()) {
          if (p_ != end_) return Verdict::kInvalidJSON;
          return strict_failed_ ? Verdict::kInvalidDocument : Verdict::kValid;
        }
        if (p_ == end_) return Verdict::kInvalidJSON;
        c = *p_++;
        if (containers_.back() == '{') {
          if (c == '}') {
            CloseObject();
            continue;
          }
          if (c != ',') return Verdict::kInvalidJSON;
          SkipSpace();
          if (!Key()) return Verdict::kInvalidJSON;
        } else {
          if (c == ']') {
            containers_.pop_back();
            continue;
          }
          if (c != ',') return Verdict::kInvalidJSON;
          // The break below leads back to the value step, where a closing bracket is not accepted,
          // so [1,] is refused. In an object, Key refuses the same mistake for lack of a quote.
          SkipSpace();
        }
        break;
      }
    }
  }

 private:
  // More keys than this in one object are checked by sorting when the object closes.
  static constexpr size_t kLinearKeys = 16;

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  // The byte after the word is not examined: in nullx the x is refused by Run, which wants a
  // separator, a closing bracket or the end there.
  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero ends the integer part, so 01 stops after the 0 and Run then refuses the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (IsDigit(*p_)) {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // A string token at p_; body points after the opening quote, p_ ends after the closing quote.
  bool String(const unsigned char*& body, bool& escaped) {
    escaped = false;
    body = ++p_;
    for (;;) {
      while (p_ < end_ && kPlain.plain[*p_]) ++p_;
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      escaped = true;
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p_ += 2;
          break;
        case 'u':
          // The six bytes are the backslash, the u and four digits. Surrogate pairing is not
          // judged here; AppendUnescaped settles it by substitution.
          if (end_ - p_ < 6) return false;
          for (int k = 2; k < 6; ++k) {
            if (HexValue(p_[k]) < 0) return false;
          }
          p_ += 6;
          break;
        default:
          return false;
      }
    }
  }

  // A member key, the colon and the white space before the value.
  bool Key() {
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* body;
    bool escaped;
    if (!String(body, escaped)) return false;
    // p_ - 1 is the closing quote, which keeps the quote out of the key.
    if (!strict_failed_) Remember(body, p_ - 1, escaped);
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    SkipSpace();
    return true;
  }

  void Remember(const unsigned char* body, const unsigned char* body_end, bool escaped) {
    std::string_view key;
    if (escaped) {
      // Unescaped text is never longer than its token, so one reservation of the input's size
      // keeps every earlier view into the arena valid.
      if (arena_.capacity() < raw_size_) arena_.reserve(raw_size_);
      size_t start = arena_.size();
      AppendUnescaped(arena_, body, body_end);
      key = std::string_view(arena_).substr(start);
    } else {
      key = std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(body_end - body));
    }
    size_t begin = key_begin_.back();
    // Up to the 16th key, each newcomer is compared with the earlier ones at once. The 17th and
    // later are stored unchecked, and the count is then above kLinearKeys, so CloseObject finds
    // any duplicate by sorting.
    if (keys_.size() - begin < kLinearKeys) {
      for (size_t i = begin; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
          strict_failed_ = true;
          return;
        }
      }
    }
    keys_.push_back(key);
  }

  void CloseObject() {
    containers_.pop_back();
    // After a strict failure the key lists are no longer maintained, so they must not be read or
    // popped.
    if (strict_failed_) return;
    size_t begin = key_begin_.back();
    key_begin_.pop_back();
    if (keys_.size() - begin > kLinearKeys) {
      auto first = keys_.begin() + static_cast<std::ptrdiff_t>(begin);
      std::sort(first, keys_.end());
      // Sorting brings equal keys together, so comparing neighbours is enough.
      if (std::adjacent_find(first, keys_.end()) != keys_.end()) strict_failed_ = true;
    }
    // With the closed object's keys dropped, the parent's keys are again the tail of keys_, which
    // Remember relies on for the parent's next member.
    keys_.resize(begin);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  size_t raw_size_;
  size_t max_depth_;
  // Goes from false to true and never back; Run turns it into kInvalidDocument if the syntax holds
  // to the end.
  bool strict_failed_ = false;
  std::string containers_;              // '{' or '[' per open container
  std::vector<std::string_view> keys_;  // keys of the open objects, innermost last
  std::vector<size_t> key_begin_;       // index in keys_ where each open object's keys start
  std::string arena_;                   // unescaped keys
};

}  // namespace

bool IsValidUTF8(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      // memcpy allows the load from an unaligned address, and the mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    // Reached with a short tail or a word holding a non-ASCII byte; ASCII bytes before it are
    // stepped over singly.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = base::Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

Verdict Scan(std::string_view raw, int maximumDepth) { return Scanner(raw, maximumDepth).Run(); }

// ---- Reader ----

bool Reader::ConsumeNull() {
  SkipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

bool Reader::ReadString(std::string& out) {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  // The first loop stops at a quote or a backslash. If it meets the quote, the text is copied
  // straight from the input; otherwise the closing quote is located first and the body is
  // unescaped as a whole.
  const char* body = ++p_;
  while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
  if (p_ < end_ && *p_ == '"') {
    out.assign(body, static_cast<size_t>(p_ - body));
    ++p_;
    return true;
  }
  // Escapes: find the closing quote, skipping escaped characters.
  while (p_ < end_ && *p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
  if (p_ >= end_) return false;
  // AppendUnescaped adds to its target, so earlier content has to be removed first.
  out.clear();
  AppendUnescaped(out, reinterpret_cast<const unsigned char*>(body), reinterpret_cast<const unsigned char*>(p_));
  ++p_;
  return true;
}

// Gathers number characters without checking their order, which the scan has done. The literal is
// a view into the input, not a copy, and converting it is left to the caller.
bool Reader::ReadNumber(std::string_view& literal) {
  SkipSpace();
  const char* start = p_;
  while (p_ < end_ && (IsDigit(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                       *p_ == 'e' || *p_ == 'E')) {
    ++p_;
  }
  if (p_ == start) return false;
  literal = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::ReadBool(bool& out) {
  SkipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool Reader::BeginObject() {
  SkipSpace();
  if (p_ == end_ || *p_ != '{') return false;
  ++p_;
  return true;
}

// False means the closing brace was consumed, but also that the input ended or was malformed, so
// the result alone does not tell these apart. On true the cursor is past the colon, and the caller
// must consume the value before calling again.
bool Reader::NextKey(std::string_view& key) {
  SkipSpace();
  if (p_ == end_) return false;
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') {
    ++p_;
    SkipSpace();
  }
  if (p_ == end_ || *p_ != '"') return false;
  const char* body = ++p_;
  bool escaped = false;
  while (p_ < end_ && *p_ != '"') {
    if (*p_ == '\\') {
      escaped = true;
      ++p_;
    }
    ++p_;
  }
  if (p_ >= end_) return false;
  if (escaped) {
    key_scratch_.clear();
    AppendUnescaped(key_scratch_, reinterpret_cast<const unsigned char*>(body),
                    reinterpret_cast<const unsigned char*>(p_));
    // This view holds until the next escaped key overwrites key_scratch_, including one in a
    // nested object, so a caller that needs the key longer must copy it.
    key = key_scratch_;
  } else {
    key = std::string_view(body, static_cast<size_t>(p_ - body));
  }
  ++p_;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

bool Reader::BeginArray() {
  SkipSpace();
  if (p_ == end_ || *p_ != '[') return false;
  ++p_;
  return true;
}

// Steps over a separating comma but not over an element, so the caller reads one value between
// calls. It returns false at the closing bracket, which it consumes, and also at the end of input.
bool Reader::NextElement() {
  SkipSpace();
  if (p_ == end_) return false;
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

// Returns a value's exact source text as a view into the input. For {"a":[1]} the count goes 1, 2,
// 1, 0 and the loop ends after the last brace; brackets inside strings are skipped with the
// string.
bool Reader::ReadRaw(std::string_view& text) {
  SkipSpace();
  const char* start = p_;
  // The input passed the scan pass, so bracket counting outside strings finds the value's end.
  size_t open = 0;
  do {
    if (p_ == end_) return false;
    char c = *p_;
    if (c == '"') {
      ++p_;
      while (p_ < end_ && *p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
      if (p_ >= end_) return false;
      ++p_;
    } else if (c == '{' || c == '[') {
      ++open;
      ++p_;
    } else if (c == '}' || c == ']') {
      // With nothing open, this bracket belongs to the enclosing container, so there is no value
      // to return.
      if (open == 0) return false;
      --open;
      ++p_;
    } else if (open == 0) {
      // A scalar at the top: a literal or a number.
      const char* q = p_;
      while (q < end_ && *q != ',' && *q != '}' && *q != ']' && *q != ' ' && *q != '\n' && *q != '\r' &&
             *q != '\t') {
        ++q;
      }
      if (q == p_) return false;
      p_ = q;
    } else {
      ++p_;
    }
  } while (open > 0);
  text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::AtEnd() {
  SkipSpace();
  return p_ == end_;
}

// ---- Writer ----

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

namespace {

// 0: copied as is; 1: needs an escape; 2: start of a multi-byte sequence.
struct WriteClassTable {
  unsigned char cls[256];
  constexpr WriteClassTable() : cls() {
    for (int c = 0; c < 256; ++c) {
      // Besides what JSON requires, <, > and & are escaped, so they do not appear literally in
      // quoted output.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        cls[c] = 1;
      } else if (c >= 0x80) {
        cls[c] = 2;
      } else {
        cls[c] = 0;
      }
    }
  }
};
constexpr WriteClassTable kWriteClass;

}  // namespace

void Writer::AppendQuoted(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const auto* end = p + v.size();
  const auto* run = p;
  // Captures by reference, so it copies from the current run up to the current p. Each escape
  // below flushes first and then moves run past the replaced bytes.
  auto flush = [&] { out_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    unsigned char c = *p;
    unsigned char cls = kWriteClass.cls[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      size_t n = base::Utf8SequenceLength(p, end);
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which are written as escapes; other
      // well-formed sequences stay in the run. Testing n == 3 first keeps p[1] and p[2] within the
      // input.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush();
        out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else if (n == 0) {
        flush();
        out_.append("\\ufffd");
        // Advancing a single byte lets decoding resume at the very next one, so several bad bytes
        // in a row can give several replacements.
        ++p;
        run = p;
      } else {
        p += n;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush();
  out_.push_back('"');
}

// ---- Value ----

bool Codec<Value>::ReadNested(Reader& r, Value& v, int depth) {
  if (depth > kMaximumNesting) return false;
  if (r.ConsumeNull()) {
    v = Value();
    return true;
  }
  if (bool b; r.ReadBool(b)) {
    v = Value(b);
    return true;
  }
  if (std::string_view lit; r.ReadNumber(lit)) {
    int64_t n = 0;
    // A number that ParseIntegerLiteral rejects fails the whole read, through each enclosing
    // level.
    if (!ParseIntegerLiteral(lit, n)) return false;
    v = Value(n);
    return true;
  }
  if (std::string s; r.ReadString(s)) {
    v = Value(std::move(s));
    return true;
  }
  if (r.BeginArray()) {
    Value::Array a;
    while (r.NextElement()) {
      if (!ReadNested(r, a.emplace_back(), depth + 1)) return false;
    }
    v = Value(std::move(a));
    return true;
  }
  if (r.BeginObject()) {
    Value::Object o;
    std::string_view key;
    while (r.NextKey(key)) {
      // The key is copied into a string before the recursion, because reading a nested object may
      // overwrite the buffer behind the view.
      if (!ReadNested(r, o[std::string(key)], depth + 1)) return false;
    }
    v = Value(std::move(o));
    return true;
  }
  return false;
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<X, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<X, Value::Array>) {
          w.BeginArray();
          for (const Value& e : x) Write(w, e);
          w.EndArray();
        } else {
          // This branch takes whatever alternative the tests above leave over, so a type added to
          // the variant would land here unless it gets its own test.
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            Write(w, e);
          }
          w.EndObject();
        }
      },
      v.v_);
}

}  // namespace strictjson
