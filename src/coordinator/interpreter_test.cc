/*
 * Drives Advance with a fake clock and a fake runtime, and checks the outcome together with what
 * those two collaborators saw. Both fakes record their use, so a test can also show that a refused
 * step ran no effect and read no time. A test sets the runtime's answers first, then calls
 * Advance, then looks at the outcome, the list of actions and the count of clock reads. The
 * action, transition and result rules behind Advance are the real ones, so the input states must
 * be states those rules accept, unless a refusal is wanted.
 */
#include "coordinator/interpreter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coordinator/test_matchers.h"
#include "coordinator/test_support.h"

namespace coordinator {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace): the vocabularies
using testing::S;

// A wall clock that returns a set time and counts its reads.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(int64_t ms) : ms_(ms) {}
  // The hook runs before the time is returned, so it sees the test's state as it was at the moment
  // of the read. Only this method counts; NowNanos and SteadyNow leave `reads` alone.
  int64_t NowMillis() const override {
    ++reads;
    if (onRead) onRead();
    return ms_;
  }
  int64_t NowNanos() const override { return ms_ * 1000000; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }

  void set(int64_t ms) { ms_ = ms; }
  // Mutable because NowMillis is const in the clock interface.
  mutable int reads = 0;
  std::function<void()> onRead;

 private:
  int64_t ms_;
};

// A runtime that records what it was given and answers from a table keyed by action.
struct FakeRuntime {
  // In call order, including calls that end in an error, because the action is recorded before an
  // answer is looked up.
  std::vector<Action> actions;
  std::map<std::string, EffectResult, std::less<>> answers;
  // While this is set, it is returned for any action and the answers are not consulted.
  base::Error err;
  std::function<void(OperationRequestDocument&, OperationStateDocument&)> tamper;
  std::optional<OperationRequestDocument> gotRequest;
  std::optional<OperationStateDocument> gotState;
  // Only the address is kept, so it may be read only while the context passed in is still alive.
  const base::Context* gotContext = nullptr;

  // The callback captures `this`: the FakeRuntime must outlive it and must not be moved while it
  // is in use.
  ExecuteEffect execute() {
    return [this](const base::Context& ctx, const Action& action, OperationRequestDocument request,
                  OperationStateDocument state) -> base::Result<EffectResult> {
      actions.push_back(action);
      gotContext = &ctx;
      // Both copies are taken before `tamper` runs, so they show what Advance handed over and not
      // what the test then did to it.
      gotRequest = request;
      gotState = state;
      if (tamper) tamper(request, state);
      if (err) return err;
      auto it = answers.find(action);
      // An action without an answer becomes an error, so a step the test did not foresee fails
      // instead of passing with a default report.
      if (it == answers.end()) return base::NewError("no answer for " + action);
      return it->second;
    };
  }
};

// A report of the given kind with neither failure nor process.
EffectResult simple(std::string_view kind) { return {std::string(kind), std::nullopt, std::nullopt}; }

// Later than the time the test states carry, since a transition refuses an event older than its
// state.
constexpr int64_t kNow = testing::kUpdatedAt + 500;

// GoogleTest builds a new fixture for each test, so the recorded actions and clock reads start
// empty. The request names the same operation and digest as the states that S builds; without
// that, Advance would refuse every step.
class AdvanceTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  OperationRequestDocument request_ = testing::validRequest();
  FakeClock clock_{kNow};
  FakeRuntime runtime_;
};

// The road of a successful update, step by step, from the first state to the result.
TEST_F(AdvanceTest, RunsTheSuccessfulRoadToItsResult) {
  runtime_.answers = {
      {std::string(ActionWaitForProcesses), simple(EventProcessesExited)},
      {std::string(ActionPrepareInstall), simple(EventInstallPrepared)},
      {std::string(ActionInstall), simple(EventInstallSucceeded)},
      {std::string(ActionVerifyInstalledVersion), simple(EventTargetVerified)},
      {std::string(ActionLaunchTarget), EffectResult{std::string(EventTargetLaunched), std::nullopt, testing::process(9)}},
      {std::string(ActionWaitForHealth), simple(EventHealthAcknowledged)},
  };
  // The first state of an operation has sequence 0. Eight transitions follow, so the committed
  // state has sequence 8.
  OperationStateDocument state = S(PhasePrepareToQuit).sequence(0);
  std::vector<std::string> phases;
  std::optional<OperationResultDocument> result;
  // Nine steps are needed, eight for states and one for the result. The bound of 16 ends the loop
  // if the machine should go round in circles, and the missing result then fails the test.
  for (int step = 0; step < 16 && !result; ++step) {
    // A new time at each step shows that UpdatedAt comes from this step's read and not from an
    // earlier one.
    clock_.set(kNow + step);
    base::Result<StepOutcome> out = Advance(&ctx_, request_, state, &clock_, runtime_.execute());
    ASSERT_TRUE(out.ok()) << out.error().Message();
    if (out->Kind == StepOutcomeKind::RESULT) {
      result = out->Result;
      break;
    }
    EXPECT_EQ(out->State.Sequence, state.Sequence + 1);
    EXPECT_EQ(out->State.UpdatedAt, kNow + step);
    state = out->State;
    phases.push_back(state.Phase);
  }
  // INSTALL appears twice because preparing the install raises the attempt counter without leaving
  // the phase. With the counter at 0 the due action is PREPARE_INSTALL, with 1 it is INSTALL.
  const std::vector<std::string> wantPhases = {
      "WAIT_FOR_PROCESS_EXIT", "INSTALL", "INSTALL", "VERIFY_INSTALLED_VERSION", "LAUNCH", "HEALTH_CHECK", "COMMIT",
      "COMMITTED"};
  EXPECT_EQ(phases, wantPhases);
  // Internal actions never reach the runtime.
  const std::vector<Action> wantActions = {"WAIT_FOR_PROCESSES",       "PREPARE_INSTALL", "INSTALL",
                                           "VERIFY_INSTALLED_VERSION", "LAUNCH_TARGET",   "WAIT_FOR_HEALTH"};
  EXPECT_EQ(runtime_.actions, wantActions);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "COMMITTED");
  EXPECT_EQ(result->InstalledVersion, "2.0.0");
  EXPECT_EQ(result->TargetProcess, testing::process(9));
  // The last transition happens in step 7, at kNow + 7. The result is derived in step 8 with the
  // clock already at kNow + 8, yet it carries the earlier time.
  EXPECT_EQ(result->CompletedAt, state.UpdatedAt);
}

// The request must name the state's operation before anything else is looked at, even the action.
TEST_F(AdvanceTest, RefusesAnUnboundRequestFirst) {
  struct Case {
    std::string name;
    std::function<void(OperationRequestDocument&)> change;
  };
  const Case cases[] = {
      {"digest differs", [](auto& q) { q.RequestDigest[63] = '0'; }},
      {"operation differs", [](auto& q) { q.Request.OperationID[0] = 'a'; }},
      {"schema version 2", [](auto& q) { q.Request.SchemaVersion = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationRequestDocument request = request_;
    c.change(request);
    // The state itself has no action (install counter 2): the binding is refused before that shows.
    for (const OperationStateDocument& state : {OperationStateDocument(S(PhaseInstall).install(2)),
                                                OperationStateDocument(S(PhaseCommitted).install(1).target(7))}) {
      base::Result<StepOutcome> out = Advance(&ctx_, request, state, &clock_, runtime_.execute());
      ASSERT_FALSE(out.ok());
      // TerminalResult would refuse the same mismatch with its own error. Getting this one for the
      // committed state too shows that the check in Advance came first.
      EXPECT_TRUE(base::Is(out.error(), errInterpretationRejected()));
    }
  }
  EXPECT_TRUE(runtime_.actions.empty());
  EXPECT_EQ(clock_.reads, 0);
}

// Each collaborator is demanded only where the step uses it, so every absence is tried both where
// it matters and, for clock and runtime, where it does not.
TEST_F(AdvanceTest, RefusesMissingCollaborators) {
  // With no install attempt recorded, the due action is PREPARE_INSTALL, which needs the runtime.
  const OperationStateDocument working = S(PhaseInstall);
  const OperationStateDocument terminal = S(PhaseCommitted).install(1).target(7);
  // No context: nothing is done, whatever the phase.
  for (const OperationStateDocument& state : {working, terminal}) {
    base::Result<StepOutcome> out = Advance(nullptr, request_, state, &clock_, runtime_.execute());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), errInterpretationRejected()));
  }
  // No clock: a working step is refused; a result needs no clock.
  base::Result<StepOutcome> out = Advance(&ctx_, request_, working, nullptr, runtime_.execute());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), errInterpretationRejected()));
  // The completion time is the state's own UpdatedAt, so deriving a result reads no time.
  out = Advance(&ctx_, request_, terminal, nullptr, runtime_.execute());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Kind, StepOutcomeKind::RESULT);
  // No runtime: refused for a runtime action, not needed for an internal one.
  out = Advance(&ctx_, request_, working, &clock_, ExecuteEffect());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), errInterpretationRejected()));
  // PREPARE_QUIT is due here, and Advance answers it itself.
  out = Advance(&ctx_, request_, S(PhasePrepareToQuit), &clock_, ExecuteEffect());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->State.Phase, "WAIT_FOR_PROCESS_EXIT");
  // A working callback was passed along with the null clock. That it was not called shows the
  // clock is checked before the effect; otherwise an effect could run whose event could not be
  // dated.
  EXPECT_TRUE(runtime_.actions.empty());
}

// An ended context stops a working step before the runtime; a finished operation still yields its result.
TEST_F(AdvanceTest, EndedContext) {
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  const base::Context expired = base::WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  struct Case {
    std::string name;
    const base::Context* ctx;
    const base::Error& want;
  };
  const Case cases[] = {
      {"cancelled", &cancelled, base::ErrCancelled()},
      {"past its deadline", &expired, base::ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<StepOutcome> out = Advance(c.ctx, request_, S(PhaseInstall), &clock_, runtime_.execute());
    ASSERT_FALSE(out.ok());
    // The context's own error comes back, not errInterpretationRejected, so a caller can tell
    // cancellation from a deadline.
    EXPECT_EQ(out.error(), c.want);
    EXPECT_TRUE(runtime_.actions.empty());

    const OperationStateDocument terminal = S(PhaseRolledBack).install(1).rollback(1).rollbackProcess(9).failed(
        FailureCodeHealthCheckFailed, PhaseHealthCheck);
    out = Advance(c.ctx, request_, terminal, &clock_, runtime_.execute());
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->Kind, StepOutcomeKind::RESULT);
    // Compared with a direct call, so the ended context must not alter the result in any member.
    EXPECT_TRUE(testing::sameResult(out->Result, *TerminalResult(request_, terminal)));
  }
  EXPECT_EQ(clock_.reads, 0);
}

// A runtime error is handed back as it is, and no transition happens.
TEST_F(AdvanceTest, RuntimeErrorLeavesNoTransition) {
  const base::Error failure = base::NewError("helper went away");
  // Wrapped on purpose: the comparison below looks for the outer error, and Is finds the cause
  // inside it.
  runtime_.err = base::Wrap("install", failure);
  // The recorded attempt makes INSTALL the due action; without it PREPARE_INSTALL would be called.
  base::Result<StepOutcome> out = Advance(&ctx_, request_, S(PhaseInstall).install(1), &clock_, runtime_.execute());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), runtime_.err);
  EXPECT_TRUE(base::Is(out.error(), failure));
  EXPECT_EQ(runtime_.actions, std::vector<Action>{"INSTALL"});
  // No event is formed after an error, so no time is read.
  EXPECT_EQ(clock_.reads, 0);
}

// Internal actions are answered by Advance itself with their fixed report.
TEST_F(AdvanceTest, InternalActionsNeverCallTheRuntime) {
  struct Case {
    std::string name;
    OperationStateDocument state;
    OperationStateDocument want;
  };
  // The rollback row stays in ROLLBACK and only raises its counter from 0 to 1, while the commit
  // row keeps the target process, which the COMMITTED result needs.
  const Case cases[] = {
      {"PREPARE_QUIT", S(PhasePrepareToQuit), S(PhaseWaitForProcessExit)},
      {"COMMIT", S(PhaseCommit).install(1).target(7), S(PhaseCommitted).install(1).target(7)},
      {"RECORD_ROLLBACK_ATTEMPT", S(PhaseRollback).install(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<StepOutcome> out = Advance(&ctx_, request_, c.state, &clock_, runtime_.execute());
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_EQ(out->Kind, StepOutcomeKind::STATE);
    // The table names only what is particular to each action. Sequence and time change with any
    // transition and are filled in here.
    OperationStateDocument want = c.want;
    want.Sequence = c.state.Sequence + 1;
    want.UpdatedAt = kNow;
    EXPECT_TRUE(testing::sameState(out->State, want));
  }
  EXPECT_TRUE(runtime_.actions.empty());
}

// The runtime works on copies: what it does to them neither reaches the caller's state nor
// changes the transition, which applies to the state Advance was given.
TEST_F(AdvanceTest, RuntimeGetsCopies) {
  const OperationStateDocument state = S(PhaseInstall).install(1);
  const OperationStateDocument stateBefore = state;
  const OperationRequestDocument requestBefore = request_;
  runtime_.answers = {{std::string(ActionInstall), simple(EventInstallSucceeded)}};
  // Each change would show if it leaked: INSTALL_SUCCEEDED does not belong to LAUNCH, and a
  // sequence of 99 would lead to 100 instead of state.Sequence + 1.
  runtime_.tamper = [](OperationRequestDocument& q, OperationStateDocument& s) {
    q.RequestDigest = "tampered";
    q.Request.SourceApplication.RelatedProcesses->clear();
    s.Phase = "LAUNCH";
    s.InstallAttempts = 0;
    s.Sequence = 99;
    s.TargetProcess = testing::process(66);
    s.Failure = testing::failure(FailureCodeInstallerFailed, PhaseInstall);
  };
  base::Result<StepOutcome> out = Advance(&ctx_, request_, state, &clock_, runtime_.execute());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(state, stateBefore);
  EXPECT_EQ(request_, requestBefore);
  OperationStateDocument want = S(PhaseVerifyInstalledVersion).install(1);
  want.Sequence = state.Sequence + 1;
  want.UpdatedAt = kNow;
  EXPECT_TRUE(testing::sameState(out->State, want));
  // What the runtime was given: the context, the action and equal copies.
  EXPECT_EQ(runtime_.gotContext->state(), ctx_.state());
  EXPECT_EQ(runtime_.actions, std::vector<Action>{"INSTALL"});
  EXPECT_EQ(runtime_.gotRequest, requestBefore);
  EXPECT_EQ(runtime_.gotState, stateBefore);
}

// The event time is read from the clock once the effect has finished.
TEST_F(AdvanceTest, ReadsTheClockAfterTheEffect) {
  runtime_.answers = {{std::string(ActionWaitForProcesses), simple(EventProcessesExited)}};
  // Tells three outcomes apart: -1 means the clock was not read, 0 that it was read before the
  // effect, 1 that it was read after it.
  int callsAtRead = -1;
  clock_.onRead = [&] { callsAtRead = static_cast<int>(runtime_.actions.size()); };
  base::Result<StepOutcome> out =
      Advance(&ctx_, request_, S(PhaseWaitForProcessExit), &clock_, runtime_.execute());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(callsAtRead, 1);
  EXPECT_EQ(clock_.reads, 1);
  EXPECT_EQ(out->State.UpdatedAt, kNow);
}

// Refusals of the parts Advance uses are passed on unchanged.
TEST_F(AdvanceTest, PassesRefusalsOn) {
  struct Case {
    std::string name;
    OperationStateDocument state;
    // Empty for the rows that are refused before the runtime would be called.
    std::optional<EffectResult> answer;  // for the runtime action, if one is due
    int64_t now;
    const base::Error& want;
  };
  const Case cases[] = {
      {"no action fits", S(PhaseLaunch).install(1).target(7), std::nullopt, kNow, errActionRejected()},
      {"terminal state without a transition", S(PhaseCommitted).install(1).target(7).sequence(0), std::nullopt, kNow,
       errTerminalResultRejected()},
      {"report that does not fit", S(PhaseInstall), simple(EventInstallSucceeded), kNow, errTransitionRejected()},
      {"report with a failure of another phase", S(PhaseInstall).install(1),
       EffectResult{std::string(EventInstallFailed), testing::failure(FailureCodeInstallerFailed, PhaseLaunch),
                    std::nullopt},
       kNow, errTransitionRejected()},
      {"clock behind the state", S(PhaseInstall), simple(EventInstallPrepared), testing::kUpdatedAt - 1,
       errTransitionRejected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because emplace keeps an existing entry. Two rows have PREPARE_INSTALL due, and the
    // later one would otherwise get the earlier row's INSTALL_SUCCEEDED and be refused for the
    // wrong reason.
    runtime_.answers.clear();
    if (c.answer) {
      // The answer is filed under the action that is really due, so the row reaches the transition
      // instead of ending in a "no answer" error.
      base::Result<Action> action = NextAction(c.state);
      ASSERT_TRUE(action.ok());
      runtime_.answers.emplace(*action, *c.answer);
    }
    clock_.set(c.now);
    base::Result<StepOutcome> out = Advance(&ctx_, request_, c.state, &clock_, runtime_.execute());
    ASSERT_FALSE(out.ok());
    // Equality, where other tests use Is: the refusal must arrive without a wrapper.
    EXPECT_EQ(out.error(), c.want);
  }
}

TEST(InterpreterTest, ErrorText) {
  EXPECT_EQ(errInterpretationRejected().Message(), "coordinator interpretation rejected");
}

}  // namespace
}  // namespace coordinator
