/*
 * Reads tar archives, gzip included, in two ways and decides which entries may be unpacked into a
 * bundle. hashingArchiveReader feeds libarchive while a second thread hashes the same bytes, so
 * one pass yields both contents and digest; its order is Open, reading, then FinishAndCompare.
 * archiveFileReader uses small reads and skips contents. entryRules::Check remembers earlier
 * entries, so one object must see one archive's entries in order.
 */
#include "bundleinstall/archive_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace bundleinstall {

namespace {
constexpr size_t readChunk = size_t{1} << 17;
// Reading headers only: small reads, so that most of each entry's contents is skipped unread.
constexpr size_t headerReadChunk = size_t{1} << 13;
constexpr size_t maxEntryName = 4096;
}  // namespace

// The thread starts in the body, after the buffers and the archive handle are set up. It captures
// this, so the object must stay at its address while the thread runs.
hashingArchiveReader::hashingArchiveReader(int fd)
    : fd_(fd), buffers_{std::vector<char>(readChunk), std::vector<char>(readChunk)}, archive_(archive_read_new()) {
  hasher_ = std::thread([this] { hashLoop(); });
}

// The hasher has to be joined before the members it uses are destroyed, and destroying a
// std::thread that is still joinable would end the program.
hashingArchiveReader::~hashingArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
  stopHashing();
}

void hashingArchiveReader::hashLoop() {
  for (;;) {
    int index = 0;
    size_t size = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Wakes for a stop or for work, but returns only on an empty queue, so buffers queued before
      // the stop are still hashed.
      changed_.wait(lock, [this] { return stop_ || !order_.empty(); });
      if (order_.empty()) return;  // stopped with nothing left
      index = order_.front();
      size = queued_[static_cast<size_t>(index)];
    }
    // Hashing runs without the lock, so that the reader can fill the other buffer meanwhile. This
    // buffer is left alone because its queued_ size is still above zero.
    hash_.Update(std::string_view(buffers_[static_cast<size_t>(index)].data(), size));
    {
      std::lock_guard<std::mutex> lock(mu_);
      order_.pop_front();
      // Zero marks the buffer as free. Clearing it before the hash update would let readNext
      // overwrite bytes not yet hashed.
      queued_[static_cast<size_t>(index)] = 0;
    }
    changed_.notify_all();
  }
}

void hashingArchiveReader::stopHashing() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the hasher cannot miss the change between testing its condition and
    // going to sleep.
    stop_ = true;
  }
  changed_.notify_all();
  // FinishAndCompare and the destructor both come here; the joinable test lets the second call
  // pass without a join.
  if (hasher_.joinable()) hasher_.join();
}

// Uses the two buffers in turn and waits until the chosen one has been hashed. A returned block is
// therefore not overwritten by the next call, but at the earliest by the one after it.
ssize_t hashingArchiveReader::readNext(const char** data) {
  const size_t index = static_cast<size_t>(next_);
  next_ ^= 1;
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queued_[index] == 0; });
  }
  std::vector<char>& buffer = buffers_[index];
  ssize_t n = base::RetryEintr([&] { return ::pread(fd_, buffer.data(), buffer.size(), offset_); });
  if (n < 0) {
    // errno is saved at once, because later calls may change it before the error is reported.
    readErrno_ = errno;
    return -1;
  }
  // The end of the file is not queued: a size of zero stands for a free buffer.
  if (n > 0) {
    offset_ += n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued_[index] = static_cast<size_t>(n);
      order_.push_back(static_cast<int>(index));
    }
    changed_.notify_all();
  }
  *data = buffer.data();
  return n;
}

la_ssize_t hashingArchiveReader::readCallback(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<hashingArchiveReader*>(self);
  const char* data = nullptr;
  ssize_t n = r->readNext(&data);
  if (n < 0) {
    archive_set_error(a, r->readErrno_, "read failed");
    return -1;
  }
  *buffer = data;
  return n;
}

bool hashingArchiveReader::Open() {
  if (archive_ == nullptr) return false;
  archive_read_support_filter_gzip(archive_);
  archive_read_support_format_tar(archive_);
  return archive_read_open(archive_, this, nullptr, &hashingArchiveReader::readCallback, nullptr) == ARCHIVE_OK;
}

base::Result<bool> hashingArchiveReader::FinishAndCompare(std::string_view want) {
  // A read that failed while libarchive was unpacking is reported here, before any digest is
  // compared.
  if (readErrno_ != 0) return base::SyscallErr("pread", readErrno_);
  // libarchive can stop before the physical end of the file. Reading on to the end makes the
  // digest cover the trailing bytes too.
  for (;;) {
    const char* data = nullptr;
    ssize_t n = readNext(&data);
    if (n < 0) return base::SyscallErr("pread", readErrno_);
    if (n == 0) break;
  }
  stopHashing();  // hashes what is queued, then ends
  // The digest may be read only after the join above, since until then the other thread can still
  // be updating it.
  return base::ConstantTimeEqual(hash_.HexDigest(), want);
}

archiveFileReader::archiveFileReader(int fd) : fd_(fd), buffer_(headerReadChunk), archive_(archive_read_new()) {}

archiveFileReader::~archiveFileReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

la_ssize_t archiveFileReader::readCallback(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<archiveFileReader*>(self);
  ssize_t n = base::RetryEintr([&] { return ::pread(r->fd_, r->buffer_.data(), r->buffer_.size(), r->offset_); });
  if (n < 0) {
    r->readErrno_ = errno;
    archive_set_error(a, r->readErrno_, "read failed");
    return -1;
  }
  r->offset_ += n;
  *buffer = r->buffer_.data();
  return n;
}

la_int64_t archiveFileReader::skipCallback(struct archive*, void* self, la_int64_t request) {
  auto* r = static_cast<archiveFileReader*>(self);
  if (request <= 0 || r->offset_ >= r->size_) return 0;
  // Never moves past the end: with size 1000, offset 900 and a request of 500, it skips 100, and
  // the next read reports the end of the file.
  la_int64_t skipped = std::min<la_int64_t>(request, r->size_ - r->offset_);
  r->offset_ += skipped;
  return skipped;
}

bool archiveFileReader::Open() {
  if (archive_ == nullptr) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    readErrno_ = errno;
    return false;
  }
  // skipCallback measures against this size, so it is set before the archive is opened.
  size_ = st.st_size;
  archive_read_support_filter_gzip(archive_);
  archive_read_support_format_tar(archive_);
  archive_read_set_read_callback(archive_, &archiveFileReader::readCallback);
  archive_read_set_skip_callback(archive_, &archiveFileReader::skipCallback);
  archive_read_set_callback_data(archive_, this);
  return archive_read_open1(archive_) == ARCHIVE_OK;
}

// Gives each path one spelling, so that names can be compared as strings: for the bundle "App",
// "./App//Contents/" becomes "App/Contents". A refusal is signalled by a filled reason, which the
// caller must test.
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
  // A trailing slash leaves start equal to the size, which gives one last empty element that is
  // skipped. After the last element start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // Refused outright instead of resolved, so "App/a/../b" fails although it would stay inside.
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
  // Reached by names made only of skipped elements, such as "./".
  if (clean.empty()) *reason = "empty name";
  return clean;
}

// Returns an empty string to accept the entry, otherwise the reason for refusing it. The name is
// recorded early, so a repeat is refused even when the first entry was itself turned down later
// on.
std::string entryRules::Check(struct archive_entry* entry) {
  std::string reason;
  const char* rawName = archive_entry_pathname(entry);
  std::string name = normalise(rawName == nullptr ? std::string_view() : std::string_view(rawName), &reason);
  if (!reason.empty()) return reason;
  const bool isRoot = name == bundleName_;
  // No entry replaces another: the tree on disk is exactly what the earlier entries made.
  if (!names_.insert(name).second) return "entry repeated";
  // Nothing is unpacked through a symbolic link: the staging tree starts empty, so every link on
  // disk is one of the archive's earlier entries.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    // For "App/a/b" the prefixes looked up are "App" and "App/a"; the full name was covered by the
    // test for repeats.
    if (symlinkNames_.count(name.substr(0, slash)) != 0) return "entry lies beyond a symbolic link";
  }

  const mode_t perm = archive_entry_perm(entry);
  if ((perm & (S_ISUID | S_ISGID)) != 0) return "setuid or setgid bit";

  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);
  if (hardlink != nullptr) {
    // The target gets the same normal form as the entry names, otherwise the lookup in
    // regularFiles_ could miss it.
    std::string target = normalise(hardlink, &reason);
    if (!reason.empty()) return "hard link target: " + reason;
    // The names of hard links are not added to regularFiles_, so a hard link to another hard link
    // is refused as well.
    if (regularFiles_.count(target) == 0) return "hard link to something other than an earlier file of the archive";
    archive_entry_copy_hardlink(entry, target.c_str());
    archive_entry_set_perm(entry, (perm & 0111) != 0 ? 0755 : 0644);
  } else if (type == AE_IFDIR) {
    archive_entry_set_perm(entry, 0755);
  } else if (type == AE_IFREG) {
    if (isRoot) return "bundle root is not a directory";
    if (archive_entry_size(entry) < 0) return "file without a size";
    regularFiles_.insert(name);
    // Any execute bit gives 0755, none gives 0644: 0700 becomes 0755 and 0660 becomes 0644.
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
    // The added slash keeps a sibling such as "App-old" from passing as something inside "App".
    if (resolved != bundleName_ && resolved.rfind(bundleName_ + "/", 0) != 0) {
      return "symbolic link leaves the bundle";
    }
    symlinks_.push_back(name);
    symlinkNames_.insert(name);
    archive_entry_set_perm(entry, 0755);
  } else {
    return "device, FIFO, socket or unknown entry type";
  }

  // The entry takes the normalised name, so unpacking uses the very path that was checked.
  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_uid(entry, 0);
  archive_entry_set_gid(entry, 0);
  // Access lists, extended attributes and file flags are dropped, because they could carry
  // settings beyond the fixed modes and owner.
  archive_entry_acl_clear(entry);
  archive_entry_xattr_clear(entry);
  archive_entry_set_fflags(entry, 0, 0);
  return {};
}

// Keeps printable ASCII and writes the rest byte by byte in hex: a line feed becomes \x0a and a
// quote \x22, so the result stays on one line.
std::string quoteForOutput(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type keeps both hex digits within 0 to 15 for bytes above 0x7f: 0xe2 gives 14 and
  // 2, written as e2.
  for (unsigned char c : text.substr(0, 512)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // The limit counts input bytes, not the longer escaped output; the dots appear from 513 bytes
  // on.
  if (text.size() > 512) out += "...";
  out.push_back('"');
  return out;
}

}  // namespace bundleinstall
