/*
 * Reads, writes, lists and describes files for tests through POSIX calls. WriteFile and ReadFile
 * report errors with ADD_FAILURE, which marks the test as failed but lets it run on. DescribeTree
 * combines ListDir and ReadFile into one text, and the sorted names make two descriptions of an
 * unchanged tree equal.
 */
#include "operationfixture/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

namespace operationfixture {

// The mode given to open is reduced by the umask and ignored for an existing file, so fchmod sets
// it exactly at the end. Under umask 022, 0666 would otherwise become 0644.
void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return "";
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Bytes read before the error are still returned.
    if (n < 0) { ADD_FAILURE() << "read " << path << ": " << std::strerror(errno); }
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A directory that cannot be opened gives an empty list and does not fail the test.
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void describe(const std::string& root, const std::string& rel, std::string& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  // An entry that is gone adds nothing, so a missing root is described by an empty text.
  if (::lstat(path.c_str(), &st) != 0) return;
  char mode[8];
  // The mask keeps the setuid, setgid and sticky bits, so a setgid program shows as 2755 and not
  // 0755.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out += (rel.empty() ? "." : rel) + " " + mode + " ";
  // lstat does not follow links, so a link to a directory is recorded as a link and cannot lead
  // the recursion out of the tree or round in a loop.
  if (S_ISDIR(st.st_mode)) {
    out += "dir\n";
    for (const std::string& name : ListDir(path)) describe(root, rel.empty() ? name : rel + "/" + name, out);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length must come from n.
    out += "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  } else if (S_ISREG(st.st_mode)) {
    out += "file " + ReadFile(path) + "\n";
  } else {
    out += "other\n";
  }
}

}  // namespace

std::string DescribeTree(const std::string& root) {
  std::string out;
  describe(root, "", out);
  return out;
}

}  // namespace operationfixture
