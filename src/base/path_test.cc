/*
 * Checks the path helpers on literal strings, so no file has to exist. Cleaning and relative paths
 * run from tables whose cases are traced by input, so a failure names the case that caused it.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},     {"a/./b/.", "a/b"},
      {"/a/../..", "/"}, {"a/../../b", "../b"}, {"./", "."},           {"/a/b/../c/", "/a/c"},
      {"..", ".."},      {"a/..", "."},         {"/Applications/X.app/Contents/..", "/Applications/X.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath("/a/", "b//c"), "/a/b/c");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/u", "updater", "operations"), "/u/updater/operations");
  // The trailing slash is cleaned away before the last element is taken; otherwise the name would
  // be empty.
  EXPECT_EQ(BaseName("/a/b.app/"), "b.app");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
}

// The two nullopt cases fail for different reasons: "/a" to "b" mixes absolute and relative, while
// ".." to "a" would need the current directory's name. "/" has no elements, so "etc" needs no
// climb.
TEST(PathTest, Relative) {
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."},      {"/a/b", "/a/x", "../x"},
      {"/a", "b", std::nullopt},   {"a/b", "a/c", "../c"},     {"..", "a", std::nullopt},
      {"/", "/etc", "etc"},        {"/a/b/", "/a//b/./c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    EXPECT_EQ(RelativePath(c.base, c.target), c.want);
  }
}

}  // namespace
}  // namespace base
