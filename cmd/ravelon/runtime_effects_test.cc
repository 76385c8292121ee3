/*
 * Exercises the health slots, the termination of a failed target and the helper finalization,
 * partly with counting fakes and partly over a real endpoint. The table tests spoil the arguments
 * or slots and check the error together with the side effects that must not have happened. The
 * exchange fixture opens a restart endpoint, names the test process itself as the target and,
 * where an answer is expected, lets a thread play the application, so the answer is seen from the
 * receiving side. Deadlines are checked by bracketing them between clock readings taken before and
 * after the call.
 */
#include "ravelon/runtime_effects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "fakeruntime/fakeruntime.h"
#include "health/test_util.h"
#include "appupdate/healthclient.h"
#include "helperwire/open.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "transaction/transaction.h"

namespace ravelon {
namespace {

using namespace std::chrono_literals;
using coordinator::EffectResult;

// One shared error for scripted failures, so that a test can recognise with base::Is that the very
// error it injected came back, alone or inside a join.
const base::Error& errBroke() {
  static const base::Error err = base::NewError("broke");
  return err;
}

// An endpoint that counts what is done to it.
class countingEndpoint final : public health::Endpoint {
 public:
  // Yields no connection. The tests that use this class expect no wait to start, so a call here
  // shows up in the counter.
  base::Result<std::unique_ptr<health::Connection>> Accept(const base::Context&) override {
    ++accepts;
    return errBroke();
  }
  std::string Address() const override { return "/nowhere/health.sock"; }
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
  int accepts = 0;
  int closes = 0;
  // Empty by default, which makes Close succeed; a test sets it to see the close error reported.
  base::Error closeErr;
};

// A pending acknowledgement whose answers are recorded.
struct recordedAnswers {
  std::vector<std::string> statuses;
  std::vector<std::optional<base::SteadyTime>> deadlines;
  base::Error err;
  // The function captures this, so the recorder must stay in place and outlive the
  // acknowledgement. It reads err when the answer is given, so err may be set before or after
  // Pending is called.
  health::PendingAcknowledgement Pending() {
    return health::PendingAcknowledgement{{}, [this](const base::Context& ctx, std::string_view status) {
                                            statuses.emplace_back(status);
                                            // Recorded to show under which time limit the answer
                                            // was sent; it is empty when the context has no
                                            // deadline.
                                            deadlines.push_back(ctx.Deadline());
                                            return err;
                                          }};
  }
};

// Status is enough, because completion and helper finalization choose their path by that field
// alone.
protocol::OperationResultDocument resultWith(std::string_view status) {
  protocol::OperationResultDocument r;
  r.Status = std::string(status);
  return r;
}

// Runs the classification by itself, with no endpoint and no slots, so each mapping from wait
// outcome to effect is checked apart from the waiting.
TEST(HealthEffectTest, TurnsTheWaitIntoAnEffect) {
  recordedAnswers answers;
  struct Case {
    const char* name;
    base::Error waitErr;
    std::optional<health::PendingAcknowledgement> pending;
    const base::Error* wantErr;
    std::string kind;
    bool pending_;
  };
  // The deadline case joins two errors, so it passes only if the deadline is looked for inside the
  // join. The last two cases have no wait error and still must be refused, since there is nothing
  // that could be answered.
  const std::vector<Case> cases = {
      {"deadline passed", base::Join({health::ErrAcknowledgementDeadlineExceeded(), base::ErrDeadlineExceeded()}),
       std::nullopt, nullptr, std::string(coordinator::EventTargetFailed), false},
      {"other wait error", errBroke(), std::nullopt, &errBroke(), "", false},
      {"acknowledged", {}, answers.Pending(), nullptr, std::string(coordinator::EventHealthAcknowledged), true},
      {"acknowledgement without an answer", {}, health::PendingAcknowledgement{}, &errRuntimeEffectRejected(), "",
       false},
      {"nothing", {}, std::nullopt, &errRuntimeEffectRejected(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<healthOutcome> got = healthEffect(c.waitErr, c.pending);
    // Cases that expect an error end here, so their kind and pending columns are not looked at.
    if (c.wantErr != nullptr) {
      EXPECT_TRUE(base::Is(got.error(), *c.wantErr)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Effect.Kind, c.kind);
    EXPECT_EQ(got->Pending, c.pending_);
    EXPECT_FALSE(got->Effect.Process);
    // The failure must be present for TARGET_FAILED and absent for an acknowledgement, so that the
    // coordinator does not record a failure for a healthy target.
    if (c.kind == coordinator::EventTargetFailed) {
      ASSERT_TRUE(got->Effect.Failure);
      EXPECT_EQ(got->Effect.Failure->Code, protocol::FailureCodeHealthCheckFailed);
      EXPECT_EQ(got->Effect.Failure->Phase, protocol::PhaseHealthCheck);
    } else {
      EXPECT_FALSE(got->Effect.Failure);
    }
  }
  EXPECT_TRUE(answers.statuses.empty()) << "classifying a wait never answers";
}

TEST(AwaitTargetHealthTest, MisuseIsRefusedWithoutTouchingAnything) {
  protocol::OperationStateDocument withTarget;
  // An invented process is enough here, as the refused calls end before the snapshot is compared
  // with a real one.
  withTarget.TargetProcess = protocol::ProcessSnapshot{42, "linux:1:000001"};
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    bool context;
    bool endpoint;
    bool pending;
    base::Duration timeout;
    bool target;
  };
  // Each row spoils one condition and keeps the others valid, so a refusal can be put down to that
  // condition. Zero and minus one second are both listed because the bound is "zero or less".
  const std::vector<Case> cases = {
      {"no context", false, true, false, 1s, true},      {"no endpoint", true, false, false, 1s, true},
      {"already acknowledged", true, true, true, 1s, true}, {"no timeout", true, true, false, 0s, true},
      {"negative timeout", true, true, false, -1s, true}, {"no target process", true, true, false, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created in every row, even where the slot stays null, so the call counters can be checked in
    // the same way throughout.
    auto counting = std::make_shared<countingEndpoint>();
    healthEndpointSlot endpoint = c.endpoint ? counting : nullptr;
    recordedAnswers answers;
    pendingAcknowledgementSlot pending;
    if (c.pending) pending = answers.Pending();
    base::Duration timeout = c.timeout;
    auto got = awaitTargetHealth(c.context ? &ctx : nullptr, &endpoint, &pending, &timeout, {},
                                 c.target ? withTarget : protocol::OperationStateDocument{});
    EXPECT_TRUE(base::Is(got.error(), errRuntimeEffectRejected()));
    // Comparing the pointers shows that the slot still holds the same endpoint; a wait that had
    // started would have moved it out.
    EXPECT_EQ(endpoint, c.endpoint ? counting : nullptr);
    EXPECT_EQ(pending.has_value(), c.pending);
    EXPECT_EQ(timeout, c.timeout);
    // Both counters only go up, so a sum of zero proves that neither Accept nor Close was called.
    EXPECT_EQ(counting->accepts + counting->closes, 0);
    EXPECT_TRUE(answers.statuses.empty());
  }
}

// The real endpoint and the application's side of the exchange.
class RuntimeHealthExchangeTest : public health::testutil::UnprivilegedTest {
 protected:
  // The same digest goes into the endpoint and the request, and the principal is the one the
  // endpoint was created for. The expectation built in awaitTargetHealth and the acknowledgement
  // from Ack thus come from the same values.
  void SetUp() override {
    UnprivilegedTest::SetUp();
    digest_ = health::testutil::RandomDigest();
    auto created = health::NewRestartEndpoint(Me(), digest_);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    endpoint_ = std::move(*created);
    address_ = endpoint_->Address();
    // The test process is its own target: the application thread connects from this process, so
    // the snapshot in the acknowledgement describes the process that really sends it.
    auto me = process::Capture(::getpid());
    ASSERT_TRUE(me.ok()) << me.error().Message();
    request_.Request.OperationID = "0123abcd-0123-4abc-8def-0123456789ab";
    request_.Request.HealthNonce = health::testutil::RandomDigest();
    request_.Request.Target.Version = "1.2.8";
    request_.Request.SourceApplication.Principal = Me();
    request_.RequestDigest = digest_;
    state_.Phase = std::string(protocol::PhaseHealthCheck);
    state_.TargetProcess = *me;
  }
  // A finished wait has emptied the slot, so this closes an endpoint that no wait consumed, for
  // instance after an early failure.
  void TearDown() override {
    if (endpoint_) (void)endpoint_->Close();
    UnprivilegedTest::TearDown();
  }

  // Called on the application thread while the main thread waits. That is sound because neither
  // thread changes request_ or state_ after SetUp. The version literal must stay equal to the
  // target version set there.
  std::string Ack() const {
    return protocol::EncodeHealthAcknowledgement(protocol::HealthAcknowledgement{
        protocol::Version, request_.Request.OperationID, request_.Request.HealthNonce, "1.2.8", *state_.TargetProcess});
  }
  // Looks at the directory that holds the socket, so a closed endpoint that left its directory
  // behind would be noticed.
  bool EndpointDirectoryExists() const {
    struct stat st;
    return ::lstat(base::DirName(address_).c_str(), &st) == 0;
  }

  std::string digest_;
  std::string address_;
  healthEndpointSlot endpoint_;
  protocol::OperationRequestDocument request_;
  protocol::OperationStateDocument state_;
};

// Follows one acknowledgement through wait, completion and close. For COMMITTED the answer comes
// from completion and close has nothing to do; for ROLLED_BACK completion leaves it pending and
// close sends the rejection.
TEST_F(RuntimeHealthExchangeTest, AnAcknowledgementIsAnsweredExactlyOnce) {
  struct Case {
    std::string_view status;
    std::string_view answer;  // the one answer the application receives
  } cases[] = {
      {protocol::ResultStatusCommitted, protocol::HealthResponseStatusAccepted},
      {protocol::ResultStatusRolledBack, protocol::HealthResponseStatusRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    if (!endpoint_) {
      // The first pass consumed the endpoint from SetUp. address_ is not read again here, so the
      // second pass relies on the same principal and digest giving the same address.
      auto created = health::NewRestartEndpoint(Me(), digest_);
      ASSERT_TRUE(created.ok()) << created.error().Message();
      endpoint_ = std::move(*created);
    }
    std::vector<std::string> received;
    // A thread is needed because both sides block: the application waits for its answer while the
    // test waits for the acknowledgement. A failed ASSERT in here leaves just the lambda; received
    // then stays empty and the comparison after the join fails.
    std::thread app([&] {
      const base::Context ctx = base::WithTimeout(base::Context::Background(), 60s);
      auto client = appupdate::HealthClient::Connect(ctx, address_);
      ASSERT_TRUE(client.ok()) << client.error().Message();
      ASSERT_FALSE(client->SendFrame(Ack()));
      auto answer = client->ReadResponse();  // held until the coordinator answers
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      received.push_back(answer->Status);
      // The second read must find no further response, which is what proves "exactly once" from
      // the application's side.
      auto again = client->ReadResponse();
      EXPECT_TRUE(base::Is(again.error(), appupdate::ErrNoHealthResponse()));
    });

    const base::Context ctx = base::Context::Background();
    pendingAcknowledgementSlot pending;
    base::Duration timeout = 60s;
    auto waited = awaitTargetHealth(&ctx, &endpoint_, &pending, &timeout, request_, state_);
    ASSERT_TRUE(waited.ok()) << waited.error().Message();
    EXPECT_EQ(waited->Effect.Kind, coordinator::EventHealthAcknowledged);
    EXPECT_TRUE(waited->Pending);
    EXPECT_TRUE(pending.has_value());
    // The slot changes meaning here: the 60 s idle timeout has become the 5 s allowed for
    // answering. Completion will bring it to zero.
    EXPECT_EQ(timeout, healthResponseTimeout);
    EXPECT_EQ(endpoint_, nullptr);
    EXPECT_FALSE(EndpointDirectoryExists());

    // Waiting again while the acknowledgement is pending is refused.
    EXPECT_TRUE(base::Is(awaitTargetHealth(&ctx, &endpoint_, &pending, &timeout, request_, state_).error(),
                         errRuntimeEffectRejected()));

    // Records the status given to the finalizer, so the check below covers both that it ran once
    // and that it saw the right result.
    std::vector<std::string> finalized;
    int hooks = 0;
    base::Error completed = completeRuntimeHealth(
        &ctx, &endpoint_, &pending, &timeout,
        [&](const base::Context&, const protocol::OperationResultDocument& r) {
          finalized.push_back(r.Status);
          return base::Error();
        },
        [&] {
          ++hooks;
          return base::Error();
        },
        resultWith(c.status));
    EXPECT_FALSE(completed) << completed.Message();
    EXPECT_EQ(finalized, std::vector<std::string>{std::string(c.status)});
    // The hook belongs to an accepted application, so the rolled-back pass must finish without
    // running it.
    EXPECT_EQ(hooks, c.answer == protocol::HealthResponseStatusAccepted ? 1 : 0);
    EXPECT_EQ(timeout, base::Duration::zero());
    // In the rolled-back pass the acknowledgement must survive completion, and the application is
    // still blocked in its first read at this point.
    EXPECT_EQ(pending.has_value(), c.answer == protocol::HealthResponseStatusRejected);

    // Close has to come before the join: in the rolled-back pass it sends the answer the thread is
    // waiting for, and joining first would stall until the thread's own 60 s limit.
    EXPECT_FALSE(closeRuntimeHealth(ctx, &endpoint_, &pending, &timeout));
    EXPECT_FALSE(pending.has_value());
    app.join();
    EXPECT_EQ(received, std::vector<std::string>{std::string(c.answer)});
  }
}

// The target is the running test process, so it is alive but silent; the failure comes from the
// timeout alone. The result is still ok, because an expired wait is an effect and not an error.
TEST_F(RuntimeHealthExchangeTest, ASilentTargetFailsAtTheIdleTimeout) {
  const base::Context ctx = base::Context::Background();
  pendingAcknowledgementSlot pending;
  base::Duration timeout = 200ms;  // the idle timeout of the wait; nobody connects
  auto waited = awaitTargetHealth(&ctx, &endpoint_, &pending, &timeout, request_, state_);
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_EQ(waited->Effect.Kind, coordinator::EventTargetFailed);
  EXPECT_FALSE(waited->Pending);
  EXPECT_FALSE(pending.has_value());
  EXPECT_EQ(timeout, base::Duration::zero());
  EXPECT_EQ(endpoint_, nullptr);
  // The endpoint must be cleaned up even though no connection ever arrived.
  EXPECT_FALSE(EndpointDirectoryExists());
}

TEST(CompleteRuntimeHealthTest, InconsistentSlotsAreRefusedAndNothingIsAnswered) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    bool context;
    bool endpoint;
    bool pending;
    base::Duration timeout;
  };
  // The result is COMMITTED in all rows, so both committed branches are reached. With an
  // acknowledgement pending, zero time is refused; with none pending, any time other than zero is
  // refused, such as the 5 s in the last row.
  const std::vector<Case> cases = {
      {"no context", false, false, true, 5s},
      {"pending, endpoint still open", true, true, true, 5s},
      {"pending, no time to answer", true, false, true, 0s},
      {"nothing pending, endpoint still open", true, true, false, 0s},
      {"nothing pending, timeout left", true, false, false, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<countingEndpoint>();
    healthEndpointSlot endpoint = c.endpoint ? counting : nullptr;
    recordedAnswers answers;
    pendingAcknowledgementSlot pending;
    if (c.pending) pending = answers.Pending();
    base::Duration timeout = c.timeout;
    int finalizes = 0;
    base::Error err = completeRuntimeHealth(
        c.context ? &ctx : nullptr, &endpoint, &pending, &timeout,
        [&](const base::Context&, const protocol::OperationResultDocument&) {
          ++finalizes;
          return base::Error();
        },
        nullptr, resultWith(protocol::ResultStatusCommitted));
    EXPECT_TRUE(base::Is(err, errRuntimeCompletionRejected()));
    EXPECT_TRUE(answers.statuses.empty());
    // A refusal must come before the finalizer, or the helper could clean up for a commit that was
    // then reported as rejected.
    EXPECT_EQ(finalizes, 0);
    EXPECT_EQ(pending.has_value(), c.pending);
    EXPECT_EQ(counting->closes, 0);
  }
  base::Duration timeout = 0s;
  pendingAcknowledgementSlot pending;
  // The empty result here is not a committed one, so these two calls show that null slots are
  // refused whatever the status.
  EXPECT_TRUE(base::Is(completeRuntimeHealth(&ctx, nullptr, nullptr, &timeout, nullptr, nullptr, {}),
                       errRuntimeCompletionRejected()));
  EXPECT_TRUE(base::Is(completeRuntimeHealth(&ctx, nullptr, &pending, nullptr, nullptr, nullptr, {}),
                       errRuntimeCompletionRejected()));
}

// Lets the answer, the finalizer and the hook all fail with different errors. Finding all three in
// the result proves that a failing step neither stops the later ones nor hides their errors.
TEST(CompleteRuntimeHealthTest, AcceptedAnswerIsBoundedAndEveryErrorIsReported) {
  const base::Context ctx = base::Context::Background();
  recordedAnswers answers;
  answers.err = base::NewError("answer broke");
  const base::Error finalizeErr = base::NewError("finalize broke");
  const base::Error hookErr = base::NewError("hook broke");
  healthEndpointSlot endpoint;
  pendingAcknowledgementSlot pending = answers.Pending();
  base::Duration timeout = healthResponseTimeout;
  // Taken before the call, because the answer's deadline is computed inside it: it must lie
  // between this moment plus 5 s and the moment after the call plus 5 s.
  const base::SteadyTime before = std::chrono::steady_clock::now();
  base::Error err = completeRuntimeHealth(
      &ctx, &endpoint, &pending, &timeout,
      [&](const base::Context&, const protocol::OperationResultDocument&) { return finalizeErr; },
      [&] { return hookErr; }, resultWith(protocol::ResultStatusCommitted));
  EXPECT_TRUE(base::Is(err, answers.err));
  EXPECT_TRUE(base::Is(err, finalizeErr));
  EXPECT_TRUE(base::Is(err, hookErr));
  ASSERT_EQ(answers.statuses, std::vector<std::string>{"ACCEPTED"});
  // Asserted before the dereferences below; an answer sent without any deadline would leave the
  // optional empty.
  ASSERT_TRUE(answers.deadlines[0]);
  EXPECT_LE(*answers.deadlines[0], std::chrono::steady_clock::now() + healthResponseTimeout);
  EXPECT_GE(*answers.deadlines[0], before + healthResponseTimeout);
  EXPECT_FALSE(pending.has_value());

  // Close has nothing left to answer.
  EXPECT_FALSE(closeRuntimeHealth(ctx, &endpoint, &pending, &timeout));
  // Still one answer, although that answer returned an error: a failed answer is not tried again
  // as a rejection.
  EXPECT_EQ(answers.statuses.size(), 1u);
}

// Both the answer and the endpoint's close fail, which shows that the endpoint is closed despite
// the failed answer and that both errors are reported.
TEST(CloseRuntimeHealthTest, RejectsThePendingAnswerAndClosesTheEndpoint) {
  const base::Context ctx = base::Context::Background();
  recordedAnswers answers;
  answers.err = base::NewError("answer broke");
  auto counting = std::make_shared<countingEndpoint>();
  counting->closeErr = base::NewError("close broke");
  // The slot shares ownership with counting, so the counters stay readable after close has emptied
  // the slot.
  healthEndpointSlot endpoint = counting;
  pendingAcknowledgementSlot pending = answers.Pending();
  base::Duration timeout = healthResponseTimeout;
  base::Error err = closeRuntimeHealth(ctx, &endpoint, &pending, &timeout);
  EXPECT_TRUE(base::Is(err, answers.err));
  EXPECT_TRUE(base::Is(err, counting->closeErr));
  EXPECT_EQ(answers.statuses, std::vector<std::string>{"REJECTED"});
  EXPECT_EQ(counting->closes, 1);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_EQ(timeout, base::Duration::zero());
  // A second close finds nothing to do.
  EXPECT_FALSE(closeRuntimeHealth(ctx, &endpoint, &pending, &timeout));
  EXPECT_EQ(answers.statuses.size(), 1u);
  EXPECT_EQ(counting->closes, 1);
  // Null slot pointers are refused even though nothing is left to close, so a success always means
  // that the slots were looked at.
  EXPECT_TRUE(base::Is(closeRuntimeHealth(ctx, &endpoint, nullptr, &timeout), errRuntimeCompletionRejected()));
  EXPECT_TRUE(base::Is(closeRuntimeHealth(ctx, &endpoint, &pending, nullptr), errRuntimeCompletionRejected()));
}

TEST(TerminateFailedTargetHealthTest, TerminatesTheTargetWithItsBudget) {
  const base::Context ctx = base::Context::Background();
  const base::Error rejection = base::NewError("rejected");
  protocol::OperationStateDocument state;
  state.TargetProcess = protocol::ProcessSnapshot{42, "linux:1:000001"};
  struct Case {
    const char* name;
    bool context;
    bool target;
    bool terminator;
    base::Error terminateErr;
    bool wantFailed;  // TARGET_FAILED; otherwise the rejection
    base::Error hookErr = {};
  };
  const base::Error hookBroke = base::NewError("hook broke");
  // The first row alone reports TARGET_FAILED. The last shows that a successful termination is not
  // enough: when the hook fails, the caller gets the rejection joined with the hook's error.
  const std::vector<Case> cases = {
      {"terminated", true, true, true, {}, true},
      {"termination failed", true, true, true, errBroke(), false},
      {"no target process", true, false, true, {}, false},
      {"no terminate function", true, true, false, {}, false},
      {"no context", false, true, true, {}, false},
      {"hook fails after the termination", true, true, true, {}, false, hookBroke},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Duration> budgets;
    std::vector<protocol::ProcessSnapshot> terminated;
    int hooks = 0;
    // Left empty in the row without a terminate function; an empty std::function tests as false,
    // which is what the code under test checks.
    terminateProcess terminate;
    if (c.terminator) {
      terminate = [&](const base::Context&, const protocol::ProcessSnapshot& p, base::Duration budget) {
        terminated.push_back(p);
        budgets.push_back(budget);
        return c.terminateErr;
      };
    }
    // Starts above zero so that the clearing is visible, also in the rows that are refused before
    // any termination.
    base::Duration timeout = 30s;
    effectResult got = terminateFailedTargetHealth(
        c.context ? &ctx : nullptr, &timeout, terminate,
        [&] {
          ++hooks;
          return c.hookErr;
        },
        rejection, {}, c.target ? state : protocol::OperationStateDocument{});
    EXPECT_EQ(timeout, base::Duration::zero());
    // Termination is attempted only with context, target and function together; with one missing,
    // the budgets list must stay empty.
    const bool attempted = c.context && c.target && c.terminator;
    EXPECT_EQ(budgets, attempted ? std::vector<base::Duration>{failedTargetTerminationTimeout}
                                 : std::vector<base::Duration>{});
    if (attempted) {
      EXPECT_EQ(terminated[0], *state.TargetProcess);
    }
    // The hook must wait for a successful termination, so the row with a terminate error expects
    // no run.
    EXPECT_EQ(hooks, attempted && !c.terminateErr ? 1 : 0);
    if (!c.wantFailed) {
      ASSERT_FALSE(got.ok());
      // The rejection is expected in every failing row; an error from the termination or the hook
      // comes in addition and does not replace it.
      EXPECT_TRUE(base::Is(got.error(), rejection)) << got.error().Message();
      if (c.terminateErr) {
        EXPECT_TRUE(base::Is(got.error(), c.terminateErr));
      }
      if (c.hookErr) {
        EXPECT_TRUE(base::Is(got.error(), c.hookErr));
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Kind, coordinator::EventTargetFailed);
    ASSERT_TRUE(got->Failure);
    EXPECT_EQ(got->Failure->Code, protocol::FailureCodeHealthCheckFailed);
    EXPECT_EQ(got->Failure->Phase, protocol::PhaseHealthCheck);
  }
}

// Checks the policy word sent to the helper separately from the judgement of its answer, as a
// COMMITTED result still asks for cleanup when the helper then reports failure.
TEST(FinalizeHelperSessionTest, PolicyFollowsTheResultAndOnlySuccessCounts) {
  const base::Context ctx = base::Context::Background();
  helperwire::ActionResponse succeeded;
  succeeded.Status = std::string(helperwire::StatusSucceeded);
  helperwire::ActionResponse failed;
  failed.Status = "failed";
  struct Case {
    const char* name;
    std::string_view status;
    base::Result<helperwire::ActionResponse> answer;
    std::string policy;
    const base::Error* wantErr;
  };
  // Three statuses show that COMMITTED alone selects cleanup. The last two rows differ in where
  // the failure lies: in an answer that was received, or in the exchange itself, whose own error
  // must then be kept.
  const std::vector<Case> cases = {
      {"committed", protocol::ResultStatusCommitted, succeeded, "cleanup", nullptr},
      {"rolled back", protocol::ResultStatusRolledBack, succeeded, "preserve", nullptr},
      {"retry ready", protocol::ResultStatusRetryReady, succeeded, "preserve", nullptr},
      {"helper said failed", protocol::ResultStatusCommitted, failed, "cleanup", &errHelperFinalizationRejected()},
      {"exchange failed", protocol::ResultStatusRolledBack, errBroke(), "preserve", &errBroke()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeruntime::ScriptedHelper helper(c.answer);
    // Brackets the deadline as in the completion test: it must lie between this moment plus 390 s
    // and the moment after the call plus 390 s.
    const base::SteadyTime before = std::chrono::steady_clock::now();
    base::Error err = finalizeHelperSession(&ctx, &helper, 390s, resultWith(c.status));
    ASSERT_EQ(helper.received().size(), 1u);
    EXPECT_EQ(helper.received()[0].verb, "finalize");
    EXPECT_EQ(helper.received()[0].policy, c.policy);
    ASSERT_TRUE(helper.received()[0].deadline);
    EXPECT_GE(*helper.received()[0].deadline, before + 390s);
    EXPECT_LE(*helper.received()[0].deadline, std::chrono::steady_clock::now() + 390s);
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Expected for both kinds of failure, so a caller can test for one error; the next check
      // looks for the cause from the exchange.
      EXPECT_TRUE(base::Is(err, errHelperFinalizationRejected()));
      EXPECT_TRUE(base::Is(err, *c.wantErr));
    }
  }
  // Nothing to finalize without a session; a missing context or budget is refused without a call.
  EXPECT_FALSE(finalizeHelperSession(&ctx, nullptr, 390s, resultWith(protocol::ResultStatusCommitted)));
  // A fresh helper, so the empty list at the end proves that neither refused call reached it.
  fakeruntime::ScriptedHelper helper(succeeded);
  EXPECT_TRUE(base::Is(finalizeHelperSession(nullptr, &helper, 390s, {}), errHelperFinalizationRejected()));
  EXPECT_TRUE(base::Is(finalizeHelperSession(&ctx, &helper, 0s, {}), errHelperFinalizationRejected()));
  EXPECT_TRUE(helper.received().empty());
}

}  // namespace
}  // namespace ravelon
