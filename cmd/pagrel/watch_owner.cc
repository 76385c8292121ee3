#include "pagrel/watch_owner.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pagrel {

void WatchOwner() {
  std::thread([] {
    char byte;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // No destructors, no exit handlers, no dialog teardown: the owner is gone.
      ::_exit(0);
    }
  }).detach();
}

}  // namespace pagrel
