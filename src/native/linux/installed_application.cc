// Installed application examination for this build: the property list is read with libplist
// (XML or binary form), the application and executable queries are answered from lstat(2) and
// faccessat(2).
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "native/fenra_native.h"

namespace {

constexpr int kMatch = 1;
constexpr int kMismatch = 0;
constexpr int kUnavailable = -1;

// An argument is usable when it converts to a string: present and well-formed UTF-8.
bool usableArgument(const char* s) { return s != nullptr && base::IsValidUTF8(s); }

// The is-application query: the bundle itself (not what a symbolic link points at) is a
// directory whose name ends in ".app".
int applicationStatus(const std::string& bundle_path) {
  struct stat st {};
  if (base::RetryEintr([&] { return ::lstat(bundle_path.c_str(), &st); }) != 0) return kUnavailable;
  if (!S_ISDIR(st.st_mode)) return kMismatch;
  const std::string name = base::BaseName(bundle_path);
  constexpr std::string_view suffix = ".app";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return kMismatch;
  }
  return kMatch;
}

// Reads the whole file; false when it cannot be read or is larger than the property-list
// reader takes (its length is a 32-bit count).
bool readWholeFile(const std::string& path, std::string& out) {
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > UINT32_MAX) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// The executable query: lstat gives regular-file and symbolic-link, faccessat with the
// effective ids gives executable-by-the-caller.
int executableStatus(const std::string& executable_path) {
  struct stat st {};
  if (base::RetryEintr([&] { return ::lstat(executable_path.c_str(), &st); }) != 0) return kUnavailable;
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return kMismatch;
  if (base::RetryEintr([&] { return ::faccessat(AT_FDCWD, executable_path.c_str(), X_OK, AT_EACCESS); }) == 0) {
    return kMatch;
  }
  return errno == EACCES ? kMismatch : kUnavailable;
}

}  // namespace

extern "C" int FenraInstalledApplicationMatchStatus(const char* bundle_path, const char* bundle_identifier,
                                                    const char* version, const char* executable_name) {
  if (!usableArgument(bundle_path) || !usableArgument(bundle_identifier) || !usableArgument(version) ||
      !usableArgument(executable_name)) {
    return kMismatch;
  }
  const std::string bundle(bundle_path);
  if (const int status = applicationStatus(bundle); status != kMatch) return status;

  std::string data;
  if (!readWholeFile(bundle + "/Contents/Info.plist", data)) return kUnavailable;
  plist_t parsed = nullptr;
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
  const std::unique_ptr<void, PlistFree> root(parsed);
  if (!root || plist_get_node_type(parsed) != PLIST_DICT) return kMismatch;

  if (!FenraStringValueMatches(parsed, "CFBundleIdentifier", bundle_identifier) ||
      !FenraStringValueMatches(parsed, "CFBundleShortVersionString", version) ||
      !FenraStringValueMatches(parsed, "CFBundleExecutable", executable_name)) {
    return kMismatch;
  }
  return executableStatus(bundle + "/Contents/MacOS/" + executable_name);
}

extern "C" bool FenraStringValueMatches(const void* dictionary, const char* key, const char* expected) {
  if (dictionary == nullptr || key == nullptr || expected == nullptr) return false;
  plist_t dict = const_cast<void*>(dictionary);
  if (plist_get_node_type(dict) != PLIST_DICT) return false;
  plist_t value = plist_dict_get_item(dict, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return false;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (text == nullptr) return false;
  return std::string_view(text, length) == std::string_view(expected);
}
