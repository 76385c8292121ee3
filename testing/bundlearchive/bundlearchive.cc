/*
 * Builds application bundles as in-memory entry lists and writes such lists out as tar archives
 * for tests. A test can take the list from BundleEntries, change or extend it, and pass it to
 * WriteArchive, which hands the entries to libarchive in list order. Paths, modes and link targets
 * are not checked on the way. Failures are recorded on the running gtest test instead of being
 * returned, so the caller carries on after one.
 */
#include "bundlearchive/bundlearchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>

#include "bundlefixture/bundlefixture.h"
#include "updatecapability/updatecapability.h"

namespace bundlearchive {

Entry File(std::string path, std::string content, mode_t mode) {
  return Entry{std::move(path), Entry::Kind::kFile, mode, std::move(content), {}};
}
Entry Directory(std::string path, mode_t mode) { return Entry{std::move(path), Entry::Kind::kDirectory, mode, {}, {}}; }
Entry Symlink(std::string path, std::string target) {
  return Entry{std::move(path), Entry::Kind::kSymlink, 0777, {}, std::move(target)};
}

// Lists each directory before its contents, so an extractor that works in order finds the parent
// already there. The plist's CFBundleExecutable and the file under Contents/MacOS both come from
// c.executable and so agree.
std::vector<Entry> BundleEntries(const BundleContent& c) {
  const std::string root = c.bundleName;
  // Relative to the bundle root, because the marker lists native paths that way; the file entry
  // below puts the root in front of the same string.
  const std::string provider = "Contents/Helpers/" + c.providerBundleName + "/Contents/MacOS/brenvik";
  updatecapability::Marker marker;
  // An override makes the marker disagree with the plist: version 2.4.1 with markerVersion 2.4.0
  // gives 2.4.0 here and 2.4.1 in Info.plist.
  marker.AppVersion = c.markerVersion.empty() ? c.version : c.markerVersion;
  marker.AutoUpdate = "on";
  marker.Channel = "stable";
  marker.Edition = c.edition;
  marker.ExpectedNativePaths = {"Contents/Resources/updater/ravelon", "Contents/Resources/updater/install-helper",
                                provider};
  marker.OperationProtocolVersion = 1;
  marker.Product = c.product;
  marker.SchemaVersion = 1;
  auto markerBytes = updatecapability::canonicalBytes(marker);
  // A failed expectation does not stop the function; the marker entry is then written with empty
  // content.
  EXPECT_TRUE(markerBytes.ok()) << "marker fixture";
  const std::string plist = bundlefixture::EncodePlistDictionary(
      {{"CFBundleIdentifier", c.identifier}, {"CFBundleShortVersionString", c.version},
       {"CFBundleExecutable", c.executable}},
      bundlefixture::PlistFormat::kXML);
  const std::string script = "#!/bin/sh\nexit 0\n";
  return {
      Directory(root + "/"),
      Directory(root + "/Contents/"),
      File(root + "/Contents/Info.plist", plist),
      Directory(root + "/Contents/MacOS/"),
      File(root + "/Contents/MacOS/" + c.executable, script, 0755),
      Directory(root + "/Contents/Resources/"),
      Directory(root + "/Contents/Resources/updater/"),
      File(root + "/Contents/Resources/updater/update-capability.json", markerBytes.ok() ? *markerBytes : ""),
      File(root + "/Contents/Resources/updater/ravelon", c.coordinator.empty() ? script : c.coordinator, 0755),
      File(root + "/Contents/Resources/updater/install-helper", script, 0755),
      Directory(root + "/Contents/Helpers/"),
      Directory(root + "/Contents/Helpers/" + c.providerBundleName + "/"),
      Directory(root + "/Contents/Helpers/" + c.providerBundleName + "/Contents/"),
      Directory(root + "/Contents/Helpers/" + c.providerBundleName + "/Contents/MacOS/"),
      File(root + "/" + provider, script, 0755),
  };
}

// Only a failed open ends the work early. A failed header or data write is reported and the loop
// goes on to the next entry.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, Compression compression) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (compression == Compression::kGzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    ADD_FAILURE() << "open archive " << path << ": " << archive_error_string(a);
    archive_write_free(a);
    return;
  }
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Fixed time and owner values keep the entry metadata independent of the clock and the user
    // running the test.
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_entry_set_uid(entry, 501);
    archive_entry_set_gid(entry, 20);
    switch (e.kind) {
      case Entry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be set before the header is written, since libarchive takes no more data
        // for the entry than the header declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::Kind::kHardlink:
        // A hard link is a regular file entry with a link target; it gets no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case Entry::Kind::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case Entry::Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // Sets the permission bits only and leaves the file type chosen above in place.
    archive_entry_set_perm(entry, e.mode);
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      ADD_FAILURE() << "archive header " << e.path << ": " << archive_error_string(a);
    }
    // Content set on any other kind of entry is ignored.
    if (e.kind == Entry::Kind::kFile && !e.content.empty() &&
        archive_write_data(a, e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size())) {
      ADD_FAILURE() << "archive data " << e.path << ": " << archive_error_string(a);
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes pending output, so late write errors show up
  // here.
  if (archive_write_close(a) != ARCHIVE_OK) ADD_FAILURE() << "close archive: " << archive_error_string(a);
  archive_write_free(a);
}

// A file that cannot be opened gives an empty string, the same as an empty file, and no test
// failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bundlearchive
