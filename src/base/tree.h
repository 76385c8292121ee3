// Directory trees through descriptors: listing and removal that never follow a link and never
// leave the tree, whatever is renamed or swapped meanwhile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// A directory was replaced by another while RemoveBelow emptied it; the other is left.
const Error& ErrDirectoryReplaced();  // "directory was replaced while it was removed"

// The names in the open directory dirFd, "." and ".." left out (shown names it in errors).
Error ListNames(int dirFd, const std::string& shown, std::vector<std::string>* names);

// Removes the entry name of the directory parentFd and, when it is a directory, everything in it,
// through descriptors only: a directory is opened (O_NOFOLLOW) and emptied through its descriptor,
// a symbolic link is removed itself and never followed, nothing on another file system is entered,
// and a directory is removed only while its name still holds the directory that was emptied
// (ErrDirectoryReplaced otherwise). Absent is fine. shown names the entry in errors;
// beforeEmptying, when set, is called with the shown name of each directory before it is emptied
// (a seam for tests that swap the tree meanwhile).
Error RemoveBelow(int parentFd, const std::string& name, const std::string& shown,
                  const std::function<void(const std::string&)>& beforeEmptying = {});

}  // namespace base
