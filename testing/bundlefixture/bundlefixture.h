// Test fixtures for installed-application trees: temporary directories, files with exact modes
// and owners, and application bundles whose Info.plist is written in XML or binary form.
// Helpers report their own failures to the running test (ADD_FAILURE) and keep going.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tempdir/tempdir.h"

namespace bundlefixture {

using tempdir::TempDir;

// A user id that is not the caller's, for "owned by someone else" cases (needs root to chown).
inline constexpr uid_t kForeignUID = 65534;
bool RunningAsRoot();

// Creates (or replaces) a regular file with exactly this content and mode.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Creates the directory and any missing parents; the last one gets exactly this mode.
void MakeDirs(const std::string& path, mode_t mode = 0755);
void Chmod(const std::string& path, mode_t mode);
// Changes the owner without following a symbolic link; the group is left as it is.
void Chown(const std::string& path, uid_t uid);
void Symlink(const std::string& target, const std::string& link_path);
void Remove(const std::string& path);  // one file, link or empty directory
void Rename(const std::string& from, const std::string& to);

// Property lists: a dictionary of string or integer values, or an array at the top.
enum class PlistFormat { kXML, kBinary };
using PlistValue = std::variant<std::string, int64_t>;
struct PlistEntry {
  std::string key;
  PlistValue value;
};
std::string EncodePlistDictionary(const std::vector<PlistEntry>& entries, PlistFormat format);
std::string EncodePlistArray(const std::vector<std::string>& items, PlistFormat format);

// An application bundle at <parent>/<name>: Contents/ and Contents/MacOS/ (0755),
// Contents/Info.plist (0644) naming identifier, version and executable, and the executable
// Contents/MacOS/<executable> (0755, a small shell script). Returns the bundle's path.
struct BundleSpec {
  std::string identifier = "org.example.document";
  std::string version = "2.4.1";
  std::string executable = "Document";
  PlistFormat format = PlistFormat::kXML;
};
std::string BuildBundle(const std::string& parent, const std::string& name, const BundleSpec& spec = {});

}  // namespace bundlefixture
