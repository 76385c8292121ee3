/*
 * Runs the action exchange against a scripted engine and a store opened in a temporary directory,
 * so that a test sees the answer, the calls the engine got and what the record says. The fixture
 * saves an open record and keeps the request bytes and a coordinator copy beside it.
 * TransactionActions objects made from the fixture share that store and engine, so a second object
 * stands for a new connection or a restarted daemon. A test scripts the engine first, acts through
 * the fixture, then loads the record back and compares.
 */
#include "actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <functional>

#include "helperwire/action.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "transaction/transaction.h"

namespace installhelper {
namespace {

using helperwire::ActionRequest;
using helperwire::ActionResponse;

// An engine whose every step is scripted; it also notes what the record said when it was asked
// to change something.
class FakeEngine final : public Engine {
 public:
  // The store is borrowed: it must outlive the engine, which reads it whenever a stage or swap is
  // asked for.
  explicit FakeEngine(TransactionStore* store) : store_(store) {}

  base::Result<bundleinstall::PrepareOutcome> Prepare(const base::Context&, const bundleinstall::Layout&,
                                                      const std::vector<bundleinstall::Archive>&) override {
    ++prepares;
    return prepare;
  }
  // The progress is loaded from the store during the call, so it shows what had been saved before
  // the engine was asked to work, not what the caller still holds in memory.
  bundleinstall::StageOutcome Stage(const base::Context&, const bundleinstall::Layout& layout, bundleinstall::Role role,
                                    const bundleinstall::Archive&, const bundleinstall::Expectation& e) override {
    ++stages;
    lastExpectation = e;
    progressAtStage = progressOf(layout, role);
    return stage;
  }
  base::Result<bundleinstall::SwapOutcome> Swap(const bundleinstall::Layout& layout, bundleinstall::Role role) override {
    ++swaps;
    progressAtSwap = progressOf(layout, role);
    return swap;
  }
  // The staged identity is ignored: a test decides by the scripted value what the engine claims to
  // have found on disk.
  base::Result<bundleinstall::SwapState> JudgeSwap(const bundleinstall::Layout&, bundleinstall::Role,
                                                   const bundleinstall::FileIdentity&) override {
    return judged;
  }
  // The policy is noted before the scripted error is returned, so a failed attempt counts in the
  // list too.
  base::Error Finalize(const bundleinstall::Layout&, std::string_view policy) override {
    finalized.push_back(std::string(policy));
    return finalizeErr;
  }

  // The defaults script a run without failures, so a test sets just the step it is about.
  base::Result<bundleinstall::PrepareOutcome> prepare = bundleinstall::PrepareOutcome{100, 1000, std::nullopt};
  bundleinstall::StageOutcome stage = okStage();
  base::Result<bundleinstall::SwapOutcome> swap = bundleinstall::SwapOutcome{true};
  base::Result<bundleinstall::SwapState> judged = bundleinstall::SwapState::kNotSwapped;
  // A default-constructed error means success.
  base::Error finalizeErr;
  int prepares = 0, stages = 0, swaps = 0;
  std::vector<std::string> finalized;
  std::string progressAtStage, progressAtSwap;
  bundleinstall::Expectation lastExpectation;

  // The second number of Staged, 99, comes back in the install test as the record's StagedInode,
  // which shows that the identity of the staged bundle reaches the record.
  static bundleinstall::StageOutcome okStage() {
    bundleinstall::StageOutcome s;
    s.Diagnostics = {12, true, 0, false, "extracted", "", false};
    s.Staged = {7, 99};
    return s;
  }

 private:
  // A record that is absent or unreadable gives a text of its own, because an empty progress is a
  // proper value: that of a step that has not begun.
  std::string progressOf(const bundleinstall::Layout& layout, bundleinstall::Role role) {
    auto rec = store_->Load(layout.Transaction);
    if (!rec.ok() || !*rec) return "<none>";
    return role == bundleinstall::Role::kTarget ? (*rec)->Install.Progress : (*rec)->Rollback.Progress;
  }
  TransactionStore* store_;
};

class ActionsTest : public testing::Test {
 protected:
  // The store is opened before the engine, which takes its raw pointer, and the operation is
  // prepared before the record that carries its id and digest. Save and KeepSources return an
  // error that is true on failure, hence EXPECT_FALSE. The test's own executable serves as the
  // coordinator, being a file that is sure to be readable.
  ActionsTest() {
    auto store = TransactionStore::Open(dir_.Join("state"));
    EXPECT_TRUE(store.ok());
    store_ = std::move(*store);
    op_ = operationfixture::PrepareOperation(dir_.Join("user"));
    engine_ = std::make_unique<FakeEngine>(store_.get());
    TransactionRecord rec;
    rec.OperationID = op_.operationId;
    rec.RequestDigest = op_.requestDigest;
    rec.State = std::string(TransactionOpen);
    EXPECT_FALSE(store_->Save(rec));
    base::UniqueFd coordinator(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(store_->KeepSources(op_.operationId, op_.requestBytes, coordinator.get()));
  }

  // Builds a fresh object over the same store and engine. Nothing held in memory passes from one
  // object to the next, so an answer repeated by a second object must come from the record. The
  // artifact descriptors stay at -1 since the scripted engine opens no archive.
  TransactionActions actions() {
    TransactionSetup s;
    s.Store = store_.get();
    s.Installer = engine_.get();
    s.Layout = {dir_.Join("apps"), "Zantor Document.app", op_.operationId};
    s.Request = op_.request;
    s.ProviderBundleName = "Provider.app";
    return TransactionActions(std::move(s));
  }

  // Acts and checks that the answer is one the client accepts for the request.
  std::optional<ActionResponse> act(TransactionActions& a, std::string_view verb, std::string_view role,
                                    std::string_view policy = "") {
    // An empty role or policy means that the verb takes none: prepare has neither, install and
    // rollback have a role, finalize has a policy.
    auto request = helperwire::NewActionRequest({op_.operationId, op_.requestDigest},
                                                {std::string(verb), std::string(role)}, policy);
    EXPECT_TRUE(request.ok());
    // No answer is a legitimate result for a finalize that failed, so it is passed on to the test
    // unchecked instead of failing here.
    std::optional<ActionResponse> answer = a.Act(base::Context::Background(), *request);
    if (answer) {
      // The identifiers are set on a copy, so the validation judges the remaining fields, and the
      // caller still gets the answer exactly as Act gave it.
      ActionResponse checked = *answer;
      checked.OperationID = op_.operationId;
      checked.RequestDigest = op_.requestDigest;
      EXPECT_TRUE(helperwire::ValidActionResponse(checked)) << strictjson::Encode(*answer);
    }
    return answer;
  }

  // A missing record fails the test but yields an empty one, so that the caller's comparisons go
  // on instead of dereferencing nothing.
  TransactionRecord record() {
    auto rec = store_->Load(op_.operationId);
    EXPECT_TRUE(rec.ok() && *rec);
    return rec.ok() && *rec ? **rec : TransactionRecord{};
  }

  // Members are destroyed in reverse order: the engine goes before the store it points to, and the
  // directory goes last, after everything that keeps files in it.
  operationfixture::TempDir dir_;
  std::unique_ptr<TransactionStore> store_;
  operationfixture::PreparedOperation op_;
  std::unique_ptr<FakeEngine> engine_;
};

// Each outcome of the engine's Prepare maps to one status and failure code, and the record is
// marked prepared on success alone.
TEST_F(ActionsTest, PrepareAnswers) {
  struct Case {
    std::string name;
    base::Result<bundleinstall::PrepareOutcome> outcome;
    std::string status, code;
    bool prepared;
  };
  // The underscore is there because short is a reserved word.
  protocol::DiskSpaceOutcome short_{"destination", 5000, 10};
  const std::vector<Case> cases = {
      {"enough space", bundleinstall::PrepareOutcome{100, 1000, std::nullopt}, "succeeded", "", true},
      {"too little space", bundleinstall::PrepareOutcome{5000, 10, short_}, "failed", "INSUFFICIENT_DISK_SPACE", false},
      {"unreadable archive", base::Result<bundleinstall::PrepareOutcome>(bundleinstall::ErrInvalidArchive()), "failed",
       "ARTIFACT_VERIFICATION_FAILED", false},
      {"unsafe applications directory",
       base::Result<bundleinstall::PrepareOutcome>(bundleinstall::ErrUnsafeApplicationsDirectory()), "failed",
       "HELPER_FAILURE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one record and the first leaves it prepared. Without the reset the failing
    // cases would start from that leftover value and not from an unprepared transaction.
    TransactionRecord rec = record();
    rec.Prepared = false;
    ASSERT_FALSE(store_->Save(rec));
    engine_->prepare = c.outcome;
    TransactionActions a = actions();
    auto answer = act(a, "prepare", "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->FailureCode, c.code);
    // The disk space figures accompany that one failure code and must be absent from the other
    // answers.
    EXPECT_EQ(answer->DiskSpace.has_value(), c.code == "INSUFFICIENT_DISK_SPACE");
    EXPECT_EQ(record().Prepared, c.prepared);
  }
}

// Follows one install through its recorded steps. The scripted engine captures the saved progress
// at the stage and at the swap, which proves the order of record and change, something the final
// record alone could not show.
TEST_F(ActionsTest, InstallIsRecordedBeforeEachChangeAndRepeatsItsAnswer) {
  TransactionActions a = actions();
  ASSERT_EQ(act(a, "prepare", "")->Status, "succeeded");
  auto installed = act(a, "install", "target");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Status, "succeeded");
  EXPECT_EQ(engine_->progressAtStage, StepStaging);
  EXPECT_EQ(engine_->progressAtSwap, StepSwapping);  // flushed before the swap
  EXPECT_EQ(engine_->lastExpectation.Bundle.Version, op_.request.Target.Version);
  EXPECT_EQ(engine_->lastExpectation.Capability.MacOSProviderBundleName, "Provider.app");
  TransactionRecord rec = record();
  EXPECT_EQ(rec.Install.Progress, StepFinished);
  EXPECT_EQ(rec.Install.StagedInode, 99u);
  // A finished install still counts as a possible change. That is what keeps an open transaction
  // holding the application until it is finalized.
  EXPECT_TRUE(rec.MutationPossible());

  // Repeated on another connection: the same answer, nothing done again.
  TransactionActions again = actions();
  EXPECT_EQ(act(again, "install", "target"), installed);
  EXPECT_EQ(engine_->stages, 1);
  EXPECT_EQ(engine_->swaps, 1);
}

// From the swap on a restarted daemon may have to start the coordinator from its copy: without a
// copy that can be flushed, nothing is swapped and the install says it did not start.
TEST_F(ActionsTest, NoSwapWithoutACoordinatorCopyThatCanBeFlushed) {
  // Removes the copy the fixture kept. Staging still runs once, so the copy is required between
  // the stage and the swap.
  store_->DropCoordinator(op_.operationId);
  TransactionActions a = actions();
  auto installed = act(a, "install", "target");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Status, "notStarted");
  EXPECT_EQ(engine_->stages, 1);
  EXPECT_EQ(engine_->swaps, 0);
  // The record must not be left looking as if a swap had begun, or the transaction would block
  // other operations although it changed nothing.
  EXPECT_FALSE(record().MutationPossible());
}

// The same staging failure reads differently by verb: an install answers notStarted, while a
// rollback answers failed. After a swap error the engine's judgement decides: not swapped gives
// failed, whereas unknown, or swapped but unflushed, gives mutationOutcomeUnknown. A failure
// before the swap leaves the progress empty; one from the swap on leaves it finished.
TEST_F(ActionsTest, MutationAnswers) {
  // Two staging failures to tell apart: an archive the extractor refused is blamed on the
  // artifact, an extractor that could not be started on the installer.
  bundleinstall::StageOutcome refused = FakeEngine::okStage();
  refused.Error = bundleinstall::ErrExtractionFailed();
  refused.Diagnostics = {3, true, 65, false, "refused", "absolute path", false};
  bundleinstall::StageOutcome unstarted;
  unstarted.Error = base::Errno(ENOENT);
  unstarted.Diagnostics = {0, false, -1, false, "notStarted", "", false};
  struct Case {
    std::string name;
    std::string verb;
    bundleinstall::StageOutcome stage;
    base::Result<bundleinstall::SwapOutcome> swap;
    base::Result<bundleinstall::SwapState> judged;
    std::string status, code;
    std::string progress;  // recorded afterwards
  };
  const auto swapErr = base::Result<bundleinstall::SwapOutcome>(base::Errno(EIO));
  const std::vector<Case> cases = {
      {"install refused archive", "install", refused, bundleinstall::SwapOutcome{}, bundleinstall::SwapState::kNotSwapped,
       "notStarted", "ARTIFACT_VERIFICATION_FAILED", ""},
      {"install extractor not started", "install", unstarted, bundleinstall::SwapOutcome{},
       bundleinstall::SwapState::kNotSwapped, "notStarted", "INSTALLER_START_FAILED", ""},
      {"install swap failed, nothing changed", "install", FakeEngine::okStage(), swapErr,
       bundleinstall::SwapState::kNotSwapped, "failed", "INSTALLER_FAILED", "finished"},
      {"install swap failed, outcome unknown", "install", FakeEngine::okStage(), swapErr,
       bundleinstall::SwapState::kUnknown, "mutationOutcomeUnknown", "INSTALLER_FAILED", "finished"},
      {"rollback refused archive", "rollback", refused, bundleinstall::SwapOutcome{},
       bundleinstall::SwapState::kNotSwapped, "failed", "ARTIFACT_VERIFICATION_FAILED", ""},
      {"rollback extractor not started", "rollback", unstarted, bundleinstall::SwapOutcome{},
       bundleinstall::SwapState::kNotSwapped, "failed", "ROLLBACK_INSTALLER_FAILED", ""},
      {"rollback swapped but unflushed", "rollback", FakeEngine::okStage(), swapErr, bundleinstall::SwapState::kSwapped,
       "mutationOutcomeUnknown", "ROLLBACK_INSTALLER_FAILED", "finished"},
      {"rollback succeeded", "rollback", FakeEngine::okStage(), bundleinstall::SwapOutcome{true},
       bundleinstall::SwapState::kSwapped, "succeeded", "", "finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both steps are cleared because a step already finished would be answered from the record
    // without running, and Prepared is set so that the scripted stage is the first thing that can
    // fail.
    TransactionRecord rec = record();
    rec.Prepared = true;
    rec.Install = rec.Rollback = StepRecord{};
    ASSERT_FALSE(store_->Save(rec));
    engine_->stage = c.stage;
    engine_->swap = c.swap;
    engine_->judged = c.judged;
    TransactionActions a = actions();
    auto answer = act(a, c.verb, c.verb == "install" ? "target" : "rollback");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->FailureCode, c.code);
    ASSERT_TRUE(answer->Diagnostics.has_value());
    // The extractor's output must reach the client in failures as well as in successes.
    EXPECT_EQ(answer->Diagnostics->Output, c.stage.Diagnostics.Output);
    rec = record();
    EXPECT_EQ((c.verb == "install" ? rec.Install : rec.Rollback).Progress, c.progress);
  }
}

// With no prepare action before it, the install asks the engine's Prepare itself, and an archive
// found invalid there ends it before anything is staged.
TEST_F(ActionsTest, AnInstallWithoutPrepareChecksTheArchiveFirst) {
  engine_->prepare = base::Result<bundleinstall::PrepareOutcome>(bundleinstall::ErrInvalidArchive());
  TransactionActions a = actions();
  auto answer = act(a, "install", "target");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "notStarted");
  EXPECT_EQ(answer->FailureCode, "ARTIFACT_VERIFICATION_FAILED");
  EXPECT_EQ(engine_->stages, 0);
  EXPECT_FALSE(record().MutationPossible());
}

TEST_F(ActionsTest, AnInterruptedSwapIsReportedUnknownNeverAGuess) {
  // A record as an earlier life of the daemon left it when it died during the swap.
  TransactionRecord rec = record();
  rec.Prepared = true;
  rec.Install.Progress = std::string(StepSwapping);
  ASSERT_FALSE(store_->Save(rec));
  // The engine would say that the swap took place, yet the answer must stay unknown: the judgement
  // is not turned into a success for a swap this daemon did not see end.
  engine_->judged = bundleinstall::SwapState::kSwapped;

  TransactionActions a = actions();
  auto answer = act(a, "install", "target");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "mutationOutcomeUnknown");
  EXPECT_EQ(answer->FailureCode, "INSTALLER_FAILED");
  EXPECT_EQ(answer->Diagnostics, UnresolvedDiagnostics());
  EXPECT_EQ(engine_->stages + engine_->swaps, 0);
  // The unknown outcome is an answer like others: asked again, it is repeated, and the engine is
  // still left alone.
  EXPECT_EQ(act(a, "install", "target"), answer);
}

// Shows how the two verbs differ after an unknown outcome: the install keeps that answer, while a
// rollback requested once more is carried out. The first request for either one merely reports the
// interruption, so no stage or swap has run by then.
TEST_F(ActionsTest, ARollbackAskedForAgainAfterAnUnknownOutcomeIsRunAgain) {
  // Both steps as a daemon restarted during their swaps answered them: outcome unknown.
  TransactionRecord rec = record();
  rec.Prepared = true;
  rec.Install.Progress = std::string(StepSwapping);
  rec.Rollback.Progress = std::string(StepSwapping);
  ASSERT_FALSE(store_->Save(rec));
  TransactionActions a = actions();
  auto install = act(a, "install", "target");
  auto rollback = act(a, "rollback", "rollback");
  ASSERT_TRUE(install && rollback);
  EXPECT_EQ(rollback->Status, "mutationOutcomeUnknown");
  EXPECT_EQ(engine_->stages + engine_->swaps, 0);

  // The coordinator found the rollback not in place and retries it: this time it runs, past the
  // marker the interrupted swap left.
  TransactionActions later = actions();
  // Must equal the layout that the fixture gives to the actions, or the marker would be written
  // where the code does not look.
  const bundleinstall::Layout layout = {dir_.Join("apps"), "Zantor Document.app", op_.operationId};
  // The scripted engine creates no directories, so the test makes them itself, the parent first.
  ASSERT_EQ(::mkdir(layout.ApplicationsDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bundleinstall::WorkDirectory(layout).c_str(), 0700), 0);
  operationfixture::WriteFile(bundleinstall::SwapMarkerPath(layout, bundleinstall::Role::kRollback), "");
  auto retried = act(later, "rollback", "rollback");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->Status, "succeeded");
  EXPECT_EQ(engine_->stages, 1);
  EXPECT_EQ(engine_->swaps, 1);
  EXPECT_EQ(record().Rollback.Progress, StepFinished);
  // The marker of the interrupted swap must be gone after the retry.
  EXPECT_NE(::access(bundleinstall::SwapMarkerPath(layout, bundleinstall::Role::kRollback).c_str(), F_OK), 0);
  // Once it succeeded, the answer is kept; the install's unknown answer is kept throughout.
  EXPECT_EQ(act(later, "rollback", "rollback"), retried);
  EXPECT_EQ(act(later, "install", "target"), install);
  EXPECT_EQ(engine_->stages, 1);
}

// The engine fails first and then succeeds, on one and the same object: a failed finalize leaves
// the record open, so the coordinator can ask again.
TEST_F(ActionsTest, Finalize) {
  TransactionActions a = actions();
  engine_->finalizeErr = base::Errno(EIO);
  EXPECT_FALSE(act(a, "finalize", "", "cleanup").has_value());  // no valid answer for a failure
  EXPECT_EQ(record().State, TransactionOpen);

  engine_->finalizeErr = base::Error();
  auto done = act(a, "finalize", "", "cleanup");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "succeeded");
  EXPECT_EQ(done->Finalization, "cleanup");
  EXPECT_EQ(record().State, TransactionFinalized);
  // A finalized transaction is not resumed, so its coordinator copy is dropped.
  EXPECT_EQ(::access(store_->CoordinatorPath(op_.operationId).c_str(), F_OK), -1);
  // The same policy again is answered alike without work; another policy cannot be honoured.
  EXPECT_EQ(act(a, "finalize", "", "cleanup"), done);
  EXPECT_FALSE(act(a, "finalize", "", "preserve").has_value());
  // Two entries, the failed attempt and the one that succeeded: neither the repeated cleanup nor
  // the refused preserve reached the engine.
  EXPECT_EQ(engine_->finalized, (std::vector<std::string>{"cleanup", "cleanup"}));
}

}  // namespace
}  // namespace installhelper
