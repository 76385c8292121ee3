// Pieces shared by the archive measurement in the daemon and the extractor child: reading an
// archive from a descriptor while hashing every byte, and the rules every entry must pass.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"

namespace bundleinstall {

// A tar or gzip-compressed tar archive read with pread from offset 0; every byte read is hashed.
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
  int fd_;
  int64_t offset_ = 0;
  int readErrno_ = 0;
  base::Sha256 hash_;
  std::vector<char> buffer_;
  struct archive* archive_;
};

// The entry rules for one archive: every entry lies under the bundle directory.
class entryRules {
 public:
  explicit entryRules(std::string bundleName) : bundleName_(std::move(bundleName)) {}

  // Checks one entry and normalises it in place (clean relative name, root-owned, modes 0755 or
  // 0644, no ACLs, extended attributes or flags). Returns an empty string when it is accepted,
  // else the reason for refusing it.
  std::string Check(struct archive_entry* entry);
  // The symbolic links accepted so far (normalised names).
  const std::vector<std::string>& symlinks() const { return symlinks_; }

 private:
  // The clean form of an entry name, or a refusal reason in *reason.
  std::string normalise(std::string_view name, std::string* reason) const;
  std::string bundleName_;
  std::set<std::string> regularFiles_;
  std::vector<std::string> symlinks_;
};

// Quotes outside text for an output line: printable ASCII as it is, everything else \xNN.
std::string quoteForOutput(std::string_view text);

}  // namespace bundleinstall
