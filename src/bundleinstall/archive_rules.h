// Pieces shared by the archive measurement in the daemon and the extractor child: reading an
// archive from a descriptor while hashing every byte, and the rules every entry must pass.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"

namespace bundleinstall {

// A tar or gzip-compressed tar archive read with pread from offset 0; every byte read is hashed.
// The hashing runs on a thread of its own beside the unpacking: two read buffers alternate, and a
// buffer is filled again only once its bytes have been hashed.
class hashingArchiveReader {
 public:
  explicit hashingArchiveReader(int fd);
  ~hashingArchiveReader();
  hashingArchiveReader(const hashingArchiveReader&) = delete;
  hashingArchiveReader& operator=(const hashingArchiveReader&) = delete;

  // Opens the archive; false when the start is not a readable tar (or gzip tar) archive.
  bool Open();
  struct archive* get() const { return archive_; }
  // Reads and hashes what the archive reader left of the file, and compares the digest of all
  // the file's bytes with want. A read error is an error; a different digest is false.
  base::Result<bool> FinishAndCompare(std::string_view want);
  // The read error seen by the callback (errno), 0 when none.
  int readErrno() const { return readErrno_; }

 private:
  static la_ssize_t readCallback(struct archive* a, void* self, const void** buffer);
  // Reads the next block into the free buffer and queues it for hashing; the byte count or -1.
  ssize_t readNext(const char** data);
  void hashLoop();
  void stopHashing();

  int fd_;
  int64_t offset_ = 0;
  int readErrno_ = 0;
  base::Sha256 hash_;  // used by the hashing thread only, until it has been joined
  std::array<std::vector<char>, 2> buffers_;
  int next_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<size_t, 2> queued_{};  // bytes of each buffer waiting to be hashed (0: free)
  std::deque<int> order_;           // buffers in the order they were read
  bool stop_ = false;
  std::thread hasher_;
  struct archive* archive_;
};

// A tar or gzip-compressed tar archive read with pread from offset 0, without hashing, for
// reading its headers: the contents of a plain tar archive's entries are skipped over unread. A
// skip past the end of the file is cut short there, so the archive reader sees the truncation.
class archiveFileReader {
 public:
  explicit archiveFileReader(int fd);
  ~archiveFileReader();
  archiveFileReader(const archiveFileReader&) = delete;
  archiveFileReader& operator=(const archiveFileReader&) = delete;

  // Opens the archive; false when the start is not a readable tar (or gzip tar) archive.
  bool Open();
  struct archive* get() const { return archive_; }
  // The read error seen by the callbacks (errno), 0 when none.
  int readErrno() const { return readErrno_; }

 private:
  static la_ssize_t readCallback(struct archive* a, void* self, const void** buffer);
  static la_int64_t skipCallback(struct archive* a, void* self, la_int64_t request);

  int fd_;
  int64_t offset_ = 0;
  int64_t size_ = 0;
  int readErrno_ = 0;
  std::vector<char> buffer_;
  struct archive* archive_;
};

// The entry rules for one archive: every entry lies under the bundle directory.
class entryRules {
 public:
  explicit entryRules(std::string bundleName) : bundleName_(std::move(bundleName)) {}

  // Checks one entry against the entries before it and normalises it in place (clean relative name, root-owned, modes 0755 or
  // 0644, no ACLs, extended attributes or flags). Returns an empty string when it is accepted,
  // else the reason for refusing it.
  std::string Check(struct archive_entry* entry);
  // The symbolic links accepted so far (normalised names).
  const std::vector<std::string>& symlinks() const { return symlinks_; }

 private:
  // The clean form of an entry name, or a refusal reason in *reason.
  std::string normalise(std::string_view name, std::string* reason) const;
  std::string bundleName_;
  std::set<std::string> names_;
  std::set<std::string> regularFiles_;
  std::vector<std::string> symlinks_;
  std::set<std::string> symlinkNames_;
};

// Quotes outside text for an output line: printable ASCII as it is, everything else \xNN.
std::string quoteForOutput(std::string_view text);

}  // namespace bundleinstall
