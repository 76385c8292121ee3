/*
 * Turns the print helper's arguments into an Invocation or the code of the first check that
 * failed. ParseInvocation passes the optional sixth argument to ParseLabels, which validates the
 * whole text before reading its members. Acceptance does not mean the labels suffice for printing:
 * HasPrintLabels tests that separately.
 */
#include "pagrel/arguments.h"

#include "base/text.h"
#include "pagrel/events.h"
#include "strictjson/strictjson.h"

namespace pagrel {

const std::string& Labels::Text(std::string_view key) const {
  // Static because the result is returned by reference; a local string would dangle.
  static const std::string empty;
  auto it = texts.find(std::string(key));
  return it == texts.end() ? empty : it->second;
}

std::optional<Labels> ParseLabels(std::string_view text) {
  // Strict JSON: well-formed UTF-8, exactly one value, bounded depth, no key named twice.
  if (!strictjson::IsValidUTF8(text) ||
      strictjson::Scan(text, strictjson::DefaultMaximumDepth) != strictjson::Verdict::kValid) {
    return std::nullopt;
  }
  strictjson::Reader r(text);
  if (!r.BeginObject()) return std::nullopt;
  Labels labels;
  std::string_view key;
  while (r.NextKey(key)) {
    std::string name(key);
    std::string value;
    if (r.ReadString(value)) {
      labels.texts[name] = std::move(value);
      continue;
    }
    // A value that is not a string must still be consumed for the reader to reach the next key.
    // {"notice":7} is therefore accepted but stores nothing.
    std::string_view ignored;
    if (!r.ReadRaw(ignored)) return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return labels;
}

bool HasPrintLabels(const Labels& labels) {
  for (std::string_view key : {kLabelTitle, kLabelActualSize, kLabelShrinkToFit, kLabelNotice}) {
    if (labels.Text(key).empty()) return false;
  }
  return true;
}

InvocationOutcome ParseInvocation(const std::vector<std::string_view>& args, pid_t parentPid) {
  InvocationOutcome out;
  // The size test comes first so that args[1] is read only when it exists.
  if (args.size() < 4 || args.size() > 6 || (args[1] != "--print" && args[1] != "--inspect")) {
    out.failure = kInvalidArguments;
    return out;
  }
  Invocation& inv = out.invocation;
  inv.inspect = args[1] == "--inspect";
  std::string_view path = args[2], title = args[3];
  if (!base::IsValidUTF8(path) || path.empty() || path.front() != '/' || !base::IsValidUTF8(title)) {
    out.failure = kInvalidArguments;
    return out;
  }
  inv.path = std::string(path);
  inv.title = std::string(title);
  if (args.size() >= 5) {
    std::optional<int64_t> pid = base::ParseInt64(args[4]);
    // The comparison is made in 64 bits, before narrowing. With a 32-bit pid_t, 4294971538 would
    // otherwise wrap to 4242 and match such a parent.
    if (!pid || *pid < 1 || *pid != static_cast<int64_t>(parentPid)) {
      out.failure = kInvalidOwner;
      return out;
    }
    inv.owner = static_cast<pid_t>(*pid);
  }
  if (args.size() == 6) {
    inv.labels = ParseLabels(args[5]);
    if (!inv.labels) {
      out.failure = kInvalidLabels;
      return out;
    }
  }
  return out;
}

}  // namespace pagrel
