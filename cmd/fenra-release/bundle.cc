// The installer artifact: writing a bundle directory as a deterministic archive, and reading an
// artifact back the way the install helper daemon reads it.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "bundleinstall/bundleinstall.h"
#include "release.h"
#include "release_files.h"
#include "updatecapability/updatecapability.h"

namespace releasetool {
namespace {

// Compared with the size in the entry's header before any memory is taken. At 1 MiB the length
// also fits the uint32_t that plist_from_memory takes.
constexpr size_t infoPlistMaxBytes = 1 << 20;
// Relative to the bundle's top directory; InspectArtifact puts the bundle name and a slash in
// front before comparing.
constexpr const char* markerPath = "Contents/Resources/updater/update-capability.json";

// Refusals of the bundle directory: a wrong value, not an I/O failure.
const base::Error& errNotBundle() {
  static const base::Error err = base::NewError("not an application bundle");
  return err;
}

// Owns the libarchive handle. The destructor's free also closes an archive left open by an early
// return, but its result is dropped, so the successful path has to call archive_write_close itself
// and check it.
struct archiveWriter {
  struct archive* a = archive_write_new();
  ~archiveWriter() { archive_write_free(a); }
  base::Error fail(const std::string& what) const {
    return base::NewError(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "archive error"));
  }
};

// Names in a directory, in ascending byte order.
base::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::PathErr("opendir", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir's order depends on the file system; without the sort two copies of the same bundle
  // could give different archives.
  std::sort(names.begin(), names.end());
  return names;
}

base::Error addEntry(archiveWriter& w, const std::string& root, const std::string& name, const std::string& path);

base::Error addTree(archiveWriter& w, const std::string& root, const std::string& name, const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, sortedNames(path));
  for (const std::string& child : names) {
    RETURN_IF_ERROR(addEntry(w, root, name + "/" + child, path + "/" + child));
  }
  return base::Error();
}

// Writes one header, then a file's bytes or a directory's children, so a parent stands before its
// contents in the archive. Owner, group, time and permissions are normalized because they can
// differ between machines while the bundle stays the same.
base::Error addEntry(archiveWriter& w, const std::string& root, const std::string& name, const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so links are archived as links and a link to a directory is not
  // walked.
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_mtime(entry.get(), 0, 0);
  std::string content;
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    archive_entry_set_perm(entry.get(), 0755);
  } else if (S_ISREG(st.st_mode)) {
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Any one execute bit is enough: 0700 becomes 0755, while 0640 becomes 0644.
    archive_entry_set_perm(entry.get(), (st.st_mode & 0111) != 0 ? 0755 : 0644);
    // A tar header precedes the data and states its length, so the size seen here binds the copy
    // loop below.
    archive_entry_set_size(entry.get(), st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::PathErr("readlink", path, errno);
    target.resize(static_cast<size_t>(n));
    // A link must stay inside the bundle, as the daemon requires.
    const std::string resolved = base::JoinPath(base::DirName(name), target);
    // For A.app/Contents/x the top is A.app. The slash in the prefix test keeps a sibling such as
    // A.app2/x from passing as part of the bundle.
    const std::string top = name.substr(0, name.find('/'));
    if (target.empty() || base::IsAbsolutePath(target) || !(resolved == top || resolved.starts_with(top + "/"))) {
      return base::Wrap(path + ": symbolic link to " + target + " leaves the bundle", errNotBundle());
    }
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_perm(entry.get(), 0755);
    archive_entry_set_symlink(entry.get(), target.c_str());
  } else {
    return base::Wrap(path + ": neither a directory, a regular file nor a symbolic link", errNotBundle());
  }
  if (archive_write_header(w.a, entry.get()) != ARCHIVE_OK) return w.fail("write " + name);
  if (S_ISDIR(st.st_mode)) return addTree(w, root, name, path);
  if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the lstat.
    base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) return base::PathErr("open", path, errno);
    std::string buf(1 << 16, '\0');
    int64_t total = 0;
    for (;;) {
      ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
      if (n < 0) return base::PathErr("read", path, errno);
      if (n == 0) break;
      total += n;
      // A file that grew since the lstat ends the loop before the excess chunk is written; one
      // that shrank ends at end of file. Both then fail the comparison below with EIO. With a size
      // of 100000 the reads might be 65536 and 34464, which add up and pass.
      if (total > st.st_size) break;
      if (archive_write_data(w.a, buf.data(), static_cast<size_t>(n)) != n) return w.fail("write " + name);
    }
    if (total != st.st_size) return base::PathErr("read", path, EIO);
  }
  (void)root;
  return base::Error();
}

// Reads the data of the entry whose header was read last, so it has to be called before the next
// archive_read_next_header.
base::Result<std::string> readEntryData(struct archive* a, int64_t size, size_t limit) {
  if (size < 0 || static_cast<size_t>(size) > limit) return base::Error(bundleinstall::ErrInvalidArchive());
  std::string data(static_cast<size_t>(size), '\0');
  la_ssize_t n = archive_read_data(a, data.data(), data.size());
  // A truncated archive gives fewer bytes and a read error a negative count; either differs from
  // size.
  if (n != size) return base::Error(bundleinstall::ErrInvalidArchive());
  return data;
}

std::string plistString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

}  // namespace

// Checks the bundle before creating the output, then streams the archive into it; Commit comes
// last, after the archive has closed without error.
base::Error WriteBundleArchive(const std::string& appPath, const std::string& outPath) {
  const std::string app = base::CleanPath(appPath);
  const std::string name = base::BaseName(app);
  struct stat st {};
  if (::lstat(app.c_str(), &st) != 0) return base::PathErr("lstat", app, errno);
  // ".app" is four characters, so the length test refuses a directory with nothing before the
  // suffix.
  if (!S_ISDIR(st.st_mode) || !name.ends_with(".app") || name.size() <= 4) {
    return base::Wrap(app + ": not a directory named *.app", errNotBundle());
  }
  struct stat info {};
  if (::lstat((app + "/Contents/Info.plist").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::Wrap(app + ": no Contents/Info.plist", errNotBundle());
  }
  servedFile out(base::DirName(base::CleanPath(outPath)), base::BaseName(outPath));
  RETURN_IF_ERROR(out.Create());
  // Declared after out, so it is destroyed first and its last writes still find out's descriptor
  // open.
  archiveWriter w;
  archive_write_set_format_gnutar(w.a);
  archive_write_add_filter_gzip(w.a);
  // No time in the gzip header: the same bundle gives the same bytes.
  if (archive_write_set_filter_option(w.a, "gzip", "timestamp", nullptr) != ARCHIVE_OK) return w.fail("gzip option");
  archive_write_set_bytes_in_last_block(w.a, 1);
  if (archive_write_open_fd(w.a, out.fd()) != ARCHIVE_OK) return w.fail("open " + outPath);
  RETURN_IF_ERROR(addEntry(w, app, name, app));
  // Closing writes the end of the archive and flushes what is buffered, so a full disk may show up
  // only here.
  if (archive_write_close(w.a) != ARCHIVE_OK) return w.fail("close " + outPath);
  return out.Commit();
}

// Tells a wrong input from an I/O failure; RunBundle and RunPublish turn the answer into
// exitRefused or exitFailure.
bool IsNotBundle(const base::Error& err) {
  return base::Is(err, errNotBundle()) || base::Is(err, bundleinstall::ErrInvalidArchive());
}

// Goes over the archive twice through one descriptor: a first pass finds the bundle name,
// Info.plist and marker, then MeasureArchive gets the name found and the expected digest.
base::Result<ArtifactFacts> InspectArtifact(const std::string& path, const std::string& sha256) {
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", path, errno);
  ArtifactFacts facts;
  std::string infoPlist, marker;
  bool sawInfo = false, sawMarker = false;
  {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd.get(), 1 << 16) != ARCHIVE_OK) {
      return base::WithCause("not a tar or gzip tar archive", bundleinstall::ErrInvalidArchive());
    }
    struct archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
      std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      const std::string clean = base::CleanPath(name);
      // The first entry names the bundle: A.app/Contents gives A.app, and a path without a slash
      // is taken whole.
      if (facts.BundleName.empty()) facts.BundleName = clean.substr(0, clean.find('/'));
      const std::string prefix = facts.BundleName + "/";
      // The whole path must match, so the Info.plist of a nested framework is passed over. If the
      // path occurs twice, the later entry's data replaces the earlier.
      if (clean == prefix + "Contents/Info.plist" && archive_entry_filetype(entry) == AE_IFREG) {
        ASSIGN_OR_RETURN(infoPlist, readEntryData(a.get(), archive_entry_size(entry), infoPlistMaxBytes));
        sawInfo = true;
      } else if (clean == prefix + markerPath && archive_entry_filetype(entry) == AE_IFREG) {
        ASSIGN_OR_RETURN(marker, readEntryData(a.get(), archive_entry_size(entry), updatecapability::MarkerMaxBytes));
        sawMarker = true;
      }
    }
    // The loop also stops on warnings and errors; ARCHIVE_EOF alone shows that the headers were
    // read to the end.
    if (r != ARCHIVE_EOF) return base::WithCause("damaged archive", bundleinstall::ErrInvalidArchive());
  }
  if (!facts.BundleName.ends_with(".app")) {
    return base::WithCause("the archive does not hold one .app directory", bundleinstall::ErrInvalidArchive());
  }
  // The daemon's own entry rules.
  auto measured = bundleinstall::MeasureArchive(base::Context::Background(), bundleinstall::Archive{fd.get(), sha256},
                                                facts.BundleName);
  if (!measured.ok()) return measured.error();
  if (!sawInfo || !sawMarker) {
    return base::WithCause("the bundle lacks Contents/Info.plist or its update capability marker",
                           bundleinstall::ErrInvalidArchive());
  }
  auto parsed = updatecapability::Parse(marker);
  if (!parsed.ok()) return base::WithCause("update capability marker: " + parsed.error().Message(),
                                           bundleinstall::ErrInvalidArchive());
  facts.Product = parsed->Product;
  facts.Edition = parsed->Edition;
  facts.MarkerVersion = parsed->AppVersion;
  plist_t root = nullptr;
  plist_from_memory(infoPlist.data(), static_cast<uint32_t>(infoPlist.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    // Valid data may have another root type, such as an array, which still has to be freed.
    if (root) plist_free(root);
    return base::WithCause("Contents/Info.plist is not a property list", bundleinstall::ErrInvalidArchive());
  }
  facts.BundleVersion = plistString(root, "CFBundleShortVersionString");
  plist_free(root);
  return facts;
}

int RunBundle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("bundle", "usage: fenra-release bundle --app PATH.app --out FILE.tar.gz", err);
  auto flags = cmd.Parse(args, {"--app", "--out"}, {});
  if (!flags) return exitUsage;
  if (base::Error e = WriteBundleArchive((*flags)["--app"], (*flags)["--out"])) {
    return cmd.Fail(e, IsNotBundle(e) ? exitRefused : exitFailure);
  }
  out << "bundled " << base::BaseName((*flags)["--app"]) << " into " << (*flags)["--out"] << "\n";
  return exitOK;
}

}  // namespace releasetool
