/*
 * Works on path text alone: a path is split into views of its non-empty elements and rebuilt as a
 * new string. CleanPath is the common base through which the other string-building functions
 * normalise their input. They can therefore rely on single separators, no trailing slash except
 * for the root, and ".." only at the front of a relative path.
 */
#include "base/path.h"

#include <vector>

namespace base {

namespace {

// The returned views point into path, so its storage must outlive them. Empty elements are
// skipped: "//a//b/" gives "a" and "b".
std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsAbsolutePath(path);
  std::vector<std::string_view> out;
  for (std::string_view e : splitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." cancels the named element before it. With none left, a relative path keeps it and a
      // rooted one drops it: "a/../../b" pushes and pops "a", keeps the second "..", and ends as
      // "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::optional<std::string> RelativePath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (IsAbsolutePath(b) != IsAbsolutePath(t)) return std::nullopt;
  if (b == t) return ".";
  // "." means no elements here. Left in place it would count as a directory to climb out of, and
  // "." to "a" would give "../a".
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  std::vector<std::string_view> be = splitElements(b);
  std::vector<std::string_view> te = splitElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Leaving a ".." would need the name of the directory it climbed from, which the text does not
  // hold.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
  }
  // Climb once for each base element past the shared prefix, then descend into the target: "/a/b"
  // to "/a/x" shares "a" and gives "../x".
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::string BaseName(std::string_view path) {
  std::string c = CleanPath(path);
  if (c == "/") return c;
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

std::string DirName(std::string_view path) {
  std::string c = CleanPath(path);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  // The only slash is the leading one, so cutting there would leave an empty string instead of the
  // root.
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

}  // namespace base
