// The updater an application adopts: the pieces of appupdate.h and releases.h put together.
//
//   appupdate::Updater updater(settings);
//   auto launch = updater.HandleLaunch(argc, argv, isHealthy);  // first thing in main
//   auto last = updater.LastOutcome();                          // how the last update ended, once
//   auto offer = updater.Check(ctx);                             // the signed feed's offer, or none
//   auto ready = updater.Download(ctx, **offer, onProgress);     // fetched and verified
//   auto install = updater.InstallAndRelaunch(ctx, *ready);      // Ready: quit now
//
// The operation an update prepares is recorded in the user data ("updater/pending.json") before
// its coordinator starts, so every later start of the application finds it: the new version, the
// last known good one, or the same one after a crash.
//
// Bounds a caller needs (each call also ends when its context does):
//   InstallAndRelaunch waits at most readinessWait for the coordinator's readiness (it has 390 s
//     to reach the install helper); after Ready the application must quit within 120 s.
//   HandleLaunch waits at most HealthExchangeBound(T): min(4 × T, 900 s) for the health exchange
//     (T: Settings::HealthCheckTimeout) plus finalizeWait for the operation to be decided.
//   LastOutcome starts a coordinator again at most maxCoordinatorRestarts times per operation and
//     waits at most readinessWait for each.
//   Every change of the record waits at most pendingLockWait for the record's lock, which another
//     start of the application holds only while it reads and rewrites the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "appupdate/appupdate.h"
#include "appupdate/releases.h"
#include "base/context.h"
#include "base/result.h"
#include "download/download.h"

namespace appupdate {

// An update is already pending (prepared, without a result read by LastOutcome).
const base::Error& ErrUpdatePending();  // "an update is already pending"

// The coordinator has 390 s to reach the install helper before it signals; 10 s more for starting
// and ending processes.
inline constexpr base::Duration readinessWait = std::chrono::seconds(400);
// The coordinator's bound for the install helper's finalize, which follows the health decision.
inline constexpr base::Duration finalizeWait = std::chrono::seconds(390);
inline constexpr base::Duration healthAbsoluteMaximum = std::chrono::seconds(900);
// How often a coordinator that ended without a result is started again for one operation.
inline constexpr int maxCoordinatorRestarts = 3;
// The wait for the lock under which pending.json is changed.
inline constexpr base::Duration pendingLockWait = std::chrono::seconds(10);
// How often HandleLaunch asks isHealthy.
inline constexpr base::Duration healthPollInterval = std::chrono::milliseconds(50);

// min(4 × T, 900 s) + finalize: the longest HandleLaunch waits for its answer.
base::Duration HealthExchangeBound(base::Duration healthCheckTimeout, base::Duration finalize = finalizeWait);

struct UpdaterSettings {
  std::string FeedURL;
  std::string TrustedKeyPem;  // the application's built-in Ed25519 public key
  std::string UserDataPath;   // absolute; the application's own directory
  std::string Channel = "stable";
  // The application itself.
  std::string Product;  // e.g. "zantor-document"
  std::string Edition;  // "public" or "testing"
  std::string BundleIdentifier;
  std::string ExecutableName;
  std::string InstalledVersion;  // this build's version
  std::string CoordinatorPath;   // empty: the one inside the running bundle
  // T: how long the relaunched version has to acknowledge (or report progress).
  base::Duration HealthCheckTimeout = std::chrono::seconds(60);
  download::Options Transfer;  // retries and stall bounds of feed and downloads
  CoordinatorOptions Coordinator;  // its standard output and error
  // The waits named above. An application keeps these values; tests shorten them to see each
  // applied.
  base::Duration ReadinessWait = readinessWait;
  base::Duration FinalizeWait = finalizeWait;
  base::Duration PendingLockWait = pendingLockWait;
};

// An offer whose files are in the cache and verified: the only thing InstallAndRelaunch takes.
class DownloadedOffer {
 public:
  const Offer& Release() const { return offer_; }
  const DownloadedUpdate& Files() const { return files_; }

 private:
  friend class Updater;
  DownloadedOffer(Offer offer, DownloadedUpdate files) : offer_(std::move(offer)), files_(std::move(files)) {}
  Offer offer_;
  DownloadedUpdate files_;
};

struct Outcome {
  enum class Kind {
    None,         // no update pending
    Committed,    // Version is installed and acknowledged
    RolledBack,   // Version (the one installed when the update began) is installed again
    NotUpdated,   // nothing was changed (RETRY_READY, AUTHORIZATION_CANCELLED): may be tried again
    NeedsRepair,  // the installation must be repaired (REPAIR_REQUIRED, TERMINAL_FAILURE)
    Running,      // a coordinator is running the operation; ask again later
    Unfinished,   // no coordinator runs it, and it was not (or could no longer be) started again
  };
  Kind What = Kind::None;
  std::string OperationID;
  std::string TargetVersion;
  std::string Version;  // installed (Committed) or restored (RolledBack)
  std::string Status;   // the result's status, when there is one
  // This call started the coordinator again for the operation (it had ended without a result).
  bool Restarted = false;
  // The coordinator started again goes on to replace the installed bundle (the install or the
  // rollback was not done yet): quit now, as after InstallAndRelaunch's Ready.
  bool QuitNow = false;
  std::optional<protocol::OperationResultDocument> Result;
};
std::string_view OutcomeKindName(Outcome::Kind kind);  // "none", "committed", "rolled back", ...

struct LaunchReport {
  bool Relaunched = false;  // started by a coordinator after an update
  HealthAnswer Answer = HealthAnswer::Rejected;  // when relaunched: the coordinator's decision
};

struct Installation {
  Readiness Signal = Readiness::Stopped;
  std::string OperationID;
  // Rejected or Stopped with a published result: how it ended (the record is then consumed).
  std::optional<Outcome> Ended;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // After a relaunch by the coordinator (the health arguments are in argv): reports progress while
  // isHealthy() is false (asked every healthPollInterval, from this thread), acknowledges once it
  // holds, and returns the coordinator's answer; Rejected means this version will be replaced:
  // quit. Waits at most HealthExchangeBound of the request's timeout. Without health arguments it
  // returns at once (Relaunched false). Malformed health arguments are ErrHealthArgumentsInvalid.
  base::Result<LaunchReport> HandleLaunch(int argc, const char* const* argv, const std::function<bool()>& isHealthy);

  // How the pending update ended, reported once: a result read here removes the record (of starts
  // of the application asking at once, the one whose removal took it reports, the others get
  // None, even one that was about to start its coordinator again). An operation whose coordinator
  // ended without a result is started again (at most maxCoordinatorRestarts times; Restarted
  // tells), else Unfinished.
  base::Result<Outcome> LastOutcome(const base::Context& ctx = base::Context::Background());
  // LastOutcome, asked again every 100 ms while the answer is Running, until ctx ends (then Running).
  base::Result<Outcome> AwaitOutcome(const base::Context& ctx);

  // The feed's offer for this version, channel and rollout bucket, or none.
  base::Result<std::optional<Offer>> Check(const base::Context& ctx);
  // Fetches and verifies the offer's files and this version's (the rollback), with progress.
  base::Result<DownloadedOffer> Download(const base::Context& ctx, const Offer& offer,
                                         std::function<void(const download::Progress&)> onProgress = {});
  // Captures this application's processes, prepares and records the operation, starts the
  // coordinator and waits (at most readinessWait) for its readiness. Ready: quit now. Refused
  // while an update is pending (ErrUpdatePending).
  base::Result<Installation> InstallAndRelaunch(const base::Context& ctx, const DownloadedOffer& offer);

 private:
  FeedSource feedSource() const;
  base::Result<std::string> coordinatorPath() const;

  UpdaterSettings settings_;
};

}  // namespace appupdate
