// `ravelon inspect-operation` and the settle invocation as the application and the recovery
// authority use them, against operations prepared the way the application prepares them. The
// settle cases need a root parent (this test process), as in CI.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operationfixture/lock_holder.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "process_runner.h"
#include "protocol/protocol.h"

namespace {

using operationfixture::DescribeTree;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;

// Prepares operation directories, runs the coordinator on them and compares its output and the
// directory contents before and after. Inspection has to leave the tree as it was and reports on
// the operation according to its lock and documents. Settling also needs a socket as descriptor 4
// whose peer is the parent process, which the tests supply with one end of a socket pair. When it
// succeeds, it moves an operation from launchingOperation() to its terminal state and writes the
// result, which a later inspection reads as completed.
const std::string kRavelon = RAVELON_BINARY;

std::vector<std::string> inspectArgs(const PreparedOperation& op) {
  // The digest must stay at index 3, where the refusal case replaces it.
  return {"inspect-operation", op.userDataPath, op.operationId, op.requestDigest};
}
std::vector<std::string> settleArgs(const PreparedOperation& op) {
  return {op.userDataPath, op.operationId, op.requestDigest, "--settle-finalized-operation"};
}

// An operation whose coordinator ended while launching the updated application.
PreparedOperation launchingOperation(const std::string& dir) {
  PreparedOperation op = PrepareOperation(dir);
  // Works on a copy, so op.initialState still holds the state from before the launch phase.
  protocol::OperationStateDocument s = op.initialState;
  // Settling adds one step, so the settle test expects sequence 7.
  s.Sequence = 6;
  s.Phase = std::string(protocol::PhaseLaunch);
  s.InstallAttempts = 1;
  s.UpdatedAt += 5000;
  op.PutState(s);
  return op;
}

TEST(InspectOperationE2ETest, ResumableLiveCompletedAndRefused) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  // The part shared by the RESUMABLE and LIVE answers. It begins with the quote that closes the
  // status value, and the state follows as a nested object, not as a string.
  const std::string tail = "\",\"coordinatorSha256\":\"" + op.request.CoordinatorSHA256 +
                           "\",\"state\":" + protocol::EncodeOperationStateDocument(op.initialState) + "}\n";
  const std::string before = DescribeTree(dir.path());

  e2e::ProcessOutcome resumable = e2e::RunProcess(kRavelon, inspectArgs(op));
  EXPECT_EQ(resumable.exitCode, 0);
  EXPECT_EQ(resumable.out, "{\"status\":\"RESUMABLE" + tail);
  EXPECT_EQ(resumable.err, "");
  {
    // Held for this block only: the same operation, otherwise unchanged, reads as LIVE while
    // another process has the lock.
    operationfixture::LockHolder coordinator(op.Path("operation.lock"));
    e2e::ProcessOutcome live = e2e::RunProcess(kRavelon, inspectArgs(op));
    EXPECT_EQ(live.exitCode, 0);
    EXPECT_EQ(live.out, "{\"status\":\"LIVE" + tail);
  }
  auto wrong = inspectArgs(op);
  // Has the length and alphabet of a real digest, so the refusal comes from comparing it with the
  // stored request.
  wrong[3] = std::string(64, 'a');
  e2e::ProcessOutcome refused = e2e::RunProcess(kRavelon, wrong);
  EXPECT_EQ(refused.exitCode, 65);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "open updater operation inspection: updater operation request was substituted\n");
  EXPECT_EQ(DescribeTree(dir.path()), before) << "inspection changed the operation directory";
}

TEST(InspectOperationE2ETest, SettledByTheAuthorityReadsAsCompleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the recovery authority is a root parent; needs root";
  TempDir dir;
  PreparedOperation launching = launchingOperation(dir.path());
  int sv[2];
  // Both ends of a socket pair name the process that created it as their peer. That is this test,
  // the parent of the coordinator, so the child can recognise its authority.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The last argument becomes descriptor 4 in the child. The false leaves out the readiness pipe
  // on descriptor 3.
  e2e::ProcessOutcome settled = e2e::RunProcess(kRavelon, settleArgs(launching), false, sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  // Without a successful settle the inspection below would have nothing completed to find.
  ASSERT_EQ(settled.exitCode, 0) << settled.err;
  e2e::ProcessOutcome completed = e2e::RunProcess(kRavelon, inspectArgs(launching));
  EXPECT_EQ(completed.exitCode, 0);
  EXPECT_EQ(completed.out, "{\"status\":\"COMPLETED\"}\n");
}

TEST(SettleE2ETest, RootParentOnDescriptorFourSettlesTheLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the recovery authority is a root parent; needs root";
  TempDir dir;
  PreparedOperation op = launchingOperation(dir.path());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, settleArgs(op), false, sv[1]);
  ::close(sv[1]);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The coordinator closed its end: the authority reads end of file.
  char c;
  // Depends on the parent's own copy of sv[1] having been closed above. While that copy is open
  // the read would block instead of returning 0.
  EXPECT_EQ(::read(sv[0], &c, 1), 0);
  ::close(sv[0]);

  auto state = protocol::ParseOperationStateDocument(ReadFile(op.Path("state.json")));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Phase, protocol::PhaseRepairRequired);
  EXPECT_EQ(state->Sequence, 7);
  auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Status, protocol::ResultStatusRepairRequired);
  ASSERT_TRUE(result->Failure.has_value());
  EXPECT_EQ(result->Failure->Code, protocol::FailureCodeApplicationLaunchFailed);
  // The launch never got confirmed, so the result points to the request's rollback artifact for
  // the repair.
  EXPECT_EQ(result->RecoveryArtifact, op.request.Rollback);
  // No journal, no other file: settling writes only state and result.
  EXPECT_EQ(operationfixture::ListDir(op.directory),
            (std::vector<std::string>{"operation.lock", "request.json", "result.json", "state.json"}));
}

// A process that connects to `path` and stays until its socket is closed from the other side.
pid_t connectingChild(const std::string& path) {
  pid_t pid = ::fork();
  // The parent returns here, also with -1 when the fork failed. Everything below runs in the
  // child, which leaves through _exit so that it never returns into the test runner.
  if (pid != 0) return pid;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copies the terminating zero too, so the path and that byte must fit into sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  char c;
  // Blocks until the accepted end is closed, which keeps the peer process alive while the
  // coordinator examines the socket.
  while (::read(fd, &c, 1) > 0) {
  }
  ::_exit(0);
}

TEST(SettleE2ETest, RefusedWithoutTheAuthority) {
  TempDir dir;
  struct Case {
    const char* name;
    // A function and not a number, so that each descriptor is made when its case runs, after the
    // directory snapshot was taken.
    std::function<int()> descriptor4;  // -1: none
    int code;
  };
  // The descriptors have to stay open during the coordinator run, so they are collected here and
  // closed after the loop.
  std::vector<int> open_fds;
  pid_t peer = -1;
  const std::vector<Case> cases = {
      {"descriptor 4 absent", [] { return -1; }, 65},
      {"descriptor 4 a regular file",
       [&] {
         // Lies beside the operation directory, so it does not show up in the tree comparison.
         operationfixture::WriteFile(dir.Join("authority"), "");
         int fd = ::open(dir.Join("authority").c_str(), O_RDONLY | O_CLOEXEC);
         open_fds.push_back(fd);
         return fd;
       },
       65},
      {"descriptor 4 a socket whose peer is not the parent",
       [&] {
         const std::string path = dir.Join("authority.sock");
         int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         // Must come before the fork: the child connects at once and exits with 1 if nobody is
         // listening.
         EXPECT_EQ(::listen(listener, 1), 0);
         peer = connectingChild(path);
         // The peer of the accepted socket is the forked child, a sibling of the coordinator and
         // not its parent. A working socket alone is therefore not enough.
         int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         ::close(listener);
         open_fds.push_back(accepted);
         return accepted;
       },
       65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly prepared operation in the launch phase.
    PreparedOperation op = launchingOperation(dir.path());
    const std::string before = DescribeTree(op.directory);
    e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, settleArgs(op), false, c.descriptor4());
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DescribeTree(op.directory), before);
  }
  // Must come before the wait. The peer child ends when its socket is closed from this side, so
  // waiting first would hang.
  for (int fd : open_fds) ::close(fd);
  // Skips the wait if no child was started. An exit status of 0 confirms that the child did
  // connect, so the case tested what its name says.
  if (peer > 0) {
    int status = 0;
    EXPECT_EQ(::waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// With the authority present, a settle that cannot proceed is an internal failure (70): here a
// coordinator still holds the operation.
TEST(SettleE2ETest, WithTheAuthorityALockedOperationIsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "the recovery authority is a root parent; needs root";
  TempDir dir;
  PreparedOperation locked = launchingOperation(dir.path());
  operationfixture::LockHolder coordinator(locked.Path("operation.lock"));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Taken after the lock holder has started, so that nothing it does to the lock file counts as a
  // change by the coordinator.
  const std::string before = DescribeTree(locked.directory);
  e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, settleArgs(locked), false, sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  // The same arguments without an authority give 65. Here the authority is accepted and the held
  // lock stops the run, with state and result left alone.
  EXPECT_EQ(r.exitCode, 70);
  EXPECT_EQ(DescribeTree(locked.directory), before);
}

}  // namespace
