// Test support: a private temporary directory (see tempdir) and small file helpers that fail the
// test on error.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "tempdir/tempdir.h"

namespace operationfixture {

using tempdir::RemoveTree;
using tempdir::TempDir;

// Whole-file helpers; a failure is a fatal test failure (via ADD_FAILURE) and an empty result.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds
// Names in a directory other than "." and "..", sorted.
std::vector<std::string> ListDir(const std::string& path);
// Everything under root, one line per entry (relative path, kind, mode and content or link
// target), for comparing the disk before and after an operation that must change nothing.
std::string DescribeTree(const std::string& root);

}  // namespace operationfixture
