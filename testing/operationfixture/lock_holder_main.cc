// Test program: holds the exclusive BSD lock of an operation's lock file, as a running coordinator
// does. Usage: operation-lock-holder LOCKFILE. Prints "locked\n" once the lock is held and keeps
// it until its standard input reaches end of file. Exits 1 if the lock cannot be taken.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::perror("operation-lock-holder");
    return 1;
  }
  if (::write(STDOUT_FILENO, "locked\n", 7) != 7) return 1;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return 0;
}
