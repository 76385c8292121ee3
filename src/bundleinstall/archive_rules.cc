#include "bundleinstall/archive_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace bundleinstall {

namespace {
constexpr size_t readChunk = size_t{1} << 17;
constexpr size_t maxEntryName = 4096;
}  // namespace

hashingArchiveReader::hashingArchiveReader(int fd) : fd_(fd), buffer_(readChunk), archive_(archive_read_new()) {}

hashingArchiveReader::~hashingArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

la_ssize_t hashingArchiveReader::readCallback(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<hashingArchiveReader*>(self);
  ssize_t n = base::RetryEintr([&] { return ::pread(r->fd_, r->buffer_.data(), r->buffer_.size(), r->offset_); });
  if (n < 0) {
    r->readErrno_ = errno;
    archive_set_error(a, errno, "read failed");
    return -1;
  }
  r->offset_ += n;
  r->hash_.Update(std::string_view(r->buffer_.data(), static_cast<size_t>(n)));
  *buffer = r->buffer_.data();
  return n;
}

bool hashingArchiveReader::Open() {
  if (archive_ == nullptr) return false;
  archive_read_support_filter_gzip(archive_);
  archive_read_support_format_tar(archive_);
  return archive_read_open(archive_, this, nullptr, &hashingArchiveReader::readCallback, nullptr) == ARCHIVE_OK;
}

base::Result<bool> hashingArchiveReader::FinishAndCompare(std::string_view want) {
  if (readErrno_ != 0) return base::SyscallErr("pread", readErrno_);
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::pread(fd_, buffer_.data(), buffer_.size(), offset_); });
    if (n < 0) return base::SyscallErr("pread", errno);
    if (n == 0) break;
    offset_ += n;
    hash_.Update(std::string_view(buffer_.data(), static_cast<size_t>(n)));
  }
  return base::ConstantTimeEqual(hash_.HexDigest(), want);
}

std::string entryRules::normalise(std::string_view name, std::string* reason) const {
  if (name.empty() || name.size() > maxEntryName) {
    *reason = "empty or overlong name";
    return {};
  }
  if (name.find('\0') != std::string_view::npos || !base::IsValidUTF8(name)) {
    *reason = "name is not UTF-8 text";
    return {};
  }
  if (name.front() == '/') {
    *reason = "absolute path";
    return {};
  }
  std::string clean;
  bool first = true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      *reason = "name climbs with \"..\"";
      return {};
    }
    if (first && element != bundleName_) {
      *reason = "entry outside the bundle directory";
      return {};
    }
    if (!first) clean.push_back('/');
    clean.append(element);
    first = false;
  }
  if (clean.empty()) *reason = "empty name";
  return clean;
}

std::string entryRules::Check(struct archive_entry* entry) {
  std::string reason;
  const char* rawName = archive_entry_pathname(entry);
  std::string name = normalise(rawName == nullptr ? std::string_view() : std::string_view(rawName), &reason);
  if (!reason.empty()) return reason;
  const bool isRoot = name == bundleName_;

  const mode_t perm = archive_entry_perm(entry);
  if ((perm & (S_ISUID | S_ISGID)) != 0) return "setuid or setgid bit";

  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);
  if (hardlink != nullptr) {
    std::string target = normalise(hardlink, &reason);
    if (!reason.empty()) return "hard link target: " + reason;
    if (regularFiles_.count(target) == 0) return "hard link to something other than an earlier file of the archive";
    archive_entry_copy_hardlink(entry, target.c_str());
    archive_entry_set_perm(entry, (perm & 0111) != 0 ? 0755 : 0644);
  } else if (type == AE_IFDIR) {
    archive_entry_set_perm(entry, 0755);
  } else if (type == AE_IFREG) {
    if (isRoot) return "bundle root is not a directory";
    if (archive_entry_size(entry) < 0) return "file without a size";
    regularFiles_.insert(name);
    archive_entry_set_perm(entry, (perm & 0111) != 0 ? 0755 : 0644);
  } else if (type == AE_IFLNK) {
    if (isRoot) return "bundle root is not a directory";
    const char* target = archive_entry_symlink(entry);
    std::string_view t = target == nullptr ? std::string_view() : std::string_view(target);
    if (t.empty() || t.size() > maxEntryName || !base::IsValidUTF8(t) || t.front() == '/') {
      return "symbolic link leaves the bundle";
    }
    // Lexically, the target must stay inside the bundle; what the links resolve to on disk is
    // checked again after unpacking.
    std::string resolved = base::JoinPath(base::DirName(name), t);
    if (resolved != bundleName_ && resolved.rfind(bundleName_ + "/", 0) != 0) {
      return "symbolic link leaves the bundle";
    }
    symlinks_.push_back(name);
    archive_entry_set_perm(entry, 0755);
  } else {
    return "device, FIFO, socket or unknown entry type";
  }

  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_uid(entry, 0);
  archive_entry_set_gid(entry, 0);
  archive_entry_acl_clear(entry);
  archive_entry_xattr_clear(entry);
  archive_entry_set_fflags(entry, 0, 0);
  return {};
}

std::string quoteForOutput(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text.substr(0, 512)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (text.size() > 512) out += "...";
  out.push_back('"');
  return out;
}

}  // namespace bundleinstall
