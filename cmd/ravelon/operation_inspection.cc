/*
 * Opens the operation's store and turns the outcome into a single status line and an exit code. A
 * held lock leads to a snapshot read without it, a replay error is reported as completed, and
 * other open errors are refused. When opening succeeds, request and state are read while the store
 * is open, and the store is closed before anything is written to standard output.
 */
#include "ravelon/operation_inspection.h"

#include "operation/store.h"
#include "operation/streamio.h"
#include "ravelon/exit_codes.h"

namespace ravelon {

namespace {

// The message is best effort: a null writer or a failed write never changes the exit code, which
// still tells of the first failure.
int fail(base::Writer* err, std::string_view prefix, const base::Error& cause, int code) {
  if (err != nullptr) (void)streamio::WriteAll(err, std::string(prefix) + ": " + cause.Message() + "\n");
  return code;
}

}  // namespace

int writeOperationInspection(base::Writer* out, base::Writer* err, const operationInspection& inspection) {
  std::string line = strictjson::Encode(inspection);
  line.push_back('\n');
  if (base::Error write_err = streamio::WriteAll(out, line)) {
    return fail(err, "encode updater operation inspection", write_err, internalExitCode);
  }
  return 0;
}

int runInspectOperation(const std::vector<std::string>& args, base::Writer* out, base::Writer* err) {
  return runInspectOperation(args, out, err, operation::SystemFileCalls());
}

int runInspectOperation(const std::vector<std::string>& args, base::Writer* out, base::Writer* err,
                        operation::FileCalls& calls) {
  // A null output counts as misuse because the document would have nowhere to go, while a null
  // error writer is allowed. Nothing is printed here.
  if (args.size() != 3 || out == nullptr) return usageExitCode;
  const std::string& userData = args[0];
  const std::string& operationID = args[1];
  const std::string& digest = args[2];

  auto store = operation::Open(userData, operationID, digest, calls);
  if (!store.ok()) {
    const base::Error& open_err = store.error();
    if (base::Is(open_err, operation::ErrOperationLocked())) {
      // A coordinator holds the operation: read it without the lock.
      auto snapshot = operation::ReadSnapshot(userData, operationID, digest, calls);
      if (!snapshot.ok()) {
        return fail(err, "read live updater operation inspection", snapshot.error(), rejectedExitCode);
      }
      return writeOperationInspection(out, err,
                                      {std::string(operationInspectionLive),
                                       snapshot->Request.Request.CoordinatorSHA256, snapshot->State});
    }
    // The empty digest and absent state are left out by the encoder, so the line is just
    // {"status":"COMPLETED"}.
    if (base::Is(open_err, operation::ErrOperationReplay())) {
      return writeOperationInspection(out, err, {std::string(operationInspectionCompleted), "", std::nullopt});
    }
    return fail(err, "open updater operation inspection", open_err, rejectedExitCode);
  }

  auto request = (*store)->ReadRequest();
  auto state = (*store)->ReadState();
  // Closing comes before the errors are looked at, so a failed read cannot return with the lock
  // still held. A failed close rejects the inspection too, and past the joined check both results
  // hold values and can be dereferenced.
  base::Error close_err = (*store)->Close();
  if (base::Error read_err = base::Join({request.error(), state.error(), close_err})) {
    return fail(err, "read updater operation inspection", read_err, rejectedExitCode);
  }
  return writeOperationInspection(out, err,
                                  {std::string(operationInspectionResumable), request->Request.CoordinatorSHA256, *state});
}

}  // namespace ravelon
