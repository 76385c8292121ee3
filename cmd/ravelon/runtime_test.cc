/*
 * Checks how actions are routed to a platform runtime, and how the factory answers when no install
 * helper can be reached. The first tests put an interpreted runtime in front of a scripted fake,
 * which hands out prepared answers per action and records the calls that got through to it. What a
 * test asserts is therefore both the answer that came back and the record the fake kept. The last
 * test leaves the fake out and passes a prepared operation on disk to the real factory, telling
 * the failures apart by their error identity.
 */
#include "ravelon/runtime.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/action.h"
#include "fakeruntime/fakeruntime.h"
#include "health/test_util.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace ravelon {
namespace {

using fakeruntime::ScriptedRuntime;

// Only the phase is set. It serves as a marker that shows whether the state handed to the runtime
// got as far as the effect.
protocol::OperationStateDocument stateIn(std::string_view phase) {
  protocol::OperationStateDocument s;
  s.Phase = std::string(phase);
  return s;
}

// Runs each action twice, once for an event and once for an error, so that both kinds of answer
// are seen to pass through untouched.
TEST(InterpretedRuntimeTest, EachRuntimeActionReachesExactlyItsEffect) {
  struct Case {
    std::string_view action;
    std::string effect;
    // True where the effect takes a state in its signature. The fake then records the phase of
    // that state, and an empty phase otherwise.
    bool withState;
  };
  const std::vector<Case> cases = {
      {coordinator::ActionPrepareInstall, "prepareInstall", false},
      {coordinator::ActionInstall, "install", false},
      {coordinator::ActionReconcileInstall, "reconcileInstall", true},
      {coordinator::ActionVerifyInstalledVersion, "verifyTarget", true},
      {coordinator::ActionLaunchTarget, "launchTarget", false},
      {coordinator::ActionWaitForHealth, "waitForHealth", true},
      {coordinator::ActionWaitForProcesses, "waitForProcesses", true},
      {coordinator::ActionResumeAfterRestart, "resumeAfterRestart", true},
      {coordinator::ActionRollback, "rollback", false},
      {coordinator::ActionReconcileRollback, "reconcileRollback", true},
      {coordinator::ActionVerifyRollback, "verifyRollback", false},
      {coordinator::ActionLaunchLKG, "launchLKG", true},
  };
  const base::Error broke = base::NewError("effect broke");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action));
    // A new fake for each case keeps the recorded calls of one action out of the next.
    auto fake = std::make_shared<ScriptedRuntime>();
    // Every action gets a distinct answer; only this one's may come back.
    for (std::string_view a : coordinator::allActions) fake->Script(a, fakeruntime::Event(std::string(a) + "-answer"));
    // Answers for one action are used up in the order they were scripted: the event goes to the
    // first call below and this failure to the second.
    fake->Script(c.action, fakeruntime::Fails(broke));
    auto runtime = fakeruntime::Interpreted(fake);
    const std::string phase = "PHASE-" + std::string(c.action);

    effectResult first = runtime->execute(base::Context::Background(), std::string(c.action), {}, stateIn(phase));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->Kind, std::string(c.action) + "-answer");
    effectResult second = runtime->execute(base::Context::Background(), std::string(c.action), {}, stateIn(phase));
    EXPECT_EQ(second.error(), broke) << "the effect's error comes back unchanged";

    // Comparing the whole list also rules out an additional effect being run beside the expected
    // one.
    EXPECT_EQ(fake->effects(), (std::vector<std::string>{c.effect, c.effect}));
    EXPECT_EQ(fake->calls().back().phase, c.withState ? phase : "");
  }
}

// Every action has an answer ready in the fake, so a refusal can only come from the interpreter.
// The last three names are near misses: an effect's name, an empty name and one with a trailing
// space, which shows that names are matched exactly.
TEST(InterpretedRuntimeTest, RefusesWhatTheStateMachineDoesItselfAndUnknownNames) {
  auto fake = std::make_shared<ScriptedRuntime>();
  for (std::string_view a : coordinator::allActions) fake->Script(a, fakeruntime::Event("ANSWER"));
  auto runtime = fakeruntime::Interpreted(fake);
  for (std::string action : {std::string(coordinator::ActionPrepareQuit), std::string(coordinator::ActionCommit),
                             std::string(coordinator::ActionRecordRollbackAttempt),
                             std::string(coordinator::ActionPublishResult), std::string("install"), std::string(""),
                             std::string("INSTALL ")}) {
    SCOPED_TRACE(action);
    effectResult r = runtime->execute(base::Context::Background(), action, {}, {});
    EXPECT_TRUE(base::Is(r.error(), errRuntimeActionRejected()));
  }
  EXPECT_TRUE(fake->calls().empty());
}

TEST(InterpretedRuntimeTest, MissingPartsAreRefused) {
  auto fake = std::make_shared<ScriptedRuntime>();
  fake->Script(coordinator::ActionInstall, fakeruntime::Event("ANSWER"));
  const base::Context ctx = base::Context::Background();
  const std::string install(coordinator::ActionInstall);

  interpretedRuntime noEffects(nullptr, fake, fake->processWait());
  EXPECT_TRUE(base::Is(noEffects.execute(ctx, install, {}, {}).error(), errRuntimeActionRejected()));
  // Install does not use the process wait, yet it is refused without one: the parts are checked as
  // a whole before the action is looked at.
  interpretedRuntime noWait(fake, fake, nullptr);
  EXPECT_TRUE(base::Is(noWait.execute(ctx, install, {}, {}).error(), errRuntimeActionRejected()));
  EXPECT_TRUE(fake->calls().empty());

  // Without a lifecycle, completion is an error because a result would be lost, while close
  // succeeds because there is nothing to close.
  interpretedRuntime noLifecycle(fake, nullptr, fake->processWait());
  EXPECT_TRUE(base::Is(noLifecycle.complete(ctx, {}), errRuntimeActionRejected()));
  EXPECT_FALSE(noLifecycle.close(ctx));
  EXPECT_TRUE(fake->calls().empty());

  // With a lifecycle both are forwarded with their answers.
  fake->completeErr = base::NewError("complete broke");
  // Two different errors, so that a completion forwarded to close, or the reverse, would be
  // noticed.
  fake->closeErr = base::NewError("close broke");
  interpretedRuntime whole(fake, fake->processWait());
  EXPECT_EQ(whole.complete(ctx, {}), fake->completeErr);
  EXPECT_EQ(whole.close(ctx), fake->closeErr);
  // One completion and one close. The refused calls above added nothing to this record.
  ASSERT_EQ(fake->calls().size(), 2u);
}

// This build's factory with a real prepared operation: it builds the runtime on the install helper
// (a recovery run dials the recovery socket it was given), refuses only a restart continuation,
// and outside a recovery run marks a failure that came before any helper was contacted.
TEST(OperationRuntimeFactoryTest, TheBuildsRuntimeReachesForTheInstallHelper) {
  operationfixture::TempDir dir;
  const base::Context plain = base::Context::Background();
  // A recovery socket nobody listens on.
  const std::string absent = "/var/run/fenra-runtime-test-" + health::testutil::RandomDigest().substr(0, 16) + ".sock";
  // The socket path travels as a context value, which is how a recovery run is told from an
  // ordinary one here.
  const base::Context recovery = base::WithValue(plain, std::string(recoveryHelperContextKey), absent);
  struct Case {
    const char* name;
    base::Context ctx;
    std::optional<protocol::ProcessSnapshot> continuation;
    bool cacheFiles;
    bool rejected;  // errMacosRuntimeRejected
    bool marker;    // errMacosNativeOwnerAbsent
    int dialErrno;  // the helper was dialled and this was the answer; 0: never dialled
  };
  // Each row leaves one reason to fail. The continuation has its cache files and is refused all
  // the same, without the marker; the ordinary run lacks its installers and carries both errors;
  // the recovery run gets as far as dialling, and ENOENT from the absent socket path proves that
  // it did.
  const std::vector<Case> cases = {
      {"restart continuation", plain, protocol::ProcessSnapshot{42, "linux:1:000001"}, true, true, false, 0},
      {"ordinary run whose installers are missing", plain, std::nullopt, false, true, true, 0},
      {"recovery run", recovery, std::nullopt, true, false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operationfixture::Options options;
    options.cacheFiles = c.cacheFiles;
    const operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.Join(c.name), options);
    auto created = newOperationRuntime(c.ctx, op.userDataPath, {op.operationId, op.requestDigest}, c.continuation,
                                       op.RequestDocument(), op.initialState, nullptr, nullptr);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(base::Is(created.error(), errMacosRuntimeRejected()), c.rejected) << created.error().Message();
    EXPECT_EQ(base::Is(created.error(), errMacosNativeOwnerAbsent()), c.marker) << created.error().Message();
    if (c.dialErrno != 0) {
      EXPECT_TRUE(base::IsErrno(created.error(), c.dialErrno)) << created.error().Message();
    }
  }
}

}  // namespace
}  // namespace ravelon
