/*
 * Drains a buffer through a Writer in a loop, using each returned count only after checking it
 * against what was offered.
 */
#include "operation/streamio.h"

#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace streamio {

const base::Error& ErrShortWrite() {
  static const base::Error err = base::NewError("short write");
  return err;
}

base::Result<size_t> FdWriter::Write(const char* buf, size_t len) {
  ssize_t n = base::RetryEintr([&] { return ::write(fd_, buf, len); });
  if (n < 0) return base::SyscallErr("write", errno);
  return static_cast<size_t>(n);
}

base::Error WriteAll(base::Writer* writer, std::string_view data) {
  if (writer == nullptr) return ErrShortWrite();
  while (!data.empty()) {
    base::Result<size_t> n = writer->Write(data.data(), data.size());
    if (!n.ok()) return n.error();
    // A count of 0 would loop forever, and one above data.size() would make remove_prefix
    // undefined.
    if (*n == 0 || *n > data.size()) return ErrShortWrite();
    data.remove_prefix(*n);
  }
  return base::Error();
}

}  // namespace streamio
