// Test support: a writer that keeps what it is given and can be told to fail or to take less; a
// reader over bytes in memory and a writer that discards everything.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace testio {

class RecordingWriter final : public base::Writer {
 public:
  std::string text;                 // every byte taken, in order
  std::vector<std::string> writes;  // each call's bytes, taken or not
  base::Error fail;                 // when set, every write fails with it and takes nothing
  std::optional<size_t> accept;     // when set, a write takes at most this many bytes

  base::Result<size_t> Write(const char* buf, size_t len) override {
    writes.emplace_back(buf, len);
    if (fail) return fail;
    const size_t n = std::min(accept.value_or(len), len);
    text.append(buf, n);
    return n;
  }
};

// Hands out the bytes it was given, then end of stream.
class BytesReader final : public base::Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t len) override {
    if (data_.empty()) return base::ErrEOF();
    const size_t n = std::min(len, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

class DiscardWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(const char*, size_t len) override { return len; }
};

}  // namespace testio
