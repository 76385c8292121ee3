/*
 * Drives runWith from end to end against an operation prepared in a temporary directory, with a
 * scripted runtime in place of the platform's. A test first puts the stored state, the script and
 * the environment in place, then runs, and then judges the run from outside: exit code,
 * result.json, state.json, the coordinator.jsonl journal, the readiness pipe and the calls the
 * runtime recorded. The fixture holds the current operation, runtime and environment as members
 * that Run reads at call time, so table-driven tests swap them per case. A new ScriptedRuntime has
 * to be wrapped in a new factory before the run, or the environment still leads to the earlier
 * one.
 */
#include "ravelon/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/action.h"
#include "fakeruntime/fakeruntime.h"
#include "nlohmann/json.hpp"
#include "operation/store.h"
#include "operationfixture/lock_holder.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"
#include "ravelon/readiness.h"
#include "ravelon/run_driver.h"

namespace ravelon {
namespace {

using fakeruntime::Event;
using fakeruntime::Failed;
using fakeruntime::Fails;
using fakeruntime::ScriptedRuntime;
using fakeruntime::WithProcess;
using nlohmann::json;
using operationfixture::DescribeTree;
using operationfixture::Exists;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using protocol::OperationStateDocument;

// The two snapshots differ in pid and start identity, so a launched target cannot be mistaken for
// a launched rollback version. The pid 4242 is looked for again in the journal's processId.
const protocol::ProcessSnapshot kTarget{4242, "linux:77:000001"};
const protocol::ProcessSnapshot kLKG{4343, "linux:78:000001"};

// The error lives in a function-local static, so the returned reference stays valid and callers
// share one instance.
const base::Error& errBroke() {
  static const base::Error err = base::NewError("effect broke");
  return err;
}

// The read end of a pipe whose write end the run takes as its readiness descriptor.
class readinessPipe {
 public:
  // The write end is handed over at once and no copy is kept here, so end of file on the read end
  // shows that the run closed it. The pipe gets whatever numbers the system has free; the claim
  // makes this descriptor serve a run that is invoked with "--readiness-fd 3".
  readinessPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = base::UniqueFd(fds[0]);
    claimReadinessDescriptor(fds[1]);
    // Non-blocking reads let both readers return at once: with the write end open and nothing
    // buffered, read gives -1 instead of hanging the test.
    EXPECT_EQ(::fcntl(read_.get(), F_SETFL, O_NONBLOCK), 0);
  }
  // What has arrived so far (without waiting).
  std::string Available() const {
    // Reading consumes, so a second call returns only what arrived after the first. The loop ends
    // on end of file and on "nothing yet" alike; Drain is the one that tells them apart.
    std::string out;
    char buf[16];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Everything until end of file; fails the test when the write end is still open.
  std::string Drain() const {
    std::string out;
    char buf[16];
    for (;;) {
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Zero is end of file. With the write end still open the non-blocking read returns -1
      // instead, which fails here and prints errno.
      EXPECT_EQ(n, 0) << "readiness descriptor still open (errno " << errno << ")";
      return out;
    }
  }

 private:
  base::UniqueFd read_;
};

// An endpoint that records its closing.
class closingEndpoint final : public health::Endpoint {
 public:
  // No connection can ever be accepted; these tests only care who closes the endpoint and how
  // often.
  base::Result<std::unique_ptr<health::Connection>> Accept(const base::Context&) override { return errBroke(); }
  std::string Address() const override { return "/nowhere/health.sock"; }
  base::Error Close() override {
    ++closes;
    return base::Error();
  }
  // Counts instead of flagging, so that a double close shows up as 2.
  int closes = 0;
};

// Builds a stored state as if earlier runs had got as far as `phase`. Fields not set here keep
// their initial values, while the sequence is 5 whatever the phase. Leaving out `target` clears
// the target process.
OperationStateDocument advanced(const OperationStateDocument& initial, std::string_view phase, uint8_t install,
                                std::optional<protocol::ProcessSnapshot> target = std::nullopt) {
  OperationStateDocument s = initial;
  s.Sequence = 5;
  s.Phase = std::string(phase);
  s.InstallAttempts = install;
  s.TargetProcess = std::move(target);
  return s;
}

// Prepares a fresh operation for each test and offers readers for what a run leaves behind. The
// readers go to the files on every call, so they show the state of the current op_ at that moment.
class RunWithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    op_ = PrepareOperation(dir_.path());
    // Starting from the build's own environment keeps the parts a test does not replace as they
    // are in a real run.
    env_ = defaultRunEnvironment();
    env_.runtimeFactory = fakeruntime::Factory(fake_);
    // Recovery authority is refused by default; a test of a settle or recovery invocation that
    // should get past the check has to replace this.
    env_.authorizeRecovery = [] { return base::NewError("not the recovery authority"); };
  }

  // The three positional arguments come first, in the order user data path, operation id, request
  // digest; flags follow them.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{op_.userDataPath, op_.operationId, op_.requestDigest};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  int Run(std::vector<std::string> extra = {}) {
    return runWith(base::Context::Background(), Args(std::move(extra)), &clock_, env_);
  }

  // The journal as parsed lines.
  std::vector<json> Journal() const { return operationfixture::JSONLines(op_.Path("coordinator.jsonl")); }
  // "component:event" per entry, checking that sequence numbers count up from 1.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    uint64_t sequence = 0;
    for (const json& e : Journal()) {
      // The counter is raised before the comparison, so the first entry must carry 1. Entries
      // numbered 1, 2, 4 fail at the third, where 3 is expected.
      EXPECT_EQ(e["sequence"].get<uint64_t>(), ++sequence);
      EXPECT_EQ(e["operationId"], op_.operationId);
      out.push_back(e["component"].get<std::string>() + ":" + e["event"].get<std::string>());
    }
    return out;
  }
  // The details of the first entry of this event (at or after `from`).
  json Details(std::string_view event, size_t from = 0) const {
    // `from` is a zero-based index into the journal lines, needed when an event occurs more than
    // once. Only the event name is matched, not the component. An entry without details gives an
    // empty object.
    std::vector<json> all = Journal();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i]["event"] == event) return all[i].contains("details") ? all[i]["details"] : json::object();
    }
    // An ASSERT cannot be used in a function that returns a value, so a missing entry is recorded
    // as a failure and the caller goes on with an empty object.
    ADD_FAILURE() << "no journal entry " << event;
    return json::object();
  }

  std::optional<protocol::OperationResultDocument> Result() const {
    // A missing file is a legitimate outcome and gives nullopt without a failure; a file that does
    // not parse also gives nullopt but fails the test.
    if (!Exists(op_.Path("result.json"))) return std::nullopt;
    auto parsed = protocol::ParseOperationResultDocument(ReadFile(op_.Path("result.json")));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? std::optional(*parsed) : std::nullopt;
  }

  // Declared first, so it is destroyed last, after the members that refer to files inside it.
  TempDir dir_;
  PreparedOperation op_;
  // Shared with the factory, so the recorded calls can still be read after the run has closed its
  // runtime.
  std::shared_ptr<ScriptedRuntime> fake_ = std::make_shared<ScriptedRuntime>();
  runEnvironment env_;
  base::SystemClock clock_;
};

TEST_F(RunWithTest, CommittedRunSignalsReadyOnceBeforeTheFirstStepAndExitsZero) {
  readinessPipe readiness;
  std::vector<std::string> seenBeforeEffects;
  fake_->ScriptCommittedUpdate(kTarget);
  // Takes a reading before each effect. As readings consume the pipe, the ready byte can appear in
  // one element only, and its index shows when it was sent.
  fake_->beforeEffect = [&](const std::string&) { seenBeforeEffects.push_back(readiness.Available()); };

  const base::SteadyTime started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"--readiness-fd", "3"}), 0);
  // The runtime is closed under its own one-second bound.
  ASSERT_TRUE(fake_->calls().back().deadline);
  // The time of closing is not known exactly, only that it lies between `started` and now, so the
  // deadline must lie between those two plus one second. A close 20 ms after the start would give
  // started + 1.02 s.
  EXPECT_GE(*fake_->calls().back().deadline, started + std::chrono::seconds(1));
  EXPECT_LE(*fake_->calls().back().deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(seenBeforeEffects.empty());
  EXPECT_EQ(seenBeforeEffects[0], "\x01") << "the ready byte arrives before the first effect";
  for (size_t i = 1; i < seenBeforeEffects.size(); ++i) EXPECT_EQ(seenBeforeEffects[i], "");
  EXPECT_EQ(readiness.Drain(), "") << "exactly one byte, then the descriptor is closed";

  auto result = Result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, protocol::ResultStatusCommitted);
  ASSERT_EQ(fake_->factoryCalls().size(), 1u);
  EXPECT_TRUE(fake_->factoryCalls()[0].diagnostics);
  // A run from the first phase has no earlier launched application to listen for, and without the
  // recovery flag there is no helper socket to pass on.
  EXPECT_FALSE(fake_->factoryCalls()[0].restartEndpoint);
  EXPECT_FALSE(fake_->factoryCalls()[0].recoveryHelperSocketPath);
  EXPECT_EQ(fake_->calls().back().effect, "close");

  // The exact journal of a committed run, 21 entries: 4 before the first step, 2 for each of the 6
  // actions, one funnel stage after the verification and 4 at the end. The index arguments given
  // to Details further down depend on this order.
  std::vector<std::string> want = {"coordinator:process.started", "coordinator:operation.loaded",
                                   "coordinator:runtime.created", "coordinator:readiness.signalled"};
  for (std::string_view action :
       {coordinator::ActionWaitForProcesses, coordinator::ActionPrepareInstall, coordinator::ActionInstall,
        coordinator::ActionVerifyInstalledVersion, coordinator::ActionLaunchTarget, coordinator::ActionWaitForHealth}) {
    want.push_back("coordinator:action.started");
    want.push_back("coordinator:action.completed");
    // The "installed" stage is reported once the installed version is verified, not when the
    // installer returns; it lands at index 12.
    if (action == coordinator::ActionVerifyInstalledVersion) want.push_back("funnel:stage");
  }
  for (const char* e : {"coordinator:operation.completed", "funnel:stage", "coordinator:runtime.closed",
                        "coordinator:process.completed"}) {
    want.push_back(e);
  }
  EXPECT_EQ(Events(), want);

  EXPECT_EQ(Details("process.started"),
            (json{{"operatingSystem", "linux"}, {"resumeAfterRestart", false}, {"readinessTarget", "unixDescriptor"}}));
  // Whole objects are compared, so a field added to or dropped from the journal entry fails the
  // test as well as a changed value.
  EXPECT_EQ(Details("operation.loaded"), (json{{"outcome", "success"},
                                               {"platform", op_.request.TargetSystem.Platform},
                                               {"architecture", op_.request.TargetSystem.Arch},
                                               {"targetVersion", "1.2.8"},
                                               {"rollbackVersion", "1.2.7"},
                                               {"statePhase", "PREPARE_TO_QUIT"},
                                               {"stateSequence", 0},
                                               {"installAttempts", 0},
                                               {"rollbackAttempts", 0},
                                               {"sourceProcessCount", 1}}));
  EXPECT_EQ(Details("runtime.created"), (json{{"outcome", "success"}}));
  EXPECT_EQ(Details("readiness.signalled"), (json{{"outcome", "success"}}));
  // The state was loaded with sequence 0 in PREPARE_TO_QUIT, so the step to WAIT_FOR_PROCESS_EXIT
  // raised it to 1 before the first action was announced.
  EXPECT_EQ(Details("action.started"), (json{{"action", "WAIT_FOR_PROCESSES"},
                                             {"phase", "WAIT_FOR_PROCESS_EXIT"},
                                             {"stateSequence", 1},
                                             {"installAttempts", 0},
                                             {"rollbackAttempts", 0}}));
  // Index 12 is the "installed" stage; the launch starts at 13 and completes at 14, so the search
  // from 12 skips the four earlier completions and finds the launch.
  json launched = Details("action.completed", 12);
  EXPECT_EQ(launched["action"], "LAUNCH_TARGET");
  EXPECT_EQ(launched["event"], "TARGET_LAUNCHED");
  EXPECT_EQ(launched["outcome"], "success");
  EXPECT_EQ(launched["processId"], kTarget.PID);
  EXPECT_TRUE(launched["durationMs"].is_number_integer());
  EXPECT_EQ(Details("stage"), (json{{"stage", "installed"}, {"targetVersion", "1.2.8"}}));
  json completed = Details("operation.completed");
  EXPECT_EQ(completed["status"], "COMMITTED");
  EXPECT_EQ(completed["outcome"], "success");
  EXPECT_EQ(completed["completedAt"], result->CompletedAt);
  EXPECT_FALSE(completed.contains("failureCode"));
  // Searching from 13 passes over the "installed" stage at index 12 and finds the second stage
  // entry at 18.
  EXPECT_EQ(Details("stage", 13), (json{{"stage", "committed"}, {"targetVersion", "1.2.8"}}));
  EXPECT_EQ(Details("runtime.closed")["outcome"], "success");
  EXPECT_EQ(Details("process.completed"), (json{{"outcome", "committed"}, {"status", "COMMITTED"}}));
}

TEST_F(RunWithTest, AReadinessDescriptorThatIsNotOpenIsJournaledAndTheRunGoesOn) {
  // Leaves the run without a usable descriptor although its flag asks for the signal. The failure
  // to signal must reach the journal but neither the exit code nor the result.
  claimReadinessDescriptor(-1);
  fake_->ScriptCommittedUpdate(kTarget);
  EXPECT_EQ(Run({"--readiness-fd", "3"}), 0);
  json signalled = Details("readiness.signalled");
  EXPECT_EQ(signalled["outcome"], "failed");
  EXPECT_EQ(signalled["errorMessage"], "coordinator readiness pipe is invalid");
  EXPECT_EQ(Result()->Status, protocol::ResultStatusCommitted);
}

TEST_F(RunWithTest, RolledBackRunPublishesItsResultAndExits65) {
  // The acknowledgement never comes: the health wait reports the target failed.
  fake_->Script(coordinator::ActionWaitForProcesses, Event(coordinator::EventProcessesExited))
      .Script(coordinator::ActionPrepareInstall, Event(coordinator::EventInstallPrepared))
      .Script(coordinator::ActionInstall, Event(coordinator::EventInstallSucceeded))
      .Script(coordinator::ActionVerifyInstalledVersion, Event(coordinator::EventTargetVerified))
      .Script(coordinator::ActionLaunchTarget, WithProcess(coordinator::EventTargetLaunched, kTarget))
      .Script(coordinator::ActionWaitForHealth,
              Failed(coordinator::EventTargetFailed, protocol::FailureCodeHealthCheckFailed, protocol::PhaseHealthCheck))
      .Script(coordinator::ActionRollback, Event(coordinator::EventRollbackSucceeded))
      .Script(coordinator::ActionVerifyRollback, Event(coordinator::EventRollbackVerified))
      .Script(coordinator::ActionLaunchLKG, WithProcess(coordinator::EventLKGLaunched, kLKG));

  EXPECT_EQ(Run(), 65);
  auto result = Result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, protocol::ResultStatusRolledBack);
  // The effects list leaves out the final close, which is recorded in calls() only.
  EXPECT_EQ(fake_->effects(), (std::vector<std::string>{"waitForProcesses", "prepareInstall", "install", "verifyTarget",
                                                        "launchTarget", "waitForHealth", "rollback", "verifyRollback",
                                                        "launchLKG"}));
  // Five actions complete before the health wait. Starting at index 15 skips their entries, so the
  // first match is the sixth completion.
  json health = Details("action.completed", 15);
  EXPECT_EQ(health["action"], "WAIT_FOR_HEALTH");
  EXPECT_EQ(health["event"], "TARGET_FAILED");
  // The outcome tells whether the step itself ran without an error. The wait did its work and
  // reported TARGET_FAILED, so it counts as a success, and the target's failure is carried by
  // failureCode and failurePhase.
  EXPECT_EQ(health["outcome"], "success");
  EXPECT_EQ(health["failureCode"], "HEALTH_CHECK_FAILED");
  EXPECT_EQ(health["failurePhase"], "HEALTH_CHECK");
  // The failure that caused the rollback stays attached to the operation to the end, even though
  // the rollback itself went well.
  json completed = Details("operation.completed");
  EXPECT_EQ(completed["status"], "ROLLED_BACK");
  EXPECT_EQ(completed["failureCode"], "HEALTH_CHECK_FAILED");
  EXPECT_EQ(completed["failurePhase"], "HEALTH_CHECK");
  EXPECT_EQ(Details("exit"), (json{{"reason", "ROLLED_BACK"},
                                   {"failureCode", "HEALTH_CHECK_FAILED"},
                                   {"failurePhase", "HEALTH_CHECK"},
                                   {"restoredVersion", "1.2.7"}}));
  EXPECT_EQ(Details("process.completed"), (json{{"outcome", "nonCommitted"}, {"status", "ROLLED_BACK"}}));
}

// A caller may act on the rejected byte only if no helper can be working on the operation. When
// that is uncertain the run still captures the failure, but sends no signal at all.
TEST_F(RunWithTest, RuntimeCreationFailureCapturesAndSignalsRejectedOnlyWhenTheOwnerIsAbsent) {
  struct Case {
    const char* name;
    operationRuntimeFactory factory;
    bool ownerAbsent;
  };
  const std::vector<Case> cases = {
      // The cache files are missing: this build's factory stops before any helper is contacted.
      {"this build's factory", newOperationRuntime, true},
      {"a helper took charge", [](auto&&...) -> base::Result<std::unique_ptr<operationRuntime>> { return errBroke(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    operationfixture::Options options;
    // Makes this build's factory fail; the second factory ignores its arguments and fails
    // regardless.
    options.cacheFiles = false;
    // A new operation per case keeps the journal and the result of the first case out of the
    // second.
    op_ = PrepareOperation(dir.path(), options);
    env_.runtimeFactory = c.factory;
    readinessPipe readiness;

    EXPECT_EQ(Run({"--readiness-fd", "3"}), 70);
    if (!c.ownerAbsent) {
      // Nothing was written; the descriptor stays open until the process ends, as it would.
      EXPECT_EQ(readiness.Available(), "");
      // Claiming -1 gives up the pipe's write end, which the run left open. Without this, the
      // Drain below would find the pipe open and fail.
      claimReadinessDescriptor(-1);
    }
    // Byte 2 stands for rejected, where a successful start sends byte 1.
    EXPECT_EQ(readiness.Drain(), c.ownerAbsent ? "\x02" : "");
    auto result = Result();
    // Nothing had been installed yet, so the failure can be written as a final result that allows
    // another attempt.
    ASSERT_TRUE(result) << "the failure is captured in the first phase";
    EXPECT_EQ(result->Status, protocol::ResultStatusRetryReady);
    ASSERT_TRUE(result->Failure);
    EXPECT_EQ(result->Failure->Code, protocol::FailureCodeInternalFailure);
    EXPECT_EQ(result->Failure->Phase, protocol::PhasePrepareToQuit);

    std::vector<std::string> want = {"coordinator:process.started", "coordinator:operation.loaded",
                                     "coordinator:runtime.created", "coordinator:runtime.failureHandled"};
    if (c.ownerAbsent) want.push_back("coordinator:readiness.signalled");
    EXPECT_EQ(Events(), want);
    json created = Details("runtime.created");
    EXPECT_EQ(created["outcome"], "failed");
    EXPECT_EQ(created["stage"], "runtime");
    EXPECT_TRUE(created.contains("errorChain"));
    json handled = Details("runtime.failureHandled");
    EXPECT_EQ(handled["outcome"], "handled");
    EXPECT_EQ(handled["ownerAbsent"], c.ownerAbsent);
    if (c.ownerAbsent) {
      EXPECT_EQ(Details("readiness.signalled"), (json{{"outcome", "success"}, {"signal", "rejected"}}));
    }
  }
}

TEST_F(RunWithTest, RefusedInvocationsTouchNothing) {
  // An operation with its result already published.
  PreparedOperation finished = PrepareOperation(dir_.path());
  {
    // The block destroys the store before the cases run, so the test itself no longer has the
    // finished operation open.
    auto store = operation::Open(finished.userDataPath, finished.operationId, finished.requestDigest);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(captureCoordinatorFailure(finished.RequestDocument(), store->get(), &clock_).ok());
  }
  // Held through the whole table, and taken before the snapshot so that acquiring it cannot count
  // as a change.
  operationfixture::LockHolder holder(op_.Path("operation.lock"));
  ASSERT_TRUE(holder.holding());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  // The exit codes keep three refusals apart: 64 for arguments that are not accepted, 65 for a
  // recovery or settle invocation without the authority, and 70 for an operation that cannot be
  // opened as asked.
  const std::vector<Case> cases = {
      {"result already published", {finished.userDataPath, finished.operationId, finished.requestDigest}, 70},
      {"locked by another coordinator", Args(), 70},
      {"substituted digest", {op_.userDataPath, op_.operationId, std::string(64, 'a')}, 70},
      {"readiness on standard output", Args({"--readiness-stdout"}), 64},
      {"two arguments", {op_.userDataPath, op_.operationId}, 64},
      {"readiness on another descriptor", Args({"--readiness-fd", "4"}), 64},
      {"recovery without the authority", Args({"--recovery-helper-socket", "/var/run/x.sock"}), 65},
      {"settle without the authority", Args({"--settle-finalized-operation"}), 65},
  };
  const std::string before = DescribeTree(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls runWith directly because each case brings its complete argument list; Run would put
    // op_'s three arguments in front.
    EXPECT_EQ(runWith(base::Context::Background(), c.args, &clock_, env_), c.exit);
    EXPECT_EQ(DescribeTree(dir_.path()), before);
  }
  // A single factory call in any of the cases would show up here, as fake_ is shared by the whole
  // table.
  EXPECT_TRUE(fake_->factoryCalls().empty());
}

TEST_F(RunWithTest, RestartContinuationIsAdmittedOnlyForItsOwnUserAndPlatform) {
  // A stored state waiting for a restart, with one install attempt already spent. That attempt
  // decides the last case: a failure after it may not be turned into a result.
  const OperationStateDocument waiting = advanced(op_.initialState, protocol::PhaseRestartRequired, 1);
  const protocol::SourcePrincipal owner = op_.request.SourceApplication.Principal;
  // Differs from the owner in the user id only, for example 1001 against 1000, so the refusal can
  // only come from comparing the principals.
  const protocol::SourcePrincipal stranger{std::string(protocol::PrincipalKindPosix), *owner.UID + 1, ""};
  struct Case {
    const char* name;
    OperationStateDocument state;
    std::vector<std::string> extra;
    protocol::SourcePrincipal current;
    int exit;
    std::string capturedOutcome;  // restartProcess.captured
    std::string errorMessage;
  };
  // The first three cases are turned away while the continuation is captured and exit 65. The last
  // passes that check, with the right state, user and pid, and fails one step later over the
  // restart target, which makes it exit 70.
  const std::vector<Case> cases = {
      {"waiting, no continuation", waiting, {}, owner, 65, "rejected",
       "coordinator restart continuation process is missing"},
      {"continuation of an operation not waiting", op_.initialState, {"--resume-after-restart", "77"}, owner, 65,
       "rejected", "coordinator operation does not require restart continuation"},
      {"continuation by another user", waiting, {"--resume-after-restart", "77"}, stranger, 65, "rejected",
       "coordinator restart principal is invalid"},
      {"continuation on this platform", waiting, {"--resume-after-restart", "77"}, owner, 70, "success",
       "coordinator restart target is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one operation and Details returns the first match, so the journal of the
    // previous case has to go. In the first case there is none yet, hence ENOENT is accepted.
    ASSERT_EQ(::unlink(op_.Path("coordinator.jsonl").c_str()) == 0 || errno == ENOENT, true);
    op_.PutState(c.state);
    // Capturing the loop variable by reference works because the function is called only during
    // this iteration's run; the next iteration replaces it first.
    env_.processes.CurrentPrincipal = [&c] { return base::Result<protocol::SourcePrincipal>(c.current); };
    // Echoes the pid it is asked for, so the 77 found in the journal must be the number parsed
    // from the flag.
    env_.processes.Capture = [](int64_t pid) {
      return base::Result<protocol::ProcessSnapshot>(protocol::ProcessSnapshot{pid, "linux:9:000001"});
    };
    const std::string stateBefore = ReadFile(op_.Path("state.json"));

    EXPECT_EQ(Run(c.extra), c.exit);
    // The bytes are compared, not the parsed state, so even a rewrite with another sequence number
    // is noticed.
    EXPECT_EQ(ReadFile(op_.Path("state.json")), stateBefore);
    EXPECT_FALSE(Exists(op_.Path("result.json")));
    json captured = Details("restartProcess.captured");
    EXPECT_EQ(captured["outcome"], c.capturedOutcome);
    if (c.exit == 65) {
      EXPECT_EQ(captured["errorMessage"], c.errorMessage);
      continue;
    }
    EXPECT_EQ(captured["processId"], 77);
    EXPECT_EQ(Details("process.started")["resumeAfterRestart"], true);
    // The error wraps nothing, so its chain has a single link that repeats the type and the
    // message.
    EXPECT_EQ(Details("restartEndpoint.created"),
              (json{{"outcome", "failed"},
                    {"errorType", "errors.errorString"},
                    {"errorMessage", c.errorMessage},
                    {"errorChain", json::array({{{"type", "errors.errorString"}, {"message", c.errorMessage}}})}}));
    // The install attempt keeps the capture from writing anything.
    json failureCaptured = Details("restartEndpoint.failureCaptured");
    EXPECT_EQ(failureCaptured["outcome"], "failed");
    EXPECT_EQ(failureCaptured["errorMessage"], "coordinator recovery remains pending");
  }
  EXPECT_TRUE(fake_->factoryCalls().empty());
}

TEST_F(RunWithTest, HealthCheckStateGetsTheRestartEndpoint) {
  // An operation whose target was launched by an earlier coordinator. Both the phase and the
  // target process are needed for a restart endpoint to be created.
  op_.PutState(advanced(op_.initialState, protocol::PhaseHealthCheck, 1, kTarget));
  std::vector<std::string> digests;
  env_.newRestartEndpoint = [&](const protocol::SourcePrincipal& principal, std::string_view digest)
      -> base::Result<std::unique_ptr<health::Endpoint>> {
    EXPECT_EQ(principal, op_.request.SourceApplication.Principal);
    digests.emplace_back(digest);
    auto e = std::make_unique<closingEndpoint>();
    return std::unique_ptr<health::Endpoint>(std::move(e));
  };
  // Only the health wait is scripted because the run picks up at the stored phase and does not
  // repeat the install or the launch.
  fake_->Script(coordinator::ActionWaitForHealth, Event(coordinator::EventHealthAcknowledged));
  EXPECT_EQ(Run(), 0);
  // One element means the endpoint was created exactly once, and for this request's digest.
  EXPECT_EQ(digests, std::vector<std::string>{op_.requestDigest});
  ASSERT_EQ(fake_->factoryCalls().size(), 1u);
  EXPECT_TRUE(fake_->factoryCalls()[0].restartEndpoint);
  EXPECT_EQ(fake_->factoryCalls()[0].statePhase, protocol::PhaseHealthCheck);
  EXPECT_EQ(Result()->Status, protocol::ResultStatusCommitted);

  // When the runtime cannot be created, the driver closes the endpoint itself.
  TempDir dir;
  // The endpoint factory set above stays in place and reads op_ when called, so it now checks
  // against the new operation.
  op_ = PrepareOperation(dir.path());
  op_.PutState(advanced(op_.initialState, protocol::PhaseHealthCheck, 1, kTarget));
  std::shared_ptr<closingEndpoint> kept;
  // Stays -1 if the runtime factory is not reached or gets no endpoint, so the expected 0 proves
  // that an endpoint arrived and was still open.
  int closesSeen = -1;
  env_.runtimeFactory = [&](const base::Context&, const std::string&, const operation::Reference&,
                            const std::optional<protocol::ProcessSnapshot>&, const protocol::OperationRequestDocument&,
                            const OperationStateDocument&, std::shared_ptr<health::Endpoint> given,
                            std::shared_ptr<operationDiagnostics>) -> base::Result<std::unique_ptr<operationRuntime>> {
    // Kept alive past the run to look at it afterwards.
    kept = std::static_pointer_cast<closingEndpoint>(given);
    closesSeen = kept ? kept->closes : -1;
    return errBroke();
  };
  EXPECT_EQ(Run(), 70);
  EXPECT_EQ(closesSeen, 0);
  ASSERT_TRUE(kept);
  // Ownership stays with the driver when the runtime factory fails, so the driver has to close the
  // endpoint, and only once.
  EXPECT_EQ(kept->closes, 1);
  EXPECT_FALSE(Exists(op_.Path("result.json"))) << "an install attempt is pending";
}

TEST_F(RunWithTest, FailingRunsExit70AndAPendingInstallIsResumedByTheNextRun) {
  struct Case {
    const char* name;
    bool installAttempted;
    std::function<void(ScriptedRuntime&)> script;
    std::string resultStatus;  // empty: no result
  };
  // The exit code is 70 throughout, while the result depends on how far the run got: RETRY_READY
  // before an install attempt, COMMITTED once the result was published, even if completion or
  // closing then fails, and no result while an install may be half done.
  const std::vector<Case> cases = {
      {"step error before the install", false,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionWaitForProcesses, Fails(errBroke())); }, "RETRY_READY"},
      {"step fault before the install", false,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionWaitForProcesses, fakeruntime::Throws()); },
       "RETRY_READY"},
      {"completion fails after publishing", false,
       [](ScriptedRuntime& f) {
         f.ScriptCommittedUpdate(kTarget);
         f.completeErr = errBroke();
       },
       "COMMITTED"},
      {"runtime close fails", false,
       [](ScriptedRuntime& f) {
         f.ScriptCommittedUpdate(kTarget);
         f.closeErr = errBroke();
       },
       "COMMITTED"},
      {"step error with the install prepared", true,
       [](ScriptedRuntime& f) { f.Script(coordinator::ActionInstall, Fails(errBroke())); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    op_ = PrepareOperation(dir.path());
    if (c.installAttempted) op_.PutState(advanced(op_.initialState, protocol::PhaseInstall, 1));
    const std::string stateBefore = ReadFile(op_.Path("state.json"));
    fake_ = std::make_shared<ScriptedRuntime>();
    c.script(*fake_);
    env_.runtimeFactory = fakeruntime::Factory(fake_);

    EXPECT_EQ(Run(), 70);
    auto result = Result();
    EXPECT_EQ(result ? result->Status : "", c.resultStatus);
    // The runtime is closed after a failing or throwing step too.
    EXPECT_EQ(fake_->calls().back().effect, "close");
    json completed = Details("process.completed");
    EXPECT_EQ(completed["outcome"], "internalError");
    // Exactly one of the two flags is set in each case. Converting to std::string makes this a
    // comparison of the text; two const char* operands would compare addresses.
    EXPECT_EQ(completed["runFailed"], c.name != std::string("runtime close fails"));
    EXPECT_EQ(completed["runtimeCloseFailed"], c.name == std::string("runtime close fails"));
    EXPECT_EQ(completed["storeCloseFailed"], false);
    // Only the case without a result goes on; an operation with a published result would be
    // refused by a further run.
    if (!c.resultStatus.empty()) continue;

    // The state was left as it was; the next run resumes from it.
    EXPECT_EQ(ReadFile(op_.Path("state.json")), stateBefore);
    fake_ = std::make_shared<ScriptedRuntime>();
    // Scripts a whole update although the stored phase is INSTALL. The effects below show that
    // waiting for processes and preparing the install are not repeated.
    fake_->ScriptCommittedUpdate(kTarget);
    env_.runtimeFactory = fakeruntime::Factory(fake_);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(fake_->effects(),
              (std::vector<std::string>{"install", "verifyTarget", "launchTarget", "waitForHealth"}));
    EXPECT_EQ(Result()->Status, protocol::ResultStatusCommitted);
  }
}

TEST_F(RunWithTest, StopsForARestartOrARecoveryInvocationMapToTheirExitCodes) {
  // A state in the middle of sorting out a failed rollback: one install and one rollback attempt
  // spent, and the rollback's failure recorded.
  const auto reconciling = [](const OperationStateDocument& initial) {
    OperationStateDocument s = advanced(initial, protocol::PhaseReconcileRollback, 1);
    s.RollbackAttempts = 1;
    s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeRollbackInstallerFailed),
                                           std::string(protocol::PhaseRollback), std::nullopt};
    return s;
  };
  struct Case {
    const char* name;
    // A function rather than a ready state, because each case prepares its own operation and must
    // build on that operation's initial state.
    std::function<OperationStateDocument(const OperationStateDocument& initial)> start;
    std::string_view action;
    fakeruntime::Step step;
    int exit;
    std::string outcome;  // process.completed
    std::string_view phase;
  };
  const std::vector<Case> cases = {
      {"restart required",
       [](const OperationStateDocument& initial) { return advanced(initial, protocol::PhaseInstall, 1); },
       coordinator::ActionInstall, Event(coordinator::EventInstallRestartRequired), 0, "restartRequired",
       protocol::PhaseRestartRequired},
      {"recovery pending", reconciling, coordinator::ActionReconcileRollback,
       Event(coordinator::EventReconciledRollbackNeedsRetry), 65, "recoveryPending", protocol::PhaseRollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    op_ = PrepareOperation(dir.path());
    op_.PutState(c.start(op_.initialState));
    fake_ = std::make_shared<ScriptedRuntime>();
    // A single step is scripted, so the run has to stop right after it and may not enter the phase
    // it has just stored.
    fake_->Script(c.action, c.step);
    env_.runtimeFactory = fakeruntime::Factory(fake_);

    EXPECT_EQ(Run(), c.exit);
    // The entry holds the outcome alone; without a published result there is no status to report.
    EXPECT_EQ(Details("process.completed"), (json{{"outcome", c.outcome}}));
    EXPECT_FALSE(Result());
    auto state = protocol::ParseOperationStateDocument(ReadFile(op_.Path("state.json")));
    ASSERT_TRUE(state.ok());
    // The stop is stored for the next invocation: INSTALL becomes RESTART_REQUIRED, and
    // RECONCILE_ROLLBACK goes back to ROLLBACK for another try.
    EXPECT_EQ(state->Phase, c.phase);
    EXPECT_EQ(fake_->calls().back().effect, "close");
  }
}

TEST_F(RunWithTest, SettleThatFailsAfterTheAuthorityAcceptedExits70WithoutAResult) {
  env_.authorizeRecovery = [] { return base::Error(); };
  // Only an operation stopped in a launch can be settled; this one never got that far.
  const std::string stateBefore = ReadFile(op_.Path("state.json"));
  // A refused authority would exit 65, so 70 shows that the check was passed and settling itself
  // failed.
  EXPECT_EQ(Run({"--settle-finalized-operation"}), 70);
  EXPECT_FALSE(Result());
  EXPECT_EQ(ReadFile(op_.Path("state.json")), stateBefore);
  EXPECT_FALSE(Exists(op_.Path("coordinator.jsonl"))) << "settling keeps no journal";
  EXPECT_TRUE(fake_->factoryCalls().empty());
}

// A fault (an exception) outside the step loop ends the run like a failure there: captured where
// that is safe, journaled, exit 70.
TEST_F(RunWithTest, FaultsOutsideTheStepLoopExit70WithTheirJournalLines) {
  struct Case {
    const char* name;
    // Runs after the case's new operation, runtime and environment are in place, and changes
    // those. It reaches them through the captured `this`, so it sees the replaced members.
    std::function<void()> setup;
    std::string failedEvent;  // the journal entry that names the fault
    std::string resultStatus;  // empty: no result
  };
  const std::vector<Case> cases = {
      {"runtime factory",
       [this] {
         env_.runtimeFactory = [](auto&&...) -> base::Result<std::unique_ptr<operationRuntime>> {
           throw std::runtime_error("factory fault");
         };
       },
       "runtime.created", "RETRY_READY"},
      {"restart endpoint",
       [this] {
         // The endpoint factory is called only in HEALTH_CHECK with a target process, so the state
         // has to be moved there for the fault to occur.
         op_.PutState(advanced(op_.initialState, protocol::PhaseHealthCheck, 1, kTarget));
         env_.newRestartEndpoint = [](const protocol::SourcePrincipal&, std::string_view)
             -> base::Result<std::unique_ptr<health::Endpoint>> { throw std::runtime_error("endpoint fault"); };
       },
       "restartEndpoint.created", ""},  // the install attempt leaves the outcome to a recovery
      {"runtime close",
       [this] {
         fake_->ScriptCommittedUpdate(kTarget);
         fake_->closeThrows = true;
       },
       "process.completed", "COMMITTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    op_ = PrepareOperation(dir.path());
    fake_ = std::make_shared<ScriptedRuntime>();
    // Resets the whole environment, otherwise the throwing factories of earlier cases would still
    // be installed.
    env_ = defaultRunEnvironment();
    env_.runtimeFactory = fakeruntime::Factory(fake_);
    c.setup();

    EXPECT_EQ(Run(), 70);
    auto result = Result();
    EXPECT_EQ(result ? result->Status : "", c.resultStatus);
    json failed = Details(c.failedEvent);
    EXPECT_EQ(failed["outcome"], c.failedEvent == "process.completed" ? "internalError" : "failed");
    // The journal carries this fixed message for an exception; the exception's own text, such as
    // "factory fault", is not the errorMessage.
    EXPECT_EQ(failed["errorMessage"], "coordinator panicked");
    if (c.failedEvent == "process.completed") {
      // The update itself had committed before closing threw, so the fault counts against the
      // close and not against the run.
      EXPECT_EQ(failed["runFailed"], false);
      EXPECT_EQ(failed["runtimeCloseFailed"], true);
    }
    if (c.failedEvent == "restartEndpoint.created") {
      EXPECT_EQ(Details("restartEndpoint.failureCaptured")["errorMessage"], "coordinator recovery remains pending");
      EXPECT_TRUE(fake_->factoryCalls().empty());
    }
  }
}

TEST_F(RunWithTest, RecoveryInvocationHandsItsSocketToTheRuntimeAndAnUnwritableJournalChangesNothing) {
  env_.authorizeRecovery = [] { return base::Error(); };
  // The link has to exist before the run, so that the journal finds its path already taken by
  // something it must not write through.
  ASSERT_EQ(::symlink("/dev/null", op_.Path("coordinator.jsonl").c_str()), 0);
  fake_->ScriptCommittedUpdate(kTarget);
  EXPECT_EQ(Run({"--recovery-helper-socket", "/var/run/x.sock"}), 0);
  ASSERT_EQ(fake_->factoryCalls().size(), 1u);
  EXPECT_EQ(fake_->factoryCalls()[0].recoveryHelperSocketPath, std::optional<std::string>("/var/run/x.sock"));
  EXPECT_EQ(Result()->Status, protocol::ResultStatusCommitted);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report /dev/null, and the check for a
  // link could never hold.
  ASSERT_EQ(::lstat(op_.Path("coordinator.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the journal is never written through a link";
}

}  // namespace
}  // namespace ravelon
