/*
 * Exercises the macOS update runtime at three levels: the effects it runs for the coordinator, the
 * wiring of its launch hooks to the workspace controller, and its construction against a helper
 * daemon on a real socket. The effect tests fill a runtime with recording lambdas and a scripted
 * helper, choose what launching and verifying return, run an effect, then compare its event or
 * error with the recordings. The construction tests pass a platform whose dial reaches a daemon in
 * a temporary directory. Hooks read the chosen outcomes when called, so a test may set them after
 * SetUp, while recordings survive a repeated SetUp.
 */
#include "ravelon/macos_runtime.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/socket.h"
#include "coordinator/action.h"
#include "coordinator/transition.h"
#include "fakeruntime/fakeruntime.h"
#include "helperdaemon/daemon.h"
#include "helperwire/frame.h"
#include "helperwire/open.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "ravelon/build_settings.h"
#include "transaction/transaction.h"
#include "workspace/controller.h"
#include "workspace/test_support.h"

namespace ravelon {
namespace {

using namespace std::chrono_literals;
using base::Error;
using coordinator::EffectResult;

// Stands for a check that could not decide which version is installed. It lives in one static so
// that a test can hand it in and look for the same error inside the result with base::Is.
const Error& errUnavailable() {
  static const Error err = base::NewError("installed application unavailable");
  return err;
}
// A launch failure that leaves open whether the application started, so the runtime has to judge
// it by what is installed.
const Error& errAmbiguous() {
  static const Error err = base::NewError("launch outcome unknown");
  return err;
}
// A proof that the installed application is another one.
Error definitive() { return base::Wrap("bundle", appbundle::ErrInvalidInstalledApplication()); }

// What the injected dial returns while no daemon has been started; it must come back recognisable
// from construction.
const Error& errNoHelper() {
  static const Error err = base::NewError("no helper listening");
  return err;
}

// Forwards to a scripted helper the test keeps after the runtime has dropped its session.
class sharedHelper final : public helperSession {
 public:
  explicit sharedHelper(std::shared_ptr<fakeruntime::ScriptedHelper> h) : h_(std::move(h)) {}
  Error Close() override { return h_->Close(); }
  base::Result<helperwire::ActionResponse> Finalize(const base::Context& ctx, std::string_view policy) override {
    return h_->Finalize(ctx, policy);
  }
  base::Result<helperwire::ActionResponse> Install(const base::Context& ctx) override { return h_->Install(ctx); }
  base::Result<helperwire::ActionResponse> Prepare(const base::Context& ctx) override { return h_->Prepare(ctx); }
  base::Result<helperwire::ActionResponse> Rollback(const base::Context& ctx) override { return h_->Rollback(ctx); }

 private:
  // Shared with the fixture: once the runtime has closed and reset its session, the test can still
  // read the verbs received and the number of closes.
  std::shared_ptr<fakeruntime::ScriptedHelper> h_;
};

// An endpoint nobody connects to: Accept waits for its context to end.
class quietEndpoint final : public health::Endpoint {
 public:
  base::Result<std::unique_ptr<health::Connection>> Accept(const base::Context& ctx) override {
    (void)ctx.Wait();
    // Hands back the context's own error, so a wait that ran out shows up as a deadline error.
    // With a context that never ends the call would block for good, which is why the health test
    // shortens the response timeout to 50ms.
    return ctx.Err();
  }
  std::string Address() const override { return "/tmp/fenra-health-test/health.sock"; }
  Error Close() override {
    ++closes;
    return Error();
  }
  // Counts instead of flagging, so that a second close of the same endpoint shows up as 2.
  int closes = 0;
};

// The one answer the scripted helper gives to whatever action it receives; the effects under test
// need no more than the status from it.
helperwire::ActionResponse succeeded() {
  helperwire::ActionResponse r;
  r.Status = std::string(helperwire::StatusSucceeded);
  return r;
}

const protocol::ProcessSnapshot kLaunched{4242, "linux:100:000001"};

// One record for both hooks: launch leaves authorization at 0, and relaunch leaves address empty.
struct launchCall {
  std::string path;
  std::string address;
  int64_t authorization = 0;
  base::Duration remaining{};
};

// A context without a deadline gives the largest duration, so an unbounded launch fails the later
// check for at most 30s instead of slipping through it.
base::Duration remaining(const base::Context& ctx) {
  return ctx.Deadline() ? *ctx.Deadline() - std::chrono::steady_clock::now() : base::Duration::max();
}

// Holds one runtime with its hooks replaced. The hooks capture the fixture, so they append to its
// recordings and read the outcomes a test has set at the moment they are called.
class MacosRuntimeEffectsTest : public ::testing::Test {
 protected:
  // Some tests call this again for each case to get a fresh runtime and helper. It resets neither
  // the recordings nor launchOutcome_, installed_, me_ or terminateErr_, so such a test has to
  // clear or set those it depends on.
  void SetUp() override {
    rt_ = macosRuntime();
    request_.Request.Target.Version = "2.0.0";
    request_.Request.Rollback.Version = "1.0.0";
    // Read as milliseconds: after a successful launch the runtime's response timeout is expected
    // to be 45s.
    request_.Request.HealthCheckTimeout = 45000;
    request_.Request.Installation.ExecutableName = "Zantor Document";
    request_.Request.SourceApplication.Principal = principal(501);

    // A new scripted helper comes with each SetUp, so Verbs() and closes() start from nothing for
    // every case that calls it.
    helper_ = std::make_shared<fakeruntime::ScriptedHelper>(succeeded());
    rt_.helper = std::make_unique<sharedHelper>(helper_);
    rt_.applicationPath = "/Applications/Zantor Document.app";
    rt_.applicationIdentifier = "com.zantor.document";
    rt_.product = "zantor-document";
    rt_.edition = "public";
    rt_.providerBundleName = "ZantorDocumentUpdater.app";
    // The endpoint stays in endpoints_ as well, which lets a test count closes after the runtime
    // has let go of its own pointer.
    rt_.newEndpoint = [this](const protocol::SourcePrincipal& p) -> base::Result<std::shared_ptr<health::Endpoint>> {
      endpointPrincipals_.push_back(p);
      endpoints_.push_back(std::make_shared<quietEndpoint>());
      return std::shared_ptr<health::Endpoint>(endpoints_.back());
    };
    // Records the time left at the moment of the call; the deadline itself cannot be compared
    // exactly because the runtime sets it from the running clock.
    rt_.launch = [this](const base::Context& ctx, const std::string& path,
                        const std::string& address) -> base::Result<protocol::ProcessSnapshot> {
      launches_.push_back({path, address, 0, remaining(ctx)});
      return launchOutcome_;
    };
    rt_.relaunch = [this](const base::Context& ctx, const std::string& path,
                          int64_t authorization) -> base::Result<protocol::ProcessSnapshot> {
      launches_.push_back({path, "", authorization, remaining(ctx)});
      return launchOutcome_;
    };
    // Keeps the budget beside the process, since the runtime passes the time allowed for
    // termination as an argument and not through the context.
    rt_.terminate = [this](const base::Context&, const protocol::ProcessSnapshot& p, base::Duration budget) {
      terminated_.push_back(p);
      budgets_.push_back(budget);
      return terminateErr_;
    };
    // Checks on every call that the runtime asks about the right bundle owned by uid 0, then
    // answers from installed_ by version. A version missing from the map verifies, because an
    // empty Error means success. The order of verified_ shows which version was asked about first.
    rt_.verifyInstalled = [this](std::string_view path, const appbundle::Identity& identity, uid_t owner) {
      EXPECT_EQ(path, rt_.applicationPath);
      EXPECT_EQ(identity.BundleName, "Zantor Document.app");
      EXPECT_EQ(identity.BundleIdentifier, "com.zantor.document");
      EXPECT_EQ(identity.ExecutableName, "Zantor Document");
      EXPECT_EQ(owner, 0u);
      verified_.push_back(identity.Version);
      auto found = installed_.find(identity.Version);
      return found == installed_.end() ? Error() : found->second;
    };
    // Passes whatever is installed; it checks only that the expectation was built from the
    // runtime's own product and provider names.
    rt_.verifyCapability = [](std::string_view, const updatecapability::InstalledExpectation& e) {
      EXPECT_EQ(e.Platform, "macos");
      EXPECT_EQ(e.Product, "zantor-document");
      EXPECT_EQ(e.MacOSProviderBundleName, "ZantorDocumentUpdater.app");
      return Error();
    };
    // By default the current user is the one who made the request, uid 501, so a launch of the
    // last known good is refused only when a test changes me_ or leaves an endpoint open.
    rt_.currentPrincipal = [this]() -> base::Result<protocol::SourcePrincipal> { return me_; };
  }

  static protocol::SourcePrincipal principal(uint32_t uid) {
    return protocol::SourcePrincipal{std::string(protocol::PrincipalKindPosix), uid, ""};
  }
  // What verification of each version finds: the given error; versions not named verify.
  void Installed(Error target, Error rollback) {
    // Replaces the whole map, so no answer from an earlier case remains.
    installed_ = {{"2.0.0", std::move(target)}, {"1.0.0", std::move(rollback)}};
  }
  // Joins verb and policy for easy comparison: a finalize with the preserve policy becomes
  // "finalize:preserve", while an action without a policy stays a bare "prepare".
  std::vector<std::string> Verbs() const {
    std::vector<std::string> verbs;
    for (const auto& r : helper_->received()) verbs.push_back(r.verb + (r.policy.empty() ? "" : ":" + r.policy));
    return verbs;
  }

  const base::Context ctx_ = base::Context::Background();
  protocol::OperationRequestDocument request_;
  std::shared_ptr<fakeruntime::ScriptedHelper> helper_;
  macosRuntime rt_;
  std::map<std::string, Error> installed_;
  std::vector<std::string> verified_;
  std::vector<launchCall> launches_;
  base::Result<protocol::ProcessSnapshot> launchOutcome_ = kLaunched;
  std::vector<std::shared_ptr<quietEndpoint>> endpoints_;
  std::vector<protocol::SourcePrincipal> endpointPrincipals_;
  std::vector<protocol::ProcessSnapshot> terminated_;
  std::vector<base::Duration> budgets_;
  Error terminateErr_;
  base::Result<protocol::SourcePrincipal> me_ = principal(501);
};

// An empty code demands that the event carry no failure at all; otherwise both code and phase must
// match. The ASSERTs end only this function, so the calling test carries on after a failure here.
void ExpectEvent(const effectResult& got, std::string_view kind, std::string_view code = "",
                 std::string_view phase = "") {
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Kind, kind);
  if (code.empty()) {
    EXPECT_FALSE(got->Failure);
    return;
  }
  ASSERT_TRUE(got->Failure);
  EXPECT_EQ(got->Failure->Code, code);
  EXPECT_EQ(got->Failure->Phase, phase);
}

// Each helper action must run under its own time limit and turn its outcome into an event, even
// when there is no helper to ask.
TEST_F(MacosRuntimeEffectsTest, HelperActionsRunUnderTheirBoundsAndNeverFail) {
  struct Case {
    const char* name;
    std::function<effectResult()> effect;
    std::string verb;
    base::Duration bound;
    std::string_view kind;
  };
  // The effects are wrapped in lambdas so that none runs before the loop has taken its start time.
  const std::vector<Case> cases = {
      {"prepare", [&] { return rt_.prepareInstall(ctx_, request_); }, "prepare", 300s,
       coordinator::EventInstallPrepared},
      {"install", [&] { return rt_.install(ctx_, request_); }, "install", 2100s, coordinator::EventInstallSucceeded},
      {"rollback", [&] { return rt_.rollback(ctx_, request_); }, "rollback", 2100s,
       coordinator::EventRollbackSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one helper, so the check is for one more action than before, not for a total
    // of one.
    const size_t before = helper_->received().size();
    const auto start = std::chrono::steady_clock::now();
    ExpectEvent(c.effect(), c.kind);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_EQ(helper_->received().size(), before + 1);
    const auto& got = helper_->received().back();
    EXPECT_EQ(got.verb, c.verb);
    ASSERT_TRUE(got.deadline);
    // The runtime computes its deadline somewhere between start and end, so it must lie between
    // start plus bound and end plus bound. For install that is 2100s after a moment inside the
    // call, which needs no fake clock and no guessed tolerance.
    EXPECT_GE(*got.deadline, start + c.bound);
    EXPECT_LE(*got.deadline, end + c.bound);
  }
  // Without a helper every outcome is still an event.
  rt_.helper.reset();
  // The same missing helper is judged differently by step: while preparing, it is a failure before
  // any mutation, but during install the outcome counts as unknown, which leaves the question to
  // reconciliation.
  ExpectEvent(rt_.prepareInstall(ctx_, request_), coordinator::EventPreMutationFailed,
              protocol::FailureCodeHelperUnavailable, protocol::PhaseInstall);
  ExpectEvent(rt_.install(ctx_, request_), coordinator::EventMutationOutcomeUnknown,
              protocol::FailureCodeHelperUnavailable, protocol::PhaseInstall);
}

// Three answers have to stay apart: the version verifies, another one is proven to be installed,
// or the check could not tell. The first two become events; the third is returned as an error, so
// that no decision rests on it.
TEST_F(MacosRuntimeEffectsTest, VerificationEffectsFollowWhatIsInstalled) {
  struct Case {
    const char* name;
    std::string effect;
    Error target, rollback;
    std::string_view kind, code, phase;  // empty kind: the error is returned
    std::vector<std::string> verified;
  };
  // In the plain verify cases the version that must not be asked about often gets the opposite
  // answer, so picking the wrong one changes the event too. Reconciling asks about the target
  // first and goes on to the rollback version only after proof that the target is another: an
  // unknown target stops at {"2.0.0"}, a definitive mismatch gives {"2.0.0", "1.0.0"}.
  const std::vector<Case> cases = {
      {"target verified", "verifyTarget", {}, definitive(), coordinator::EventTargetVerified, "", "", {"2.0.0"}},
      {"target is another", "verifyTarget", definitive(), {}, coordinator::EventTargetFailed,
       protocol::FailureCodeInstalledVersionMismatch, protocol::PhaseVerifyInstalledVersion, {"2.0.0"}},
      {"target unknown", "verifyTarget", errUnavailable(), {}, "", "", "", {"2.0.0"}},
      {"rollback verified", "verifyRollback", definitive(), {}, coordinator::EventRollbackVerified, "", "", {"1.0.0"}},
      {"rollback is another", "verifyRollback", {}, definitive(), coordinator::EventRollbackFailed,
       protocol::FailureCodeRollbackVersionMismatch, protocol::PhaseVerifyRollback, {"1.0.0"}},
      {"rollback unknown", "verifyRollback", {}, errUnavailable(), "", "", "", {"1.0.0"}},
      {"reconcile: target", "reconcileInstall", {}, {}, coordinator::EventReconciledTargetInstalled, "", "", {"2.0.0"}},
      {"reconcile: target unknown", "reconcileInstall", errUnavailable(), {}, "", "", "", {"2.0.0"}},
      {"reconcile: last known good", "reconcileInstall", definitive(), {}, coordinator::EventReconciledLKGInstalled, "",
       "", {"2.0.0", "1.0.0"}},
      {"reconcile: last known good unknown", "reconcileInstall", definitive(), errUnavailable(), "", "", "",
       {"2.0.0", "1.0.0"}},
      {"reconcile: neither", "reconcileInstall", definitive(), definitive(),
       coordinator::EventReconciledInstallNeedsRollback, "", "", {"2.0.0", "1.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed(c.target, c.rollback);
    // The fixture is shared by all cases here, so the calls recorded for the previous one have to
    // go.
    verified_.clear();
    effectResult got = c.effect == "verifyTarget"     ? rt_.verifyTarget(ctx_, request_, {})
                       : c.effect == "verifyRollback" ? rt_.verifyRollback(ctx_, request_)
                                                      : rt_.reconcileInstall(ctx_, request_, {});
    EXPECT_EQ(verified_, c.verified);
    if (c.kind.empty()) {
      EXPECT_TRUE(base::Is(got.error(), errUnavailable())) << (got.ok() ? got->Kind : got.error().Message());
      continue;
    }
    ExpectEvent(got, c.kind, c.code, c.phase);
  }
  // Finding out what is installed is done without the helper, so no case may have sent it an
  // action.
  EXPECT_TRUE(helper_->received().empty());
}

// The rollback version is checked first. What follows depends on the failure stored in the
// operation state, by its phase as well as its code.
TEST_F(MacosRuntimeEffectsTest, ReconcileRollbackDependsOnTheStatesFailure) {
  auto failure = [](std::string_view code, std::string_view phase) {
    return protocol::OperationFailure{std::string(code), std::string(phase), std::nullopt};
  };
  struct Case {
    const char* name;
    std::optional<protocol::OperationFailure> failure;
    Error target, rollback;
    std::string_view kind;  // empty: the error is returned
    std::vector<std::string> verified;
  };
  // The same launch failure code asks for a launch retry when recorded in the phase that launches
  // the last known good, but counts as a plain success when recorded in the rollback phase. The
  // target is looked at only after failures from the rollback and its verification. With no
  // failure recorded, the target here would verify, yet the expected list stops at {"1.0.0"} and
  // the rollback counts as failed.
  const std::vector<Case> cases = {
      {"rollback installed", std::nullopt, definitive(), {}, coordinator::EventReconciledRollbackSucceeded, {"1.0.0"}},
      {"rollback installed after a failed last-known-good launch",
       failure(protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseLaunchLKG), definitive(), {},
       coordinator::EventReconciledLKGLaunchNeedsRetry, {"1.0.0"}},
      {"rollback installed, launch failure recorded in ROLLBACK",
       failure(protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseRollback), definitive(), {},
       coordinator::EventReconciledRollbackSucceeded, {"1.0.0"}},
      {"rollback unknown", std::nullopt, {}, errUnavailable(), "", {"1.0.0"}},
      {"neither installed, installer failure", failure(protocol::FailureCodeInstallerFailed, protocol::PhaseInstall),
       definitive(), definitive(), coordinator::EventReconciledRollbackFailed, {"1.0.0"}},
      {"neither installed, no failure", std::nullopt, {}, definitive(), coordinator::EventReconciledRollbackFailed,
       {"1.0.0"}},
      {"target still installed, helper unavailable",
       failure(protocol::FailureCodeHelperUnavailable, protocol::PhaseRollback), {}, definitive(),
       coordinator::EventReconciledRollbackNeedsRetry, {"1.0.0", "2.0.0"}},
      {"neither installed, rollback installer failed",
       failure(protocol::FailureCodeRollbackInstallerFailed, protocol::PhaseRollback), definitive(), definitive(),
       coordinator::EventReconciledRollbackFailed, {"1.0.0", "2.0.0"}},
      {"target unknown after a version mismatch",
       failure(protocol::FailureCodeRollbackVersionMismatch, protocol::PhaseVerifyRollback), errUnavailable(),
       definitive(), "", {"1.0.0", "2.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed(c.target, c.rollback);
    verified_.clear();
    // A new state for each case, with nothing but the failure set, so the failure alone can
    // explain the different outcomes.
    protocol::OperationStateDocument state;
    state.Failure = c.failure;
    effectResult got = rt_.reconcileRollback(ctx_, request_, state);
    EXPECT_EQ(verified_, c.verified);
    if (c.kind.empty()) {
      EXPECT_TRUE(base::Is(got.error(), errUnavailable()));
      continue;
    }
    ExpectEvent(got, c.kind);
  }
}

// A check that passes too late must not count as a pass: the time limit is judged after the
// verifier returns.
TEST_F(MacosRuntimeEffectsTest, AVerificationOutlastingItsBoundIsAnError) {
  EXPECT_EQ(rt_.verificationTimeout, 60s);
  // Shortened from the 60s just checked, so that the 200ms wait below overruns it by a wide margin
  // while the test stays quick.
  rt_.verificationTimeout = 50ms;
  // The checks pass, but only after the bound: the verifier waits well past it.
  auto passing = rt_.verifyInstalled;
  // The earlier hook is copied first because this assignment replaces it; calling through rt_
  // inside the lambda would recurse without end. The wait uses its own context, so the runtime's
  // limit cannot cut it short.
  rt_.verifyInstalled = [&](std::string_view path, const appbundle::Identity& identity, uid_t owner) {
    (void)base::WithTimeout(base::Context::Background(), 200ms).Wait();
    return passing(path, identity, owner);
  };
  effectResult got = rt_.verifyTarget(ctx_, request_, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
  // The verifier ran to its end and passed, so the error can come only from the limit.
  EXPECT_EQ(verified_, std::vector<std::string>{"2.0.0"});
}

// A successful launch leaves the endpoint and response timeout in the runtime for the health wait
// that follows. Until they are released, another launch has to be refused without touching them.
TEST_F(MacosRuntimeEffectsTest, ALaunchedTargetKeepsItsEndpointAndASecondLaunchIsRefused) {
  const auto start = std::chrono::steady_clock::now();
  effectResult got = rt_.launchTarget(ctx_, request_);
  ExpectEvent(got, coordinator::EventTargetLaunched);
  EXPECT_EQ(got->Process, kLaunched);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].path, rt_.applicationPath);
  EXPECT_EQ(launches_[0].address, endpoints_.at(0)->Address());
  EXPECT_LE(launches_[0].remaining, 30s);
  // Adding the time passed since start makes up for a slow machine. If the hook ran 2s after the
  // deadline was set, 28s remained, but at least 2s have passed as well, so the sum is still about
  // 30s.
  EXPECT_GT(launches_[0].remaining + (std::chrono::steady_clock::now() - start), 29s);
  EXPECT_EQ(endpointPrincipals_, std::vector<protocol::SourcePrincipal>{principal(501)});
  // The same object, not a second endpoint at the same address.
  EXPECT_EQ(rt_.endpoint, endpoints_[0]);
  EXPECT_EQ(rt_.responseTimeout, 45s);

  // The refusal comes before anything is opened or started: launches and endpoints stay at one,
  // and the endpoint in use is not closed.
  EXPECT_TRUE(base::Is(rt_.launchTarget(ctx_, request_).error(), errMacosRuntimeRejected()));
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_EQ(endpoints_.size(), 1u);
  EXPECT_EQ(endpoints_[0]->closes, 0);

  // An Error converts to true when it holds one, so EXPECT_FALSE on close or complete means that
  // the call succeeded.
  EXPECT_FALSE(rt_.close(ctx_));
  EXPECT_EQ(endpoints_[0]->closes, 1);
  EXPECT_EQ(rt_.endpoint, nullptr);
  EXPECT_EQ(Verbs(), std::vector<std::string>{}) << "close never finalizes";
  EXPECT_EQ(helper_->closes(), 1);
  // Closing again succeeds and does nothing, so the helper's count stays at 1.
  EXPECT_FALSE(rt_.close(ctx_));
  EXPECT_EQ(helper_->closes(), 1);
}

// A launch error alone does not decide the event. Known exit of the process is a failed target at
// once; otherwise the installed version is checked, and proof of another version is a failure too.
// If the target is installed, the launch is abandoned and the helper finalized with the preserve
// policy.
TEST_F(MacosRuntimeEffectsTest, AFailedTargetLaunchIsJudgedByWhatIsInstalled) {
  struct Case {
    const char* name;
    Error launchErr;
    Error target;
    std::string_view kind;  // empty: an error
    std::vector<std::string> verified;
    std::vector<std::string> verbs;
  };
  const std::vector<Case> cases = {
      {"exited", workspace::errMacosWorkspaceLaunchExited(), {}, coordinator::EventTargetFailed, {}, {}},
      {"ambiguous, target is another", errAmbiguous(), definitive(), coordinator::EventTargetFailed, {"2.0.0"}, {}},
      {"ambiguous, target unknown", errAmbiguous(), errUnavailable(), "", {"2.0.0"}, {}},
      {"ambiguous, target installed", errAmbiguous(), {}, coordinator::EventLaunchAbandoned, {"2.0.0"},
       {"finalize:preserve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime and helper are needed because an abandoned launch leaves the helper
    // finalized, which would change the next case.
    SetUp();
    endpoints_.clear();
    verified_.clear();
    launchOutcome_ = c.launchErr;
    Installed(c.target, {});
    effectResult got = rt_.launchTarget(ctx_, request_);
    ASSERT_EQ(endpoints_.size(), 1u);
    // Whatever the verdict, a failed launch must close the endpoint it opened and clear the
    // timeout, or the runtime would look as if a target were still being awaited.
    EXPECT_EQ(endpoints_[0]->closes, 1);
    EXPECT_EQ(rt_.endpoint, nullptr);
    EXPECT_EQ(rt_.responseTimeout, base::Duration::zero());
    EXPECT_EQ(verified_, c.verified);
    EXPECT_EQ(Verbs(), c.verbs);
    if (c.kind.empty()) {
      ASSERT_FALSE(got.ok());
      // Neither cause may hide the other: the returned error must contain the launch failure as
      // well as the failed check.
      EXPECT_TRUE(base::Is(got.error(), errAmbiguous()));
      EXPECT_TRUE(base::Is(got.error(), errUnavailable()));
      continue;
    }
    ExpectEvent(got, c.kind, protocol::FailureCodeApplicationLaunchFailed, protocol::PhaseLaunch);
    // The flag goes up only with the finalize call that belongs to an abandoned launch; in the
    // other cases completion still has that step ahead of it.
    EXPECT_EQ(rt_.helperFinalized, c.kind == coordinator::EventLaunchAbandoned);
  }
}

// Installed_ is empty here, so the target verifies and the ambiguous launch is abandoned. That
// path finalizes the helper itself, so complete must not do it again.
TEST_F(MacosRuntimeEffectsTest, AnAbandonedLaunchFinalizesOnceAndCompletionOnlyCloses) {
  launchOutcome_ = errAmbiguous();
  const auto start = std::chrono::steady_clock::now();
  ExpectEvent(rt_.launchTarget(ctx_, request_), coordinator::EventLaunchAbandoned,
              protocol::FailureCodeApplicationLaunchFailed, protocol::PhaseLaunch);
  ASSERT_EQ(helper_->received().size(), 1u);
  ASSERT_TRUE(helper_->received()[0].deadline);
  // The finalize call gets its full 390s of its own, not what is left of the 30s launch limit.
  EXPECT_GE(*helper_->received()[0].deadline, start + 390s);

  protocol::OperationResultDocument result;
  // On a helper not yet finalized this status would send "finalize:preserve", so a repeated call
  // would show up as a second entry in Verbs().
  result.Status = std::string(protocol::ResultStatusRepairRequired);
  EXPECT_FALSE(rt_.complete(ctx_, result));
  EXPECT_EQ(Verbs(), std::vector<std::string>{"finalize:preserve"});
  EXPECT_EQ(helper_->closes(), 1);
  EXPECT_EQ(rt_.helper, nullptr);
}

TEST_F(MacosRuntimeEffectsTest, AFailedFinalizeOfAnAbandonedLaunchIsAnError) {
  launchOutcome_ = errAmbiguous();
  // Built from an error instead of a response, this helper answers the finalize call with that
  // error.
  auto refusing = std::make_shared<fakeruntime::ScriptedHelper>(base::NewError("helper gone"));
  rt_.helper = std::make_unique<sharedHelper>(refusing);
  effectResult got = rt_.launchTarget(ctx_, request_);
  EXPECT_TRUE(base::Is(got.error(), errHelperFinalizationRejected()));
  // The flag records a finalization that went through, so a refused one must leave it down.
  EXPECT_FALSE(rt_.helperFinalized);
}

// Completion has two duties, answering a waiting application and finalizing the helper. The result
// decides the wording, the policy and which of the two comes first.
TEST_F(MacosRuntimeEffectsTest, CompletionAnswersAndFinalizesByResult) {
  struct Case {
    std::string_view status;
    bool pending;
    std::vector<std::string> answers;  // what the acknowledged application is told
    std::string verb;
  };
  const std::vector<Case> cases = {
      {protocol::ResultStatusCommitted, true, {"ACCEPTED"}, "finalize:cleanup"},
      {protocol::ResultStatusRolledBack, true, {"REJECTED"}, "finalize:preserve"},
      {protocol::ResultStatusRepairRequired, false, {}, "finalize:preserve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    SetUp();
    std::vector<std::string> events;
    if (c.pending) {
      // Stands in for an application that has acknowledged and waits for its verdict. The callback
      // notes whether the helper had received anything by then, which reveals the order of the two
      // steps.
      rt_.pending = health::PendingAcknowledgement{
          {}, [&](const base::Context& ctx, std::string_view status) {
            EXPECT_TRUE(ctx.Deadline().has_value());
            events.push_back(std::string(status) + (helper_->received().empty() ? " before finalize" : ""));
            return Error();
          }};
      rt_.responseTimeout = healthResponseTimeout;
    }
    protocol::OperationResultDocument result;
    result.Status = std::string(c.status);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt_.complete(ctx_, result));
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(Verbs(), std::vector<std::string>{c.verb});
    ASSERT_TRUE(helper_->received().at(0).deadline);
    EXPECT_GE(*helper_->received()[0].deadline, start + 390s);
    EXPECT_LE(*helper_->received()[0].deadline, end + 390s);
    // A commit is answered first, so the recorded text ends in " before finalize". For a rollback
    // the bare "REJECTED" is expected, which means that the helper had already been sent its
    // finalize call when the application was told. With nothing pending, no answer is recorded.
    if (c.status == protocol::ResultStatusCommitted) {
      EXPECT_EQ(events, std::vector<std::string>{"ACCEPTED before finalize"});
    } else {
      EXPECT_EQ(events, c.answers);
    }
    EXPECT_EQ(helper_->closes(), 1);
    // The acknowledgement is used up, so a later close finds nothing left to answer.
    EXPECT_FALSE(rt_.pending);
    EXPECT_FALSE(rt_.close(ctx_));
    EXPECT_EQ(helper_->received().size(), 1u) << "finalized once";
  }
}

// A target that stays silent has to be stopped before its health check is reported as failed,
// since the next steps replace the application it is running from.
TEST_F(MacosRuntimeEffectsTest, ASilentTargetIsTerminatedBeforeTheHealthCheckFails) {
  protocol::OperationStateDocument state;
  state.TargetProcess = kLaunched;
  // Refused without an endpoint, a timeout or a target process.
  EXPECT_TRUE(base::Is(rt_.waitForHealth(ctx_, request_, state).error(), errMacosRuntimeRejected()));
  ASSERT_TRUE(rt_.launchTarget(ctx_, request_).ok());
  // Now only the process is missing. The refusal must leave the endpoint open, because a correct
  // call still needs it.
  EXPECT_TRUE(base::Is(rt_.waitForHealth(ctx_, request_, {}).error(), errMacosRuntimeRejected()));
  EXPECT_EQ(rt_.endpoint, endpoints_[0]);

  // Nobody acknowledges within the (shortened) idle timeout.
  rt_.responseTimeout = 50ms;
  ExpectEvent(rt_.waitForHealth(ctx_, request_, state), coordinator::EventTargetFailed,
              protocol::FailureCodeHealthCheckFailed, protocol::PhaseHealthCheck);
  EXPECT_EQ(terminated_, std::vector<protocol::ProcessSnapshot>{kLaunched});
  // Termination has its own fixed budget, independent of the 50ms response timeout that has just
  // run out.
  EXPECT_EQ(budgets_, std::vector<base::Duration>{failedTargetTerminationTimeout});
  EXPECT_EQ(rt_.endpoint, nullptr);
  EXPECT_EQ(rt_.responseTimeout, base::Duration::zero());

  // A termination that fails is an error, not a failed health check.
  SetUp();
  endpoints_.clear();
  terminated_.clear();
  ASSERT_TRUE(rt_.launchTarget(ctx_, request_).ok());
  rt_.responseTimeout = 50ms;
  terminateErr_ = base::NewError("still running");
  effectResult got = rt_.waitForHealth(ctx_, request_, state);
  // Reporting a failed health check here would let the update move on while the target may still
  // be running, so the rejection is returned together with its cause.
  EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  EXPECT_TRUE(base::Is(got.error(), terminateErr_));
  EXPECT_EQ(terminated_.size(), 1u);
}

// Covers both the authorization passed to the relaunch and the judgement of a launch that failed.
TEST_F(MacosRuntimeEffectsTest, LastKnownGoodLaunchOutcomes) {
  auto state = [](int attempts, std::optional<protocol::OperationFailure> failure) {
    protocol::OperationStateDocument s;
    // A number that stands out: if the state already records a failed launch of the last known
    // good, this sequence is passed on as the authorization, so 9 is expected there and 0
    // elsewhere.
    s.Sequence = 9;
    s.RollbackAttempts = static_cast<uint8_t>(attempts);
    s.Failure = std::move(failure);
    return s;
  };
  const protocol::OperationFailure lkgFailed{std::string(protocol::FailureCodeRollbackLaunchFailed),
                                             std::string(protocol::PhaseLaunchLKG), std::nullopt};
  struct Case {
    const char* name;
    protocol::OperationStateDocument state;
    base::Result<protocol::ProcessSnapshot> launched;
    Error rollback;
    int64_t authorization;
    std::string_view kind;  // empty: an error
    std::vector<std::string> verbs;
  };
  // Proof of another version is a failed rollback on the first attempt, an event that leaves room
  // for a second. With two attempts made, the same proof comes back as an error. An unknown
  // version is an error on the first attempt already, and the right version turns the failure into
  // an abandoned launch.
  const std::vector<Case> cases = {
      {"launched", state(1, std::nullopt), kLaunched, {}, 0, coordinator::EventLKGLaunched, {}},
      {"launched under the recorded authorization", state(1, lkgFailed), kLaunched, {}, 9,
       coordinator::EventLKGLaunched, {}},
      {"failed, another version, first attempt", state(1, std::nullopt), errAmbiguous(), definitive(), 0,
       coordinator::EventRollbackFailed, {}},
      {"failed, another version, second attempt", state(2, std::nullopt), errAmbiguous(), definitive(), 0, "", {}},
      {"failed, version unknown", state(1, std::nullopt), errAmbiguous(), errUnavailable(), 0, "", {}},
      {"failed, right version installed", state(1, std::nullopt), errAmbiguous(), {}, 0,
       coordinator::EventLaunchAbandoned, {"finalize:preserve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    launches_.clear();
    launchOutcome_ = c.launched;
    // The target always verifies here, so only the rollback answer can account for the different
    // outcomes.
    Installed({}, c.rollback);
    effectResult got = rt_.launchLKG(ctx_, request_, c.state);
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].path, rt_.applicationPath);
    EXPECT_EQ(launches_[0].authorization, c.authorization);
    EXPECT_LE(launches_[0].remaining, 30s);
    EXPECT_EQ(Verbs(), c.verbs);
    if (c.kind.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), errAmbiguous()));
      // In the cases that expect an error the rollback answer is a real one, and it has to be
      // found beside the launch failure.
      EXPECT_TRUE(base::Is(got.error(), c.rollback));
      continue;
    }
    if (c.kind == coordinator::EventLKGLaunched) {
      ExpectEvent(got, c.kind);
      EXPECT_EQ(got->Process, kLaunched);
    } else {
      ExpectEvent(got, c.kind, protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseLaunchLKG);
    }
  }
}

// The launch must be for the same user who made the request; a different uid, a different kind of
// principal or an unknown user all stop it.
TEST_F(MacosRuntimeEffectsTest, TheLastKnownGoodIsNeverLaunchedForAnotherUser) {
  struct Case {
    const char* name;
    base::Result<protocol::SourcePrincipal> me;
    // Null where the mismatch itself is the reason and there is no underlying error to look for.
    const Error* cause;
  };
  // Declared before the cases, which point at it, so that it outlives them.
  const Error unknown = base::NewError("no user");
  const std::vector<Case> cases = {
      {"another user", principal(502), nullptr},
      {"another kind", protocol::SourcePrincipal{std::string(protocol::PrincipalKindWindows), std::nullopt, "S-1"},
       nullptr},
      {"current user unknown", unknown, &unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    me_ = c.me;
    effectResult got = rt_.launchLKG(ctx_, request_, {});
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
    if (c.cause != nullptr) {
      EXPECT_TRUE(base::Is(got.error(), *c.cause));
    }
  }
  EXPECT_TRUE(launches_.empty());
  // With an endpoint still open (a target launch) nothing is relaunched either.
  me_ = principal(501);
  ASSERT_TRUE(rt_.launchTarget(ctx_, request_).ok());
  EXPECT_TRUE(base::Is(rt_.launchLKG(ctx_, request_, {}).error(), errMacosRuntimeRejected()));
  // The single launch is the target's own; the refused call did not reach the relaunch hook.
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(MacosRuntimeEffectsTest, ResumingAfterARestartIsRefused) {
  EXPECT_TRUE(base::Is(rt_.resumeAfterRestart(ctx_, request_, {}).error(), errMacosRuntimeRejected()));
  EXPECT_TRUE(helper_->received().empty());
}

// The controller's launches as the runtime reaches them: the role and endpoint the workspace
// service is asked for and the authorization recorded; the service itself fails.
TEST(MacosRuntimeWorkspaceTest, LaunchesGoToTheControllerOnlyForTheApplicationPath) {
  // The cases that must not reach the controller leave out the last fields. Those then default to
  // empty, false and 0, and are not read, because the loop moves on after checking the refusal.
  struct Case {
    const char* name;
    std::function<base::Result<protocol::ProcessSnapshot>(macosRuntime&)> call;
    bool reached;
    std::string role;
    bool endpoint;
    int64_t authorization;
  };
  const base::Context ctx = base::Context::Background();
  const std::vector<Case> cases = {
      {"target", [&](macosRuntime& rt) { return rt.launch(ctx, rt.applicationPath, "@endpoint"); }, true, "target",
       true, 0},
      {"target elsewhere", [&](macosRuntime& rt) { return rt.launch(ctx, "/Applications/Other.app", "@endpoint"); },
       false},
      {"last known good", [&](macosRuntime& rt) { return rt.relaunch(ctx, rt.applicationPath, 0); }, true, "lkg",
       false, 0},
      {"last known good, retried", [&](macosRuntime& rt) { return rt.relaunch(ctx, rt.applicationPath, 7); }, true,
       "lkg", false, 7},
      {"last known good elsewhere", [&](macosRuntime& rt) { return rt.relaunch(ctx, rt.applicationPath + "x", 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace::testOperation op;
    std::vector<std::string> asked;
    // A fixed boot session replaces the real lookup, so the outcome does not depend on the machine
    // running the test.
    op.controller.effects.bootSession = [](const base::Context&) -> base::Result<std::string> {
      return std::string(workspace::kTestBootSession);
    };
    op.controller.effects.launch = [&](const base::Context&, std::string_view role, const std::string& path,
                                       const std::string& endpoint,
                                       const operation::Reference&) -> base::Result<int64_t> {
      // The endpoint comes last, so a launch without one leaves a trailing space, as in "lkg", the
      // path and then nothing. The expected string is built the same way.
      asked.push_back(std::string(role) + " " + path + " " + endpoint);
      return base::NewError("workspace service unavailable");
    };
    // Has to be set before the controller is copied into the shared pointer below, since the
    // runtime works with that copy.
    if (c.endpoint) op.controller.healthEndpoint = "@endpoint";
    macosRuntime rt;
    // The hooks compare the requested path with this one, so it must equal the controller's for
    // the accepted cases.
    rt.applicationPath = op.controller.applicationPath;
    wireMacosWorkspace(rt, std::make_shared<const workspace::macosWorkspaceController>(op.controller));
    ASSERT_TRUE(rt.launch && rt.relaunch && rt.terminate);

    base::Result<protocol::ProcessSnapshot> got = c.call(rt);
    ASSERT_FALSE(got.ok());
    if (!c.reached) {
      EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
      EXPECT_TRUE(asked.empty());
      continue;
    }
    // The failure has to be the workspace service's own, not the refusal used for a wrong path;
    // otherwise the launch would not really have been attempted.
    EXPECT_FALSE(base::Is(got.error(), errMacosRuntimeRejected()));
    EXPECT_EQ(asked, std::vector<std::string>{c.role + " " + rt.applicationPath + " " + (c.endpoint ? "@endpoint" : "")});
    // The record is found although the service failed, so what was asked for and under which
    // authorization stays known after a failed launch.
    auto record = op.controller.readRecord(c.role);
    ASSERT_TRUE(record.ok() && record->Found);
    EXPECT_EQ(record->Record.Authorization, c.authorization);
  }
}

// ---- Construction ----

class SilentOpen : public helperdaemon::PlainBehaviour {
 public:
  // Takes the open request but sends no reply, so the connecting side waits until its own limit
  // ends the exchange.
  void Open(const helperwire::OpenRequest&, helperdaemon::OpenAnswer& answer) override { answer.How.Silent = true; }
};

// The test install helper daemon on a socket in a temporary directory, which the injected dial
// reaches whatever helper socket path construction dials.
class MacosRuntimeConstructionTest : public ::testing::Test {
 protected:
  // Both paths are only names that the dial records. Nothing is created at either, and the
  // connection goes to the daemon's socket in the temporary directory.
  static constexpr const char* kConfigured = "/var/run/com.zantor.document.updater.helper.v2.sock";
  static constexpr const char* kRecovery = "/var/run/com.zantor.document.updater.recovery.sock";

  void SetUp() override { Prepare({}); }

  // May be called again within a test to build the operation anew in the same directory. The
  // reference is taken from the new operation each time, since an old id or digest would no longer
  // belong to it.
  void Prepare(const operationfixture::Options& options) {
    op_ = operationfixture::PrepareOperation(dir_.path(), options);
    ref_ = {op_.operationId, op_.requestDigest};
  }

  // A test that leaves this out has no daemon, and the dial then fails with errNoHelper.
  void StartDaemon(std::shared_ptr<helperdaemon::Behaviour> behaviour = std::make_shared<helperdaemon::PlainBehaviour>()) {
    auto daemon = helperdaemon::Daemon::Start(dir_.Join("helper.sock"), std::move(behaviour));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    daemon_ = std::move(daemon).value();
  }

  macosRuntimePlatform Platform() {
    macosRuntimePlatform p;
    p.configuredSocketPath = kConfigured;
    p.dial = [this](const base::Context& ctx, const std::string& path) -> base::Result<std::unique_ptr<base::Conn>> {
      dialled_.push_back(path);
      // Kept as an optional, so that dialling without a limit can be told from a limit that is
      // wrong.
      dialDeadlines_.push_back(ctx.Deadline());
      if (!daemon_) return errNoHelper();
      ASSIGN_OR_RETURN(std::unique_ptr<base::SocketConn> conn, base::DialUnix(ctx, daemon_->path()));
      return std::unique_ptr<base::Conn>(std::move(conn));
    };
    p.wireWorkspace = [this](macosRuntime& runtime, const std::string& userData, const operation::Reference& ref,
                             const protocol::OperationRequestDocument&) -> Error {
      // Recorded before the error is returned, so the list shows that wiring was attempted even
      // when it was set to fail.
      wired_.push_back(userData + " " + ref.OperationID + " " + runtime.applicationPath);
      if (workspaceErr_) return workspaceErr_;
      // Sets the launch hook alone, which is enough for the checks made on a constructed runtime.
      runtime.launch = [](const base::Context&, const std::string&, const std::string&)
          -> base::Result<protocol::ProcessSnapshot> { return kLaunched; };
      return Error();
    };
    p.newEndpoint = [](const protocol::SourcePrincipal&) -> base::Result<std::shared_ptr<health::Endpoint>> {
      return std::shared_ptr<health::Endpoint>(std::make_shared<quietEndpoint>());
    };
    return p;
  }

  // The defaults describe a valid installation, so a test names only the argument it wants to
  // break. The context is passed on by address and has to live only as long as the call.
  base::Result<std::unique_ptr<macosRuntime>> Build(const base::Context& ctx,
                                                    const std::string& socket = kConfigured,
                                                    const std::string& identifier = "com.zantor.document",
                                                    const std::string& bundle = "Zantor Document.app") {
    return newMacosRuntimeWith(&ctx, dir_.path(), socket, bundle, identifier, ref_, op_.RequestDocument(), Platform());
  }

  // Recovery mode is chosen by a context value holding the socket path, not by an argument, so the
  // other arguments stay the same in both modes.
  static base::Context Recovery(const std::string& path = kRecovery) {
    return base::WithValue(base::Context::Background(), std::string(recoveryHelperContextKey), path);
  }

  // The daemon notices the end of a connection some time after the runtime closes it. Tests wait
  // here before they read the final records; reading straight away would be a race.
  bool ConnectionEnded() {
    return daemon_->WaitFor([](const std::vector<helperdaemon::ConnectionRecord>& r) { return !r.empty() && r[0].Ended; });
  }

  // Declared before the daemon and therefore destroyed after it, so the daemon is gone before the
  // directory that holds its socket.
  operationfixture::TempDir dir_;
  operationfixture::PreparedOperation op_;
  operation::Reference ref_;
  std::unique_ptr<helperdaemon::Daemon> daemon_;
  std::vector<std::string> dialled_;
  std::vector<std::optional<base::SteadyTime>> dialDeadlines_;
  std::vector<std::string> wired_;
  Error workspaceErr_;
};

TEST_F(MacosRuntimeConstructionTest, OpensTheHelperSessionAndFillsTheRuntime) {
  StartDaemon();
  const auto start = std::chrono::steady_clock::now();
  auto built = Build(base::Context::Background());
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  macosRuntime& rt = **built;

  // One bound from dialling through the ready answer.
  EXPECT_EQ(dialled_, std::vector<std::string>{kConfigured});
  ASSERT_TRUE(dialDeadlines_.at(0));
  // The deadline is already set when dialling starts, and it lies 390s after a moment inside the
  // call, hence the two-sided comparison.
  EXPECT_GE(*dialDeadlines_[0], start + 390s);
  EXPECT_LE(*dialDeadlines_[0], end + 390s);

  const auto records = daemon_->Connections();
  ASSERT_EQ(records.size(), 1u);
  // An ordinary start sends two descriptor messages; recovery sends only the first, as the
  // recovery test checks.
  ASSERT_EQ(records[0].Messages.size(), 2u) << "artifact and source descriptor messages";
  ASSERT_TRUE(records[0].Open && records[0].OpenReply);
  EXPECT_EQ(records[0].Open->OperationID, op_.operationId);
  // Opening the session must not yet ask the helper to do anything.
  EXPECT_TRUE(records[0].Actions.empty());

  EXPECT_NE(rt.helper, nullptr);
  EXPECT_FALSE(rt.helperFinalized);
  EXPECT_EQ(rt.applicationPath, "/Applications/Zantor Document.app");
  EXPECT_EQ(rt.applicationIdentifier, "com.zantor.document");
  EXPECT_EQ(rt.product, buildProductIdentifier);
  EXPECT_EQ(rt.edition, buildEdition);
  EXPECT_EQ(rt.providerBundleName, buildProviderBundleName);
  EXPECT_EQ(rt.finalizeTimeout, 390s);
  EXPECT_EQ(rt.endpoint, nullptr);
  EXPECT_FALSE(rt.pending);
  EXPECT_EQ(rt.responseTimeout, base::Duration::zero());
  EXPECT_TRUE(rt.newEndpoint && rt.launch && rt.verifyInstalled && rt.verifyCapability && rt.currentPrincipal);
  EXPECT_EQ(wired_, std::vector<std::string>{dir_.path() + " " + op_.operationId + " " + rt.applicationPath});

  // Closing never finalizes; the helper sees the connection end.
  EXPECT_FALSE(rt.close(base::Context::Background()));
  ASSERT_TRUE(ConnectionEnded());
  EXPECT_TRUE(daemon_->Connections()[0].Actions.empty());
}

// When construction fails before the helper is dialled, no helper has taken over the operation.
// Outside recovery the error says so through errMacosNativeOwnerAbsent; in recovery it must not,
// because there the marker would be a claim nobody has checked.
TEST_F(MacosRuntimeConstructionTest, RefusalsBeforeTheHelperCarryTheOwnerMarkerOutsideRecovery) {
  StartDaemon();
  const std::string rollbackInstaller = dir_.Join("updater/cache/artifacts/installer-" +
                                                  op_.request.Rollback.Version + ".pkg");
  struct Case {
    // The defaults are valid, so each case spells out only what it breaks, either an argument or,
    // through arrange, a file on disk.
    const char* name;
    std::function<void()> arrange;
    std::string socket = kConfigured;
    std::string identifier = "com.zantor.document";
    std::string bundle = "Zantor Document.app";
    bool refusedInRecovery = true;
  };
  std::vector<Case> cases = {
      {"socket outside /var/run", [] {}, "/tmp/helper.sock"},
      {"identifier with a space", [] {}, kConfigured, "com.zantor document"},
      {"bundle name with a slash", [] {}, kConfigured, "com.zantor.document", "a/b.app"},
      {"rollback installer of the wrong kind",
       [&] {
         operationfixture::Options options;
         // Edits the request while the operation is being prepared, so the wrong kind is part of
         // the document that the digest is taken from.
         options.editRequest = [](protocol::OperationRequestPayload& r) {
           r.Rollback.Installer.Kind = std::string(protocol::CacheEntryKindReleaseManifest);
         };
         Prepare(options);
       }},
      {"cache file behind a symbolic link",
       [&] {
         // The content stays the same and readable through the link, so the link itself is the
         // only reason to refuse.
         ASSERT_EQ(::rename(rollbackInstaller.c_str(), (rollbackInstaller + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((rollbackInstaller + ".real").c_str(), rollbackInstaller.c_str()), 0);
       }},
      {"request document missing", [&] { ASSERT_EQ(::unlink(op_.Path("request.json").c_str()), 0); }, kConfigured,
       "com.zantor.document", "Zantor Document.app", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool recovery : {false, true}) {
      SCOPED_TRACE(recovery ? "recovery" : "ordinary");
      (void)::unlink(rollbackInstaller.c_str());  // a link an earlier case left
      // Rebuilds the operation for every run, because arrange may have removed or moved its files.
      Prepare({});
      c.arrange();
      dialled_.clear();
      auto built = Build(recovery ? Recovery() : base::Context::Background(), c.socket, c.identifier, c.bundle);
      // Only the missing request document is no obstacle in recovery, which therefore succeeds and
      // dials the recovery socket.
      if (recovery && !c.refusedInRecovery) {
        // The request document is never opened in recovery mode.
        ASSERT_TRUE(built.ok()) << built.error().Message();
        EXPECT_EQ(dialled_, std::vector<std::string>{kRecovery});
        continue;
      }
      ASSERT_FALSE(built.ok());
      EXPECT_TRUE(base::Is(built.error(), errMacosRuntimeRejected())) << built.error().Message();
      EXPECT_EQ(base::Is(built.error(), errMacosNativeOwnerAbsent()), !recovery);
      // The refusal must come before dialling, since the marker would be wrong once a helper had
      // been contacted.
      EXPECT_TRUE(dialled_.empty());
    }
  }
}

TEST_F(MacosRuntimeConstructionTest, RecoveryModeDialsTheGivenSocketWithoutSourceFiles) {
  StartDaemon();
  auto built = Build(Recovery());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(dialled_, std::vector<std::string>{kRecovery});
  const auto records = daemon_->Connections();
  ASSERT_EQ(records.size(), 1u);
  // One message instead of two: the source descriptors are left out, and the byte shows that the
  // remaining one is for the artifacts.
  ASSERT_EQ(records[0].Messages.size(), 1u);
  EXPECT_EQ(records[0].Messages[0].Byte, helperprotocol::artifactMessageByte);
  EXPECT_FALSE((*built)->close(base::Context::Background()));

  // The configured socket, or one that breaks the rule, is no recovery socket.
  for (const std::string& path : {std::string(kConfigured), std::string("/var/run/x y.sock")}) {
    SCOPED_TRACE(path);
    dialled_.clear();
    auto refused = Build(Recovery(path));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), errMacosRuntimeRejected()));
    EXPECT_FALSE(base::Is(refused.error(), errMacosNativeOwnerAbsent()));
    EXPECT_TRUE(dialled_.empty());
  }
}

TEST_F(MacosRuntimeConstructionTest, AHelperThatCannotBeReachedTookNoCharge) {
  // Nobody listening: the dial error, marked outside recovery mode only.
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "recovery" : "ordinary");
    auto built = Build(recovery ? Recovery() : base::Context::Background());
    ASSERT_FALSE(built.ok());
    EXPECT_TRUE(base::Is(built.error(), errNoHelper()));
    EXPECT_EQ(base::Is(built.error(), errMacosNativeOwnerAbsent()), !recovery);
  }
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(dialled_, (std::vector<std::string>{kConfigured, kRecovery}));
}

TEST_F(MacosRuntimeConstructionTest, FailuresAfterDiallingPassThroughWithoutTheMarker) {

  // A helper that never answers the open request: the connection bound, shortened through the
  // context, ends construction and the connection is closed.
  StartDaemon(std::make_shared<SilentOpen>());
  // A context derived from this one cannot outlast it, so 300ms takes the place of the usual 390s.
  auto built = Build(base::WithTimeout(base::Context::Background(), 300ms));
  ASSERT_FALSE(built.ok());
  // Both errors must be present: the reply frame could not be read, and the reason was the
  // deadline.
  EXPECT_TRUE(base::Is(built.error(), helperwire::errInvalidFrame())) << built.error().Message();
  EXPECT_TRUE(base::Is(built.error(), base::ErrDeadlineExceeded())) << built.error().Message();
  // The helper has received the request and may have acted on it, so the runtime can no longer say
  // that nobody owns the operation.
  EXPECT_FALSE(base::Is(built.error(), errMacosNativeOwnerAbsent()));
  ASSERT_TRUE(ConnectionEnded());
  EXPECT_TRUE(daemon_->Connections()[0].Open.has_value()) << "the exchange really waited for the answer";
}

// Wiring comes after the helper session is open, so its failure has to close that session again,
// without an action and without the marker.
TEST_F(MacosRuntimeConstructionTest, AFailedWorkspaceClosesTheHelperUnanswered) {
  StartDaemon();
  workspaceErr_ = base::NewError("workspace refused");
  auto built = Build(base::Context::Background());
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(base::Is(built.error(), workspaceErr_));
  EXPECT_FALSE(base::Is(built.error(), errMacosNativeOwnerAbsent()));
  ASSERT_TRUE(ConnectionEnded());
  EXPECT_TRUE(daemon_->Connections()[0].Actions.empty());
}

TEST_F(MacosRuntimeConstructionTest, TheFactoryRefusesAContinuationAndStepsActionsThroughTheJournaledHelper) {
  StartDaemon();
  // Passing a process snapshot asks to continue an earlier run. That is refused before anything is
  // dialled or wired, as the two empty lists show.
  auto refused = newOperationRuntimeWith(base::Context::Background(), dir_.path(), ref_,
                                         protocol::ProcessSnapshot{42, "linux:1:000001"}, op_.RequestDocument(),
                                         op_.initialState, nullptr, nullptr, Platform());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errMacosRuntimeRejected()));
  EXPECT_FALSE(base::Is(refused.error(), errMacosNativeOwnerAbsent()));
  EXPECT_TRUE(dialled_.empty());
  EXPECT_TRUE(wired_.empty());

  // The runtime steps actions through the helper, each exchange journaled; a restart endpoint
  // becomes the runtime's, so closing the runtime closes it.
  auto store = operation::Open(op_.userDataPath, op_.operationId, op_.requestDigest);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto journal =
      operationDiagnostics::newOperationDiagnostics(std::shared_ptr<operation::Store>(std::move(*store)), op_.operationId);
  // Kept by the test as well, so its closes can be counted after the runtime has taken it over.
  auto restart = std::make_shared<quietEndpoint>();
  auto created = newOperationRuntimeWith(base::Context::Background(), dir_.path(), ref_, std::nullopt,
                                         op_.RequestDocument(), op_.initialState, restart, journal, Platform());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // Goes through the general entry point with an action name, so the choice of the effect is
  // covered along with the exchange.
  auto prepared = (*created)->execute(base::Context::Background(), std::string(coordinator::ActionPrepareInstall),
                                      op_.RequestDocument(), op_.initialState);
  ExpectEvent(prepared, coordinator::EventInstallPrepared);
  // Running an action must leave the endpoint open; it is closed with the runtime and only once.
  EXPECT_EQ(restart->closes, 0);
  EXPECT_FALSE((*created)->close(base::Context::Background()));
  EXPECT_EQ(restart->closes, 1);
  ASSERT_TRUE(ConnectionEnded());
  const auto records = daemon_->Connections();
  ASSERT_EQ(records[0].Actions.size(), 1u) << "prepared, never finalized";
  EXPECT_EQ(records[0].Actions[0].Verb, transaction::VerbPrepare);

  // Closed before the file is read, so that no entry can be added behind the reader.
  journal->close();
  std::vector<std::string> helperEvents;
  for (const auto& entry : operationfixture::JSONLines(op_.Path("coordinator.jsonl"))) {
    // The journal may hold entries from other components. Only the helper's count here, and the
    // single one expected shows that neither opening nor closing the session is logged as an
    // action.
    if (entry["component"] == "helper") helperEvents.push_back(entry["event"].get<std::string>() + " " +
                                                               entry["details"]["verb"].get<std::string>());
  }
  EXPECT_EQ(helperEvents, std::vector<std::string>{"action.completed prepare"});
}

// A null context is refused as an error before any dialling, although everything else passed in is
// valid.
TEST_F(MacosRuntimeConstructionTest, WithoutAContextNothingIsOpened) {
  auto built = newMacosRuntimeWith(nullptr, dir_.path(), kConfigured, "Zantor Document.app", "com.zantor.document",
                                   ref_, op_.RequestDocument(), Platform());
  EXPECT_TRUE(base::Is(built.error(), errMacosRuntimeRejected()));
  EXPECT_TRUE(dialled_.empty());
}

}  // namespace
}  // namespace ravelon
