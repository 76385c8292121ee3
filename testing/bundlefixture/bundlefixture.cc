/*
 * Creates files, directories, links, property lists and small application bundles on disk for
 * tests. BuildBundle combines the other helpers: MakeDirs lays out the tree, EncodePlistDictionary
 * produces the Info.plist bytes and WriteFile stores them. Modes are applied with a separate chmod
 * step, so the process umask does not alter them. The file helpers return nothing and record
 * failures on the running gtest test.
 */
#include "bundlefixture/bundlefixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/path.h"

namespace bundlefixture {
namespace {

std::string errnoText(int e) { return std::string(std::strerror(e)); }

// Takes ownership of root and frees it, so callers must not use the node afterwards. If libplist
// yields no buffer, the result is empty and the test is marked as failed.
std::string encode(plist_t root, PlistFormat format) {
  char* out = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::kXML) {
    plist_to_xml(root, &out, &length);
  } else {
    plist_to_bin(root, &out, &length);
  }
  std::string bytes(out ? out : "", out ? length : 0);
  if (format == PlistFormat::kXML) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  plist_free(root);
  if (bytes.empty()) ADD_FAILURE() << "property list encoding failed";
  return bytes;
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

// Removing the old name first and creating with O_EXCL always gives a new file: a symbolic link at
// the path is replaced, not followed, and other hard links to the old file keep their content.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  ::unlink(path.c_str());
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    ADD_FAILURE() << "create " << path << ": " << errnoText(errno);
    return;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write " << path << ": " << errnoText(errno);
      return;
    }
    // A write may be partial: if 4 of 10 bytes go out, the next pass starts at offset 4 with 6
    // left.
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) ADD_FAILURE() << "fchmod " << path << ": " << errnoText(errno);
}

// Also sets the mode of a directory that already exists, including the nearest existing ancestor
// of a missing one. With only /t present, MakeDirs("/t/a/b", 0700) sets /t and /t/a to 0755 and b
// to 0700.
void MakeDirs(const std::string& path, mode_t mode) {
  const std::string clean = base::CleanPath(path);
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    const std::string parent = base::DirName(clean);
    // The root directory is its own parent, which ends the recursion.
    if (parent != clean) MakeDirs(parent, 0755);
    if (::mkdir(clean.c_str(), 0700) != 0) {
      ADD_FAILURE() << "mkdir " << clean << ": " << errnoText(errno);
      return;
    }
  }
  Chmod(clean, mode);
}

void Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << errnoText(errno);
}

void Chown(const std::string& path, uid_t uid) {
  // Acts on a symbolic link itself, not its target; a group of -1 leaves the group unchanged.
  if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
    ADD_FAILURE() << "lchown " << path << ": " << errnoText(errno);
  }
}

void Symlink(const std::string& target, const std::string& link_path) {
  if (::symlink(target.c_str(), link_path.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << link_path << ": " << errnoText(errno);
  }
}

void Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) ADD_FAILURE() << "remove " << path << ": " << errnoText(errno);
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ADD_FAILURE() << "rename " << from << ": " << errnoText(errno);
}

std::string EncodePlistDictionary(const std::vector<PlistEntry>& entries, PlistFormat format) {
  plist_t dict = plist_new_dict();
  for (const PlistEntry& e : entries) {
    plist_t value = std::holds_alternative<std::string>(e.value)
                        ? plist_new_string(std::get<std::string>(e.value).c_str())
                        : plist_new_uint(static_cast<uint64_t>(std::get<int64_t>(e.value)));
    // The dictionary takes ownership of the value, so freeing the root in encode releases it too.
    plist_dict_set_item(dict, e.key.c_str(), value);
  }
  return encode(dict, format);
}

std::string EncodePlistArray(const std::vector<std::string>& items, PlistFormat format) {
  plist_t array = plist_new_array();
  for (const std::string& item : items) plist_array_append_item(array, plist_new_string(item.c_str()));
  return encode(array, format);
}

// Returns the bundle's path. The executable is named by spec.executable in both the plist and the
// tree, so the two match.
std::string BuildBundle(const std::string& parent, const std::string& name, const BundleSpec& spec) {
  const std::string bundle = base::JoinPath(parent, name);
  MakeDirs(bundle, 0755);
  MakeDirs(base::JoinPath(bundle, "Contents"), 0755);
  MakeDirs(base::JoinPath(bundle, "Contents/MacOS"), 0755);
  WriteFile(base::JoinPath(bundle, "Contents/Info.plist"),
            EncodePlistDictionary({{"CFBundleIdentifier", spec.identifier},
                                   {"CFBundleShortVersionString", spec.version},
                                   {"CFBundleExecutable", spec.executable},
                                   {"CFBundlePackageType", std::string("APPL")}},
                                  spec.format),
            0644);
  WriteFile(base::JoinPath(bundle, "Contents/MacOS", spec.executable), "#!/bin/sh\nexit 0\n", 0755);
  return bundle;
}

}  // namespace bundlefixture
