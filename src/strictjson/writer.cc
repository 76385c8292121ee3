// The compact writer and its string escapes.
#include <string>

#include "base/text.h"
#include "strictjson/strictjson.h"

namespace strictjson {

void Writer::Int(int64_t v) {
  Sep();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  // The largest uint64_t, 18446744073709551615, has 20 digits and fits as well.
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

// Unchanged bytes are copied in stretches: run marks the first byte not yet written, and flush
// appends from there up to p. So flush must come before p moves past an escaped byte, and run must
// be reset after it.
void Writer::AppendQuoted(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const auto* end = p + v.size();
  const auto* run = p;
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
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; testing n first keeps p[1] and p[2]
      // inside the sequence.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush();
        out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else if (n == 0) {
        // The scan moves on by a single byte, so two bad bytes in a row give two escapes.
        flush();
        out_.append("\\ufffd");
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

}  // namespace strictjson
