// Lexical path helpers (no file-system access), slash-separated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Shortest equivalent path: removes "." elements, doubled and trailing separators, and resolves
// ".." lexically ("/.." is "/", a leading ".." of a relative path stays). "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with a separator and cleans; empty elements are skipped; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// Path of target relative to base (both cleaned first); nullopt when one is absolute and the
// other not, or when base has ".." elements that target cannot reach.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);
bool IsAbsolutePath(std::string_view path);
// Last element of the cleaned path ("/" for the root, "." for empty).
std::string BaseName(std::string_view path);
// All but the last element of the cleaned path.
std::string DirName(std::string_view path);

}  // namespace base
