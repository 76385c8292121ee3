// Pieces the commands share: flags, error lines, and files written for a static server.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace releasetool {

// One command's flags and error line.
class command {
 public:
  command(std::string name, std::string usage, std::ostream& err)
      : name_(std::move(name)), usage_(std::move(usage)), err_(err) {}
  // "--flag value" pairs: each required flag once with a non-empty value, optional ones at most
  // once, nothing else. Prints the usage and gives nullopt otherwise.
  std::optional<std::map<std::string, std::string>> Parse(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& required,
                                                          const std::vector<std::string>& optional);
  // Prints "fenra-release: <name>: <why>" and returns code.
  int Fail(const std::string& why, int code);
  int Fail(const base::Error& why, int code) { return Fail(why.Message(), code); }

 private:
  std::string name_;
  std::string usage_;
  std::ostream& err_;
};

// A file written under a temporary name in its directory (mode 0644 unless told otherwise) and
// renamed to its name by Commit, after a flush; the directory is flushed too. Dropped uncommitted,
// the temporary file is removed.
class servedFile {
 public:
  servedFile(std::string dir, std::string name, unsigned mode = 0644);
  ~servedFile();
  servedFile(const servedFile&) = delete;
  servedFile& operator=(const servedFile&) = delete;
  base::Error Create();
  int fd() const { return fd_; }
  base::Error Write(std::string_view data);
  // Renames over an existing name (replace) or refuses an existing name (no replace).
  base::Error Commit(bool replace = true);

 private:
  std::string dir_, name_, tmp_;
  unsigned mode_;
  int fd_ = -1;
  bool committed_ = false;
};

// Reads a regular file of at most limit bytes.
base::Result<std::string> readSmallFile(const std::string& path, size_t limit);
// Size and SHA-256 of a regular file, whose bytes are also written to copy when given.
struct fileDigest {
  int64_t Size = 0;
  std::string SHA256;
};
base::Result<fileDigest> digestOf(const std::string& path, servedFile* copy = nullptr);
// Flushes a directory.
base::Error syncDirectory(const std::string& dir);

// The error says the input is not a bundle (a refusal rather than a failure).
bool IsNotBundle(const base::Error& err);

}  // namespace releasetool
