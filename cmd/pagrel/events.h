// The helper's event stream: one compact JSON object per line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagrel {

// Failure codes carried by a "failed" event.
inline constexpr std::string_view kInvalidArguments = "invalid-arguments";
inline constexpr std::string_view kInvalidOwner = "invalid-owner";
inline constexpr std::string_view kInvalidLabels = "invalid-labels";
inline constexpr std::string_view kNativeException = "native-exception";
inline constexpr std::string_view kInvalidPdf = "invalid-pdf";
inline constexpr std::string_view kInvalidPage = "invalid-page";
inline constexpr std::string_view kOperationUnavailable = "operation-unavailable";
inline constexpr std::string_view kSubmissionFailed = "submission-failed";

struct PageSize {
  double width = 0;
  double height = 0;
};

// One event object: "event" plus the members that kind of event carries.
struct Event {
  std::string name;
  std::optional<std::string> code;              // "failed"
  std::optional<std::vector<PageSize>> pages;   // "prepared"
};

Event PreparedEvent(std::vector<PageSize> pages);
Event SimpleEvent(std::string_view name);

// The compact JSON text of an event (without the newline), or nullopt when it cannot be written
// as JSON (a size that is not a finite number).
std::optional<std::string> EncodeEvent(const Event& event);

// Writes the event and a newline to standard output at once. Nothing is written when the event
// cannot be encoded. Called only from the main thread.
void Emit(const Event& event);

// Emits {"event":"failed","code":code} and returns the exit code 1.
int Fail(std::string_view code);

}  // namespace pagrel
