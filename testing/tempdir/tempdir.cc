/*
 * Creates a uniquely named directory for a test and deletes it with its contents when the owning
 * object is destroyed. Failures are added to the running test without stopping it, so a failed
 * creation leaves path_ empty and the destructor then removes nothing.
 */
#include "tempdir/tempdir.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tempdir {
namespace {

int openUpEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  // Adds owner access and keeps the other permission bits: 0555 becomes 0755. Removing an entry
  // needs write and search permission on the directory that holds it.
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (::remove(path) != 0) ADD_FAILURE() << "remove " << path << ": " << std::strerror(errno);
  // Zero even after a failure, so the walk goes on to the remaining entries.
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fenra-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  char resolved[PATH_MAX];
  path_ = ::realpath(tmpl.c_str(), resolved) ? resolved : tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  ::nftw(path.c_str(), openUpEntry, 16, FTW_PHYS);
  ::nftw(path.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH);
}

}  // namespace tempdir
