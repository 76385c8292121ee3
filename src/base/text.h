// Small text helpers: UTF-8 well-formedness, integer formatting and parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);
// Length of the well-formed UTF-8 sequence that starts at p (a byte >= 0x80, p < end), or 0.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

std::string Itoa(int64_t v);
std::string Utoa(uint64_t v);

// Decimal integer parsing of the whole text: optional '-' for signed, digits only, no '+', no
// white space, range checked. Leading zeros are accepted.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);

}  // namespace base
