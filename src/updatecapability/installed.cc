// Verification of an installed marker and the executables it names. Every entry is examined
// without following symbolic links; the marker is the only file read, and the file read must be
// the one examined.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/path.h"
#include "updatecapability/updatecapability.h"

namespace updatecapability {

// The static is built on the first call and shared after that, so base::Is can look for this one
// error in whatever the check returns.
const base::Error& ErrInvalidInstalledCapability() {
  static const base::Error err = base::NewError("installed desktop update capability is invalid");
  return err;
}

const base::Error& ErrInstalledCapabilityUnavailable() {
  static const base::Error err = base::NewError("installed desktop update capability is unavailable");
  return err;
}

// Used as a cause beneath the unavailable error: a file that changes during the check leaves the
// question open and does not prove the installation wrong.
const base::Error& errChangedWhileOpening() {
  static const base::Error err = base::NewError("installed capability changed while opening");
  return err;
}

const base::Error& errChangedWhileReading() {
  static const base::Error err = base::NewError("installed capability changed while reading");
  return err;
}

namespace {

// Both marker paths are relative to the installation root and are joined to it in
// resolveInstalledPath.
constexpr std::string_view kMarkerPath = "resources/updater/update-capability.json";
constexpr std::string_view kMacOSMarkerPath = "Contents/Resources/updater/update-capability.json";

// The general error goes in front, so its text leads the message and the causes follow. Callers
// may pass empty errors among the causes, such as the result of a close that succeeded.
base::Error unavailable(std::vector<base::Error> causes) {
  causes.insert(causes.begin(), ErrInstalledCapabilityUnavailable());
  return base::Join(std::move(causes));
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An entry that is not there proves the installation wrong; any other failed look-up only
// prevents the proof.
base::Error lookUpError(const base::Error& err) {
  // Just ENOENT counts as absence. EACCES or EIO, for example, says nothing about whether the
  // entry exists, so it is reported as unavailable with the errno kept as a cause.
  if (base::IsErrno(err, ENOENT)) return ErrInvalidInstalledCapability();
  return unavailable({err});
}

// Inode numbers repeat across file systems, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A single path element, as a bundle directory name must be.
bool singlePathElement(std::string_view name) {
  // Without these tests a name such as "a/b" or ".." would change the depth of the provider path
  // built from it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Wraps the system calls as replaceable functions, so that the checks below can run against
// altered ones. A failed call comes back as an error carrying the operation, the path and the
// errno.
fileSystem systemFileSystem() {
  fileSystem fs;
  fs.lstat = [](const std::string& path) -> base::Result<struct stat> {
    if (hasNul(path)) return base::PathErr("lstat", path, EINVAL);  // the kernel would see a shorter path
    struct stat st {};
    if (base::RetryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) return base::PathErr("lstat", path, errno);
    return st;
  };
  fs.openReadOnly = [](const std::string& path) -> base::Result<base::UniqueFd> {
    if (hasNul(path)) return base::PathErr("open", path, EINVAL);
    // Never follows a link swapped in, never waits for a writer of a FIFO swapped in.
    const int fd = base::RetryEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) return base::PathErr("open", path, errno);
    return base::UniqueFd(fd);
  };
  fs.fstat = [](int fd, const std::string& path) -> base::Result<struct stat> {
    struct stat st {};
    // The path serves the error text alone; the descriptor decides which file is examined.
    if (::fstat(fd, &st) != 0) return base::PathErr("stat", path, errno);
    return st;
  };
  fs.read = [](int fd, const std::string& path, char* buffer, size_t size) -> base::Result<size_t> {
    // May return fewer bytes than asked for, and 0 at the end of the file, so the caller has to
    // loop.
    const ssize_t n = base::RetryEintr([&] { return ::read(fd, buffer, size); });
    if (n < 0) return base::PathErr("read", path, errno);
    return static_cast<size_t>(n);
  };
  // Takes over the descriptor and reports a failed close, which a destructor could not do.
  fs.close = [](base::UniqueFd fd, const std::string& path) -> base::Error {
    if (base::Error err = fd.Close()) return base::PathErr("close", path, base::Errno(base::ErrnoOf(err)));
    return base::Error();
  };
  return fs;
}

// Builds the paths that an installation for this platform must have. There is no layout for an
// unknown platform or for a bundle name that does not suit the platform, and the caller treats
// that as invalid.
std::optional<installedLayout> installedLayoutFor(const InstalledExpectation& expectation) {
  installedLayout layout;
  if (expectation.Platform == PlatformLinux || expectation.Platform == PlatformWindows) {
    // A bundle name given for Linux or Windows is refused, not ignored; on these platforms
    // Provider stays unset.
    if (!expectation.MacOSProviderBundleName.empty()) return std::nullopt;
    const bool windows = expectation.Platform == PlatformWindows;
    layout.markerPath = std::string(kMarkerPath);
    layout.paths.Coordinator = windows ? "resources/updater/ravelon.exe" : "resources/updater/ravelon";
    layout.paths.Helper = windows ? "resources/updater/install-helper.exe" : "resources/updater/install-helper";
  } else if (expectation.Platform == PlatformMacOS) {
    if (!singlePathElement(expectation.MacOSProviderBundleName)) return std::nullopt;
    layout.markerPath = std::string(kMacOSMarkerPath);
    layout.paths.Coordinator = "Contents/Resources/updater/ravelon";
    layout.paths.Helper = "Contents/Resources/updater/install-helper";
    // With "DocumentProvider.app" this gives
    // Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik.
    layout.paths.Provider = "Contents/Helpers/" + expectation.MacOSProviderBundleName + "/Contents/MacOS/brenvik";
  } else {
    return std::nullopt;
  }
  if (!validEnabledPaths(layout.paths)) return std::nullopt;
  return layout;
}

// Two unset paths are equal, while an unset path differs from a set one, even from an empty
// string.
bool nativePathsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The marker must agree with the caller's expectation and with the layout derived from it. The
// channel is not compared, so a marker for the beta channel matches as well as a stable one.
bool markerMatches(const Marker& marker, const InstalledExpectation& expectation, const installedLayout& layout) {
  return marker.SchemaVersion == 1 && marker.OperationProtocolVersion == 1 && marker.AutoUpdate == AutoUpdateOn &&
         marker.Product == expectation.Product && marker.Edition == expectation.Edition &&
         marker.AppVersion == expectation.AppVersion &&
         nativePathsEqual(marker.ExpectedNativePaths.Coordinator, layout.paths.Coordinator) &&
         nativePathsEqual(marker.ExpectedNativePaths.Helper, layout.paths.Helper) &&
         nativePathsEqual(marker.ExpectedNativePaths.Provider, layout.paths.Provider);
}

base::Error VerifyInstalled(std::string_view root, const InstalledExpectation& expectation) {
  return verifyInstalledWith(systemFileSystem(), root, expectation);
}

// Returns an empty error when the installation matches. The layout is settled before the file
// system is touched, and the marker has to match before an executable is looked at. The
// executables are found through the layout's paths, and the first failure ends the check.
base::Error verifyInstalledWith(const fileSystem& fs, std::string_view root, const InstalledExpectation& expectation) {
  const std::optional<installedLayout> layout = installedLayoutFor(expectation);
  if (!layout) return ErrInvalidInstalledCapability();
  ASSIGN_OR_RETURN(const std::string marker_path, resolveInstalledPath(fs, root, layout->markerPath));
  ASSIGN_OR_RETURN(const std::string bytes, readBoundedRegularFile(fs, marker_path, MarkerMaxBytes));
  base::Result<Marker> marker = Parse(bytes);
  // The parser's own error is dropped, so callers see a single kind of error for a wrong
  // installation.
  if (!marker.ok()) return ErrInvalidInstalledCapability();
  if (!markerMatches(*marker, expectation, *layout)) return ErrInvalidInstalledCapability();
  // Execute permission bits are not demanded of a Windows layout.
  const bool require_execute = expectation.Platform != PlatformWindows;
  for (const std::optional<std::string>* path : {&layout->paths.Coordinator, &layout->paths.Helper, &layout->paths.Provider}) {
    // Provider is unset except on macOS and is then skipped.
    if (*path) RETURN_IF_ERROR(requireNativeExecutable(fs, root, **path, require_execute));
  }
  return base::Error();
}

// The root must already be in clean form: "/opt/app/" is refused because cleaning would drop the
// slash. The directories down to the entry are checked here, but the entry itself is not, so
// callers must examine it themselves.
base::Result<std::string> resolveInstalledPath(const fileSystem& fs, std::string_view root, std::string_view relative) {
  if (!base::IsAbsolutePath(root) || base::CleanPath(root) != root || !validPackageRelativePath(relative)) {
    return ErrInvalidInstalledCapability();
  }
  std::string resolved = base::JoinPath(root, relative);
  RETURN_IF_ERROR(requireDirectoryChain(fs, root, base::DirName(resolved)));
  return resolved;
}

// Examines the root and each directory below it, one level at a time, since lstat refuses to
// follow a link just in the last element of a path. For root /opt/app and directory
// /opt/app/resources/updater it looks at /opt/app, /opt/app/resources and
// /opt/app/resources/updater. Directories above the root are not examined.
base::Error requireDirectoryChain(const fileSystem& fs, std::string_view root, std::string_view directory) {
  const std::optional<std::string> relative = base::RelativePath(root, directory);
  // Testing for "../" with its slash leaves a directory whose name merely begins with two dots,
  // such as "..data", acceptable.
  if (!relative || base::IsAbsolutePath(*relative) || *relative == ".." || relative->starts_with("../")) {
    return ErrInvalidInstalledCapability();
  }
  std::string current = base::CleanPath(root);
  RETURN_IF_ERROR(requireDirectory(fs, current));
  if (*relative == ".") return base::Error();
  size_t start = 0;
  while (start <= relative->size()) {
    size_t end = relative->find('/', start);
    if (end == std::string::npos) end = relative->size();
    current = base::JoinPath(current, std::string_view(*relative).substr(start, end - start));
    RETURN_IF_ERROR(requireDirectory(fs, current));
    // After the last element end equals the size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return base::Error();
}

base::Error requireDirectory(const fileSystem& fs, const std::string& path) {
  base::Result<struct stat> st = fs.lstat(path);
  if (!st.ok()) return lookUpError(st.error());
  if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) return ErrInvalidInstalledCapability();
  return base::Error();
}

// Examines the file's type, size and permission bits; its contents are not read.
base::Error requireNativeExecutable(const fileSystem& fs, std::string_view root, std::string_view relative,
                                    bool require_execute) {
  ASSIGN_OR_RETURN(const std::string path, resolveInstalledPath(fs, root, relative));
  base::Result<struct stat> st = fs.lstat(path);
  if (!st.ok()) return lookUpError(st.error());
  if (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode) || st->st_size == 0) return ErrInvalidInstalledCapability();
  // One execute bit of the three is enough: 0744 passes and 0644 does not.
  if (require_execute && (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ErrInvalidInstalledCapability();
  return base::Error();
}

// Compares three examinations of the file: by path before opening, by descriptor after opening,
// and by descriptor after reading. Wrong type or size at the first one is invalid; a difference at
// a later one is unavailable.
base::Result<std::string> readBoundedRegularFile(const fileSystem& fs, const std::string& path, size_t maximum) {
  base::Result<struct stat> examined = fs.lstat(path);
  if (!examined.ok()) return lookUpError(examined.error());
  // The test for a size of zero or less comes first, so a negative size never reaches the cast to
  // unsigned.
  if (S_ISLNK(examined->st_mode) || !S_ISREG(examined->st_mode) || examined->st_size <= 0 ||
      static_cast<uint64_t>(examined->st_size) > maximum) {
    return ErrInvalidInstalledCapability();
  }

  base::Result<base::UniqueFd> opened = fs.openReadOnly(path);
  // Even ENOENT is unavailable here, because the entry was there a moment ago.
  if (!opened.ok()) return unavailable({opened.error()});
  base::UniqueFd fd = std::move(opened).value();
  base::Result<struct stat> at_open = fs.fstat(fd.get(), path);
  if (!at_open.ok()) {
    const base::Error close_err = fs.close(std::move(fd), path);
    return unavailable({at_open.error(), close_err});
  }
  // The path may have been given to another file between lstat and open, so device, inode and size
  // must all agree.
  if (!sameFile(*examined, *at_open) || at_open->st_size != examined->st_size) {
    const base::Error close_err = fs.close(std::move(fd), path);
    return unavailable({errChangedWhileOpening(), close_err});
  }

  // One byte more than allowed tells a file that grew past the limit from one that fits.
  std::string bytes(maximum + 1, '\0');
  size_t total = 0;
  base::Error read_err;
  // Goes on until the end of the file or a full buffer, since one read may return just part of the
  // content.
  while (total < bytes.size()) {
    base::Result<size_t> n = fs.read(fd.get(), path, bytes.data() + total, bytes.size() - total);
    if (!n.ok()) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    total += *n;
  }
  bytes.resize(total);
  // Must come before the close, and looks at the same open file that was read.
  base::Result<struct stat> after_read = fs.fstat(fd.get(), path);
  const base::Error close_err = fs.close(std::move(fd), path);
  if (read_err || !after_read.ok() || close_err) {
    return unavailable({read_err, after_read.ok() ? base::Error() : after_read.error(), close_err});
  }
  // The byte count is compared as well as the size: if a 300-byte marker gains a byte during the
  // read, total is 301 and the result is refused.
  if (!sameFile(*examined, *after_read) || after_read->st_size != examined->st_size ||
      static_cast<uint64_t>(total) != static_cast<uint64_t>(examined->st_size)) {
    return unavailable({errChangedWhileReading()});
  }
  if (total > maximum) return ErrInvalidInstalledCapability();
  return bytes;
}

}  // namespace updatecapability
