// The scan pass: UTF-8 validation and the check that the input is exactly one JSON value within
// the depth limit and without duplicate keys.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "strictjson/lexical.h"
#include "strictjson/strictjson.h"

namespace strictjson {

namespace {

using lexical::AppendUnescaped;
using lexical::HexValue;
using lexical::IsDigit;
using lexical::IsSpace;

// Bytes that can be copied as they are inside a JSON string token (UTF-8 checked beforehand).
struct PlainStringTable {
  bool plain[256];
  constexpr PlainStringTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainStringTable kPlain;

// The scan pass: an iterative tokenizer with a byte stack of open containers. After a strict
// refusal (depth or duplicate key) it keeps checking syntax only, so that a syntax error anywhere
// still reports kInvalidJSON.
class Scanner {
 public:
  Scanner(std::string_view raw, int maximum_depth)
      : p_(reinterpret_cast<const unsigned char*>(raw.data())),
        end_(p_ + raw.size()),
        raw_size_(raw.size()),
        max_depth_(maximum_depth < 0 ? 0 : static_cast<size_t>(maximum_depth)) {}

  Verdict Run() {
    SkipSpace();
    for (;;) {
      // A value is due here.
      if (p_ == end_) return Verdict::kInvalidJSON;
      if (containers_.size() + 1 > max_depth_) strict_failed_ = true;
      unsigned char c = *p_;
      bool complete = true;  // false when a non-empty container was opened
      if (c == '{') {
        ++p_;
        containers_.push_back('{');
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

  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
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
    if (strict_failed_) return;
    size_t begin = key_begin_.back();
    key_begin_.pop_back();
    if (keys_.size() - begin > kLinearKeys) {
      auto first = keys_.begin() + static_cast<std::ptrdiff_t>(begin);
      std::sort(first, keys_.end());
      if (std::adjacent_find(first, keys_.end()) != keys_.end()) strict_failed_ = true;
    }
    keys_.resize(begin);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  size_t raw_size_;
  size_t max_depth_;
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
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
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

}  // namespace strictjson
