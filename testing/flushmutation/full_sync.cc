// The flush of the test-only mutant builds (ravelon-flush-mutant, fenra-install-helper-flush-mutant;
// see CMakeLists.txt): FenraFullSync as the product has it, except that it does nothing and
// reports success for the flushes that FENRA_FLUSH_MUTATION selects. The crash matrix's mutation
// check removes one flush at a time this way and expects a broken row.
//
// FENRA_FLUSH_MUTATION is an extended regular expression matched against
// "<previous> => <this>", each "file:PATH" or "dir:PATH" (the path of the flushed descriptor when
// it was flushed; <previous> is the process's flush before this one, "-" for the first), so that
// the directory flush after one kind of rename can be told from another of the same directory.
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "native/fenra_native.h"

namespace {

std::string describe(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  struct stat st {};
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  return std::string(dir ? "dir:" : "file:") + (n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
}

// Whether this flush is the one removed.
bool removed(int fd) {
  static std::mutex mu;
  static std::string previous = "-";
  static regex_t* selector = [] {
    const char* text = std::getenv("FENRA_FLUSH_MUTATION");
    if (text == nullptr || *text == '\0') return static_cast<regex_t*>(nullptr);
    auto* re = new regex_t;
    if (::regcomp(re, text, REG_EXTENDED | REG_NOSUB) != 0) std::abort();  // a test's mistake
    return re;
  }();
  const std::string self = describe(fd);
  std::lock_guard<std::mutex> lock(mu);
  const std::string subject = previous + " => " + self;
  previous = self;
  return selector != nullptr && ::regexec(selector, subject.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace

extern "C" int FenraFullSync(int fd) {
  if (removed(fd)) return 0;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}
