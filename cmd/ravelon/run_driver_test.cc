/*
 * Runs the step loop and the failure capture against a real operation store in a temporary
 * directory, with a scripted runtime in place of the platform's. A test puts a starting state on
 * disk, scripts what the effects answer, calls Run and then compares the outcome with the files
 * left behind. The fixture shares one store and one fake among its helpers, so tests that loop
 * over cases renew them on each pass. Checks on state.json and result.json matter as much as those
 * on the returned value, because a later run has only the files to go by.
 */
#include "ravelon/run_driver.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/action.h"
#include "coordinator/transition.h"
#include "fakeruntime/fakeruntime.h"
#include "operation/store.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"
#include "ravelon/finalized_operation.h"
#include "ravelon/runtime.h"

namespace ravelon {
namespace {

using fakeruntime::Event;
using fakeruntime::Failed;
using fakeruntime::Fails;
using fakeruntime::ScriptedRuntime;
using fakeruntime::Throws;
using operationfixture::DescribeTree;
using operationfixture::Exists;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using protocol::OperationFailure;
using protocol::OperationStateDocument;

const base::Error& errEffectBroke() {
  static const base::Error err = base::NewError("effect broke");
  return err;
}

// A state further down the road, as an earlier run would have left it.
OperationStateDocument advanced(const OperationStateDocument& initial, std::string_view phase, uint8_t install,
                                uint8_t rollback, std::optional<OperationFailure> failure = std::nullopt) {
  // Fields not set here keep their values from the initial state. With Sequence fixed at 7, a run
  // that takes one step has to leave 8 on disk.
  OperationStateDocument s = initial;
  s.Sequence = 7;
  s.Phase = std::string(phase);
  s.InstallAttempts = install;
  s.RollbackAttempts = rollback;
  s.Failure = std::move(failure);
  return s;
}

OperationFailure failure(std::string_view code, std::string_view phase) {
  return OperationFailure{std::string(code), std::string(phase), std::nullopt};
}

// Holds what a run needs: a prepared operation, its open store, a scripted fake and the runtime
// built around it. A test may replace op_, store_ and fake_ between runs, and Run picks up
// whatever is there at the time.
class RunDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    op_ = PrepareOperation(dir_.path());
    OpenStore();
  }

  void OpenStore() {
    auto opened = operation::Open(op_.userDataPath, op_.operationId, op_.requestDigest);
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store_ = std::move(*opened);
  }

  // Puts a state on disk (as an earlier run would have) and reopens the store.
  void Start(const OperationStateDocument& state) {
    // The store is closed before its state file is replaced, so that no open store has the file
    // changed beneath it and the reopened one starts from the new state.
    ASSERT_FALSE(store_->Close());
    op_.PutState(state);
    OpenStore();
  }

  // Wires the fake to runCoordinator in the way the real caller wires its runtime. Without a store
  // argument the fixture's own store is used; a test passes another one to make the storage
  // misbehave.
  coordinatorRun Run(const OperationStateDocument& state, operationStore* store = nullptr) {
    runtime_ = fakeruntime::Interpreted(fake_);
    // The lambdas hold a plain pointer, which stays valid because runtime_ owns the object until
    // the next Run or the end of the test.
    operationRuntime* rt = runtime_.get();
    return runCoordinator(
        &ctx_, op_.RequestDocument(), state, store ? store : store_.get(), &clock_,
        [rt](const base::Context& c, const coordinator::Action& a, protocol::OperationRequestDocument r,
             OperationStateDocument s) { return rt->execute(c, a, r, s); },
        [rt](const base::Context& c, const protocol::OperationResultDocument& result) { return rt->complete(c, result); });
  }

  // Reads what the store holds and not what the run returned. A failed read is recorded as a test
  // failure and yields an empty document, since a fatal assertion cannot be used in a function
  // that returns a value.
  OperationStateDocument DiskState() {
    auto s = store_->ReadState();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : OperationStateDocument{};
  }

  // Declared first and therefore destroyed last, after the store that works inside this directory.
  TempDir dir_;
  PreparedOperation op_;
  std::shared_ptr<operation::Store> store_;
  std::shared_ptr<ScriptedRuntime> fake_ = std::make_shared<ScriptedRuntime>();
  std::unique_ptr<operationRuntime> runtime_;
  base::Context ctx_ = base::Context::Background();
  base::SystemClock clock_;
};

const protocol::ProcessSnapshot kTarget{4242, "linux:77:000001"};

TEST_F(RunDriverTest, CommittedRunPersistsEveryStateThenPublishesAndCompletes) {
  fake_->ScriptCommittedUpdate(kTarget);
  // The state passed in has to match the one on disk, because the loop starts from the argument
  // while a capture starts from the file.
  coordinatorRun run = Run(op_.initialState);
  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_TRUE(run.outcome.result);
  EXPECT_EQ(run.outcome.result->Status, protocol::ResultStatusCommitted);
  EXPECT_EQ(run.outcome.result->TargetProcess, kTarget);
  EXPECT_FALSE(run.outcome.restartRequired);
  EXPECT_FALSE(run.outcome.recoveryPending);

  // The order is checked as well as the names. Completion is missing from this list and is looked
  // for in calls() below, where it has to come last.
  EXPECT_EQ(fake_->effects(), (std::vector<std::string>{"waitForProcesses", "prepareInstall", "install", "verifyTarget",
                                                        "launchTarget", "waitForHealth"}));
  ASSERT_FALSE(fake_->calls().empty());
  EXPECT_EQ(fake_->calls().back().effect, "complete");
  EXPECT_EQ(fake_->calls().back().status, protocol::ResultStatusCommitted);
  // Eight transitions, each written with its own sequence; the published result matches.
  OperationStateDocument s = DiskState();
  EXPECT_EQ(s.Phase, protocol::PhaseCommitted);
  EXPECT_EQ(s.Sequence, 8);
  // The file has to equal the encoded result byte for byte, so the caller and a later reader of
  // the file see the same document.
  EXPECT_EQ(ReadFile(op_.Path("result.json")), protocol::EncodeOperationResultDocument(*run.outcome.result));
}

TEST_F(RunDriverTest, StopsForARestartOrARecoveryInvocation) {
  struct Case {
    const char* name;
    OperationStateDocument start;
    std::string_view action;
    fakeruntime::Step step;
    bool restart;
    bool recovery;
    std::string_view phase;
  };
  // A reference is enough here because op_ stays the same through this test; the cases share one
  // directory.
  const OperationStateDocument& init = op_.initialState;
  const OperationFailure rollbackFailed = failure(protocol::FailureCodeRollbackInstallerFailed, protocol::PhaseRollback);
  const OperationFailure lkgFailed = failure(protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseLaunchLKG);
  const std::vector<Case> cases = {
      {"install needs a restart", advanced(init, protocol::PhaseInstall, 1, 0), coordinator::ActionInstall,
       Event(coordinator::EventInstallRestartRequired), true, false, protocol::PhaseRestartRequired},
      {"rollback needs a restart", advanced(init, protocol::PhaseRollback, 1, 1, rollbackFailed),
       coordinator::ActionRollback, Event(coordinator::EventRollbackRestartRequired), true, false,
       protocol::PhaseRollbackRestartRequired},
      {"rollback retry after reconciling",
       advanced(init, protocol::PhaseReconcileRollback, 1, 1, rollbackFailed), coordinator::ActionReconcileRollback,
       Event(coordinator::EventReconciledRollbackNeedsRetry), false, true, protocol::PhaseRollback},
      {"last known good relaunch retry after reconciling",
       advanced(init, protocol::PhaseReconcileRollback, 1, 1, lkgFailed), coordinator::ActionReconcileRollback,
       Event(coordinator::EventReconciledLKGLaunchNeedsRetry), false, true, protocol::PhaseLaunchLKG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next case can reuse the operation because a stopped run publishes no result, which the
    // last check of each pass confirms.
    Start(c.start);
    // A new fake starts with an empty record, so the count of one effect below covers this case
    // alone.
    fake_ = std::make_shared<ScriptedRuntime>();
    fake_->Script(c.action, c.step);
    coordinatorRun run = Run(c.start);
    EXPECT_FALSE(run.err) << run.err.Message();
    EXPECT_EQ(run.outcome.restartRequired, c.restart);
    EXPECT_EQ(run.outcome.recoveryPending, c.recovery);
    EXPECT_FALSE(run.outcome.result);
    // One effect and one new sequence number show that the loop stopped right after the step.
    // Going on would have asked the fake for a second action.
    EXPECT_EQ(fake_->effects().size(), 1u);
    OperationStateDocument s = DiskState();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Sequence, c.start.Sequence + 1);
    EXPECT_FALSE(Exists(op_.Path("result.json")));
  }
}

TEST_F(RunDriverTest, StepBoundEndsARunThatKeepsGoing) {
  // Verifying the rollback fails and reconciling sends it back to verification, forever.
  const OperationFailure mismatch = failure(protocol::FailureCodeRollbackVersionMismatch, protocol::PhaseVerifyRollback);
  // The rollback attempt count is 1, as in the recovery cases above, yet this run is not stopped
  // for recovery: reconciling leads to verification and not to a retry of the rollback or the
  // launch.
  OperationStateDocument start = advanced(op_.initialState, protocol::PhaseVerifyRollback, 1, 1, mismatch);
  Start(start);
  // The two answers send the state back and forth between verifying and reconciling, so only the
  // step bound can end the run.
  fake_->Script(coordinator::ActionVerifyRollback,
                Failed(coordinator::EventRollbackFailed, mismatch.Code, mismatch.Phase))
      .Script(coordinator::ActionReconcileRollback, Event(coordinator::EventReconciledRollbackSucceeded));
  coordinatorRun run = Run(start);
  // The run's error joins the loop's refusal with the capture's, so both have to be found in it.
  EXPECT_TRUE(base::Is(run.err, errCoordinatorRunRejected()));
  // An install was prepared: the capture leaves the state for a recovery invocation.
  EXPECT_TRUE(base::Is(run.err, errCoordinatorRecoveryPending()));
  EXPECT_FALSE(run.outcome.result);
  EXPECT_EQ(fake_->effects().size(), static_cast<size_t>(maxCoordinatorSteps));
  // Starting from 7, the 32 steps leave 39. A capture that had written a state of its own would
  // have made it 40.
  EXPECT_EQ(DiskState().Sequence, start.Sequence + maxCoordinatorSteps);
  EXPECT_FALSE(Exists(op_.Path("result.json")));
}

TEST_F(RunDriverTest, FailuresAreCapturedWhereThatIsSafe) {
  struct Case {
    const char* name;
    bool installAttempted;  // start in INSTALL with the install prepared, else at the beginning
    std::function<void(ScriptedRuntime&)> script;
    // Points at the error the run has to carry. The error functions return references to static
    // objects, so the addresses stay valid for the whole table.
    const base::Error* wantErr;
    bool recoveryPending;  // capture refused: state untouched, no result
    std::string_view resultStatus;
  };
  const std::vector<Case> cases = {
      {"effect error before the install",
       false,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionWaitForProcesses, Fails(errEffectBroke())); },
       &errEffectBroke(), false, protocol::ResultStatusRetryReady},
      {"effect fault before the install",
       false,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionWaitForProcesses, Throws()); },
       &errCoordinatorPanicked(), false, protocol::ResultStatusRetryReady},
      {"effect error with an install attempt",
       true,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionInstall, Fails(errEffectBroke())); },
       &errEffectBroke(), true, ""},
      {"effect fault with an install attempt",
       true,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionInstall, Throws()); },
       &errCoordinatorPanicked(), true, ""},
      {"completion fails after publishing",
       false,
       [](ScriptedRuntime& f) {
         // The script lets the update run to its committed result, so the failure set on the next
         // line strikes only once that result has been published.
         f.ScriptCommittedUpdate(kTarget);
         f.completeErr = errEffectBroke();
       },
       &errEffectBroke(), false, protocol::ResultStatusCommitted},
      {"completion faults after publishing",
       false,
       [](ScriptedRuntime& f) {
         // Same path as the case before, but completion throws. The loop's outcome is lost on the
         // way out, and the expected result has to come from the store.
         f.ScriptCommittedUpdate(kTarget);
         f.completeThrows = true;
       },
       &errCoordinatorPanicked(), false, protocol::ResultStatusCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, because a result left by an earlier one would be returned
    // by the capture as it stands.
    TempDir dir;
    op_ = PrepareOperation(dir.path());
    OpenStore();
    const OperationStateDocument start =
        c.installAttempted ? advanced(op_.initialState, protocol::PhaseInstall, 1, 0) : op_.initialState;
    // The install cases need the state on disk too: the capture reads the attempt count from the
    // store and not from the argument given to Run.
    Start(start);
    fake_ = std::make_shared<ScriptedRuntime>();
    c.script(*fake_);
    // Taken after Start and before the run, so a refused capture can be held to leaving exactly
    // these bytes.
    const std::string stateBefore = ReadFile(op_.Path("state.json"));

    coordinatorRun run = Run(start);
    EXPECT_TRUE(base::Is(run.err, *c.wantErr)) << run.err.Message();
    // For the install cases the refusal has to appear beside the loop's own error, and for the
    // others it has to be absent.
    EXPECT_EQ(base::Is(run.err, errCoordinatorRecoveryPending()), c.recoveryPending) << run.err.Message();
    EXPECT_FALSE(run.outcome.restartRequired);
    // The flag stays false even when the capture refuses. It reports a planned stop by the loop,
    // while a refusal is reported through the error.
    EXPECT_FALSE(run.outcome.recoveryPending);
    if (c.recoveryPending) {
      EXPECT_FALSE(run.outcome.result);
      EXPECT_EQ(ReadFile(op_.Path("state.json")), stateBefore);
      EXPECT_FALSE(Exists(op_.Path("result.json")));
      continue;
    }
    // The run has an error and a result at once: the failure was captured, but it is still a
    // failure.
    ASSERT_TRUE(run.outcome.result);
    EXPECT_EQ(run.outcome.result->Status, c.resultStatus);
    EXPECT_EQ(ReadFile(op_.Path("result.json")), protocol::EncodeOperationResultDocument(*run.outcome.result));
    // In the committed cases the update itself went well and only completion broke, so the failure
    // is checked for the retry cases alone.
    if (c.resultStatus == protocol::ResultStatusRetryReady) {
      // COORDINATOR_FAILED recorded in the phase where the run broke.
      ASSERT_TRUE(run.outcome.result->Failure);
      EXPECT_EQ(run.outcome.result->Failure->Code, protocol::FailureCodeInternalFailure);
      EXPECT_EQ(run.outcome.result->Failure->Phase, protocol::PhaseWaitForProcessExit);
    }
    // Closed while its directory still exists, since dir is removed at the end of this pass.
    ASSERT_TRUE(store_->Close().ok());
  }
}

// Reads throw, as a fault inside the capture would.
class throwingReads final : public operationStore {
 public:
  // Keeps only a reference, so the wrapped store has to outlive this object.
  explicit throwingReads(operationStore& inner) : inner_(inner) {}
  base::Error WriteResult(const protocol::OperationResultDocument& r) override { return inner_.WriteResult(r); }
  base::Error WriteState(const OperationStateDocument& s) override { return inner_.WriteState(s); }
  // One throwing read is enough, because the capture asks for an existing result before it does
  // anything else. The other calls pass through, so the loop can still persist its states.
  base::Result<operation::ExistingResult> ReadResult() override { throw std::logic_error("read fault"); }
  base::Result<OperationStateDocument> ReadState() override { return inner_.ReadState(); }

 private:
  operationStore& inner_;
};

TEST_F(RunDriverTest, AFaultInsideTheCaptureIsReported) {
  // The effect has to fail first, or the run would never reach the capture.
  fake_->Script(coordinator::ActionWaitForProcesses, Fails(errEffectBroke()));
  throwingReads store(*store_);
  coordinatorRun run = Run(op_.initialState, &store);
  // The fault in the capture must not hide the error that led to it.
  EXPECT_TRUE(base::Is(run.err, errEffectBroke()));
  EXPECT_TRUE(base::Is(run.err, errCoordinatorFailureCapturePanicked()));
  EXPECT_FALSE(run.outcome.result);
  EXPECT_FALSE(Exists(op_.Path("result.json")));
}

TEST_F(RunDriverTest, RefusedLoopWritesNothingButTheCapture) {
  const protocol::OperationRequestDocument request = op_.RequestDocument();
  // A completion that succeeds, so that in each call below a single missing argument accounts for
  // the refusal.
  auto complete = [](const base::Context&, const protocol::OperationResultDocument&) { return base::Error(); };
  // The whole directory is compared, so a stray file would be noticed as well as a changed one.
  const std::string before = DescribeTree(dir_.path());
  // The empty execute plays no part here, as the loop refuses before it takes a step.
  EXPECT_TRUE(base::Is(runCoordinatorSteps(&ctx_, request, op_.initialState, nullptr, &clock_, {}, complete).err,
                       errCoordinatorRunRejected()));
  EXPECT_TRUE(base::Is(runCoordinatorSteps(&ctx_, request, op_.initialState, store_.get(), nullptr, {}, complete).err,
                       errCoordinatorRunRejected()));
  EXPECT_TRUE(base::Is(runCoordinatorSteps(nullptr, request, op_.initialState, store_.get(), &clock_, {}, complete).err,
                       errCoordinatorRunRejected()));
  EXPECT_TRUE(base::Is(runCoordinatorSteps(&ctx_, request, op_.initialState, store_.get(), &clock_, {}, {}).err,
                       errCoordinatorRunRejected()));
  EXPECT_EQ(DescribeTree(dir_.path()), before);

  // The capture of a refused run still leaves the terminal record; a second capture returns the
  // published result and writes nothing.
  coordinatorRun run = runCoordinator(&ctx_, request, op_.initialState, store_.get(), &clock_, {}, {});
  EXPECT_TRUE(base::Is(run.err, errCoordinatorRunRejected()));
  ASSERT_TRUE(run.outcome.result);
  EXPECT_EQ(run.outcome.result->Status, protocol::ResultStatusRetryReady);
  const std::string published = DescribeTree(dir_.path());
  // This time the capture finds the published result and returns before it reads the state.
  auto again = captureCoordinatorFailure(request, store_.get(), &clock_);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *run.outcome.result);
  EXPECT_EQ(DescribeTree(dir_.path()), published);
}

TEST_F(RunDriverTest, RuntimeCreationFailureProvesTheOwnerAbsentOnlyWithItsMarkerAndACapture) {
  struct Case {
    const char* name;
    uint8_t install;
    base::Error creation;
    bool ownerAbsent;
    bool published;
  };
  // In the first and last rows the marker is joined with another error, so it has to be recognised
  // inside a joined error too. The last row shows that the marker alone proves nothing while an
  // install is pending.
  const std::vector<Case> cases = {
      {"marker, captured", 0, base::Join({errMacosNativeOwnerAbsent(), errMacosRuntimeRejected()}), true, true},
      {"no marker, captured", 0, errMacosRuntimeRejected(), false, true},
      {"marker, install pending", 1, base::Join({errMacosNativeOwnerAbsent(), errEffectBroke()}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    op_ = PrepareOperation(dir.path());
    OpenStore();
    // The other cases keep the freshly prepared state, in which the capture is free to publish.
    if (c.install == 1) Start(advanced(op_.initialState, protocol::PhaseInstall, 1, 0));
    runtimeCreationFailure handled =
        handleRuntimeCreationFailure(op_.RequestDocument(), store_.get(), &clock_, c.creation);
    EXPECT_EQ(handled.ownerAbsent, c.ownerAbsent);
    EXPECT_TRUE(base::Is(handled.err, c.creation));
    // What was not published has to be explained by the refusal, and a published case must not
    // mention it.
    EXPECT_EQ(base::Is(handled.err, errCoordinatorRecoveryPending()), !c.published);
    EXPECT_EQ(Exists(op_.Path("result.json")), c.published);
    EXPECT_EQ(runtimeCreationFailureStage(c.creation), "runtime");
    ASSERT_TRUE(store_->Close().ok());
  }
}

}  // namespace
}  // namespace ravelon
