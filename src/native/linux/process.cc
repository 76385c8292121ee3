// Process information from procfs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "native/fenra_native.h"
#include "native/linux/proc_stat.h"

namespace native {

namespace {

// The 20th field after the command name (field 22 of the record) is the start time.
constexpr int kStartTimeField = 19;

bool parseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

int retryClose(int fd) { return ::close(fd); }  // not retried: the descriptor is gone after EINTR

// Reads up to size-1 bytes of a procfs file into buf (NUL-terminated). Returns the byte count, or
// -1 with errno set.
ssize_t readSmallFile(int dirfd, const char* path, char* buf, size_t size) {
  int fd;
  do {
    fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  size_t total = 0;
  while (total + 1 < size) {
    ssize_t n = ::read(fd, buf + total, size - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      retryClose(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  retryClose(fd);
  buf[total] = '\0';
  return static_cast<ssize_t>(total);
}

// Formats "/proc/<pid>/<leaf>" or, with an empty prefix, "<pid>/<leaf>".
void procPath(char* out, size_t size, const char* prefix, int pid, const char* leaf) {
  std::snprintf(out, size, "%s%d/%s", prefix, pid, leaf);
}

bool isGoneErrno(int e) { return e == ENOENT || e == ESRCH; }

// The effective user id from a /proc/<pid>/status text ("Uid:\treal\teffective\tsaved\tfs").
bool effectiveUid(std::string_view status, uint64_t* uid) {
  size_t at = status.rfind("Uid:", 0) == 0 ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  at = status.find(':', at) + 1;
  const size_t end = status.find('\n', at);
  std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  // Skip the real uid, then take the effective one.
  for (int field = 0; field < 2; ++field) {
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    size_t len = 0;
    while (len < line.size() && line[len] != '\t' && line[len] != ' ') ++len;
    if (field == 1) return parseDecimal(line.substr(0, len), uid);
    line.remove_prefix(len);
  }
  return false;
}

}  // namespace

bool ProcStateEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

int ParseProcStat(std::string_view record, ProcStat* out) {
  // "pid (" prefix.
  size_t i = 0;
  while (i < record.size() && record[i] >= '0' && record[i] <= '9') ++i;
  if (i == 0 || record.substr(i, 2) != " (") return EPROTO;
  const size_t close = record.rfind(')');
  if (close == std::string_view::npos || close < i + 1) return EPROTO;
  std::string_view rest = record.substr(close + 1);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return EPROTO;
  const char state = rest[1];
  if (state < 'A' || state > 'z') return EPROTO;
  rest.remove_prefix(3);
  // rest now starts at field 4 (ppid); the start time is kStartTimeField - 1 fields further.
  for (int field = 1; field < kStartTimeField; ++field) {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos || sp == 0) return EPROTO;
    rest.remove_prefix(sp + 1);
  }
  const size_t sp = rest.find(' ');
  uint64_t ticks = 0;
  if (!parseDecimal(rest.substr(0, sp), &ticks)) return EPROTO;
  out->state = state;
  out->start_ticks = ticks;
  return 0;
}

}  // namespace native

extern "C" int FenraReadProcessStartTime(int pid, uint64_t* seconds, uint64_t* microseconds) {
  if (pid <= 0) return ESRCH;
  if (seconds == nullptr || microseconds == nullptr) return EINVAL;
  char path[64];
  native::procPath(path, sizeof path, "/proc/", pid, "stat");
  char buf[4096];
  errno = 0;
  const ssize_t n = native::readSmallFile(AT_FDCWD, path, buf, sizeof buf);
  if (n < 0) {
    const int e = errno;
    if (native::isGoneErrno(e)) return ESRCH;
    return e != 0 ? e : EIO;
  }
  native::ProcStat stat;
  if (native::ParseProcStat(std::string_view(buf, static_cast<size_t>(n)), &stat) != 0) return EPROTO;
  if (native::ProcStateEnded(stat.state)) return ESRCH;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return EPROTO;
  const uint64_t ticks_per_second = static_cast<uint64_t>(hz);
  *seconds = stat.start_ticks / ticks_per_second;
  *microseconds = (stat.start_ticks % ticks_per_second) * 1000000u / ticks_per_second;
  return 0;
}

extern "C" bool FenraProcessExecutablePath(int pid, char* buffer) {
  if (buffer == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (pid <= 0) {
    buffer[0] = '\0';
    errno = ESRCH;
    return false;
  }
  char path[64];
  native::procPath(path, sizeof path, "/proc/", pid, "exe");
  const ssize_t n = ::readlink(path, buffer, FENRA_PROCESS_PATH_MAX_SIZE);
  if (n <= 0 || n >= FENRA_PROCESS_PATH_MAX_SIZE) {
    // A link that fills the buffer may have been cut short; an empty one names nothing.
    const int e = n < 0 ? errno : (n == 0 ? ENOENT : ENAMETOOLONG);
    buffer[0] = '\0';
    errno = e;
    return false;
  }
  size_t len = static_cast<size_t>(n);
  // An executable replaced or removed since the start is shown with this marker; the path
  // is still the one the process was started from.
  static constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLen = sizeof kDeleted - 1;
  if (len > kDeletedLen && std::memcmp(buffer + len - kDeletedLen, kDeleted, kDeletedLen) == 0) {
    len -= kDeletedLen;
  }
  buffer[len] = '\0';
  return true;
}

extern "C" int FenraListUserProcesses(unsigned int uid, int32_t* buffer, int buffer_size) {
  if (buffer_size < 0 || (buffer == nullptr && buffer_size > 0)) {
    errno = EINVAL;
    return -1;
  }
  const size_t capacity = static_cast<size_t>(buffer_size) / sizeof(int32_t);
  int proc;
  do {
    proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (proc < 0 && errno == EINTR);
  if (proc < 0) return -1;

  size_t count = 0;
  alignas(8) char dents[16384];
  char status[4096];
  bool full = capacity == 0;
  while (!full) {
    long n;
    do {
      n = ::syscall(SYS_getdents64, proc, dents, sizeof dents);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int saved = errno;
      native::retryClose(proc);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    for (long off = 0; off < n && !full;) {
      struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      const auto* d = reinterpret_cast<const linux_dirent64*>(dents + off);
      off += d->d_reclen;
      uint64_t pid = 0;
      if (!native::parseDecimal(d->d_name, &pid) || pid == 0 || pid > INT32_MAX) continue;
      char path[64];
      native::procPath(path, sizeof path, "", static_cast<int>(pid), "status");
      const ssize_t len = native::readSmallFile(proc, path, status, sizeof status);
      if (len < 0) {
        // Gone since the directory was read, or hidden from this user: not one of its processes.
        if (native::isGoneErrno(errno) || errno == EACCES) continue;
        const int saved = errno;
        native::retryClose(proc);
        errno = saved;
        return -1;
      }
      uint64_t euid = 0;
      if (!native::effectiveUid(std::string_view(status, static_cast<size_t>(len)), &euid)) continue;
      if (euid != uid) continue;
      buffer[count++] = static_cast<int32_t>(pid);
      if (count == capacity) full = true;
    }
  }
  native::retryClose(proc);
  return static_cast<int>(count * sizeof(int32_t));
}

extern "C" int FenraReadBootTime(uint64_t* seconds) {
  if (seconds == nullptr) return EINVAL;
  int fd;
  do {
    fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // The file is long (one line per CPU and interrupt counters), so it is scanned in chunks: the
  // wanted line is "btime <seconds>".
  static constexpr char kKey[] = "btime ";
  constexpr size_t kKeyLen = sizeof kKey - 1;
  char chunk[4096];
  size_t matched = 0;       // bytes of kKey matched at the start of the current line
  bool at_line_start = true;
  bool in_value = false;
  bool skip_line = false;
  uint64_t value = 0;
  size_t digits = 0;
  int result = EPROTO;
  for (bool done = false; !done;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) {
      if (in_value && digits > 0) result = 0;
      break;
    }
    for (ssize_t i = 0; i < n && !done; ++i) {
      const char c = chunk[i];
      if (in_value) {
        if (c == '\n') {
          result = digits > 0 ? 0 : EPROTO;
          done = true;
        } else if (c >= '0' && c <= '9' && digits < 19) {
          value = value * 10 + static_cast<uint64_t>(c - '0');
          ++digits;
        } else {
          done = true;  // malformed value: EPROTO
        }
        continue;
      }
      if (c == '\n') {
        at_line_start = true;
        matched = 0;
        skip_line = false;
        continue;
      }
      if (skip_line) continue;
      if (at_line_start && c == kKey[matched]) {
        if (++matched == kKeyLen) in_value = true;
        continue;
      }
      at_line_start = false;
      skip_line = true;
    }
  }
  native::retryClose(fd);
  if (result == 0) *seconds = value;
  return result;
}
