// The command line of the print helper:
//   pagrel --print|--inspect <absolute pdf path> <job title> [<owner pid> [<labels json>]]
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagrel {

// The user-visible texts of the scaling accessory, keyed by label name. Only string members of
// the labels object are kept; other values are ignored.
struct Labels {
  std::map<std::string, std::string> texts;
  // The text for key, or empty when the key is missing or was not a string.
  const std::string& Text(std::string_view key) const;
};

// The label keys printing needs, each a non-empty string.
inline constexpr std::string_view kLabelTitle = "title";
inline constexpr std::string_view kLabelActualSize = "actualSize";
inline constexpr std::string_view kLabelShrinkToFit = "shrinkToFit";
inline constexpr std::string_view kLabelNotice = "notice";

// Parses the labels argument: a JSON object (UTF-8, strict JSON). nullopt when it is not one.
std::optional<Labels> ParseLabels(std::string_view text);

// True when every label printing needs is present as a non-empty string.
bool HasPrintLabels(const Labels& labels);

struct Invocation {
  bool inspect = false;
  std::string path;
  std::string title;
  std::optional<pid_t> owner;
  std::optional<Labels> labels;
};

struct InvocationOutcome {
  std::optional<std::string_view> failure;  // a failure code when the command line is refused
  Invocation invocation;
};

// Checks the command line (program name included) in order: count and mode, path and title,
// owner pid (which must be parentPid), labels. The first refusal wins.
InvocationOutcome ParseInvocation(const std::vector<std::string_view>& args, pid_t parentPid);

}  // namespace pagrel
