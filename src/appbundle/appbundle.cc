#include "appbundle/appbundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "native/fenra_native.h"

namespace appbundle {

const base::Error& ErrInvalidInstalledApplication() {
  static const base::Error err = base::NewError("installed macOS application is invalid");
  return err;
}

const base::Error& ErrInstalledApplicationUnavailable() {
  static const base::Error err = base::NewError("installed macOS application is unavailable");
  return err;
}

const base::Error& errDirectoryOwnershipUnavailable() {
  static const base::Error err = base::NewError("installed directory ownership is unavailable");
  return err;
}

const base::Error& errFileOwnershipUnavailable() {
  static const base::Error err = base::NewError("installed file ownership is unavailable");
  return err;
}

const base::Error& errNativeVerificationUnavailable() {
  static const base::Error err = base::NewError("native installed application verification is unavailable");
  return err;
}

base::Error unavailableInstalledApplication(base::Error cause) {
  return base::Join({ErrInstalledApplicationUnavailable(), std::move(cause)});
}

namespace {

constexpr std::string_view kApplicationsDirectory = "/Applications";
constexpr std::string_view kBundleSuffix = ".app";
constexpr size_t kMaxBundleNameBytes = 132;
constexpr size_t kMaxCodeIdentifierBytes = 255;

bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Owner, group and other write bits.
constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kAnyExecute = S_IXUSR | S_IXGRP | S_IXOTH;

base::Result<fileInfo> lstatLookup(const std::string& path) {
  // The kernel would see a shorter path; such a path cannot be looked up as given.
  if (hasNul(path)) return base::PathErr("lstat", path, EINVAL);
  struct stat st {};
  if (base::RetryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return base::PathErr("lstat", path, errno);
  }
  return fileInfo{st.st_mode, st.st_uid};
}

// The shared look-up of requireOwnedDirectory and requireOwnedFile: the entry's information, or
// the error that ends the check.
base::Result<fileInfo> lookUpOwned(const platform& p, const std::string& path, const base::Error& no_owner) {
  base::Result<fileInfo> info = p.lookup(path);
  if (!info.ok()) {
    if (base::IsErrno(info.error(), ENOENT)) return ErrInvalidInstalledApplication();
    return unavailableInstalledApplication(info.error());
  }
  if (!ownerUserID(*info)) return unavailableInstalledApplication(no_owner);
  return info;
}

}  // namespace

bool validLeaf(std::string_view leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos &&
         base::IsValidUTF8(leaf) && !hasNul(leaf);
}

bool validBundleName(std::string_view name) {
  return validLeaf(name) && name.size() <= kMaxBundleNameBytes && name.ends_with(kBundleSuffix) &&
         isASCIIAlnum(name.front());
}

bool validCodeIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxCodeIdentifierBytes) return false;
  for (char c : identifier) {
    if (!isASCIIAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool validVersion(std::string_view version) {
  return !version.empty() && base::IsValidUTF8(version) && !hasNul(version);
}

bool validIdentity(const Identity& identity) {
  return validBundleName(identity.BundleName) && validCodeIdentifier(identity.BundleIdentifier) &&
         validVersion(identity.Version) && validLeaf(identity.ExecutableName);
}

std::optional<uid_t> ownerUserID(const fileInfo& info) { return info.owner; }

platform systemPlatform() {
  return platform{lstatLookup, FenraInstalledApplicationMatchStatus};
}

base::Result<std::string> ApplicationPath(std::string_view bundle_name) {
  if (!validBundleName(bundle_name)) return ErrInvalidInstalledApplication();
  return base::JoinPath(kApplicationsDirectory, bundle_name);
}

base::Error Verify(std::string_view path, const Identity& identity, uid_t owner) {
  return verifyWith(path, identity, owner, systemPlatform());
}

base::Error verifyWith(std::string_view path, const Identity& identity, uid_t owner, const platform& p) {
  if (!base::IsAbsolutePath(path) || base::CleanPath(path) != path || base::BaseName(path) != identity.BundleName ||
      !validIdentity(identity)) {
    return ErrInvalidInstalledApplication();
  }
  const std::string bundle(path);
  const std::string contents = base::JoinPath(bundle, "Contents");
  const std::string executables = base::JoinPath(contents, "MacOS");
  const std::string property_list = base::JoinPath(contents, "Info.plist");
  const std::string executable = base::JoinPath(executables, identity.ExecutableName);

  RETURN_IF_ERROR(requireOwnedDirectory(p, base::DirName(bundle), owner, /*reject_writable=*/false));
  RETURN_IF_ERROR(requireOwnedDirectory(p, bundle, owner, /*reject_writable=*/true));
  RETURN_IF_ERROR(requireOwnedDirectory(p, contents, owner, /*reject_writable=*/true));
  RETURN_IF_ERROR(requireOwnedDirectory(p, executables, owner, /*reject_writable=*/true));
  RETURN_IF_ERROR(requireOwnedFile(p, property_list, owner, /*require_execute=*/false));
  RETURN_IF_ERROR(requireOwnedFile(p, executable, owner, /*require_execute=*/true));
  return verifyNativeApplication(p, bundle, identity);
}

base::Error requireOwnedDirectory(const platform& p, const std::string& path, uid_t owner, bool reject_writable) {
  ASSIGN_OR_RETURN(const fileInfo info, lookUpOwned(p, path, errDirectoryOwnershipUnavailable()));
  if (S_ISLNK(info.mode) || !S_ISDIR(info.mode) || *ownerUserID(info) != owner) {
    return ErrInvalidInstalledApplication();
  }
  if (reject_writable && (info.mode & kGroupOrOtherWrite) != 0) return ErrInvalidInstalledApplication();
  return base::Error();
}

base::Error requireOwnedFile(const platform& p, const std::string& path, uid_t owner, bool require_execute) {
  ASSIGN_OR_RETURN(const fileInfo info, lookUpOwned(p, path, errFileOwnershipUnavailable()));
  if (S_ISLNK(info.mode) || !S_ISREG(info.mode) || *ownerUserID(info) != owner ||
      (info.mode & kGroupOrOtherWrite) != 0) {
    return ErrInvalidInstalledApplication();
  }
  if (require_execute && (info.mode & kAnyExecute) == 0) return ErrInvalidInstalledApplication();
  return base::Error();
}

base::Error verifyNativeApplication(const platform& p, const std::string& path, const Identity& identity) {
  // Fresh NUL-terminated copies for the one native call, released when it returns.
  const std::string bundle_path = path;
  const std::string bundle_identifier = identity.BundleIdentifier;
  const std::string version = identity.Version;
  const std::string executable_name = identity.ExecutableName;
  const int status =
      p.matchStatus(bundle_path.c_str(), bundle_identifier.c_str(), version.c_str(), executable_name.c_str());
  return nativeValidationError(status);
}

base::Error nativeValidationError(int status) {
  switch (status) {
    case 1:
      return base::Error();
    case 0:
      return ErrInvalidInstalledApplication();
    default:
      return unavailableInstalledApplication(errNativeVerificationUnavailable());
  }
}

}  // namespace appbundle
