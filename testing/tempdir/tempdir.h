// Test support: a private temporary directory that is removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace tempdir {

class TempDir {
 public:
  // A fresh directory under $TMPDIR (or /tmp), in canonical form so that paths built from it are
  // clean and free of symbolic links. A failure is reported to the running test.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Removes a tree without following symbolic links; directories a test made read-only are opened
// up first. Harmless when the path does not exist.
void RemoveTree(const std::string& path);

}  // namespace tempdir
