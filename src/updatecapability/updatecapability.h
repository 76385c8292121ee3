// The update capability marker every installed build carries, and the check that an
// installation announces exactly the expected product, edition and version and holds the
// updater executables it names.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace updatecapability {

// The installation definitely does not match: missing or wrong file, wrong content.
const base::Error& ErrInvalidInstalledCapability();
// The installation could not be examined; always joined with the cause.
const base::Error& ErrInstalledCapabilityUnavailable();
// The bytes are not a valid canonical marker.
const base::Error& ErrInvalidMarker();

using AutoUpdateMode = std::string;
inline constexpr std::string_view AutoUpdateOn = "on";
inline constexpr std::string_view AutoUpdateOff = "off";

using Channel = std::string;
inline constexpr std::string_view ChannelStable = "stable";
inline constexpr std::string_view ChannelBeta = "beta";
inline constexpr std::string_view ChannelNightly = "nightly";

using Edition = std::string;
inline constexpr std::string_view EditionPublic = "public";
inline constexpr std::string_view EditionTesting = "testing";

inline constexpr std::string_view PlatformMacOS = "macos";
inline constexpr std::string_view PlatformLinux = "linux";
inline constexpr std::string_view PlatformWindows = "windows";

// Paths of the updater executables relative to the installation root; absent is null.
struct NativePaths {
  std::optional<std::string> Coordinator;
  std::optional<std::string> Helper;
  std::optional<std::string> Provider;
};

// The marker document; members in order are its JSON keys in order.
struct Marker {
  std::string AppVersion;
  AutoUpdateMode AutoUpdate;
  updatecapability::Channel Channel;
  updatecapability::Edition Edition;
  NativePaths ExpectedNativePaths;
  int64_t OperationProtocolVersion = 0;
  std::string Product;
  int64_t SchemaVersion = 0;
};

// Largest marker file, in bytes.
inline constexpr size_t MarkerMaxBytes = 4096;

// The marker encoded by these bytes, which must be its canonical encoding; else ErrInvalidMarker.
base::Result<Marker> Parse(std::string_view bytes);

// What the caller expects to be installed.
struct InstalledExpectation {
  std::string Platform;  // "macos", "linux" or "windows"
  std::string Product;
  std::string Edition;
  std::string AppVersion;
  std::string MacOSProviderBundleName;
};

// No error when the installation at root carries a marker matching the expectation and the
// executables it names; else ErrInvalidInstalledCapability, or ErrInstalledCapabilityUnavailable
// joined with the cause.
base::Error VerifyInstalled(std::string_view root, const InstalledExpectation& expectation);

// ---- Internal steps, visible to the package's tests ----

base::Result<std::string> canonicalBytes(const Marker& marker);
bool validMarker(const Marker& marker);
bool validEnabledPaths(const NativePaths& paths);
bool validPackageRelativePath(std::string_view path);

struct installedLayout {
  std::string markerPath;
  NativePaths paths;
};
std::optional<installedLayout> installedLayoutFor(const InstalledExpectation& expectation);
bool markerMatches(const Marker& marker, const InstalledExpectation& expectation, const installedLayout& layout);
bool nativePathsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The file-system seam of the verification: the real calls, replaceable by tests to interleave
// changes with the checks. Errors carry the failed operation, path and errno.
struct fileSystem {
  std::function<base::Result<struct stat>(const std::string& path)> lstat;
  std::function<base::Result<base::UniqueFd>(const std::string& path)> openReadOnly;
  std::function<base::Result<struct stat>(int fd, const std::string& path)> fstat;
  std::function<base::Result<size_t>(int fd, const std::string& path, char* buffer, size_t size)> read;
  std::function<base::Error(base::UniqueFd fd, const std::string& path)> close;
};
fileSystem systemFileSystem();

base::Error verifyInstalledWith(const fileSystem& fs, std::string_view root, const InstalledExpectation& expectation);
base::Result<std::string> readBoundedRegularFile(const fileSystem& fs, const std::string& path, size_t maximum);
base::Result<std::string> resolveInstalledPath(const fileSystem& fs, std::string_view root, std::string_view relative);
base::Error requireDirectoryChain(const fileSystem& fs, std::string_view root, std::string_view directory);
base::Error requireDirectory(const fileSystem& fs, const std::string& path);
base::Error requireNativeExecutable(const fileSystem& fs, std::string_view root, std::string_view relative,
                                    bool require_execute);

const base::Error& errChangedWhileOpening();
const base::Error& errChangedWhileReading();

}  // namespace updatecapability
