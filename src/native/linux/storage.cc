// Durable storage on this build: there is no stronger flush than fsync(2).
#include <unistd.h>

#include <cerrno>

#include "native/fenra_native.h"

extern "C" int FenraFullSync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}
