// Test fixtures for installer archives: the entries of a complete application bundle (Info.plist,
// executable, update capability marker and updater executables) and tar archives written with
// libarchive from any list of entries, hostile ones included.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bundlearchive {

struct Entry {
  enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kCharDevice, kFifo };
  std::string path;  // written exactly as given
  Kind kind = Kind::kFile;
  mode_t mode = 0644;   // permission bits, setuid and setgid included
  std::string content;  // files
  std::string link;     // symbolic link target, or the hard link's target entry
};

Entry File(std::string path, std::string content, mode_t mode = 0644);
Entry Directory(std::string path, mode_t mode = 0755);
Entry Symlink(std::string path, std::string target);

struct BundleContent {
  std::string bundleName = "Document.app";
  std::string identifier = "org.example.document";
  std::string version = "2.4.1";
  std::string executable = "Document";
  std::string product = "org.example.document";
  std::string edition = "public";
  std::string providerBundleName = "Provider.app";
  std::string markerVersion;  // the marker's version when it must differ from version
  std::string coordinator;    // the coordinator's bytes; empty: a stand-in script
};

// The entries of a bundle that the install engine and the installed-application checks accept.
std::vector<Entry> BundleEntries(const BundleContent& content);

enum class Compression { kNone, kGzip };
// Writes a tar archive of the entries; failures are reported to the running test.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, Compression compression);
std::string ReadFile(const std::string& path);

}  // namespace bundlearchive
