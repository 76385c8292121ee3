#include "appupdate/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "operation/files.h"
#include "strictjson/strictjson.h"

namespace appupdate {

// Built on first use and kept for the life of the process, so the returned reference stays valid.
// InstallAndRelaunch wraps it with the ID of the operation in the way.
const base::Error& ErrUpdatePending() {
  static const base::Error err = base::NewError("an update is already pending");
  return err;
}

namespace {

constexpr int64_t pendingMaxBytes = 4096;
constexpr std::string_view pendingName = "pending.json";
constexpr std::string_view pendingLockName = "pending.lock";
constexpr base::Duration pendingLockPoll = std::chrono::milliseconds(10);
// Each command the coordinator runs for LastOutcome (inspect-operation) is bounded by this.
constexpr base::Duration inspectWait = std::chrono::seconds(30);
constexpr base::Duration outcomePollInterval = std::chrono::milliseconds(100);

// <userData>/updater/pending.json: the operation prepared and not yet reported by LastOutcome.
struct pendingRecord {
  // readPending refuses every value but 1, so a changed layout needs both a new number and a
  // reader that still accepts records already on disk.
  int64_t SchemaVersion = 1;
  std::string OperationID;
  // Goes with OperationID wherever a result is read or an operation inspected, so both must be
  // stored to find the operation again.
  std::string RequestDigest;
  std::string TargetVersion;
  // The version installed when the update began; outcomeOf falls back on it when the result names
  // no restored version.
  std::string RollbackVersion;
  int64_t Restarts = 0;  // coordinators started again by LastOutcome
};

// The pointer argument only selects the type. The quoted names are the on-disk format: the old
// version writes this file and the new one reads it after the update, so renaming one breaks
// updates in progress.
constexpr auto JSONFields(const pendingRecord*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &pendingRecord::SchemaVersion),
                            Field("operationId", &pendingRecord::OperationID),
                            Field("requestDigest", &pendingRecord::RequestDigest),
                            Field("targetVersion", &pendingRecord::TargetVersion),
                            Field("rollbackVersion", &pendingRecord::RollbackVersion),
                            Field("restarts", &pendingRecord::Restarts));
}

std::string updaterDirectory(const std::string& userData) { return base::JoinPath(userData, "updater"); }

base::Result<std::optional<pendingRecord>> readPending(const std::string& userData) {
  const std::string path = base::JoinPath(updaterDirectory(userData), pendingName);
  // Missing, or removed by another start while this one reads it: none.
  base::Result<std::string> bytes = operation::readBoundedFile(operation::SystemFileCalls(), path, pendingMaxBytes);
  if (!bytes.ok() && base::IsErrno(bytes.error(), ENOENT)) return std::optional<pendingRecord>();
  if (!bytes.ok()) return bytes.error();
  pendingRecord record;
  if (strictjson::Decode(*bytes, &record, 2) || record.SchemaVersion != 1 || record.Restarts < 0) {
    return base::Wrap(path, ErrCacheEntryInvalid());
  }
  return std::optional<pendingRecord>(record);
}

// The record is rewritten while an operation is under way, so it goes through writeAtomicFile:
// half a record would be refused by readPending and block both LastOutcome and InstallAndRelaunch.
base::Error writePending(const std::string& userData, const pendingRecord& record) {
  return operation::writeAtomicFile(operation::SystemFileCalls(), updaterDirectory(userData), std::string(pendingName),
                                    ".pending.", strictjson::Encode(record));
}

// Every change of pending.json is made under an exclusive lock on updater/pending.lock, after
// reading the record again: a start that took the record to report its ending cannot have it
// written back by another start that read it earlier. The lock is held for one read and one
// write only; the wait for it ends after `wait`, or with ctx.
base::Result<base::UniqueFd> lockPending(const base::Context& ctx, base::Duration wait, const std::string& userData) {
  const base::Context bounded = base::WithTimeout(ctx, wait);
  const std::string path = base::JoinPath(updaterDirectory(userData), pendingLockName);
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), flags, 0600); }));
  if (!fd) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Wrap(path, ErrCacheEntryInvalid());
  for (;;) {
    if (base::RetryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return fd;
    if (errno != EWOULDBLOCK) return base::PathErr("flock", path, errno);
    RETURN_IF_ERROR(bounded.Sleep(pendingLockPoll));
  }
}

struct pendingChange {
  bool present = false;  // the record still names the operation
  bool changed = false;  // and change() rewrote it
  pendingRecord record;  // as it is now
};

// Rewrites the pending record of operationId when change() says so, under the lock. A record that
// is gone (reported by another start) or names another operation is left as it is.
base::Result<pendingChange> changePending(const base::Context& ctx, base::Duration wait, const std::string& userData,
                                          const std::string& operationId,
                                          const std::function<bool(pendingRecord&)>& change) {
  ASSIGN_OR_RETURN(base::UniqueFd lock, lockPending(ctx, wait, userData));
  ASSIGN_OR_RETURN(std::optional<pendingRecord> current, readPending(userData));
  pendingChange out;
  if (!current || current->OperationID != operationId) return out;
  out.present = true;
  out.record = *current;
  if (!change(out.record)) return out;
  RETURN_IF_ERROR(writePending(userData, out.record));
  out.changed = true;
  return out;
}

// Removes the pending record of operationId to report its ending: true when this call removed
// it. Starts of the application that read the same ending at once all try; only the one that
// took the record reports it, the others find it reported.
base::Result<bool> takePending(const base::Context& ctx, base::Duration wait, const std::string& userData,
                               const std::string& operationId) {
  ASSIGN_OR_RETURN(base::UniqueFd lock, lockPending(ctx, wait, userData));
  ASSIGN_OR_RETURN(std::optional<pendingRecord> current, readPending(userData));
  if (!current || current->OperationID != operationId) return false;
  const std::string path = base::JoinPath(updaterDirectory(userData), pendingName);
  if (::unlink(path.c_str()) != 0) return base::PathErr("unlink", path, errno);
  return true;
}

// Records a new pending operation unless one is pending already.
base::Error recordPending(const base::Context& ctx, base::Duration wait, const std::string& userData,
                          const pendingRecord& record) {
  ASSIGN_OR_RETURN(base::UniqueFd lock, lockPending(ctx, wait, userData));
  ASSIGN_OR_RETURN(std::optional<pendingRecord> current, readPending(userData));
  if (current) return base::WithCause("operation " + current->OperationID, ErrUpdatePending());
  return writePending(userData, record);
}

Outcome outcomeOf(const pendingRecord& record, const protocol::OperationResultDocument& result) {
  Outcome out;
  out.OperationID = record.OperationID;
  out.TargetVersion = record.TargetVersion;
  out.Status = result.Status;
  out.Result = result;
  if (result.Status == protocol::ResultStatusCommitted) {
    out.What = Outcome::Kind::Committed;
    out.Version = result.InstalledVersion.empty() ? record.TargetVersion : result.InstalledVersion;
  } else if (result.Status == protocol::ResultStatusRolledBack) {
    out.What = Outcome::Kind::RolledBack;
    out.Version = result.RestoredVersion.empty() ? record.RollbackVersion : result.RestoredVersion;
  } else if (result.Status == protocol::ResultStatusRetryReady ||
             result.Status == protocol::ResultStatusAuthorizationCancelled) {
    // Nothing was replaced, so the version in place is still the one recorded for rollback.
    out.What = Outcome::Kind::NotUpdated;
    out.Version = record.RollbackVersion;
  } else {
    // Also takes any status not named above, so an unknown ending is reported as needing repair
    // and not as success. Version stays empty because none can be vouched for.
    out.What = Outcome::Kind::NeedsRepair;
  }
  return out;
}

// Phases from which a coordinator goes on to change the installed bundle before it launches a
// version itself: the application must not run meanwhile.
bool replacesBundle(std::string_view phase) {
  // A phase not listed gives false and leaves QuitNow unset, so a new protocol phase that leads to
  // a bundle change has to be added here.
  for (std::string_view p : {protocol::PhaseWaitForProcessExit, protocol::PhaseInstall, protocol::PhaseReconcileInstall,
                             protocol::PhaseVerifyInstalledVersion, protocol::PhaseRollback,
                             protocol::PhaseReconcileRollback, protocol::PhaseVerifyRollback}) {
    if (phase == p) return true;
  }
  return false;
}

// Rebuilds from the record alone the handle that PrepareOperation returned in an earlier run,
// which is what Coordinator::Start needs.
PreparedOperation preparedOf(const std::string& userData, const pendingRecord& record) {
  PreparedOperation op;
  op.UserDataPath = base::CleanPath(userData);
  op.Directory = OperationDirectory(op.UserDataPath, record.OperationID);
  op.OperationID = record.OperationID;
  op.RequestDigest = record.RequestDigest;
  return op;
}

}  // namespace

// With T = 60 s and the default finalize this is 240 + 390 = 630 s. With T = 300 s the first part
// would be 1200 s, is capped at 900 s, and the sum is 1290 s.
base::Duration HealthExchangeBound(base::Duration healthCheckTimeout, base::Duration finalize) {
  return std::min<base::Duration>(4 * healthCheckTimeout, healthAbsoluteMaximum) + finalize;
}

std::string_view OutcomeKindName(Outcome::Kind kind) {
  // There is no default label, so a compiler can warn when a new kind is left out; the return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case Outcome::Kind::None: return "none";
    case Outcome::Kind::Committed: return "committed";
    case Outcome::Kind::RolledBack: return "rolled back";
    case Outcome::Kind::NotUpdated: return "not updated";
    case Outcome::Kind::NeedsRepair: return "needs repair";
    case Outcome::Kind::Running: return "running";
    case Outcome::Kind::Unfinished: return "unfinished";
  }
  return "unknown";
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Built anew for each call, so Download can attach its progress callback to the copy without
// changing settings_.
FeedSource Updater::feedSource() const {
  FeedSource source;
  source.URL = settings_.FeedURL;
  source.TrustedKeyPem = settings_.TrustedKeyPem;
  source.Product = settings_.Product;
  source.Edition = settings_.Edition;
  source.Channel = settings_.Channel;
  source.InstalledVersion = settings_.InstalledVersion;
  source.Transfer = settings_.Transfer;
  return source;
}

// A configured path is used as it is; otherwise the path follows the running bundle, so after an
// update it can lead to a different coordinator binary than the one that began the operation.
base::Result<std::string> Updater::coordinatorPath() const {
  if (!settings_.CoordinatorPath.empty()) return settings_.CoordinatorPath;
  ASSIGN_OR_RETURN(std::string bundle, CurrentBundlePath());
  return CoordinatorPath(bundle);
}

base::Result<LaunchReport> Updater::HandleLaunch(int argc, const char* const* argv,
                                                 const std::function<bool()>& isHealthy) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ASSIGN_OR_RETURN(std::optional<HealthLaunch> launch, ParseHealthArguments(args));
  LaunchReport report;
  if (!launch) return report;
  report.Relaunched = true;
  ASSIGN_OR_RETURN(protocol::OperationRequestPayload request, ReadLaunchRequest(settings_.UserDataPath, *launch));
  // The timeout comes from the request and not from this build's settings: the version that
  // prepared the update may have been configured with a different one.
  const base::Duration timeout = std::chrono::milliseconds(request.HealthCheckTimeout);
  // One deadline covers the whole exchange, the progress loop and the final acknowledgement
  // together.
  const base::Context ctx = base::WithTimeout(base::Context::Background(), HealthExchangeBound(timeout, settings_.FinalizeWait));
  // Progress keeps the coordinator's idle wait alive; one report at a third of T leaves room for
  // a slow delivery.
  const base::Duration every = std::max<base::Duration>(timeout / 3, healthPollInterval);
  int64_t sequence = 0;
  // The earliest possible time makes the first pass report at once, without waiting out an
  // interval. An application that is healthy from the start skips the loop and only acknowledges.
  auto nextReport = base::SteadyTime::min();
  while (!isHealthy()) {
    if (std::chrono::steady_clock::now() >= nextReport) {
      ASSIGN_OR_RETURN(HealthAnswer progress,
                       ReportHealthProgress(ctx, *launch, request, settings_.InstalledVersion, ++sequence));
      // A rejection is final, so waiting for health any longer would be pointless. Other answers
      // let the loop go on.
      if (progress == HealthAnswer::Rejected) {
        report.Answer = progress;
        return report;
      }
      // Counted from the end of the report, so a slow delivery is not followed by a burst of
      // overdue ones.
      nextReport = std::chrono::steady_clock::now() + every;
    }
    // When the deadline passes, Sleep fails and the method returns that error, so an application
    // that does not become healthy gets no Answer.
    RETURN_IF_ERROR(ctx.Sleep(healthPollInterval));
  }
  ASSIGN_OR_RETURN(report.Answer, AcknowledgeHealth(ctx, *launch, request, settings_.InstalledVersion));
  return report;
}

base::Result<Outcome> Updater::LastOutcome(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::optional<pendingRecord> pending, readPending(settings_.UserDataPath));
  if (!pending) return Outcome{};
  const std::string id = pending->OperationID;
  Outcome running;
  running.OperationID = id;
  running.TargetVersion = pending->TargetVersion;
  running.What = Outcome::Kind::Running;
  const base::Duration lockWait = settings_.PendingLockWait;

  auto consume = [&](const protocol::OperationResultDocument& result, bool restarted) -> base::Result<Outcome> {
    ASSIGN_OR_RETURN(bool took, takePending(ctx, lockWait, settings_.UserDataPath, id));
    if (!took) return Outcome{};  // another start reported it
    Outcome out = outcomeOf(*pending, result);
    out.Restarted = restarted;
    return out;
  };
  ASSIGN_OR_RETURN(auto result, ReadResult(settings_.UserDataPath, id, pending->RequestDigest));
  if (result) return consume(*result, false);

  ASSIGN_OR_RETURN(std::string coordinator, coordinatorPath());
  const base::Context inspectCtx = base::WithTimeout(ctx, inspectWait);
  ASSIGN_OR_RETURN(OperationInspection inspection,
                   InspectOperation(inspectCtx, coordinator, settings_.UserDataPath, id, pending->RequestDigest));
  if (inspection.Status == "LIVE") return running;
  if (inspection.Status == "COMPLETED") {
    ASSIGN_OR_RETURN(result, ReadResult(settings_.UserDataPath, id, pending->RequestDigest));
    if (result) return consume(*result, false);
    return running;  // published between the two readings is impossible; treat as still running
  }
  // RESUMABLE: no coordinator runs it and there is no result. Start the one the request names
  // again, a bounded number of times, but not for an operation the application never quit for
  // (still PREPARE_TO_QUIT): this start of the application is not the one it captured. What is
  // not started again is reported once as Unfinished.
  Outcome unfinished = running;
  unfinished.What = Outcome::Kind::Unfinished;
  ASSIGN_OR_RETURN(std::string coordinatorSha256, FileSha256(coordinator));
  const bool startable = inspection.State && inspection.State->Phase != protocol::PhasePrepareToQuit &&
                         coordinatorSha256 == inspection.CoordinatorSHA256;
  // The count is taken under the record's lock, so starts asking at once never start more than
  // the bound between them.
  auto countRestart = [&](pendingRecord& r) {
    if (!startable || r.Restarts >= maxCoordinatorRestarts) return false;
    ++r.Restarts;
    return true;
  };
  ASSIGN_OR_RETURN(pendingChange counted, changePending(ctx, lockWait, settings_.UserDataPath, id, countRestart));
  if (!counted.present) return Outcome{};  // another start reported it
  if (!counted.changed) {
    // Another start counted the last restart since this one read the record: its coordinator is
    // starting now, and the ending is still to come.
    if (startable && counted.record.Restarts > pending->Restarts) return running;
    ASSIGN_OR_RETURN(bool took, takePending(ctx, lockWait, settings_.UserDataPath, id));
    if (!took) return Outcome{};  // another start reported it
    return unfinished;
  }
  *pending = counted.record;
  ASSIGN_OR_RETURN(Coordinator started, Coordinator::Start(coordinator, preparedOf(settings_.UserDataPath, *pending),
                                                           settings_.Coordinator));
  const base::Context readyCtx = base::WithTimeout(ctx, settings_.ReadinessWait);
  ASSIGN_OR_RETURN(Readiness readiness, started.AwaitReadiness(readyCtx));
  ASSIGN_OR_RETURN(result, ReadResult(settings_.UserDataPath, id, pending->RequestDigest));
  if (result) return consume(*result, true);
  if (readiness == Readiness::Stopped) {
    // Another coordinator (the one the install helper starts to recover a transaction) may have
    // taken the operation between the inspection and this start: this one then ends without a
    // signal, and the operation goes on. That start does not count.
    ASSIGN_OR_RETURN(OperationInspection again, InspectOperation(base::WithTimeout(ctx, inspectWait), coordinator,
                                                                 settings_.UserDataPath, id, pending->RequestDigest));
    if (again.Status != "RESUMABLE") {
      ASSIGN_OR_RETURN(pendingChange uncounted,
                       changePending(ctx, lockWait, settings_.UserDataPath, id, [](pendingRecord& r) {
                         if (r.Restarts == 0) return false;
                         --r.Restarts;
                         return true;
                       }));
      if (!uncounted.present) return Outcome{};  // the other coordinator ended it, and another start reported it
      ASSIGN_OR_RETURN(result, ReadResult(settings_.UserDataPath, id, pending->RequestDigest));
      if (result) return consume(*result, false);
      return running;
    }
  }
  Outcome out = readiness == Readiness::Ready ? running : unfinished;
  out.Restarted = true;
  out.QuitNow = readiness == Readiness::Ready && replacesBundle(inspection.State->Phase);
  return out;
}

// Each pass is a full LastOutcome, so it may run the coordinator for an inspection, and any error
// ends the wait at once.
base::Result<Outcome> Updater::AwaitOutcome(const base::Context& ctx) {
  for (;;) {
    ASSIGN_OR_RETURN(Outcome out, LastOutcome(ctx));
    if (out.What != Outcome::Kind::Running) return out;
    if (ctx.Sleep(outcomePollInterval)) return out;
  }
}

base::Result<std::optional<Offer>> Updater::Check(const base::Context& ctx) {
  return CheckForUpdate(ctx, settings_.UserDataPath, feedSource());
}

base::Result<DownloadedOffer> Updater::Download(const base::Context& ctx, const Offer& offer,
                                                std::function<void(const download::Progress&)> onProgress) {
  FeedSource source = feedSource();
  source.Transfer.OnProgress = std::move(onProgress);
  // The namespace is needed because inside this class the plain name finds the member function.
  ASSIGN_OR_RETURN(DownloadedUpdate files, appupdate::Download(ctx, settings_.UserDataPath, source, offer));
  // What earlier updates left goes now, when the next one's files are in: never while an update
  // is pending. Best effort: what cannot be removed now is tried again after the next download.
  base::Result<std::optional<pendingRecord>> pending = readPending(settings_.UserDataPath);
  // An unreadable record counts as possibly pending, so nothing is tidied then: that operation may
  // still need its cached files. The four references name what must be kept.
  if (pending.ok() && !*pending) {
    (void)TidyUserData(settings_.UserDataPath, {files.TargetManifest, files.TargetInstaller, files.RollbackManifest,
                                                files.RollbackInstaller});
  }
  return DownloadedOffer(offer, std::move(files));
}

base::Result<Installation> Updater::InstallAndRelaunch(const base::Context& ctx, const DownloadedOffer& offer) {
  ASSIGN_OR_RETURN(std::optional<pendingRecord> pending, readPending(settings_.UserDataPath));
  if (pending) return base::WithCause("operation " + pending->OperationID, ErrUpdatePending());
  ASSIGN_OR_RETURN(std::string coordinator, coordinatorPath());
  const DownloadedUpdate& files = offer.Files();

  UpdateRequest update;
  update.Product = settings_.Product;
  update.Edition = settings_.Edition;
  update.BundleIdentifier = settings_.BundleIdentifier;
  update.ExecutableName = settings_.ExecutableName;
  update.TargetVersion = files.TargetVersion;
  update.RollbackVersion = files.RollbackVersion;
  update.HealthCheckTimeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.HealthCheckTimeout).count();
  // The cache entries as they are now: a file changed since the download no longer matches.
  struct entry {
    const protocol::CacheReference& downloaded;
    protocol::CacheReference* out;
  } entries[] = {{files.TargetManifest, &update.TargetManifest},
                 {files.TargetInstaller, &update.TargetInstaller},
                 {files.RollbackManifest, &update.RollbackManifest},
                 {files.RollbackInstaller, &update.RollbackInstaller}};
  for (const entry& e : entries) {
    ASSIGN_OR_RETURN(*e.out, DescribeCacheEntry(settings_.UserDataPath, e.downloaded.Kind, e.downloaded.CacheKey));
    if (*e.out != e.downloaded) return base::WithCause("cache entry " + e.downloaded.CacheKey, ErrCacheEntryInvalid());
  }
  ASSIGN_OR_RETURN(update.CoordinatorSHA256, FileSha256(coordinator));

  const base::Context readyCtx = base::WithTimeout(ctx, settings_.ReadinessWait);
  ASSIGN_OR_RETURN(SourceInspection source, InspectSource(readyCtx, coordinator, ProcessHint{::getpid()}));
  update.Source = source.Application;
  ASSIGN_OR_RETURN(protocol::OperationRequestPayload request, BuildRequest(update));
  ASSIGN_OR_RETURN(PreparedOperation operation, PrepareOperation(settings_.UserDataPath, request));
  pendingRecord record;
  record.OperationID = operation.OperationID;
  record.RequestDigest = operation.RequestDigest;
  record.TargetVersion = update.TargetVersion;
  record.RollbackVersion = update.RollbackVersion;
  RETURN_IF_ERROR(recordPending(ctx, settings_.PendingLockWait, settings_.UserDataPath, record));

  Installation out;
  out.OperationID = operation.OperationID;
  ASSIGN_OR_RETURN(Coordinator started, Coordinator::Start(coordinator, operation, settings_.Coordinator));
  ASSIGN_OR_RETURN(out.Signal, started.AwaitReadiness(readyCtx));
  if (out.Signal != Readiness::Ready) {
    ASSIGN_OR_RETURN(auto result, ReadResult(settings_.UserDataPath, record.OperationID, record.RequestDigest));
    if (result) {
      ASSIGN_OR_RETURN(bool took,
                       takePending(ctx, settings_.PendingLockWait, settings_.UserDataPath, record.OperationID));
      if (took) out.Ended = outcomeOf(record, *result);
    }
  }
  return out;
}

}  // namespace appupdate
