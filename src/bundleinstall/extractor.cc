// The extractor child: unpacks one installer archive into an empty staging directory.
//
// Every entry is created through descriptors below the staging directory's descriptor: its parent
// is resolved with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV), then the entry
// is made with mkdirat / openat (O_CREAT | O_EXCL | O_NOFOLLOW) / symlinkat / linkat in that parent,
// so neither a symbolic link of the archive nor a directory swapped by anyone can lead a write out
// of the staging tree.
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
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appbundle/appbundle.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "bundleinstall/archive_rules.h"
#include "bundleinstall/bundleinstall.h"
#include "protocol/protocol.h"

namespace bundleinstall {
namespace {

// These codes separate a clean run from a bad command line and from a system failure; a refused
// archive has its own code, extractorExitRefused.
constexpr int exitOK = 0;
constexpr int exitUsage = 64;
constexpr int exitFailure = 70;

// The archive library returns null for an absent string, and building a std::string from null is
// undefined behaviour.
std::string orEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Blames the archive: the text goes to standard output, and the exit code differs from that of
// fail, so a caller can tell a bad archive from a machine problem.
int refuse(const std::string& what) {
  std::cout << "refused: " << what << "\n" << std::flush;
  return extractorExitRefused;
}

int fail(const std::string& what) {
  std::cout << "failed: " << what << "\n" << std::flush;
  return exitFailure;
}

// Opening "." gives a separate read position, so listing does not move the caller's descriptor. A
// directory that cannot be opened counts as not empty, which stops the extraction.
bool isEmptyDirectory(int dirfd) {
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  // fdopendir takes ownership of the descriptor only when it succeeds; after that closedir closes
  // it.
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

// Opens relative below root without following any symbolic link or leaving root's mount.
int openBeneath(int root, const std::string& relative, uint64_t flags, uint64_t resolve) {
  // Zeroing matters: openat2 fails with EINVAL when mode is set without a creating flag or when
  // unknown fields are nonzero.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  return static_cast<int>(
      base::RetryEintr([&] { return ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how)); }));
}
constexpr uint64_t strictResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// A symbolic link that resolves, on disk, to somewhere outside the bundle directory.
bool resolvesOutside(int bundleFd, const std::string& relative) {
  // Symbolic links are followed here, unlike under strictResolve, because the question is where
  // the link ends up. O_PATH needs no read permission on the target.
  int fd = openBeneath(bundleFd, relative, O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // A dangling link inside the bundle is harmless; escaping or looping ones are refused.
  return errno != ENOENT && errno != ENOTDIR;
}

// Whether a failed write of an entry is the archive's fault (refused) rather than the system's.
bool isEntryRefusal(int code) {
  // The listed codes mean a full, failing or read-only disk, an exceeded quota or no memory.
  // Anything else is put down to the archive: a name that occurs twice gives EEXIST and is
  // refused, while ENOSPC is a failure.
  return code != ENOSPC && code != EIO && code != EDQUOT && code != ENOMEM && code != EROFS;
}

// Makes the entries of one archive below the staging directory's descriptor.
class stagingWriter {
 public:
  // The root descriptor is borrowed: the writer never closes it, and it must stay open as long as
  // the writer is used.
  explicit stagingWriter(int root) : root_(root) {}

  // The directory that holds name (created, with its missing ancestors, when absent); -1 with
  // errno set when it cannot be reached without leaving the tree.
  int parentOf(const std::string& name, std::string* base) {
    // For "A/B/c" the base is "c" and the parent "A/B"; for "A" the parent is ".", the staging
    // directory itself.
    const size_t slash = name.rfind('/');
    *base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : name.substr(0, slash);
    // Consecutive entries of one directory reuse the open descriptor. It belongs to the writer and
    // is valid only until the next call of parentOf.
    if (parent == parentName_ && parent_) return parent_.get();
    // Descriptor and name are cleared together before anything can fail, so an error cannot leave
    // a cached name paired with the wrong directory.
    parent_.Reset();
    parentName_.clear();
    if (parent != "." && ensureDirectory(parent) != 0) return -1;
    parent_.Reset(openBeneath(root_, parent, O_PATH | O_DIRECTORY, strictResolve));
    if (!parent_) return -1;
    parentName_ = parent;
    return parent_.get();
  }

  // A directory entry of the archive; one made before as a missing ancestor is taken as it is.
  int makeDirectory(const std::string& name) {
    std::string base;
    int parent = parentOf(name, &base);
    if (parent < 0) return -1;
    // The mode is fixed at 0755; the permissions recorded in the archive are not applied to
    // directories.
    if (::mkdirat(parent, base.c_str(), 0755) == 0) {
      made_.insert(name);
      return 0;
    }
    // Erasing the name lets this happen once. If "A/b" came first, "A" was made implicitly and its
    // own entry is accepted; a second entry for "A" gets EEXIST and -1.
    if (errno == EEXIST && implicit_.erase(name) != 0) return 0;
    return -1;
  }

  int openFile(const std::string& name) {
    std::string base;
    int parent = parentOf(name, &base);
    if (parent < 0) return -1;
    // O_EXCL turns a repeated name into an error instead of overwriting the earlier entry. The
    // file stays private at 0600 until RunExtractor has written it and sets the final mode.
    return static_cast<int>(base::RetryEintr([&] {
      return ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
  }

  int makeSymlink(const std::string& name, const std::string& target) {
    std::string base;
    int parent = parentOf(name, &base);
    if (parent < 0) return -1;
    // The target is stored as given, without being resolved; RunExtractor checks where the links
    // lead once all entries exist.
    return ::symlinkat(target.c_str(), parent, base.c_str());
  }

  int makeHardlink(const std::string& name, const std::string& existing) {
    std::string existingBase;
    base::UniqueFd from;
    {
      int p = parentOf(existing, &existingBase);
      if (p < 0) return -1;
      // The second parentOf call may close the cached descriptor, so the first parent is
      // duplicated. Linking "A/C/y" to "A/B/x" needs both "A/B" and "A/C" open at once.
      from.Reset(::fcntl(p, F_DUPFD_CLOEXEC, 0));
      if (!from) return -1;
    }
    std::string base;
    int parent = parentOf(name, &base);
    if (parent < 0) return -1;
    // With flags 0, linkat does not follow a symbolic link at the existing name.
    return ::linkat(from.get(), existingBase.c_str(), parent, base.c_str(), 0);
  }

  int setTimes(const std::string& name, const struct timespec& mtime) {
    std::string base;
    int parent = parentOf(name, &base);
    if (parent < 0) return -1;
    struct timespec times[2] = {mtime, mtime};
    // Sets access and modification time alike, and on a symbolic link changes the link itself
    // rather than its target.
    return ::utimensat(parent, base.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  // Works from the top down by recursion: for "A/B" it first makes "A" in the root, then opens "A"
  // and makes "B" in it. Directories in made_ end the recursion.
  int ensureDirectory(const std::string& dir) {
    if (made_.count(dir) != 0) return 0;
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && ensureDirectory(dir.substr(0, slash)) != 0) return -1;
    const std::string parentName = slash == std::string::npos ? "." : dir.substr(0, slash);
    base::UniqueFd parent(openBeneath(root_, parentName, O_PATH | O_DIRECTORY, strictResolve));
    if (!parent) return -1;
    const std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // A file or symbolic link already holding this name is not in made_, so mkdirat fails with
    // EEXIST. A link "A" followed by an entry "A/b" therefore stops here instead of being
    // followed.
    if (::mkdirat(parent.get(), base.c_str(), 0755) != 0) return -1;
    made_.insert(dir);
    implicit_.insert(dir);
    return 0;
  }

  int root_;
  base::UniqueFd parent_;
  std::string parentName_;
  std::set<std::string> made_;      // directories made so far
  std::set<std::string> implicit_;  // made as missing ancestors, before their own entry
};

// pwrite may write only part of the block, so pointer, remaining size and offset advance together.
// Gaps between blocks are never written and read back as zeros.
int writeAll(int fd, const char* data, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = base::RetryEintr([&] { return ::pwrite(fd, data, size, offset); });
    if (n < 0) return -1;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// A function-local static starts as an empty function, which the caller tests for before calling
// it.
std::function<void(const std::string&)>& extractionHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

// The hook runs after an entry has passed the rules and before it is made, so a test can alter the
// staging tree at that moment. An empty function switches it off.
void SetExtractionHookForTesting(std::function<void(const std::string& entry)> hook) {
  extractionHook() = std::move(hook);
}

int RunExtractor(int argc, char** argv) {
  static const char* usageText =
      "usage: --archive-fd N --staging-fd N --bundle-name NAME --sha256 HEX --max-bytes N\n";
  std::map<std::string, std::string> flags;
  // Flags come in name and value pairs. A name without a value, a repeated name or an unknown one
  // ends the run with the usage text.
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc || flags.count(name) != 0 ||
        (name != "--archive-fd" && name != "--staging-fd" && name != "--bundle-name" && name != "--sha256" &&
         name != "--max-bytes")) {
      std::cerr << usageText;
      return exitUsage;
    }
    flags[name] = argv[i + 1];
  }
  auto fdValue = base::ParseInt64(flags["--archive-fd"]);
  auto stagingValue = base::ParseInt64(flags["--staging-fd"]);
  auto maxBytes = base::ParseInt64(flags["--max-bytes"]);
  const std::string bundle = flags["--bundle-name"];
  const std::string sha256 = flags["--sha256"];
  // Both descriptors must lie within 0 and 1048576, so the casts to int below lose nothing, and
  // they must differ from each other.
  if (flags.size() != 5 || !fdValue || *fdValue < 0 || *fdValue > 1 << 20 || !stagingValue || *stagingValue < 0 ||
      *stagingValue > 1 << 20 || *stagingValue == *fdValue || !maxBytes || *maxBytes <= 0 ||
      !appbundle::validBundleName(bundle) || !protocol::IsValidSHA256(sha256)) {
    std::cerr << usageText;
    return exitUsage;
  }
  const int archiveFd = static_cast<int>(*fdValue);
  const int stagingFd = static_cast<int>(*stagingValue);

  // An extraction never outlives the daemon that waits for it: a restarted daemon removes and
  // redoes the staging directory, which an orphaned extractor must not be writing into.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::umask(022);
  struct stat stagingStat {};
  if (::fstat(stagingFd, &stagingStat) != 0 || !S_ISDIR(stagingStat.st_mode)) {
    return fail("staging descriptor is not a directory");
  }
  // Starting empty means that a name found taken later was made by this run or placed there by
  // someone else meanwhile.
  if (!isEmptyDirectory(stagingFd)) return fail("staging directory is not empty");

  hashingArchiveReader reader(archiveFd);
  if (!reader.Open()) {
    // A nonzero read error means the archive could not be read, which is a failure; otherwise its
    // bytes are not in a usable format, which is a refusal.
    if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
    return refuse("not a tar or gzip tar archive");
  }
  stagingWriter writer(stagingFd);
  entryRules rules(bundle);
  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::vector<std::pair<std::string, struct timespec>> directoryTimes;
  auto entryFailed = [&](const std::string& shown, const char* what) {
    // errno is saved first, because building the message may change it.
    int code = errno;
    std::string text = "entry " + shown + ": " + what + ": " + std::strerror(code);
    return isEntryRefusal(code) ? refuse(text) : fail(text);
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings and retries rank at or above ARCHIVE_WARN and are let through; only failed and
    // fatal results stop the run.
    if (r < ARCHIVE_WARN) {
      if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
      return refuse("archive is damaged: " + quoteForOutput(orEmpty(archive_error_string(reader.get()))));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = quoteForOutput(raw == nullptr ? "" : raw);
    std::string reason = rules.Check(entry);
    if (!reason.empty()) return refuse("entry " + shown + ": " + reason);
    // The path is read afresh after Check, so it is the one the entry holds once the rules are
    // done, while shown keeps the path as it first came.
    const std::string name = orEmpty(archive_entry_pathname(entry));
    struct timespec mtime {};
    mtime.tv_sec = archive_entry_mtime(entry);
    mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (extractionHook()) extractionHook()(name);
    // A hard link is recognised by its link target and not by its file type, so this test comes
    // before those on the type.
    if (hardlink != nullptr) {
      if (writer.makeHardlink(name, hardlink) != 0) return entryFailed(shown, "link");
    } else if (type == AE_IFDIR) {
      if (writer.makeDirectory(name) != 0) return entryFailed(shown, "make directory");
      // Making something inside a directory changes its modification time, so the recorded time
      // waits until the loop is over. Ancestors without an entry of their own keep the time of
      // extraction.
      directoryTimes.emplace_back(name, mtime);
    } else if (type == AE_IFLNK) {
      if (writer.makeSymlink(name, orEmpty(archive_entry_symlink(entry))) != 0) return entryFailed(shown, "link");
      (void)writer.setTimes(name, mtime);
    } else {
      base::UniqueFd file(writer.openFile(name));
      if (!file) return entryFailed(shown, "create");
      const int64_t size = archive_entry_size(entry);
      // The declared size is checked before any data is written. With a limit of 100 and 60 bytes
      // counted, a file of 50 is refused, since 110 exceeds 100.
      if (bytes + static_cast<uint64_t>(size) > static_cast<uint64_t>(*maxBytes)) {
        return refuse("archive unpacks to more than " + std::to_string(*maxBytes) + " bytes");
      }
      for (;;) {
        const void* block = nullptr;
        size_t blockSize = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(reader.get(), &block, &blockSize, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          if (reader.readErrno() != 0) return fail("read archive: " + std::string(std::strerror(reader.readErrno())));
          return refuse("archive is damaged in " + shown);
        }
        // A block must end within the declared size: at size 10, a block of 4 at offset 8 would
        // end at 12 and is refused. Otherwise the limit on declared sizes would not bound what is
        // written.
        if (offset < 0 || static_cast<uint64_t>(offset) + blockSize > static_cast<uint64_t>(size)) {
          return refuse("archive is damaged in " + shown);
        }
        if (writeAll(file.get(), static_cast<const char*>(block), blockSize, offset) != 0) {
          return entryFailed(shown, "write");
        }
      }
      bytes += static_cast<uint64_t>(size);
      // Brings the file to its declared length when the last part is a hole: with size 4096 and
      // data only in the first 100 bytes, the rest becomes zeros.
      if (::ftruncate(file.get(), size) != 0) return entryFailed(shown, "size");
      // fchmod is not subject to the umask, so the entry's permission bits apply in full.
      if (::fchmod(file.get(), archive_entry_perm(entry)) != 0) return entryFailed(shown, "mode");
      struct timespec times[2] = {mtime, mtime};
      (void)::futimens(file.get(), times);
      // Closed explicitly because a delayed write error may show up only here.
      if (file.Close()) return fail("close " + shown);
    }
    ++entries;
  }
  // A directory's time is set once nothing more is made inside it.
  for (auto it = directoryTimes.rbegin(); it != directoryTimes.rend(); ++it) (void)writer.setTimes(it->first, it->second);

  // The digest is judged after the entries are written, so a refusal here leaves a filled staging
  // directory, which this function does not remove.
  auto same = reader.FinishAndCompare(sha256);
  if (!same.ok()) return fail(same.error().Message());
  if (!*same) return refuse("archive bytes do not have the expected SHA-256");

  struct stat st {};
  // The name is not followed, so a symbolic link or file called like the bundle is refused too.
  if (::fstatat(stagingFd, bundle.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse("archive holds no bundle directory " + quoteForOutput(bundle));
  }
  base::UniqueFd bundleFd(base::RetryEintr([&] {
    return ::openat(stagingFd, bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!bundleFd) return fail("open bundle directory: " + std::string(std::strerror(errno)));
  // Links are checked only now because a link may point to an entry that comes later in the
  // archive.
  for (const std::string& link : rules.symlinks()) {
    // Drops the bundle name and its slash: for "X.app" and "X.app/a/b", six characters go and
    // "a/b" remains. This relies on each recorded link lying below the bundle.
    std::string relative = link.substr(bundle.size() + 1);
    if (resolvesOutside(bundleFd.get(), relative)) {
      return refuse("entry " + quoteForOutput(link) + ": symbolic link leaves the bundle");
    }
  }
  std::cout << "unpacked " << entries << " entries, " << bytes << " bytes\n" << std::flush;
  return exitOK;
}

}  // namespace bundleinstall
