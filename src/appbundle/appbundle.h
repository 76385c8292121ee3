// Verification of an installed application bundle: ownership and modes of the directories and
// files that make it runnable, and the identity its Info.plist declares.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace appbundle {

// The bundle definitely does not match.
const base::Error& ErrInvalidInstalledApplication();
// The bundle could not be examined; always joined with the cause.
const base::Error& ErrInstalledApplicationUnavailable();

// What the bundle must declare.
struct Identity {
  std::string BundleName;        // the bundle directory's name
  std::string BundleIdentifier;  // CFBundleIdentifier
  std::string Version;           // CFBundleShortVersionString
  std::string ExecutableName;    // CFBundleExecutable, under Contents/MacOS
};

// "/Applications/<bundle name>" for a valid bundle name, else ErrInvalidInstalledApplication.
base::Result<std::string> ApplicationPath(std::string_view bundle_name);

// Checks the bundle at path against the identity with every entry owned by owner. No error when
// it matches; otherwise ErrInvalidInstalledApplication, or ErrInstalledApplicationUnavailable
// joined with the cause.
base::Error Verify(std::string_view path, const Identity& identity, uid_t owner);

// ---- Internal steps, visible to the package's tests ----

bool validLeaf(std::string_view leaf);
bool validBundleName(std::string_view name);
bool validCodeIdentifier(std::string_view identifier);
bool validVersion(std::string_view version);
bool validIdentity(const Identity& identity);

// What a look-up without following symbolic links tells about an entry.
struct fileInfo {
  mode_t mode = 0;
  std::optional<uid_t> owner;  // absent when the platform gives no owner information
};
std::optional<uid_t> ownerUserID(const fileInfo& info);

// The platform seam: the look-up (lstat) and the native bundle examination.
struct platform {
  std::function<base::Result<fileInfo>(const std::string& path)> lookup;
  std::function<int(const char* path, const char* bundle_identifier, const char* version,
                    const char* executable_name)>
      matchStatus;
};
platform systemPlatform();

base::Error verifyWith(std::string_view path, const Identity& identity, uid_t owner, const platform& p);
base::Error requireOwnedDirectory(const platform& p, const std::string& path, uid_t owner, bool reject_writable);
base::Error requireOwnedFile(const platform& p, const std::string& path, uid_t owner, bool require_execute);
base::Error verifyNativeApplication(const platform& p, const std::string& path, const Identity& identity);
base::Error nativeValidationError(int status);
base::Error unavailableInstalledApplication(base::Error cause);

const base::Error& errDirectoryOwnershipUnavailable();
const base::Error& errFileOwnershipUnavailable();
const base::Error& errNativeVerificationUnavailable();

}  // namespace appbundle
