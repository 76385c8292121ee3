#include "ravelon/runtime.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/action.h"
#include "fakeruntime/fakeruntime.h"

namespace ravelon {
namespace {

using fakeruntime::ScriptedRuntime;

protocol::OperationStateDocument stateIn(std::string_view phase) {
  protocol::OperationStateDocument s;
  s.Phase = std::string(phase);
  return s;
}

TEST(InterpretedRuntimeTest, EachRuntimeActionReachesExactlyItsEffect) {
  struct Case {
    std::string_view action;
    std::string effect;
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
    auto fake = std::make_shared<ScriptedRuntime>();
    // Every action gets a distinct answer; only this one's may come back.
    for (std::string_view a : coordinator::allActions) fake->Script(a, fakeruntime::Event(std::string(a) + "-answer"));
    fake->Script(c.action, fakeruntime::Fails(broke));
    auto runtime = fakeruntime::Interpreted(fake);
    const std::string phase = "PHASE-" + std::string(c.action);

    effectResult first = runtime->execute(base::Context::Background(), std::string(c.action), {}, stateIn(phase));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->Kind, std::string(c.action) + "-answer");
    effectResult second = runtime->execute(base::Context::Background(), std::string(c.action), {}, stateIn(phase));
    EXPECT_EQ(second.error(), broke) << "the effect's error comes back unchanged";

    EXPECT_EQ(fake->effects(), (std::vector<std::string>{c.effect, c.effect}));
    EXPECT_EQ(fake->calls().back().phase, c.withState ? phase : "");
  }
}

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
  interpretedRuntime noWait(fake, fake, nullptr);
  EXPECT_TRUE(base::Is(noWait.execute(ctx, install, {}, {}).error(), errRuntimeActionRejected()));
  EXPECT_TRUE(fake->calls().empty());

  interpretedRuntime noLifecycle(fake, nullptr, fake->processWait());
  EXPECT_TRUE(base::Is(noLifecycle.complete(ctx, {}), errRuntimeActionRejected()));
  EXPECT_FALSE(noLifecycle.close(ctx));
  EXPECT_TRUE(fake->calls().empty());

  // With a lifecycle both are forwarded with their answers.
  fake->completeErr = base::NewError("complete broke");
  fake->closeErr = base::NewError("close broke");
  interpretedRuntime whole(fake, fake->processWait());
  EXPECT_EQ(whole.complete(ctx, {}), fake->completeErr);
  EXPECT_EQ(whole.close(ctx), fake->closeErr);
  ASSERT_EQ(fake->calls().size(), 2u);
}

TEST(OperationRuntimeFactoryTest, ThisBuildRefusesAndMarksTheOwnerAbsentOutsideRecovery) {
  const base::Context plain = base::Context::Background();
  const base::Context recovery =
      base::WithValue(plain, std::string(recoveryHelperContextKey), std::string("/var/run/x.sock"));
  struct Case {
    const char* name;
    base::Context ctx;
    std::optional<protocol::ProcessSnapshot> continuation;
    bool marker;
  };
  const std::vector<Case> cases = {
      {"ordinary run", plain, std::nullopt, true},
      {"recovery run", recovery, std::nullopt, false},
      {"restart continuation", plain, protocol::ProcessSnapshot{42, "linux:1:000001"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = newOperationRuntime(c.ctx, "/u", {}, c.continuation, {}, {}, nullptr, nullptr);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(base::Is(created.error(), errMacosRuntimeRejected()));
    EXPECT_EQ(base::Is(created.error(), errMacosNativeOwnerAbsent()), c.marker);
  }
}

}  // namespace
}  // namespace ravelon
