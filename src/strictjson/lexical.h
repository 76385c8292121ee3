// Character classes and string unescaping shared by the scan pass and the reader.
#pragma once

#include <string>

namespace strictjson::lexical {

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the unescaped content of a string token body [p, end) whose escapes are known to be
// well formed. A surrogate escape that is not part of a valid pair becomes U+FFFD.
void AppendUnescaped(std::string& out, const unsigned char* p, const unsigned char* end);

}  // namespace strictjson::lexical
