// `ravelon inspect-operation USERDATA OPID DIGEST`: reports, without changing anything, whether an
// operation is being run by a coordinator (LIVE), finished (COMPLETED) or may be resumed
// (RESUMABLE), with the coordinator build the request expects and the current state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "operation/filecalls.h"
#include "protocol/documents.h"
#include "strictjson/strictjson.h"

namespace ravelon {

inline constexpr std::string_view operationInspectionLive = "LIVE";
inline constexpr std::string_view operationInspectionCompleted = "COMPLETED";
inline constexpr std::string_view operationInspectionResumable = "RESUMABLE";

struct operationInspection {
  std::string Status;
  std::string CoordinatorSHA256;                      // left out when empty
  std::optional<protocol::OperationStateDocument> State;  // left out when absent
};

constexpr auto JSONFields(const operationInspection*) {
  using strictjson::Field;
  return strictjson::Fields(Field("status", &operationInspection::Status),
                            Field("coordinatorSha256", &operationInspection::CoordinatorSHA256, strictjson::OmitEmpty),
                            Field("state", &operationInspection::State, strictjson::OmitEmpty));
}

// Arguments after the subcommand; exit 0 (document written), 64 (usage), 65 (the operation cannot
// be inspected) or 70 (output failed). Failures write one line to standard error.
int runInspectOperation(const std::vector<std::string>& args, base::Writer* out, base::Writer* err);
// The same through the given file calls of the store.
int runInspectOperation(const std::vector<std::string>& args, base::Writer* out, base::Writer* err,
                        operation::FileCalls& calls);

// One line of compact JSON on standard output: 0, or 70 when writing fails.
int writeOperationInspection(base::Writer* out, base::Writer* err, const operationInspection& inspection);

}  // namespace ravelon
