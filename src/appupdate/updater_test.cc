// The Updater through its public surface: a feed published with the real release tool and served
// over HTTP, real cache files, the real coordinator's inspection commands, and a stand-in for its
// run command (readiness-coordinator) that opens the prepared operation with the real store.
#include "appupdate/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "appupdate/test_release.h"
#include "appupdate/test_user.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "bundlearchive/bundlearchive.h"
#include "coordinator/terminal.h"
#include "health/endpoint.h"
#include "health/exchange.h"
#include "httpserver/httpserver.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operation/store.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "tempdir/tempdir.h"

namespace appupdate {
namespace {

base::Context Bounded(std::chrono::milliseconds d = std::chrono::seconds(30)) {
  return base::WithTimeout(base::Context::Background(), d);
}

std::string readFile(const std::string& path) { return testing::ReadWhole(path); }
void writeFile(const std::string& path, const std::string& content) { testing::WriteWhole(path, content); }
int release(std::vector<std::string> args) { return testing::RunReleaseTool(FENRA_RELEASE, std::move(args)); }

class UpdaterTest : public testing::ApplicationUserTest {
 protected:
  void SetUp() override {
    ApplicationUserTest::SetUp();
    dirs_ = std::make_unique<dirs>();
    server_ = std::make_unique<testhttp::Server>(dirs_->site.path());
    ASSERT_EQ(release({"keygen", "--out", dirs_->keys.path()}), 0);
    ASSERT_EQ(publish("1.0.0"), 0);
    ASSERT_EQ(publish("1.1.0"), 0);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    server_.reset();
    dirs_.reset();
    ApplicationUserTest::TearDown();
  }

  int publish(const std::string& version) {
    const std::string artifact = dirs_->work.Join("app-" + version + ".tar.gz");
    bundlearchive::WriteArchive(artifact, bundlearchive::BundleEntries(installhelperfixture::ProductBundle(version)),
                                bundlearchive::Compression::kGzip);
    return release({"publish", "--key", dirs_->keys.Join("release-signing.pem"), "--feed", dirs_->site.path(),
                    "--artifact", artifact, "--version", version, "--channel", "stable"});
  }

  // The settings of version 1.0.0 of the application with its user data in a fresh directory.
  UpdaterSettings Settings(const std::string& userData) {
    const auto bundle = installhelperfixture::ProductBundle("1.0.0");
    UpdaterSettings s;
    s.FeedURL = server_->URL("feed.json");
    s.TrustedKeyPem = readFile(dirs_->keys.Join("release-signing.pub.pem"));
    s.UserDataPath = userData;
    s.Product = bundle.product;
    s.Edition = bundle.edition;
    s.BundleIdentifier = "com.zantor.document";
    s.ExecutableName = "zantor-document";
    s.InstalledVersion = "1.0.0";
    s.CoordinatorPath = READINESS_COORDINATOR;
    s.HealthCheckTimeout = std::chrono::seconds(5);
    return s;
  }
  std::string UserData(const std::string& name) {
    const std::string path = dirs_->work.Join(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    return path;
  }
  void Mode(const std::string& userData, const std::string& mode) {
    writeFile(userData + "/readiness-coordinator-mode", mode);
  }

  // Checks, downloads and installs 1.1.0 with a coordinator that signals ready and holds the
  // operation; the operation id.
  std::string Install(Updater& updater, const std::string& userData) {
    auto offer = updater.Check(Bounded());
    EXPECT_TRUE(offer.ok() && offer->has_value()) << (offer.ok() ? "no offer" : offer.error().Message());
    if (!offer.ok() || !offer->has_value()) return "";
    download::Progress last;
    auto downloaded = updater.Download(Bounded(), **offer, [&](const download::Progress& p) { last = p; });
    EXPECT_TRUE(downloaded.ok()) << downloaded.error().Message();
    if (!downloaded.ok()) return "";
    EXPECT_GT(last.Total, 0);
    EXPECT_EQ(last.Done, last.Total);
    Mode(userData, "ready");
    auto installed = updater.InstallAndRelaunch(Bounded(), *downloaded);
    EXPECT_TRUE(installed.ok()) << installed.error().Message();
    if (!installed.ok()) return "";
    EXPECT_EQ(installed->Signal, Readiness::Ready);
    EXPECT_FALSE(installed->Ended);
    Held(userData);
    return installed->OperationID;
  }

  // The pid of the stand-in coordinator that holds the operation now.
  pid_t Held(const std::string& userData) {
    const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(userData + "/readiness-coordinator-pid")));
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return pid;
  }
  // Ends the coordinator that holds the operation (its lock goes with it).
  void Kill(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    started_.erase(std::find(started_.begin(), started_.end(), pid));
  }

  // Moves the operation to a later state as a coordinator would, and publishes the result that
  // state implies when it is terminal.
  void Advance(const std::string& userData, const std::string& id,
               const std::function<void(protocol::OperationStateDocument&)>& change) {
    const std::string digest = base::Sha256Hex(readFile(userData + "/updater/operations/" + id + "/request.json"));
    auto store = operation::Open(userData, id, digest);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    auto state = (*store)->ReadState();
    ASSERT_TRUE(state.ok());
    protocol::OperationStateDocument next = *state;
    next.Sequence += 1;
    next.UpdatedAt += 1;
    change(next);
    ASSERT_FALSE((*store)->WriteState(next));
    if (!coordinator::TerminalStatus(next.Phase)) return;
    auto request = (*store)->ReadRequest();
    ASSERT_TRUE(request.ok());
    auto result = coordinator::TerminalResult(*request, next);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    ASSERT_FALSE((*store)->WriteResult(*result));
  }

  // An operation whose coordinator ended after the application quit for it: installed with a
  // coordinator that held it, that coordinator killed once it had seen the application quit
  // (WAIT_FOR_PROCESS_EXIT). Its id, or "" after a failure.
  std::string Quit(const std::string& userData) {
    Updater application(Settings(userData));
    const std::string id = Install(application, userData);
    if (id.empty()) return "";
    Kill(started_.back());
    Advance(userData, id, [](protocol::OperationStateDocument& s) { s.Phase = protocol::PhaseWaitForProcessExit; });
    return HasFatalFailure() ? "" : id;
  }

  // LastOutcome of a start held after its inspection of the operation (the stand-in waits on a
  // FIFO for its answer to go on), while meanwhile() runs.
  base::Result<Outcome> AskHeldAfterInspection(const std::string& userData, const std::function<void()>& meanwhile) {
    const std::string go = userData + "/readiness-coordinator-go";
    if (::mkfifo(go.c_str(), 0600) != 0) return base::PathErr("mkfifo", go, errno);
    Mode(userData, "pause-inspect");
    Updater start(Settings(userData));
    base::Result<Outcome> out = base::NewError("not run");
    std::thread asking([&] { out = start.LastOutcome(Bounded()); });
    {
      // Opening the FIFO returns once the inspection has answered.
      base::UniqueFd held(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
      EXPECT_TRUE(held) << "open " << go;
      if (held) {
        meanwhile();
        EXPECT_EQ(::write(held.get(), "1", 1), 1);
      }
    }
    asking.join();
    return out;
  }

  // Ends the operation committed, as its coordinator would once 1.1.0 acknowledged.
  void Commit(const std::string& userData, const std::string& id) {
    Advance(userData, id, [](protocol::OperationStateDocument& s) {
      s.Phase = protocol::ResultStatusCommitted;
      s.InstallAttempts = 1;
      s.TargetProcess = protocol::ProcessSnapshot{4200, "linux:1700000100:000042"};
    });
  }

  struct dirs {
    tempdir::TempDir keys, site, work;
  };
  std::unique_ptr<dirs> dirs_;
  std::unique_ptr<testhttp::Server> server_;
  std::vector<pid_t> started_;
};

protocol::ProcessSnapshot someProcess(int64_t pid) { return {pid, "linux:1700000100:000042"}; }

// Each way an update ends is reported once, by a later start of the application (another Updater
// on the same user data), with the version that is installed afterwards.
TEST_F(UpdaterTest, LastOutcomeReportsEachEndingOnceToALaterStart) {
  using P = protocol::OperationStateDocument;
  struct Case {
    const char* name;
    std::function<void(P&)> end;
    Outcome::Kind want;
    std::string version;
  } cases[] = {
      {"committed",
       [](P& s) {
         s.Phase = protocol::ResultStatusCommitted;
         s.InstallAttempts = 1;
         s.TargetProcess = someProcess(4200);
       },
       Outcome::Kind::Committed, "1.1.0"},
      {"rolled back",
       [](P& s) {
         s.Phase = protocol::ResultStatusRolledBack;
         s.InstallAttempts = 1;
         s.RollbackAttempts = 1;
         s.TargetProcess = someProcess(4200);
         s.RollbackProcess = someProcess(4300);
         s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeHealthCheckFailed),
                                                std::string(protocol::PhaseHealthCheck), std::nullopt};
       },
       Outcome::Kind::RolledBack, "1.0.0"},
      {"needs repair",
       [](P& s) {
         s.Phase = protocol::ResultStatusRepairRequired;
         s.InstallAttempts = 1;
         s.RollbackAttempts = 1;
         s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeRollbackInstallerFailed),
                                                std::string(protocol::PhaseRollback), std::nullopt};
       },
       Outcome::Kind::NeedsRepair, ""},
      {"not updated",
       [](P& s) {
         s.Phase = protocol::ResultStatusRetryReady;
         s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeInternalFailure),
                                                std::string(protocol::PhasePrepareToQuit), std::nullopt};
       },
       Outcome::Kind::NotUpdated, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string userData = UserData(c.name);
    Updater application(Settings(userData));
    const std::string id = Install(application, userData);
    ASSERT_FALSE(id.empty());

    // The next start finds the operation while its coordinator holds it.
    Updater later(Settings(userData));
    auto running = later.LastOutcome(Bounded());
    ASSERT_TRUE(running.ok()) << running.error().Message();
    EXPECT_EQ(running->What, Outcome::Kind::Running);
    EXPECT_EQ(running->OperationID, id);
    EXPECT_EQ(running->TargetVersion, "1.1.0");
    EXPECT_FALSE(running->Restarted);

    Kill(started_.back());
    Advance(userData, id, c.end);
    auto last = later.LastOutcome(Bounded());
    ASSERT_TRUE(last.ok()) << last.error().Message();
    EXPECT_EQ(last->What, c.want) << OutcomeKindName(last->What);
    EXPECT_EQ(last->OperationID, id);
    EXPECT_EQ(last->Version, c.version);
    EXPECT_FALSE(last->Restarted);
    ASSERT_TRUE(last->Result);

    auto again = Updater(Settings(userData)).LastOutcome(Bounded());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->What, Outcome::Kind::None);
  }
}

// Starts of the application that ask at the same moment (the relaunched version and one the
// user opened) see one report between them: the one whose removal of the record took it.
TEST_F(UpdaterTest, StartsAskingAtOnceReportAnEndingOnce) {
  const std::string userData = UserData("at once");
  Updater application(Settings(userData));
  const std::string id = Install(application, userData);
  ASSERT_FALSE(id.empty());
  Kill(started_.back());
  Commit(userData, id);
  constexpr int kStarts = 8;
  std::vector<Outcome::Kind> seen(kStarts, Outcome::Kind::Running);
  std::vector<std::string> errors(kStarts);
  std::latch together(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      Updater start(Settings(userData));
      together.arrive_and_wait();  // all of them reach the first read together
      auto out = start.LastOutcome(Bounded());
      if (out.ok()) {
        seen[i] = out->What;
      } else {
        errors[i] = out.error().Message();
      }
    });
  }
  for (std::thread& t : starts) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Outcome::Kind::Committed), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Outcome::Kind::None), kStarts - 1);
}

// A start that found the operation to start again, while another start reports its ending
// meanwhile (a recovering coordinator committed it in between), never writes the record back:
// the ending is reported once, and nothing stays pending.
TEST_F(UpdaterTest, AnEndingReportedWhileAnotherStartCountsARestartIsReportedOnce) {
  const std::string userData = UserData("reported meanwhile");
  const std::string id = Quit(userData);
  ASSERT_FALSE(id.empty());
  const std::string pidFile = userData + "/readiness-coordinator-pid";
  ASSERT_EQ(::unlink(pidFile.c_str()), 0);
  base::Result<Outcome> second = base::NewError("not asked");
  auto firstOut = AskHeldAfterInspection(userData, [&] {
    Mode(userData, "ready");
    Commit(userData, id);
    second = Updater(Settings(userData)).LastOutcome(Bounded());
  });
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->What, Outcome::Kind::Committed);
  ASSERT_TRUE(firstOut.ok()) << firstOut.error().Message();
  EXPECT_EQ(firstOut->What, Outcome::Kind::None) << OutcomeKindName(firstOut->What);
  EXPECT_FALSE(operationfixture::Exists(userData + "/updater/pending.json"));
  EXPECT_FALSE(operationfixture::Exists(pidFile)) << "a coordinator was started for a reported ending";
}

// A start that finds the last restart taken by another start since it read the record (that
// start's coordinator is starting now) reports the operation running, and leaves the record for
// the ending still to come.
TEST_F(UpdaterTest, AStartThatFindsTheLastRestartTakenMeanwhileReportsRunning) {
  const std::string userData = UserData("last restart");
  const std::string id = Quit(userData);
  ASSERT_FALSE(id.empty());
  const std::string record = userData + "/updater/pending.json";
  auto withRestarts = [&](int n) {
    nlohmann::json doc = nlohmann::json::parse(readFile(record));
    ASSERT_TRUE(doc.contains("restarts")) << doc.dump();
    doc["restarts"] = n;
    writeFile(record, doc.dump());
  };
  withRestarts(maxCoordinatorRestarts - 1);
  // As another start counts the last one.
  auto firstOut = AskHeldAfterInspection(userData, [&] { withRestarts(maxCoordinatorRestarts); });
  ASSERT_TRUE(firstOut.ok()) << firstOut.error().Message();
  EXPECT_EQ(firstOut->What, Outcome::Kind::Running) << OutcomeKindName(firstOut->What);
  EXPECT_TRUE(operationfixture::Exists(record));
}

// Every change of the record waits for its lock at most PendingLockWait; a holder that lets go
// within it lets the change through.
TEST_F(UpdaterTest, TheRecordsLockIsWaitedForAtMostItsBound) {
  const std::string userData = UserData("record lock");
  Updater application(Settings(userData));
  const std::string id = Install(application, userData);
  ASSERT_FALSE(id.empty());
  Kill(started_.back());
  Commit(userData, id);
  base::UniqueFd holder(::open((userData + "/updater/pending.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  UpdaterSettings shortened = Settings(userData);
  shortened.PendingLockWait = std::chrono::milliseconds(200);
  auto bounded = Updater(shortened).LastOutcome(base::Context::Background());
  ASSERT_FALSE(bounded.ok());
  EXPECT_TRUE(base::Is(bounded.error(), base::ErrDeadlineExceeded())) << bounded.error().Message();
  EXPECT_TRUE(operationfixture::Exists(userData + "/updater/pending.json"));

  // Let go once the next start is waiting for it.
  std::atomic<bool> released{false};
  const std::thread::id asking = std::this_thread::get_id();
  base::SetWaitHook([&] {
    if (std::this_thread::get_id() == asking && !released.exchange(true)) ::flock(holder.get(), LOCK_UN);
  });
  auto last = Updater(Settings(userData)).LastOutcome(Bounded());
  base::SetWaitHook(nullptr);
  EXPECT_TRUE(released.load());
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->What, Outcome::Kind::Committed);
}

// While an update is pending another is refused; the downloaded offer stays usable afterwards.
TEST_F(UpdaterTest, ASecondInstallIsRefusedWhileOneIsPending) {
  const std::string userData = UserData("pending");
  Updater application(Settings(userData));
  ASSERT_FALSE(Install(application, userData).empty());
  auto offer = application.Check(Bounded());
  ASSERT_TRUE(offer.ok() && offer->has_value());
  auto downloaded = application.Download(Bounded(), **offer);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  auto second = application.InstallAndRelaunch(Bounded(), *downloaded);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrUpdatePending())) << second.error().Message();
}

// A download clears what earlier updates left in the cache, but never while an update is pending.
TEST_F(UpdaterTest, ADownloadClearsWhatEarlierUpdatesLeftUnlessOneIsPending) {
  const std::string userData = UserData("tidy");
  Updater application(Settings(userData));
  const std::string old = dirs_->work.Join("old-installer");
  writeFile(old, "an installer of 0.9.0");
  auto stale = AddCacheEntry(userData, protocol::CacheEntryKindArtifact, "zantor-document-0.9.0.tar.gz", old);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  auto dir = CacheDirectory(userData, protocol::CacheEntryKindArtifact);
  ASSERT_TRUE(dir.ok());
  auto offer = application.Check(Bounded());
  ASSERT_TRUE(offer.ok() && offer->has_value());
  auto downloaded = application.Download(Bounded(), **offer);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  std::vector<std::string> left = operationfixture::ListDir(*dir);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {downloaded->Files().TargetInstaller.CacheKey,
                                       downloaded->Files().RollbackInstaller.CacheKey};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  const std::string pendingData = UserData("tidy-pending");
  Updater pending(Settings(pendingData));
  ASSERT_FALSE(Install(pending, pendingData).empty());
  auto planted = AddCacheEntry(pendingData, protocol::CacheEntryKindArtifact, "zantor-document-0.9.0.tar.gz", old);
  ASSERT_TRUE(planted.ok()) << planted.error().Message();
  ASSERT_TRUE(pending.Download(Bounded(), **offer).ok());
  auto pendingDir = CacheDirectory(pendingData, protocol::CacheEntryKindArtifact);
  ASSERT_TRUE(pendingDir.ok());
  EXPECT_TRUE(operationfixture::Exists(*pendingDir + "/zantor-document-0.9.0.tar.gz")) << "removed while an update is pending";
}

// A cache file changed after the download is not installed.
TEST_F(UpdaterTest, AnOfferWhoseFilesChangedAfterTheDownloadIsRefused) {
  const std::string userData = UserData("changed");
  Updater application(Settings(userData));
  auto offer = application.Check(Bounded());
  ASSERT_TRUE(offer.ok() && offer->has_value());
  auto downloaded = application.Download(Bounded(), **offer);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  auto dir = CacheDirectory(userData, protocol::CacheEntryKindArtifact);
  ASSERT_TRUE(dir.ok());
  writeFile(*dir + "/" + downloaded->Files().TargetInstaller.CacheKey, "not the artifact");
  auto installed = application.InstallAndRelaunch(Bounded(), *downloaded);
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(base::Is(installed.error(), ErrCacheEntryInvalid())) << installed.error().Message();
}

// A coordinator that ended without a result after the application quit is started again by the
// next start, at most maxCoordinatorRestarts times; then the operation is reported unfinished, once.
TEST_F(UpdaterTest, ACoordinatorThatEndedWithoutAResultIsStartedAgainBounded) {
  const std::string userData = UserData("restart");
  const std::string id = Quit(userData);
  ASSERT_FALSE(id.empty());

  Updater later(Settings(userData));
  Mode(userData, "ready");
  ::unlink((userData + "/readiness-coordinator-pid").c_str());
  auto resumed = later.LastOutcome(Bounded());
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_EQ(resumed->What, Outcome::Kind::Running);
  EXPECT_TRUE(resumed->Restarted);
  EXPECT_TRUE(resumed->QuitNow);  // it goes on to install: this start must not run meanwhile
  const pid_t again = Held(userData);  // a coordinator holds the operation again
  EXPECT_EQ(::kill(again, 0), 0);
  Kill(again);

  // Each further start without a result counts; the last allowed one is followed by Unfinished.
  Mode(userData, "stop 70");
  for (int i = 2; i <= maxCoordinatorRestarts; ++i) {
    SCOPED_TRACE(i);
    auto stopped = later.LastOutcome(Bounded());
    ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
    EXPECT_EQ(stopped->What, Outcome::Kind::Unfinished);
    EXPECT_TRUE(stopped->Restarted);
  }
  Mode(userData, "ready");
  auto given = later.LastOutcome(Bounded());
  ASSERT_TRUE(given.ok()) << given.error().Message();
  EXPECT_EQ(given->What, Outcome::Kind::Unfinished);
  EXPECT_FALSE(given->Restarted);
  auto after = later.LastOutcome(Bounded());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->What, Outcome::Kind::None);
}

// When another coordinator (the install helper's recovery one) takes the operation between the
// inspection and the start, the coordinator started again ends without a signal: the operation is
// reported running, and that start is not counted.
TEST_F(UpdaterTest, AnOperationTakenByAnotherCoordinatorMeanwhileIsRunning) {
  const std::string userData = UserData("taken");
  const std::string id = Quit(userData);
  ASSERT_FALSE(id.empty());
  ::unlink((userData + "/readiness-coordinator-pid").c_str());

  Updater later(Settings(userData));
  Mode(userData, "taken");
  auto taken = later.LastOutcome(Bounded());
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(taken->What, Outcome::Kind::Running);
  EXPECT_FALSE(taken->Restarted);
  // The coordinator holding it is not this test's child: wait for its end through a handle on it.
  const pid_t holder = Held(userData);
  base::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, holder, 0)));
  ASSERT_TRUE(handle);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  pollfd gone{handle.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&gone, 1, 30000), 1);
  // All restarts are still there: the next maxCoordinatorRestarts starts go ahead.
  Mode(userData, "stop 70");
  for (int i = 1; i <= maxCoordinatorRestarts; ++i) {
    SCOPED_TRACE(i);
    auto stopped = later.LastOutcome(Bounded());
    ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
    EXPECT_EQ(stopped->What, Outcome::Kind::Unfinished);
    EXPECT_TRUE(stopped->Restarted);
  }
}

// An operation the application never quit for is not started again by a later start: that start
// is not the process the coordinator captured.
TEST_F(UpdaterTest, AnOperationTheApplicationNeverQuitForIsNotStartedAgain) {
  const std::string userData = UserData("never quit");
  Updater application(Settings(userData));
  const std::string id = Install(application, userData);
  ASSERT_FALSE(id.empty());
  Kill(started_.back());
  ::unlink((userData + "/readiness-coordinator-pid").c_str());
  auto last = Updater(Settings(userData)).LastOutcome(Bounded());
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->What, Outcome::Kind::Unfinished);
  EXPECT_FALSE(last->Restarted);
  EXPECT_EQ(readFile(userData + "/readiness-coordinator-pid"), "");
}

// Relaunched with the health arguments, HandleLaunch reports progress while the application is
// not yet healthy, then acknowledges and returns the coordinator's answer.
TEST_F(UpdaterTest, HandleLaunchReportsProgressThenAcknowledges) {
  const std::string userData = UserData("relaunch");
  Updater application(Settings(userData));
  const std::string id = Install(application, userData);
  ASSERT_FALSE(id.empty());
  Kill(started_.back());
  const std::string request = readFile(userData + "/updater/operations/" + id + "/request.json");
  const std::string digest = base::Sha256Hex(request);
  auto payload = protocol::ParseOperationRequestPayload(request);
  ASSERT_TRUE(payload.ok());

  for (auto [status, want] : {std::pair{protocol::HealthResponseStatusAccepted, HealthAnswer::Accepted},
                              std::pair{protocol::HealthResponseStatusRejected, HealthAnswer::Rejected}}) {
    SCOPED_TRACE(std::string(status));
    auto endpoint = health::NewRestartEndpoint(Me(), digest);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
    std::shared_ptr<health::Endpoint> shared(std::move(endpoint).value());
    const std::vector<std::string> args = {"zantor-document",
                                           std::string(healthEndpointArgument) + shared->Address(),
                                           std::string(operationIdArgument) + id,
                                           std::string(requestDigestArgument) + digest};
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());

    // The relaunched version is the target.
    UpdaterSettings settings = Settings(userData);
    settings.InstalledVersion = "1.1.0";
    Updater relaunched(settings);
    health::Expectation expected{id, digest, payload->HealthNonce, "1.1.0", *process::Capture(::getpid()), Me()};
    base::Result<health::PendingAcknowledgement> pending = base::NewError("not run");
    std::thread coordinator([&] { pending = health::Await(Bounded(), shared, std::chrono::seconds(20), expected); });
    int asked = 0;
    base::Result<LaunchReport> report = base::NewError("not run");
    std::thread app([&] {
      report = relaunched.HandleLaunch(static_cast<int>(argv.size()), argv.data(), [&] { return ++asked > 2; });
    });
    coordinator.join();
    ASSERT_TRUE(pending.ok()) << pending.error().Message();
    EXPECT_EQ(asked, 3);  // acknowledged once isHealthy held, not before
    ASSERT_FALSE(pending->Respond(Bounded(), status));
    app.join();
    ASSERT_TRUE(report.ok()) << report.error().Message();
    EXPECT_TRUE(report->Relaunched);
    EXPECT_EQ(report->Answer, want);
  }

  // An ordinary start returns at once.
  const char* plain[] = {"zantor-document", "--open", "letter.pdf"};
  auto report = application.HandleLaunch(3, plain, [] {
    ADD_FAILURE() << "asked for health on an ordinary start";
    return true;
  });
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_FALSE(report->Relaunched);
}

// Each readiness wait ends at the Updater's bound, not at the caller's context, and the
// operation is left as it was for the next start.
TEST_F(UpdaterTest, ReadinessWaitsEndAtTheirBound) {
  const std::string userData = UserData("readiness bound");
  const std::string id = Quit(userData);
  ASSERT_FALSE(id.empty());

  UpdaterSettings shortened = Settings(userData);
  shortened.ReadinessWait = std::chrono::milliseconds(300);
  Updater later(shortened);
  Mode(userData, "hang");
  ::unlink((userData + "/readiness-coordinator-pid").c_str());
  const base::Context caller = base::Context::Background();
  auto resumed = later.LastOutcome(caller);
  ASSERT_FALSE(resumed.ok());
  EXPECT_TRUE(base::Is(resumed.error(), base::ErrDeadlineExceeded())) << resumed.error().Message();
  Kill(Held(userData));  // the coordinator had been started and never signalled
  ::unlink((userData + "/readiness-coordinator-pid").c_str());
  Mode(userData, "ready");
  auto after = later.LastOutcome(Bounded());
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->What, Outcome::Kind::Running);
  EXPECT_TRUE(after->Restarted);
  Kill(Held(userData));

  // InstallAndRelaunch, with a fresh user data.
  const std::string other = UserData("install bound");
  UpdaterSettings installing = Settings(other);
  installing.ReadinessWait = std::chrono::milliseconds(300);
  Updater fresh(installing);
  auto offer = fresh.Check(Bounded());
  ASSERT_TRUE(offer.ok() && offer->has_value());
  auto downloaded = fresh.Download(Bounded(), **offer);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  Mode(other, "hang");
  auto installed = fresh.InstallAndRelaunch(base::Context::Background(), *downloaded);
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(base::Is(installed.error(), base::ErrDeadlineExceeded())) << installed.error().Message();
  Kill(Held(other));
}

// HandleLaunch's wait for the coordinator's answer ends at min(4 × T, 900 s) + the finalize wait
// even when the caller gives no bound: here nobody answers the acknowledgement.
TEST_F(UpdaterTest, HandleLaunchEndsAtTheHealthExchangeBound) {
  const std::string userData = UserData("health bound");
  UpdaterSettings settings = Settings(userData);
  settings.HealthCheckTimeout = std::chrono::seconds(1);  // the smallest T a request may carry
  Updater application(settings);
  const std::string id = Install(application, userData);
  ASSERT_FALSE(id.empty());
  Kill(started_.back());
  const std::string digest = base::Sha256Hex(readFile(userData + "/updater/operations/" + id + "/request.json"));
  auto endpoint = health::NewRestartEndpoint(Me(), digest);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  const std::vector<std::string> args = {"zantor-document", std::string(healthEndpointArgument) + (*endpoint)->Address(),
                                         std::string(operationIdArgument) + id,
                                         std::string(requestDigestArgument) + digest};
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  settings.InstalledVersion = "1.1.0";
  settings.FinalizeWait = std::chrono::milliseconds(100);
  auto report = Updater(settings).HandleLaunch(static_cast<int>(argv.size()), argv.data(), [] { return true; });
  ASSERT_FALSE(report.ok());
  EXPECT_TRUE(base::Is(report.error(), base::ErrDeadlineExceeded())) << report.error().Message();
}

TEST(UpdaterBoundsTest, TheHealthExchangeIsBoundedByFourTimesTheTimeoutAtMost900SecondsPlusFinalize) {
  EXPECT_EQ(HealthExchangeBound(std::chrono::seconds(10)), std::chrono::seconds(40) + finalizeWait);
  EXPECT_EQ(HealthExchangeBound(std::chrono::seconds(300)), std::chrono::seconds(900) + finalizeWait);
}

}  // namespace
}  // namespace appupdate
