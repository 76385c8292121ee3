// The reader that record codecs pull tokens from, over input that passed the scan pass.
#include <cstring>
#include <string>

#include "strictjson/lexical.h"
#include "strictjson/strictjson.h"

namespace strictjson {

using lexical::AppendUnescaped;
using lexical::IsDigit;

const base::Error& ErrInvalidDocument() {
  static const base::Error err = base::NewError("strict JSON document is invalid");
  return err;
}

// When the next value is something else, only white space has been skipped, so the caller can go
// on to read the value with another method.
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
  const char* body = ++p_;
  while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
  // The common case without escapes: the body is copied in one piece. Otherwise the loop stopped
  // at a backslash and the search goes on from there.
  if (p_ < end_ && *p_ == '"') {
    out.assign(body, static_cast<size_t>(p_ - body));
    ++p_;
    return true;
  }
  // Escapes: find the closing quote, skipping escaped characters.
  while (p_ < end_ && *p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
  // Skipping two characters at a time can carry the position past the end, hence the comparison
  // with >= rather than ==.
  if (p_ >= end_) return false;
  out.clear();
  AppendUnescaped(out, reinterpret_cast<const unsigned char*>(body), reinterpret_cast<const unsigned char*>(p_));
  ++p_;
  return true;
}

// Collects the characters a number can contain and checks no grammar, so "1.5e3" comes back as
// that literal for the caller to convert. The view points into the input and is valid only as long
// as the input is.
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

// False covers both the closing brace, which is consumed, and input that does not fit. After true,
// the position is just past the colon, ready for the value. A key with escapes is a view of
// key_scratch_, so the next such key overwrites it, including one in a nested object.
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
      // Steps over the backslash here and the character after it below, so an escaped quote does
      // not end the key.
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

// Must be called before each element. In [1,2] the first call finds 1, the second consumes the
// comma, and the third consumes the bracket and returns false.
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

// Gives the next value's text undecoded. For {"a":[1]} the count of open brackets runs 1, 2, 1, 0,
// and the loop ends after the last brace.
bool Reader::ReadRaw(std::string_view& text) {
  SkipSpace();
  const char* start = p_;
  // The input passed the scan pass, so bracket counting outside strings finds the value's end.
  size_t open = 0;
  do {
    if (p_ == end_) return false;
    char c = *p_;
    // Strings are skipped whole so that brackets inside them are not counted. With nothing open,
    // the string is itself the value and the loop ends.
    if (c == '"') {
      ++p_;
      while (p_ < end_ && *p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
      if (p_ >= end_) return false;
      ++p_;
    } else if (c == '{' || c == '[') {
      ++open;
      ++p_;
    } else if (c == '}' || c == ']') {
      // A closing bracket with none open belongs to the enclosing container, so there is no value
      // to read here.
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

}  // namespace strictjson
