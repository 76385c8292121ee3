// The store's file layer: inspection without following links, opened-file identity checks,
// bounded reads, atomic replacement, immutable publication, directory flushes and the lock.
// Every call goes through FileCalls.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "operation/filecalls.h"

namespace operation {

// "updater operation path is not an owned file"
const base::Error& errNotOwnedFile();
// "updater operation file changed while opening"
const base::Error& errFileChanged();
// "updater operation document size is invalid"
const base::Error& errDocumentSize();
// "updater operation document changed while reading"
const base::Error& errDocumentChanged();
// "updater diagnostic path is not an owned file"
const base::Error& errDiagnosticNotOwned();

// A descriptor closed through FileCalls when dropped.
class ownedFile {
 public:
  ownedFile() = default;
  ownedFile(FileCalls* calls, int fd) : calls_(calls), fd_(fd) {}
  ownedFile(ownedFile&& o) noexcept : calls_(o.calls_), fd_(std::exchange(o.fd_, -1)) {}
  ownedFile& operator=(ownedFile&& o) noexcept {
    if (this != &o) {
      Drop();
      calls_ = o.calls_;
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ownedFile(const ownedFile&) = delete;
  ownedFile& operator=(const ownedFile&) = delete;
  ~ownedFile() { Drop(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes and reports a failure as a PathError("close", path).
  base::Error Close(const std::string& path);

 private:
  void Drop();
  FileCalls* calls_ = nullptr;
  int fd_ = -1;
};

// A writer over FileCalls::Write (for streamio::WriteAll), reporting failures as
// PathError("write", path).
class callsWriter final : public base::Writer {
 public:
  callsWriter(FileCalls& calls, int fd, const std::string& path) : calls_(calls), fd_(fd), path_(path) {}
  base::Result<size_t> Write(const char* buf, size_t len) override;

 private:
  FileCalls& calls_;
  int fd_;
  const std::string& path_;
};

struct openedFile {
  ownedFile file;
  struct stat info = {};
};

// Opens an existing regular file that is not a symbolic link, and makes sure the opened file is
// the one inspected (same device and inode).
base::Result<openedFile> openRegularFile(FileCalls& calls, const std::string& path, int flags);

// Reads a whole regular file of 1 … limit bytes; refuses a file that changes size while read.
base::Result<std::string> readBoundedFile(FileCalls& calls, const std::string& path, int64_t limit);

// Flushes a directory; an open failure is returned, flush and close failures together.
base::Error syncDirectory(FileCalls& calls, const std::string& dir);

// Replaces dir/name with data: exclusive temporary file "<tmp_prefix><random>.tmp" (mode 0600),
// write, flush, close, rename, directory flush. The temporary name never outlives the call.
base::Error writeAtomicFile(FileCalls& calls, const std::string& dir, const std::string& name,
                            std::string_view tmp_prefix, std::string_view data);

// Publishes dir/name with data once: like writeAtomicFile, but with a hard link that never
// replaces an existing name. A link failure is a LinkError naming "link", the temporary path and
// the final path (EEXIST when the name exists).
base::Error writeImmutableFile(FileCalls& calls, const std::string& dir, const std::string& name,
                               std::string_view tmp_prefix, std::string_view data);

// Appends data and a newline to an existing journal file (never created here), starting a new
// line first when the file does not end with one. Best effort: every failure is ignored.
void appendJournalLine(FileCalls& calls, const std::string& path, std::string_view data);

// Creates path exclusively for appending (mode 0600) or opens the existing regular file for
// appending under the checks of openRegularFile.
base::Result<ownedFile> openOrCreateAppendFile(FileCalls& calls, const std::string& path);

// Exclusive, non-blocking advisory lock on a whole open file (released with the file).
base::Error lockExclusive(FileCalls& calls, int fd);
base::Error unlock(FileCalls& calls, int fd);

}  // namespace operation
