// The run command as the application starts it: as an unprivileged user on an operation it
// prepared, with the write end of a pipe as descriptor 3. No install helper listens on the build's
// helper socket, so the run ends through runtime-creation failure: the failure is captured as the
// operation's terminal result and the application is told on the pipe that the coordinator gave up.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "process_runner.h"
#include "protocol/protocol.h"

namespace {

using nlohmann::json;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;

const std::string kRavelon = RAVELON_BINARY;

void chownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

TEST(RavelonRunE2ETest, WithoutTheInstallHelperTheFailureIsCapturedAndTheApplicationToldItWasRejected) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the coordinator as another user; needs root";
  const uid_t user = e2e::UnusedUser();
  ASSERT_NE(user, 0u);
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  chownTree(dir.path(), user);

  e2e::ProcessOutcome run = e2e::RunProcess(
      "/usr/bin/setpriv",
      {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups", "--", kRavelon,
       op.userDataPath, op.operationId, op.requestDigest, "--readiness-fd", "3"},
      /*withDescriptor3=*/true);
  EXPECT_EQ(run.exitCode, 70);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(e2e::ReadToEnd(run.descriptor3Reader.get()), "\x02");

  // COORDINATOR_FAILED in the first phase: the application may retry.
  auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Status, protocol::ResultStatusRetryReady);
  ASSERT_TRUE(result->Failure);
  EXPECT_EQ(result->Failure->Code, protocol::FailureCodeInternalFailure);
  EXPECT_EQ(result->Failure->Phase, protocol::PhasePrepareToQuit);
  auto state = protocol::ParseOperationStateDocument(ReadFile(op.Path("state.json")));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Phase, protocol::PhaseRetryReady);
  EXPECT_EQ(state->Sequence, 1);
  struct stat st;
  ASSERT_EQ(::lstat(op.Path("result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<json> entries = operationfixture::JSONLines(op.Path("coordinator.jsonl"));
  std::vector<std::string> events;
  for (const json& e : entries) events.push_back(e["event"].get<std::string>());
  EXPECT_EQ(events, (std::vector<std::string>{"process.started", "operation.loaded", "runtime.created",
                                              "runtime.failureHandled", "readiness.signalled"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["details"]["operatingSystem"], "linux");
  EXPECT_EQ(entries[0]["details"]["readinessTarget"], "unixDescriptor");
  EXPECT_EQ(entries[2]["details"]["outcome"], "failed");
  EXPECT_EQ(entries[2]["details"]["stage"], "runtime");
  const std::string message = entries[2]["details"]["errorMessage"].get<std::string>();
  EXPECT_EQ(message.rfind("macOS updater native owner was not created\ndial ", 0), 0u) << message;
  EXPECT_EQ(entries[3]["details"]["ownerAbsent"], true);
  EXPECT_EQ(entries[4]["details"], (json{{"outcome", "success"}, {"signal", "rejected"}}));
  for (const json& e : entries) EXPECT_EQ(e["processId"], entries[0]["processId"]);

  // The operation is finished: a second run is refused and changes nothing.
  const std::string before = operationfixture::DescribeTree(dir.path());
  e2e::ProcessOutcome again = e2e::RunProcess(
      "/usr/bin/setpriv", {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups",
                           "--", kRavelon, op.userDataPath, op.operationId, op.requestDigest});
  EXPECT_EQ(again.exitCode, 70);
  EXPECT_EQ(operationfixture::DescribeTree(dir.path()), before);
}

}  // namespace
