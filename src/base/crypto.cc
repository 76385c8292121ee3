/*
 * Hashes through OpenSSL, draws random bytes from the kernel, and converts bytes to hexadecimal
 * and unpadded base64url. The one-shot hash runs through the incremental class, whose digest goes
 * out through the hex encoder. The base64url decoder takes only the spelling the encoder would
 * produce, so a byte string has exactly one accepted text.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

namespace base {

std::string HexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up cannot give a negative index. The high half goes first: 0xaf
  // becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalising ends the OpenSSL digest, so call this once, after the last Update.
std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

Error RandomFill(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked, so each round continues at the first unfilled
    // byte.
    ssize_t n = ::getrandom(p + done, len - done, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      return SyscallErr("getrandom", e);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Result<std::array<uint8_t, 32>> Random32() {
  std::array<uint8_t, 32> out{};
  if (Error err = RandomFill(out.data(), out.size())) return err;
  return out;
}

const Error& ErrInvalidBase64URL() {
  static const Error err = NewError("illegal base64url data");
  return err;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  // Rounds up: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills 8 of 12 bits and the last four stay zero: "f" (0x66) splits into 25 and 32,
  // "Zg".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return ErrInvalidBase64URL();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = decodeChar(c);
    if (v < 0) return ErrInvalidBase64URL();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Between rounds fewer than 8 bits are pending; older ones above them in acc are masked off on
    // output.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "Zh" leaves the four bits 0001 and is refused, while "Zg" leaves 0000 and passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return ErrInvalidBase64URL();
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects differences without an early exit, so the loop's length does not depend on where the
  // strings differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace base
