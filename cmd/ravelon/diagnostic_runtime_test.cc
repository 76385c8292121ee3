/*
 * Checks the recording decorators against scripted fakes by comparing two things: what the caller
 * gets back and what ends up on disk. The fixture prepares an operation directory and opens a
 * journal in it with a clock that moves by a fixed step, so durations can be compared exactly.
 * Each test wraps a fake, makes its calls, then reads the entries back through the fixture, which
 * closes the journal first. Entries are checked by position, so adding or reordering a recorded
 * event shifts the indexes in the tests that read them.
 */
#include "ravelon/diagnostic_runtime.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/action.h"
#include "fakeruntime/fakeruntime.h"
#include "nlohmann/json.hpp"
#include "operation/store.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "transaction/transaction.h"

namespace ravelon {
namespace {

using nlohmann::json;
using operationfixture::Exists;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;

// Wall time fixed; steady time moves 1.5 s on every reading.
class steppingClock final : public base::Clock {
 public:
  int64_t NowMillis() const override { return 1709212455000; }
  int64_t NowNanos() const override { return 1709212455000000000; }
  // Two successive readings differ by 1500 ms, so a call bracketed by one reading before and one
  // after shows durationMs 1500. A further reading inside the bracket would make it 3000 and fail
  // the duration checks.
  base::SteadyTime SteadyNow() const override {
    return base::SteadyTime(std::chrono::milliseconds(1500 * ++readings_));
  }

 private:
  // Mutable because the clock interface reads through const methods, while this clock has to
  // advance on each reading.
  mutable std::atomic<int64_t> readings_{0};
};

// Owns the temporary directory, the prepared operation and the journal that the decorators under
// test share.
class DiagnosticDecoratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    op_ = PrepareOperation(dir_.path());
    auto opened = operation::Open(op_.userDataPath, op_.operationId, op_.requestDigest);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    // The writer is given its own references; nothing here has to outlive it.
    journal_ = operationDiagnostics::newOperationDiagnostics(std::shared_ptr<operation::Store>(std::move(*opened)),
                                                             op_.operationId, std::make_shared<steppingClock>());
  }

  // Ends the journal before reading it, so calls recorded after this are dropped. Call it once,
  // after the last decorated call of a test.
  std::vector<json> Entries() {
    journal_->close();
    return operationfixture::JSONLines(op_.Path("coordinator.jsonl"));
  }

  TempDir dir_;
  PreparedOperation op_;
  std::shared_ptr<operationDiagnostics> journal_;
};

// Covers three kinds of effect outcome (a verified target, a failure event carrying disk space
// data, and a runtime error), then completion and close. Each return value must equal what the
// fake was told to give.
TEST_F(DiagnosticDecoratorTest, RuntimeCallsAreTimedRecordedAndPassedThrough) {
  auto fake = std::make_shared<fakeruntime::ScriptedRuntime>();
  protocol::DiskSpaceOutcome disk{"staging", 5000, 12};
  fakeruntime::Step lowDisk = fakeruntime::Failed(coordinator::EventPreMutationFailed,
                                                  protocol::FailureCodeInsufficientDiskSpace, protocol::PhaseInstall);
  lowDisk.result.Failure->DiskSpace = disk;
  const base::Error broke = base::NewError("effect broke");
  fake->Script(coordinator::ActionVerifyInstalledVersion, fakeruntime::Event(coordinator::EventTargetVerified))
      .Script(coordinator::ActionPrepareInstall, lowDisk)
      .Script(coordinator::ActionInstall, fakeruntime::Fails(broke));
  // Set on the fake after scripting and before the wrapper is used; the shared pointer keeps the
  // fake reachable, so the test can change the answer between calls.
  fake->completeErr = base::NewError("complete broke");
  fake->closeErr = base::NewError("close broke");
  diagnosticRuntime runtime(fakeruntime::Interpreted(fake), journal_);

  protocol::OperationStateDocument state = op_.initialState;
  state.Phase = std::string(protocol::PhaseInstall);
  state.Sequence = 3;
  const base::Context ctx = base::Context::Background();
  const protocol::OperationRequestDocument request = op_.RequestDocument();

  effectResult verified = runtime.execute(ctx, std::string(coordinator::ActionVerifyInstalledVersion), request, state);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->Kind, coordinator::EventTargetVerified);
  effectResult prepared = runtime.execute(ctx, std::string(coordinator::ActionPrepareInstall), request, state);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->Failure->DiskSpace, disk);
  EXPECT_EQ(runtime.execute(ctx, std::string(coordinator::ActionInstall), request, state).error(), broke);
  protocol::OperationResultDocument odd;
  // This status matches none of the known ones, which is what leads to the INVALID_RESULT_STATUS
  // exit once completion itself succeeds.
  odd.Status = "SOMETHING_ELSE";
  EXPECT_EQ(runtime.complete(ctx, odd), fake->completeErr);
  // Clearing the error lets the same result be completed a second time, now successfully, so both
  // completion paths are journaled in one run.
  fake->completeErr = base::Error();
  EXPECT_FALSE(runtime.complete(ctx, odd));
  EXPECT_EQ(runtime.close(ctx), fake->closeErr);

  std::vector<json> e = Entries();
  // The eleven are three for the verified target (started, completed, funnel), two each for the
  // other two actions, one for the failed completion, two for the successful one and one for
  // close.
  ASSERT_EQ(e.size(), 11u);
  EXPECT_EQ(e[0]["details"], (json{{"action", "VERIFY_INSTALLED_VERSION"},
                                   {"phase", "INSTALL"},
                                   {"stateSequence", 3},
                                   {"installAttempts", 0},
                                   {"rollbackAttempts", 0}}));
  EXPECT_EQ(e[1]["details"], (json{{"action", "VERIFY_INSTALLED_VERSION"},
                                   {"phase", "INSTALL"},
                                   {"durationMs", 1500},
                                   {"outcome", "success"},
                                   {"event", "TARGET_VERIFIED"}}));
  EXPECT_EQ(e[2]["component"], "funnel");
  EXPECT_EQ(e[2]["details"], (json{{"stage", "installed"}, {"targetVersion", "1.2.8"}}));
  // The outcome is "success" although the event is a failure: outcome tells whether the runtime
  // call returned an event at all, and the failure fields describe what that event reported.
  EXPECT_EQ(e[4]["details"], (json{{"action", "PREPARE_INSTALL"},
                                   {"phase", "INSTALL"},
                                   {"durationMs", 1500},
                                   {"outcome", "success"},
                                   {"event", "PRE_MUTATION_FAILED"},
                                   {"failureCode", "INSUFFICIENT_DISK_SPACE"},
                                   {"failurePhase", "INSTALL"},
                                   {"diskSpaceVolume", "staging"},
                                   {"requiredBytes", 5000},
                                   {"availableBytes", 12}}));
  EXPECT_EQ(e[6]["details"]["outcome"], "runtimeError");
  // No event came back with the error, so the field is present but empty.
  EXPECT_EQ(e[6]["details"]["event"], "");
  EXPECT_EQ(e[6]["details"]["errorMessage"], "effect broke");
  // A failed completion has no funnel event; a status outside the known ones is an invalid exit.
  EXPECT_EQ(e[7]["event"], "operation.completed");
  EXPECT_EQ(e[7]["details"]["outcome"], "runtimeError");
  EXPECT_EQ(e[8]["event"], "operation.completed");
  EXPECT_EQ(e[8]["details"]["outcome"], "success");
  EXPECT_EQ(e[9]["component"], "funnel");
  EXPECT_EQ(e[9]["event"], "exit");
  EXPECT_EQ(e[9]["details"], (json{{"reason", "INVALID_RESULT_STATUS"}}));
  EXPECT_EQ(e[10]["event"], "runtime.closed");
  EXPECT_EQ(e[10]["details"]["outcome"], "runtimeError");
  EXPECT_EQ(e[10]["details"]["durationMs"], 1500);
  EXPECT_EQ(e[10]["details"]["errorMessage"], "close broke");
}

// Two sessions write to the same journal, one whose fake answers each exchange and one whose fake
// fails, so the entries of both appear in call order.
TEST_F(DiagnosticDecoratorTest, HelperExchangesAreRecordedWithTheirInstallerOutput) {
  helperwire::ActionResponse response;
  response.SchemaVersion = 1;
  response.Verb = "install";
  response.ArtifactRole = std::string(transaction::ArtifactRoleTarget);
  response.Status = "failed";
  response.FailureCode = "INSTALLER_FAILED";
  // The four bytes of "boom" are what the outputBytes check below counts; the 900 ms here is the
  // installer's own time, separate from the 1500 ms measured around the exchange.
  response.Diagnostics = helperwire::InstallerDiagnostics{900, true, 3, false, "exited", "boom", false};
  auto answered = std::make_unique<fakeruntime::ScriptedHelper>(response);
  // Kept as a raw pointer because ownership moves into the session on the next line; valid only
  // while that session lives.
  fakeruntime::ScriptedHelper* helper = answered.get();
  diagnosticHelperSession session(std::move(answered), journal_);
  const base::Context ctx = base::Context::Background();

  auto got = session.Install(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, response);
  EXPECT_EQ(*session.Finalize(ctx, "preserve"), response);
  EXPECT_FALSE(session.Close());
  EXPECT_EQ(helper->closes(), 1);
  ASSERT_EQ(helper->received().size(), 2u);
  EXPECT_EQ(helper->received()[1].policy, "preserve");

  const base::Error broke = base::NewError("exchange broke");
  diagnosticHelperSession failing(std::make_unique<fakeruntime::ScriptedHelper>(broke), journal_);
  EXPECT_EQ(failing.Rollback(ctx).error(), broke);

  std::vector<json> e = Entries();
  // Install, finalize and rollback give one entry each. Closing the session is not journaled.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["component"], "helper");
  EXPECT_EQ(e[0]["event"], "action.completed");
  EXPECT_EQ(e[0]["details"]["verb"], "install");
  EXPECT_EQ(e[0]["details"]["durationMs"], 1500);
  // Transport describes the exchange, not the installation: it succeeded here even though the
  // response reports INSTALLER_FAILED.
  EXPECT_EQ(e[0]["details"]["transport"], "success");
  EXPECT_EQ(e[0]["details"]["failureCode"], "INSTALLER_FAILED");
  EXPECT_EQ(e[0]["details"]["outputBytes"], 4);
  EXPECT_EQ(e[1]["details"]["verb"], "finalize");
  EXPECT_EQ(e[2]["details"]["verb"], "rollback");
  EXPECT_EQ(e[2]["details"]["transport"], "failed");
  EXPECT_EQ(e[2]["details"]["errorMessage"], "exchange broke");
  // Both answers carried target installer output; the failed exchange wrote none.
  const std::string log = ReadFile(op_.Path("target-installer.log"));
  // The search starts at the closing bracket because the timestamp before it depends on the local
  // time zone.
  EXPECT_NE(log.find("] verb=install status=failed nativeOutcome=exited durationMs=900 exitCode=3"), std::string::npos);
  EXPECT_EQ(log.find("verb=rollback"), std::string::npos);
  // Both answers had the target role, so the rollback log was never opened.
  EXPECT_FALSE(Exists(op_.Path("rollback-installer.log")));
}

// The wrapper gets a null journal, while the fixture's own journal stays open and must remain
// empty.
TEST_F(DiagnosticDecoratorTest, WithoutAJournalCallsStillPassThrough) {
  auto fake = std::make_shared<fakeruntime::ScriptedRuntime>();
  fake->Script(coordinator::ActionInstall, fakeruntime::Event(coordinator::EventInstallSucceeded));
  diagnosticRuntime runtime(fakeruntime::Interpreted(fake), nullptr);
  auto got = runtime.execute(base::Context::Background(), std::string(coordinator::ActionInstall), {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Kind, coordinator::EventInstallSucceeded);
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace ravelon
