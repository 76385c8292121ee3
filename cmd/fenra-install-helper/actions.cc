/*
 * Carries out the prepare, install, rollback and finalize requests of one transaction and builds
 * their answers. Act copies the request's fields into an answer and passes it to the method for
 * the verb, which works through the installer and the stored transaction record. Install and
 * rollback share mutate, which saves its progress before each risky step, so that a repeated
 * request or a restarted daemon can tell from the record what may already have happened. Finalize
 * closes the record and then clears away what is no longer needed.
 */
#include "actions.h"

#include <set>

#include "helperwire/open.h"
#include "transaction/transaction.h"

namespace installhelper {

namespace {

using bundleinstall::Role;
using helperwire::ActionResponse;

void answerWith(ActionResponse& a, std::string_view status, std::string_view failureCode) {
  a.Status = std::string(status);
  a.FailureCode = std::string(failureCode);
}

}  // namespace

// Clears old work directories and old finalized records. Directories are matched to records by
// operation ID, so the current record must already be saved as finalized: otherwise it counts as
// open and its directory stays whatever the policy. Failures are ignored, as the transaction
// itself is already settled.
void ApplyRetention(TransactionStore& store, Engine& engine, const bundleinstall::Layout& layout,
                    std::string_view policy) {
  std::set<std::string> open;
  for (const TransactionRecord& rec : store.List()) {
    if (rec.State != TransactionFinalized) open.insert(rec.OperationID);
  }
  const bool preserved = policy == "preserve";
  (void)engine.RemoveWorkDirectories(layout.ApplicationsDir, layout.BundleName, [&](std::string_view transaction) {
    // True keeps the directory. Those of open operations stay under every policy; "preserve" adds
    // the one of this transaction, but not those of other finalized ones.
    return open.count(std::string(transaction)) != 0 || (preserved && transaction == layout.Transaction);
  });
  (void)store.PruneFinalized(maxFinalizedRecords);
}

// Stands in where there is no installer run to report: not started, and -1 in place of an exit
// code.
helperwire::InstallerDiagnostics UnresolvedDiagnostics() {
  helperwire::InstallerDiagnostics d;
  d.Started = false;
  d.ExitCode = -1;
  d.NativeOutcome = std::string(helperwire::NativeOutcomeRecoveryUnresolved);
  return d;
}

// Returns nothing for an unknown verb, and also when finalize fails, so a caller cannot tell the
// two apart from the result alone.
std::optional<ActionResponse> TransactionActions::Act(const base::Context& ctx,
                                                      const helperwire::ActionRequest& request) {
  ActionResponse answer;
  answer.SchemaVersion = 1;
  answer.Verb = request.Verb;
  answer.ArtifactRole = request.ArtifactRole;
  answer.Finalization = request.Finalization;
  if (request.Verb == transaction::VerbPrepare) return prepare(ctx, std::move(answer));
  if (request.Verb == transaction::VerbInstall) return mutate(ctx, Role::kTarget, std::move(answer));
  if (request.Verb == transaction::VerbRollback) return mutate(ctx, Role::kRollback, std::move(answer));
  if (request.Verb == transaction::VerbFinalize) return finalize(std::move(answer));
  return std::nullopt;
}

// What the staged bundle must turn out to be. Only the version depends on the role, and it is
// expected in two places, the bundle and its capability; the rest is the same for target and
// rollback.
bundleinstall::Expectation TransactionActions::expectation(Role role) const {
  const protocol::Artifact& a = role == Role::kTarget ? s_.Request.Target : s_.Request.Rollback;
  bundleinstall::Expectation e;
  e.Bundle.BundleName = s_.Layout.BundleName;
  e.Bundle.BundleIdentifier = s_.Request.Installation.BundleIdentifier;
  e.Bundle.Version = a.Version;
  e.Bundle.ExecutableName = s_.Request.Installation.ExecutableName;
  e.Capability.Platform = s_.Request.TargetSystem.Platform;
  e.Capability.Product = s_.Request.Product.Product;
  e.Capability.Edition = s_.Request.Product.Edition;
  e.Capability.AppVersion = a.Version;
  e.Capability.MacOSProviderBundleName = s_.ProviderBundleName;
  return e;
}

ActionResponse TransactionActions::prepare(const base::Context& ctx, ActionResponse answer) {
  // Artifacts 1 and 3 are the installer archives of the target and the rollback; mutate uses the
  // same positions. Both are prepared here in one call, before anything is installed.
  std::vector<bundleinstall::Archive> archives = {{s_.Artifacts[1], s_.Request.Target.Installer.SHA256},
                                                  {s_.Artifacts[3], s_.Request.Rollback.Installer.SHA256}};
  base::Result<bundleinstall::PrepareOutcome> prepared = s_.Installer->Prepare(ctx, s_.Layout, archives);
  if (!prepared.ok()) {
    bool archive = base::Is(prepared.error(), bundleinstall::ErrInvalidArchive());
    answerWith(answer, helperwire::StatusFailed,
               archive ? protocol::FailureCodeArtifactVerificationFailed : protocol::FailureCodeHelperFailure);
    return answer;
  }
  // Too little space is an outcome and not an error, so it needs its own check after ok(). The
  // figures go along in the answer.
  if (prepared->Insufficient) {
    answerWith(answer, helperwire::StatusFailed, protocol::FailureCodeInsufficientDiskSpace);
    answer.DiskSpace = prepared->Insufficient;
    return answer;
  }
  base::Result<std::optional<TransactionRecord>> rec = s_.Store->Load(s_.Layout.Transaction);
  if (rec.ok() && *rec) {
    (*rec)->Prepared = true;
    // Save returns an error, so the negation means success. Success is answered only once the flag
    // is stored; a failed load, a missing record or a failed save all end in the helper failure
    // below.
    if (!s_.Store->Save(**rec)) {
      answerWith(answer, helperwire::StatusSucceeded, "");
      return answer;
    }
  }
  answerWith(answer, helperwire::StatusFailed, protocol::FailureCodeHelperFailure);
  return answer;
}

// Installs the target or the rollback bundle: answer from the record if the step is settled,
// prepare if needed, stage, save the progress as swapping, swap, and judge a failed swap. Up to
// the swap every failure goes through unchanged; from there on finish records the answer.
ActionResponse TransactionActions::mutate(const base::Context& ctx, Role role, ActionResponse answer) {
  const bool target = role == Role::kTarget;
  const std::string_view failedCode =
      target ? protocol::FailureCodeInstallerFailed : protocol::FailureCodeRollbackInstallerFailed;
  // Nothing was changed: an install says so ("notStarted"), a rollback failed.
  auto unchanged = [&](std::string_view failure, std::optional<helperwire::InstallerDiagnostics> d) {
    if (target) {
      answerWith(answer, helperwire::StatusNotStarted, failure);
    } else {
      // A rollback keeps only the verification failure and reports any other as its own installer
      // failure, so a helper failure while loading the record becomes
      // FailureCodeRollbackInstallerFailed.
      answerWith(answer, helperwire::StatusFailed,
                 failure == protocol::FailureCodeArtifactVerificationFailed ? failure : failedCode);
    }
    answer.Diagnostics = std::move(d);
    return answer;
  };

  base::Result<std::optional<TransactionRecord>> loaded = s_.Store->Load(s_.Layout.Transaction);
  if (!loaded.ok() || !*loaded) return unchanged(protocol::FailureCodeHelperFailure, std::nullopt);
  TransactionRecord rec = std::move(**loaded);
  // A reference into rec, so that saving rec also saves what is changed through step.
  StepRecord& step = target ? rec.Install : rec.Rollback;

  // A rollback asked for again after it was answered mutationOutcomeUnknown is a retry: the
  // coordinator has reconciled (it found the rollback not in place) and runs it once more.
  // Repeating the unknown answer would leave the operation open for good; reinstalling the last
  // known good leaves a whole bundle either way, so it is done again. A repeated install keeps
  // its answer: nothing installs the target twice.
  const bool retry = !target && step.Progress == StepFinished && step.Answer &&
                     step.Answer->Status == helperwire::StatusMutationOutcomeUnknown;
  if (step.Progress == StepFinished && step.Answer && !retry) {
    // The stored result is given again under the verb and role of the present request.
    ActionResponse again = *step.Answer;
    again.Verb = answer.Verb;
    again.ArtifactRole = answer.ArtifactRole;
    return again;
  }
  // Finishes the step with this answer; what was recorded before it stays the truth otherwise.
  auto finish = [&](ActionResponse a) {
    // If this save fails after a swap, the stored progress is still StepSwapping, and the next
    // request gets the unknown outcome from the branch below rather than a second swap.
    step.Progress = std::string(StepFinished);
    step.Answer = a;
    (void)s_.Store->Save(rec);
    return a;
  };
  if (step.Progress == StepSwapping) {
    // An earlier life of the daemon was putting the staged bundle in place and never recorded
    // how that ended: the installed bundle is whole, but which one it is is not known here.
    answerWith(answer, helperwire::StatusMutationOutcomeUnknown, failedCode);
    answer.Diagnostics = UnresolvedDiagnostics();
    // Finishing with the unknown answer decides what the next request does: a rollback then counts
    // as a retry, an install gets this answer again.
    return finish(answer);
  }
  // Prepares the archive of this role alone and leaves the Prepared flag unset, so the other role
  // does its own preparation when its turn comes.
  if (!rec.Prepared) {
    std::vector<bundleinstall::Archive> archives = {{s_.Artifacts[target ? 1 : 3],
                                                     (target ? s_.Request.Target : s_.Request.Rollback).Installer.SHA256}};
    base::Result<bundleinstall::PrepareOutcome> prepared = s_.Installer->Prepare(ctx, s_.Layout, archives);
    if (!prepared.ok() && base::Is(prepared.error(), bundleinstall::ErrInvalidArchive())) {
      return unchanged(protocol::FailureCodeArtifactVerificationFailed, std::nullopt);
    }
    // Unlike in prepare, too little space is reported here as a helper failure, without the
    // figures.
    if (!prepared.ok() || prepared->Insufficient) return unchanged(protocol::FailureCodeHelperFailure, std::nullopt);
  }

  if (retry) {
    // The interrupted swap's marker would refuse the new staging; the coordinator found the last
    // known good not in place, so what the earlier staging holds is not needed.
    if (s_.Installer->ClearSwapMarker(s_.Layout, role)) return unchanged(protocol::FailureCodeHelperFailure, std::nullopt);
  }
  // A record found later in this state matches neither the finished nor the swapping check, so the
  // step simply starts again. The old answer is dropped because it belongs to the earlier attempt.
  step.Progress = std::string(StepStaging);
  step.Answer.reset();
  if (s_.Store->Save(rec)) return unchanged(protocol::FailureCodeHelperFailure, std::nullopt);
  const protocol::Artifact& artifact = target ? s_.Request.Target : s_.Request.Rollback;
  bundleinstall::StageOutcome staged = s_.Installer->Stage(
      ctx, s_.Layout, role, {s_.Artifacts[target ? 1 : 3], artifact.Installer.SHA256}, expectation(role));
  if (staged.Error) {
    // Staging has not touched the installed bundle, so the step goes back to its beginning and may
    // be requested again.
    step.Progress.clear();
    (void)s_.Store->Save(rec);
    std::string_view failure = protocol::FailureCodeHelperFailure;
    // A bad archive or bundle is named first, whether or not the installer started. Otherwise an
    // installer that never started gives the start failure, and one that did start leaves the
    // helper failure.
    if (base::Is(staged.Error, bundleinstall::ErrExtractionFailed()) ||
        base::Is(staged.Error, bundleinstall::ErrStagedBundleMismatch()) ||
        base::Is(staged.Error, bundleinstall::ErrInvalidArchive())) {
      failure = protocol::FailureCodeArtifactVerificationFailed;
    } else if (!staged.Diagnostics.Started) {
      failure = protocol::FailureCodeInstallerStartFailed;
    }
    if (!target && failure != protocol::FailureCodeArtifactVerificationFailed) failure = failedCode;
    return unchanged(failure, staged.Diagnostics);
  }

  // From the swap on, a restarted daemon may have to start the coordinator from its copy.
  if (s_.Store->SyncCoordinator(rec.OperationID)) {
    step.Progress.clear();
    (void)s_.Store->Save(rec);
    return unchanged(protocol::FailureCodeHelperFailure, staged.Diagnostics);
  }
  // This must be stored before the swap. If the daemon stopped in mid-swap with only StepStaging
  // on record, the next request would stage and swap again as if nothing had happened.
  step.Progress = std::string(StepSwapping);
  step.StagedDevice = staged.Staged.Device;
  step.StagedInode = staged.Staged.Inode;
  if (s_.Store->Save(rec)) {
    step.Progress.clear();
    (void)s_.Store->Save(rec);
    return unchanged(protocol::FailureCodeHelperFailure, staged.Diagnostics);
  }
  // Set before the swap so that each ending below carries it; the last one also relies on it being
  // present.
  answer.Diagnostics = staged.Diagnostics;
  base::Result<bundleinstall::SwapOutcome> swapped = s_.Installer->Swap(s_.Layout, role);
  if (swapped.ok()) {
    answerWith(answer, helperwire::StatusSucceeded, "");
    return finish(answer);
  }
  // An error from Swap does not tell whether the rename took place, so the staged bundle's
  // identity is used to find out. Only a clear "not swapped" counts as failed; any other finding,
  // or a failure to judge, is answered as unknown.
  base::Result<bundleinstall::SwapState> judged = s_.Installer->JudgeSwap(s_.Layout, role, staged.Staged);
  if (judged.ok() && *judged == bundleinstall::SwapState::kNotSwapped) {
    // The rename did not happen: the installed bundle is the one from before.
    answerWith(answer, helperwire::StatusFailed, failedCode);
    return finish(answer);
  }
  answerWith(answer, helperwire::StatusMutationOutcomeUnknown, failedCode);
  answer.Diagnostics->NativeOutcome = std::string(helperwire::NativeOutcomeMutationOutcomeUnknown);
  // Replaces the diagnostics as a whole, including the outcome set just above, when no installer
  // had started.
  if (!answer.Diagnostics->Started) answer.Diagnostics = UnresolvedDiagnostics();
  return finish(answer);
}

// May be repeated: a finalized record answers success again if the policy is the same, without
// touching the installer, and gives nothing if the policy differs.
std::optional<ActionResponse> TransactionActions::finalize(ActionResponse answer) {
  base::Result<std::optional<TransactionRecord>> loaded = s_.Store->Load(s_.Layout.Transaction);
  if (!loaded.ok() || !*loaded) return std::nullopt;
  TransactionRecord rec = std::move(**loaded);
  if (rec.State == TransactionFinalized) {
    if (rec.Finalization != answer.Finalization) return std::nullopt;
  } else {
    if (s_.Installer->Finalize(s_.Layout, answer.Finalization)) return std::nullopt;
    rec.State = std::string(TransactionFinalized);
    rec.Finalization = answer.Finalization;
    // The coordinator's copy and the work directories go only after this save. If it fails they
    // are all still there, and a repeated request runs the installer's Finalize again.
    if (s_.Store->Save(rec)) return std::nullopt;
    s_.Store->DropCoordinator(rec.OperationID);
    ApplyRetention(*s_.Store, *s_.Installer, s_.Layout, rec.Finalization);
  }
  answerWith(answer, helperwire::StatusSucceeded, "");
  return answer;
}

}  // namespace installhelper
