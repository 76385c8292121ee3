// Test support: a writer that keeps what it is given and can be told to fail or to take less.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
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

}  // namespace testio
