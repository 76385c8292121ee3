#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace base {

const Error& ErrDirectoryReplaced() {
  static const Error err = NewError("directory was replaced while it was removed");
  return err;
}

namespace {

constexpr int maxRemovalDepth = 512;

Error removeAt(int parentFd, const std::string& name, dev_t device, const std::string& shown, int depth,
               const std::function<void(const std::string&)>& beforeEmptying);

}  // namespace

Error ListNames(int dirFd, const std::string& shown, std::vector<std::string>* names) {
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return PathErr("open", shown, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return PathErr("opendir", shown, errno);
  }
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return PathErr("readdir", shown, code);
  return {};
}

namespace {

// Removes every entry of the open directory dirFd (shown names the directory in errors).
Error removeEntries(int dirFd, dev_t device, const std::string& shown, int depth,
                    const std::function<void(const std::string&)>& beforeEmptying) {
  std::vector<std::string> names;
  RETURN_IF_ERROR(ListNames(dirFd, shown, &names));
  for (const std::string& n : names) RETURN_IF_ERROR(removeAt(dirFd, n, device, shown + "/" + n, depth + 1, beforeEmptying));
  return {};
}

// Removes the entry name of the directory parentFd and, when it is a directory, everything in it,
// through descriptors only: a directory is opened (O_NOFOLLOW) and emptied through its descriptor,
// a symbolic link is removed itself and never followed, nothing on another file system is entered,
// and a directory is removed only while its name still holds the directory that was emptied. So
// whatever is renamed or swapped meanwhile, nothing outside the tree is removed. Absent is fine.
Error removeAt(int parentFd, const std::string& name, dev_t device, const std::string& shown, int depth,
               const std::function<void(const std::string&)>& beforeEmptying) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd dir(RetryEintr(
        [&] { return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!dir) {
      if (errno == ENOENT) return {};
      if (errno != ENOTDIR && errno != ELOOP) return PathErr("open", shown, errno);
      if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      if (errno == EISDIR) continue;  // a directory took its place meanwhile
      return PathErr("unlink", shown, errno);
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return PathErr("stat", shown, errno);
    if (st.st_dev != device) return PathErr("remove", shown, EXDEV);
    if (depth > maxRemovalDepth) return PathErr("remove", shown, ELOOP);
    if (beforeEmptying) beforeEmptying(shown);
    RETURN_IF_ERROR(removeEntries(dir.get(), device, shown, depth, beforeEmptying));
    struct stat now {};
    if (::fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return PathErr("lstat", shown, errno);
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return WithCause("directory was replaced while it was removed: " + shown, ErrDirectoryReplaced());
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return PathErr("rmdir", shown, errno);
  }
  return PathErr("remove", shown, EAGAIN);
}

}  // namespace

Error RemoveBelow(int parentFd, const std::string& name, const std::string& shown,
                  const std::function<void(const std::string&)>& beforeEmptying) {
  struct stat st {};
  if (::fstat(parentFd, &st) != 0) return PathErr("stat", shown, errno);
  return removeAt(parentFd, name, st.st_dev, shown, 0, beforeEmptying);
}

}  // namespace base
