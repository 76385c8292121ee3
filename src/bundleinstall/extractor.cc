// The extractor child: unpacks one installer archive into an empty staging directory.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "appbundle/appbundle.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "bundleinstall/archive_rules.h"
#include "bundleinstall/bundleinstall.h"
#include "protocol/protocol.h"

namespace bundleinstall {
namespace {

constexpr int exitOK = 0;
constexpr int exitUsage = 64;
constexpr int exitFailure = 70;

std::string orEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

int refuse(const std::string& what) {
  std::cout << "refused: " << what << "\n" << std::flush;
  return extractorExitRefused;
}

int fail(const std::string& what) {
  std::cout << "failed: " << what << "\n" << std::flush;
  return exitFailure;
}

bool isEmptyDirectory(int dirfd) {
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(dir);
  return empty;
}

// A symbolic link that resolves, on disk, to somewhere outside the bundle directory.
bool resolvesOutside(int bundleFd, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(
      base::RetryEintr([&] { return ::syscall(SYS_openat2, bundleFd, relative.c_str(), &how, sizeof(how)); }));
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // A dangling link inside the bundle is harmless; escaping or looping ones are refused.
  return errno != ENOENT && errno != ENOTDIR;
}

// Whether a failed write of an entry is the archive's fault (refused) rather than the system's.
bool isEntryRefusal(int code) {
  return code != ENOSPC && code != EIO && code != EDQUOT && code != ENOMEM && code != EROFS;
}

}  // namespace

int RunExtractor(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc || flags.count(name) != 0 ||
        (name != "--archive-fd" && name != "--staging-dir" && name != "--bundle-name" && name != "--sha256")) {
      std::cerr << "usage: --archive-fd N --staging-dir DIR --bundle-name NAME --sha256 HEX\n";
      return exitUsage;
    }
    flags[name] = argv[i + 1];
  }
  auto fdValue = base::ParseInt64(flags["--archive-fd"]);
  const std::string staging = flags["--staging-dir"];
  const std::string bundle = flags["--bundle-name"];
  const std::string sha256 = flags["--sha256"];
  if (flags.size() != 4 || !fdValue || *fdValue < 0 || *fdValue > 1 << 20 || !base::IsAbsolutePath(staging) ||
      !appbundle::validBundleName(bundle) || !protocol::IsValidSHA256(sha256)) {
    std::cerr << "usage: --archive-fd N --staging-dir DIR --bundle-name NAME --sha256 HEX\n";
    return exitUsage;
  }
  const int archiveFd = static_cast<int>(*fdValue);

  // An extraction never outlives the daemon that waits for it: a restarted daemon removes and
  // redoes the staging directory, which an orphaned extractor must not be writing into.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::umask(022);
  base::UniqueFd stagingFd(base::RetryEintr(
      [&] { return ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!stagingFd) return fail("open staging directory: " + std::string(std::strerror(errno)));
  if (!isEmptyDirectory(stagingFd.get())) return fail("staging directory is not empty");
  if (::fchdir(stagingFd.get()) != 0) return fail("enter staging directory: " + std::string(std::strerror(errno)));

  hashingArchiveReader reader(archiveFd);
  if (!reader.Open()) {
    if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
    return refuse("not a tar or gzip tar archive");
  }
  struct archive* disk = archive_write_disk_new();
  if (disk == nullptr) return fail("out of memory");
  base::ScopeGuard freeDisk([disk] { archive_write_free(disk); });
  archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE |
                                           ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                           ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  entryRules rules(bundle);
  uint64_t entries = 0;
  uint64_t bytes = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
      return refuse("archive is damaged: " + quoteForOutput(orEmpty(archive_error_string(reader.get()))));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = quoteForOutput(raw == nullptr ? "" : raw);
    std::string reason = rules.Check(entry);
    if (!reason.empty()) return refuse("entry " + shown + ": " + reason);
    if (archive_write_header(disk, entry) != ARCHIVE_OK) {
      int code = archive_errno(disk);
      std::string what = "entry " + shown + ": " + quoteForOutput(orEmpty(archive_error_string(disk)));
      return isEntryRefusal(code) ? refuse(what) : fail(what);
    }
    if (archive_entry_size(entry) > 0 && archive_entry_hardlink(entry) == nullptr) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
          return refuse("archive is damaged in " + shown);
        }
        if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN) {
          return fail("write " + shown + ": " + quoteForOutput(orEmpty(archive_error_string(disk))));
        }
        bytes += size;
      }
    }
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) {
      return fail("finish " + shown + ": " + quoteForOutput(orEmpty(archive_error_string(disk))));
    }
    ++entries;
  }
  if (archive_write_close(disk) != ARCHIVE_OK) {
    return fail("complete unpacking: " + quoteForOutput(orEmpty(archive_error_string(disk))));
  }

  auto same = reader.FinishAndCompare(sha256);
  if (!same.ok()) return fail(same.error().Message());
  if (!*same) return refuse("archive bytes do not have the expected SHA-256");

  struct stat st {};
  if (::fstatat(stagingFd.get(), bundle.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse("archive holds no bundle directory " + quoteForOutput(bundle));
  }
  base::UniqueFd bundleFd(base::RetryEintr([&] {
    return ::openat(stagingFd.get(), bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!bundleFd) return fail("open bundle directory: " + std::string(std::strerror(errno)));
  for (const std::string& link : rules.symlinks()) {
    std::string relative = link.substr(bundle.size() + 1);
    if (resolvesOutside(bundleFd.get(), relative)) {
      return refuse("entry " + quoteForOutput(link) + ": symbolic link leaves the bundle");
    }
  }
  std::cout << "unpacked " << entries << " entries, " << bytes << " bytes\n" << std::flush;
  return exitOK;
}

}  // namespace bundleinstall
