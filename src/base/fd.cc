/*
 * Closes an owned descriptor and reports failure, except EINTR, which counts as closed.
 */
#include "base/fd.h"

namespace base {

Error UniqueFd::Close() {
  if (fd_ < 0) return Error();
  // Ownership ends before close runs, so even a failed close is not repeated by the destructor.
  int fd = Release();
  if (::close(fd) != 0) {
    int e = errno;
    if (e != EINTR) return SyscallErr("close", e);
  }
  return Error();
}

}  // namespace base
