// SHA-256, secure random bytes and strict base64url.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Incremental SHA-256 for streamed input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  std::string HexDigest();  // finishes the hash

 private:
  void* ctx_;
};

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// Fills buf with len bytes from the kernel's secure random source (getrandom).
Error RandomFill(void* buf, size_t len);
// 32 secure random bytes.
Result<std::array<uint8_t, 32>> Random32();

// Strict unpadded base64url: alphabet A-Z a-z 0-9 - _, no padding, no white space, and the
// canonical re-encoding of the result must equal the input (unused trailing bits are zero).
Result<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64URL(std::string_view bytes);
const Error& ErrInvalidBase64URL();  // "illegal base64url data"

// Constant-time equality of two byte strings of equal length (different lengths compare unequal).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
