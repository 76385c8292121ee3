// Writing a whole buffer to a writer that may accept only part of it per call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace streamio {

// "short write": a writer accepted less than offered without reporting an error.
const base::Error& ErrShortWrite();

// write(2) on a descriptor it does not own; EINTR is retried, a failure is SyscallError("write").
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(const char* buf, size_t len) override;

 private:
  int fd_;
};

// Writes every byte of data, repeating with the unwritten remainder. A write error is returned at
// once; a call that accepts nothing, or claims more than offered, ends with ErrShortWrite, as does
// a missing writer. Empty data (to a writer) succeeds without writing.
base::Error WriteAll(base::Writer* writer, std::string_view data);

}  // namespace streamio
