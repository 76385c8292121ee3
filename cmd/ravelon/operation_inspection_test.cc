/*
 * Runs the inspection on an operation prepared in a temporary directory and compares the exit code
 * and the exact text of both streams. The directory tree is described before and after to show
 * that nothing was changed, and the store is opened again afterwards to show that the lock was
 * given back. Failures come from a writer that refuses output and from file calls that start
 * failing at a chosen inspection of one file.
 */
#include "ravelon/operation_inspection.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "operation/store.h"
#include "operationfixture/lock_holder.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"
#include "testio/testio.h"

namespace ravelon {
namespace {

using operationfixture::DescribeTree;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::TempDir;
using operationfixture::WriteFile;

struct outcome {
  int code;
  std::string out;
  std::string err;
};

// Each call gets new writers, so the text of one run cannot show up in the expectations of the
// next.
outcome inspect(const std::vector<std::string>& args) {
  testio::RecordingWriter out, err;
  int code = runInspectOperation(args, &out, &err);
  return {code, out.text, err.text};
}

std::vector<std::string> argsOf(const PreparedOperation& op) { return {op.userDataPath, op.operationId, op.requestDigest}; }

TEST(InspectOperationTest, ReportsResumableLiveAndCompleted) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  const std::string state = protocol::EncodeOperationStateDocument(op.initialState);
  // Starts with the quote that closes the status value, so the same tail fits both states: the
  // text {"status":"LIVE followed by this tail is the whole expected line, newline included.
  const std::string expected_state_line =
      "\",\"coordinatorSha256\":\"" + op.request.CoordinatorSHA256 + "\",\"state\":" + state + "}\n";

  const std::string before = DescribeTree(dir.path());
  outcome resumable = inspect(argsOf(op));
  EXPECT_EQ(resumable.code, 0);
  EXPECT_EQ(resumable.out, "{\"status\":\"RESUMABLE" + expected_state_line);
  EXPECT_EQ(resumable.err, "");
  EXPECT_EQ(DescribeTree(dir.path()), before);
  {
    // The inspection released the lock.
    auto store = operation::Open(op.userDataPath, op.operationId, op.requestDigest);
    // Opening needs the lock, so this fails if the inspection kept it. The block ends the life of
    // this store before the lock holder below takes the same lock file.
    ASSERT_TRUE(store.ok()) << store.error().Message();
  }

  {
    // While the holder lives, opening reports the operation as locked and the inspection takes the
    // snapshot path, yet the document must differ from the resumable one in its status alone.
    operationfixture::LockHolder holder(op.Path("operation.lock"));
    outcome live = inspect(argsOf(op));
    EXPECT_EQ(live.code, 0);
    EXPECT_EQ(live.out, "{\"status\":\"LIVE" + expected_state_line);
    // A live operation whose request does not match its digest cannot be inspected.
    outcome wrong = inspect({op.userDataPath, op.operationId, base::Sha256Hex("other")});
    EXPECT_EQ(wrong.code, 65);
    EXPECT_EQ(wrong.out, "");
    // The words "read live" show that the refusal came from the snapshot read; the same wrong
    // digest without a lock holder gives the "open" prefix in the next test.
    EXPECT_EQ(wrong.err, "read live updater operation inspection: updater operation request was substituted\n");
  }

  // Published result: COMPLETED alone.
  auto terminal = op.initialState;
  terminal.Sequence = 1;
  terminal.Phase = std::string(protocol::PhaseTerminalFailure);
  terminal.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeUnsupportedInstallation),
                                                std::string(protocol::PhasePrepareToQuit), std::nullopt};
  op.PutState(terminal);
  // The result repeats the identifier and digest of the operation and the time and failure of the
  // terminal state, so the two files on disk agree with each other.
  protocol::OperationResultDocument result;
  result.SchemaVersion = 1;
  result.OperationID = op.operationId;
  result.RequestDigest = op.requestDigest;
  result.CompletedAt = terminal.UpdatedAt;
  result.Status = std::string(protocol::ResultStatusTerminalFailure);
  result.Failure = terminal.Failure;
  WriteFile(op.Path("result.json"), protocol::EncodeOperationResultDocument(result));
  outcome completed = inspect(argsOf(op));
  EXPECT_EQ(completed.code, 0);
  // The state file is still there, but neither it nor the coordinator digest may appear once a
  // result is published.
  EXPECT_EQ(completed.out, "{\"status\":\"COMPLETED\"}\n");
}

TEST(InspectOperationTest, UsageAndRefusals) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A wrong argument count is turned away before the store is touched and without a message, which
  // is why those rows expect empty error text. The other rows fail inside opening and carry its
  // prefix.
  const std::vector<Case> cases = {
      {"two arguments", {op.userDataPath, op.operationId}, 64, ""},
      {"four arguments", {op.userDataPath, op.operationId, op.requestDigest, "x"}, 64, ""},
      {"wrong digest", {op.userDataPath, op.operationId, base::Sha256Hex("other")}, 65,
       "open updater operation inspection: updater operation request was substituted\n"},
      {"relative user data", {"relative", op.operationId, op.requestDigest}, 65,
       "open updater operation inspection: updater user data path must be absolute\n"},
  };
  // Taken once, after the setup, so the comparison after the loop covers every refused case
  // together.
  const std::string before = DescribeTree(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome got = inspect(c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_EQ(DescribeTree(dir.path()), before);

  testio::RecordingWriter broken;
  // The operation itself can be read here and just the final write fails, so the code is 70 for
  // output and not 65 for a refused operation.
  broken.fail = base::SyscallErr("write", EPIPE);
  testio::RecordingWriter err;
  EXPECT_EQ(runInspectOperation(argsOf(op), &broken, &err), 70);
  EXPECT_EQ(err.text, "encode updater operation inspection: write: broken pipe\n");
  EXPECT_EQ(runInspectOperation(argsOf(op), nullptr, &err), 64);
}

// FileCalls whose reads of one file fail from the nth inspection of it on.
class failingFrom final : public operation::FileCalls {
 public:
  failingFrom(std::string path, int nth) : path_(std::move(path)), left_(nth) {}
  int Lstat(const std::string& path, struct stat* st) override {
    // The path is compared first, so inspections of other files do not use up the count. With nth
    // 2, the first match leaves 1 and goes through, the second leaves 0 and fails, and later ones
    // go below zero and keep failing.
    if (path == path_ && --left_ <= 0) {
      // The caller builds its message from errno, which is where the "input/output error" text
      // expected below comes from.
      errno = EIO;
      return -1;
    }
    return FileCalls::Lstat(path, st);
  }

 private:
  std::string path_;
  int left_;
};

// Opened, but the state cannot be read again: the failure is reported and the lock released.
TEST(InspectOperationTest, AFailedReadAfterOpeningIsReportedAndReleasesTheLock) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  failingFrom calls(op.Path("state.json"), 2);  // the first read is the one of opening
  testio::RecordingWriter out;
  testio::RecordingWriter err;
  // The request is still readable, but one failed read is enough to refuse the whole inspection,
  // so no partial document may reach the output.
  EXPECT_EQ(runInspectOperation(argsOf(op), &out, &err, calls), 65);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(err.text, "read updater operation inspection: lstat " + op.Path("state.json") + ": input/output error\n");
  // Uses the ordinary file calls, so the injected failure plays no part and a lock left behind
  // would make this fail.
  auto again = operation::Open(op.userDataPath, op.operationId, op.requestDigest);
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

}  // namespace
}  // namespace ravelon
