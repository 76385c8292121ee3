// The application side against the real pieces: the coordinator's inspect-source and
// inspect-operation commands, the operation store, the health endpoint and exchange, and a
// stand-in for the coordinator's run command that opens the prepared operation with the real store.
#include "appupdate/appupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "coordinator/terminal.h"
#include "health/endpoint.h"
#include "health/exchange.h"
#include "appupdate/test_user.h"
#include "operation/store.h"
#include "operationfixture/tempdir.h"
#include "process/process.h"
#include "process/source.h"
#include "protocol/protocol.h"
#include "testchild/testchild.h"

namespace appupdate {
namespace {

using operationfixture::Exists;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using operationfixture::WriteFile;

// The build has to define both macros as string values. The tests use these paths wherever a call
// expects the coordinator's executable: the first for the inspect commands, the second for
// Coordinator::Start.
const std::string kRavelon = RAVELON_BINARY;
const std::string kReadinessCoordinator = READINESS_COORDINATOR;

// Each call starts a new deadline counted from that moment, so a context made inline covers just
// the one call it is passed to. Without it a hang in the code under test would stall the whole run
// instead of failing one test.
base::Context Bounded(std::chrono::milliseconds d = std::chrono::seconds(30)) {
  return base::WithTimeout(base::Context::Background(), d);
}

// Uses lstat so that a symbolic link shows its own mode, not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600. When lstat fails,
// the failure is recorded and the zeroed struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The tests play the application, which never runs as root: a test started as root switches its
// users first (see ApplicationUserTest) and only then creates its files.
class AppUpdateTest : public appupdate::testing::ApplicationUserTest {
 protected:
  // The base class has to run first, since it settles which user the files below will belong to.
  void SetUp() override {
    ApplicationUserTest::SetUp();
    dir_ = std::make_unique<TempDir>();
    // The name contains a space, so every path below it has one too. A command that joined its
    // arguments into one line and split it again would break on it.
    userData_ = dir_->Join("user data");
    ASSERT_EQ(::mkdir(userData_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // Mirrors SetUp in reverse: the directory is removed before the base class's own teardown
    // runs.
    dir_.reset();
    ApplicationUserTest::TearDown();
  }

  // A complete, valid update of version 2.0.0 over 1.0.0 whose cache files exist.
  UpdateRequest Update() {
    // OperationID stays empty, so BuildRequest picks a fresh one for each update. That is what
    // lets a test prepare several operations in the same user data without meeting
    // ErrOperationExists.
    UpdateRequest u;
    u.Product = "zantor-document";
    u.Edition = "public";
    u.BundleIdentifier = "com.zantor.document";
    u.ExecutableName = "zantor-document";
    u.TargetVersion = "2.0.0";
    u.RollbackVersion = "1.0.0";
    // The four entries need distinct keys and contents: BuildRequest refuses an update whose two
    // installers are the same entry, as the refusal test below shows.
    u.TargetManifest = AddEntry(protocol::CacheEntryKindReleaseManifest, "manifest-2.0.0.json", "{\"v\":2}");
    u.TargetInstaller = AddEntry(protocol::CacheEntryKindArtifact, "app-2.0.0.tar.gz", "installer two");
    u.RollbackManifest = AddEntry(protocol::CacheEntryKindReleaseManifest, "manifest-1.0.0.json", "{\"v\":1}");
    u.RollbackInstaller = AddEntry(protocol::CacheEntryKindArtifact, "app-1.0.0.tar.gz", "installer one");
    u.Source.Principal = Me();
    // The pid is real but the start identity is a fixed text, not read from the process.
    // BuildRequest accepts it, so tests that need this process's true snapshot take it from
    // process::Capture instead.
    u.Source.MainProcess = {static_cast<int64_t>(::getpid()), "linux:1:000001"};
    // An empty list is set explicitly, because a list that is present and empty is a different
    // value from one that is missing.
    u.Source.RelatedProcesses = std::vector<protocol::ProcessSnapshot>{};
    // This is the digest of a word, not of an executable. InspectOperation is expected to hand
    // back this same value from the request.
    u.CoordinatorSHA256 = base::Sha256Hex("coordinator");
    u.HealthCheckTimeoutMs = 5000;
    return u;
  }

  // Takes the route of a real download: the content is first written outside the cache and then
  // copied in by AddCacheEntry. A failure is recorded without ending the test, since a helper with
  // a return value cannot use ASSERT, and the caller gets an empty reference. Adding a key again
  // overwrites both the download and the entry.
  protocol::CacheReference AddEntry(std::string_view kind, const std::string& key, const std::string& content) {
    const std::string source = dir_->Join("download-" + key);
    WriteFile(source, content);
    auto ref = AddCacheEntry(userData_, kind, key, source);
    EXPECT_TRUE(ref.ok()) << ref.error().Message();
    return ref.ok() ? *ref : protocol::CacheReference{};
  }

  // May be called repeatedly in one test: the cache entries are rewritten with the same content,
  // and each call yields a new operation ID and therefore a new directory and digest.
  PreparedOperation Prepare() {
    auto request = BuildRequest(Update());
    EXPECT_TRUE(request.ok()) << request.error().Message();
    auto prepared = PrepareOperation(userData_, *request);
    EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
    return *prepared;
  }

  // A shell script standing in for the coordinator.
  std::string Script(const std::string& name, const std::string& body) {
    // The interpreter line and mode 0755 let the script be started directly as the coordinator
    // path. The arguments it receives have no effect unless the body uses them.
    const std::string path = dir_->Join(name);
    WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  // Held by pointer because the directory must not exist when the fixture is constructed; it is
  // created in SetUp, after the base class has dealt with the user.
  std::unique_ptr<TempDir> dir_;
  std::string userData_;
};

// ---- Cache ----

TEST_F(AppUpdateTest, CacheEntriesAreCopiedAndDescribed) {
  const protocol::CacheReference ref = AddEntry(protocol::CacheEntryKindArtifact, "app-2.0.0.tar.gz", "installer");
  EXPECT_EQ(ref.Kind, protocol::CacheEntryKindArtifact);
  // "installer" is nine bytes long, so the size counts content bytes with no terminator.
  EXPECT_EQ(ref.Size, 9);
  EXPECT_EQ(ref.SHA256, base::Sha256Hex("installer"));
  const std::string path = userData_ + "/updater/cache/artifacts/app-2.0.0.tar.gz";
  EXPECT_EQ(ReadFile(path), "installer");
  EXPECT_EQ(ModeOf(path), 0600u);
  // SetUp made only the user-data directory, so all three levels were created by the AddCacheEntry
  // call above.
  for (const char* d : {"/updater", "/updater/cache", "/updater/cache/artifacts"}) EXPECT_EQ(ModeOf(userData_ + d), 0700u) << d;

  // A newer download replaces the entry.
  const protocol::CacheReference again = AddEntry(protocol::CacheEntryKindArtifact, "app-2.0.0.tar.gz", "newer");
  EXPECT_EQ(again.SHA256, base::Sha256Hex("newer"));
  // Comparing the complete listing also shows that neither the old version nor a temporary copy
  // from the atomic replacement stays behind.
  EXPECT_EQ(operationfixture::ListDir(userData_ + "/updater/cache/artifacts"),
            std::vector<std::string>{"app-2.0.0.tar.gz"});
}

TEST_F(AppUpdateTest, CacheEntriesThatAreNotPlainFilesAreRefused) {
  const std::string manifests = userData_ + "/updater/cache/manifests";
  // Adding this entry through AddCacheEntry also creates the manifests directory, which the direct
  // writes below need.
  ASSERT_TRUE(AddEntry(protocol::CacheEntryKindReleaseManifest, "real.json", "{}").Size == 2);
  WriteFile(manifests + "/empty.json", "");
  // These two files differ by one byte and fix the limit as inclusive: exactly
  // releaseManifestMaxBytes is accepted, one byte more is refused.
  WriteFile(manifests + "/limit.json", std::string(protocol::releaseManifestMaxBytes, 'x'));
  WriteFile(manifests + "/over.json", std::string(protocol::releaseManifestMaxBytes + 1, 'x'));
  // The link points to an entry that is itself valid, so a refusal can come only from its being a
  // link.
  ASSERT_EQ(::symlink((manifests + "/real.json").c_str(), (manifests + "/link.json").c_str()), 0);
  ASSERT_EQ(::mkdir((manifests + "/dir.json").c_str(), 0700), 0);

  // The expected errors fall into two groups. A key or kind that is unacceptable as an argument is
  // ErrInvalidInput, whereas a well-formed name whose file is missing or unsuitable is
  // ErrCacheEntryInvalid.
  struct Case {
    const char* name;
    std::string_view kind;
    std::string key;
    const base::Error* want;  // null: accepted
  } cases[] = {
      {"plain", protocol::CacheEntryKindReleaseManifest, "real.json", nullptr},
      {"exactly the limit", protocol::CacheEntryKindReleaseManifest, "limit.json", nullptr},
      {"missing", protocol::CacheEntryKindReleaseManifest, "missing.json", &ErrCacheEntryInvalid()},
      {"empty", protocol::CacheEntryKindReleaseManifest, "empty.json", &ErrCacheEntryInvalid()},
      {"over the limit", protocol::CacheEntryKindReleaseManifest, "over.json", &ErrCacheEntryInvalid()},
      {"symbolic link", protocol::CacheEntryKindReleaseManifest, "link.json", &ErrCacheEntryInvalid()},
      {"directory", protocol::CacheEntryKindReleaseManifest, "dir.json", &ErrCacheEntryInvalid()},
      {"key leaving the cache", protocol::CacheEntryKindReleaseManifest, "../x", &ErrInvalidInput()},
      {"unknown kind", "installer", "real.json", &ErrInvalidInput()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DescribeCacheEntry(userData_, c.kind, c.key);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // The expected digest is computed from the file as it lies in the cache, independently of
      // the descriptor DescribeCacheEntry reads through.
      EXPECT_EQ(got->SHA256, base::Sha256Hex(ReadFile(manifests + "/" + c.key)));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
    }
  }
}

// ---- Processes ----

// After many updates the user data holds the next update's four files and the newest few
// finished operations: stale installers, stale partial downloads and old interrupted copies go;
// what another process uses, what is unfinished and what the caller names stay.
TEST_F(AppUpdateTest, TidyKeepsTheNextUpdateAndTheNewestOperationsOnly) {
  const std::string manifests = userData_ + "/updater/cache/manifests";
  const std::string artifacts = userData_ + "/updater/cache/artifacts";
  // Both kinds of entry for versions 2.0.0 and 1.0.0 are named here. The 0.9.0 pair added next is
  // in the cache but not in this list, so it must go.
  const std::vector<protocol::CacheReference> keep = {
      AddEntry(protocol::CacheEntryKindReleaseManifest, "app-2.0.0.manifest", "m2"),
      AddEntry(protocol::CacheEntryKindArtifact, "app-2.0.0.tar.gz", "installer two"),
      AddEntry(protocol::CacheEntryKindReleaseManifest, "app-1.0.0.manifest", "m1"),
      AddEntry(protocol::CacheEntryKindArtifact, "app-1.0.0.tar.gz", "installer one")};
  AddEntry(protocol::CacheEntryKindReleaseManifest, "app-0.9.0.manifest", "m0");
  AddEntry(protocol::CacheEntryKindArtifact, "app-0.9.0.tar.gz", "installer zero");
  // A partial download is named with a leading dot, a SHA-256 in hex and the suffix .partial. The
  // two made here differ in one respect that matters: the second is locked below.
  const std::string stalePartial = "." + base::Sha256Hex("stale") + ".partial";
  const std::string busyPartial = "." + base::Sha256Hex("busy") + ".partial";
  WriteFile(artifacts + "/" + stalePartial, "sta");
  WriteFile(artifacts + "/" + busyPartial, "bu");
  // A flock belongs to the open file description, not to the process. When TidyUserData opens the
  // file itself, its attempt to lock conflicts with this one although both come from the same
  // process, so this descriptor can play the other process.
  base::UniqueFd busy(::open((artifacts + "/" + busyPartial).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(busy.get(), LOCK_EX | LOCK_NB), 0);
  WriteFile(artifacts + "/.app-3.0.0.tar.gz.0011.tmp", "fresh copy");
  WriteFile(artifacts + "/.app-0.8.0.tar.gz.0022.tmp", "old copy");
  // 7200 seconds are two hours, beyond the one hour for which an interrupted copy is spared. The
  // 3.0.0 copy keeps its current time and therefore stays.
  const struct timespec twoHoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (artifacts + "/.app-0.8.0.tar.gz.0022.tmp").c_str(), twoHoursAgo, 0), 0);
  WriteFile(dir_->Join("outside"), "not the cache's");
  // The link has the name of an ordinary entry and is not in the keep list. The tidy must remove
  // the link while its target outside the cache keeps its content, which is checked further down.
  ASSERT_EQ(::symlink(dir_->Join("outside").c_str(), (artifacts + "/link.tar.gz").c_str()), 0);

  // Operations 1 to 7 finished in that order, 8 unfinished; 3 in use by a coordinator, 1 named.
  const std::string operations = userData_ + "/updater/operations";
  // The updater directory already exists thanks to the cache entries; only the operations level
  // has to be made by hand, since no operation is prepared in this test.
  ASSERT_EQ(::mkdir(operations.c_str(), 0700), 0);
  for (int n = 1; n <= 8; ++n) {
    const std::string op = operations + "/op" + std::to_string(n);
    ASSERT_EQ(::mkdir(op.c_str(), 0700), 0);
    // The nested directory with a file in it means that an operation can be removed only by a
    // recursive delete.
    ASSERT_EQ(::mkdir((op + "/sub").c_str(), 0700), 0);
    WriteFile(op + "/sub/file", "x");
    WriteFile(op + "/operation.lock", "");
    // Without a result.json an operation counts as unfinished and is kept whatever its age.
    if (n == 8) continue;
    WriteFile(op + "/result.json", "{}");
    // Explicit times 1000001 to 1000007 give the results a definite order. Files written within
    // one loop could otherwise carry equal times, and the choice of the newest three would be
    // arbitrary.
    const struct timespec published[2] = {{1000000 + n, 0}, {1000000 + n, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (op + "/result.json").c_str(), published, 0), 0);
  }
  // Stands in for a running coordinator in the same way as the locked partial: a separate open
  // file description holds the lock on op3.
  base::UniqueFd coordinator(::open((operations + "/op3/operation.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(coordinator.get(), LOCK_EX | LOCK_NB), 0);

  // Passes no keepFinished, so the default of 3 applies.
  auto tidied = TidyUserData(userData_, keep, {"op1"});
  ASSERT_TRUE(tidied.ok()) << tidied.error().Message();
  EXPECT_EQ(tidied->CacheFiles, 5);  // 0.9.0 twice, the stale partial, the old copy, the link
  // Of the seven finished operations, op5, op6 and op7 are the newest three, op1 is named by the
  // caller and op3 is locked. That leaves op2 and op4 to remove; op8 has no result and is not a
  // candidate.
  EXPECT_EQ(tidied->Operations, 2);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(operationfixture::ListDir(manifests)),
            (std::vector<std::string>{"app-1.0.0.manifest", "app-2.0.0.manifest"}));
  // The listing includes names with a leading dot, so the locked partial and the fresh copy are
  // seen here as survivors.
  EXPECT_EQ(sorted(operationfixture::ListDir(artifacts)),
            sorted({busyPartial, ".app-3.0.0.tar.gz.0011.tmp", "app-1.0.0.tar.gz", "app-2.0.0.tar.gz"}));
  EXPECT_EQ(ReadFile(dir_->Join("outside")), "not the cache's");
  EXPECT_EQ(sorted(operationfixture::ListDir(operations)),
            (std::vector<std::string>{"op1", "op3", "op5", "op6", "op7", "op8"}));

  // Once the coordinator let go, the next tidy removes what it held; the rest is already bounded.
  coordinator.Reset();
  // Closing the only descriptor of each open file description releases its lock.
  busy.Reset();
  tidied = TidyUserData(userData_, keep, {"op1"});
  ASSERT_TRUE(tidied.ok()) << tidied.error().Message();
  // Now the formerly locked partial goes, and op3 is the one operation removed. The 3.0.0 copy is
  // still younger than an hour, so it is not counted.
  EXPECT_EQ(tidied->CacheFiles, 1);
  EXPECT_EQ(tidied->Operations, 1);
  EXPECT_EQ(sorted(operationfixture::ListDir(operations)), (std::vector<std::string>{"op1", "op5", "op6", "op7", "op8"}));
}

TEST_F(AppUpdateTest, CreationTimesMatchTheCoordinatorsReadingExactly) {
  // A second process makes sure the reading works for a pid other than the caller's own.
  auto sleeper = testchild::SpawnSleeper();
  ASSERT_TRUE(sleeper.ok());
  for (int64_t pid : {static_cast<int64_t>(::getpid()), static_cast<int64_t>(sleeper->pid())}) {
    SCOPED_TRACE(pid);
    auto text = CreationTimeText(pid);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    double value = 0;
    // The parse must end exactly at the end of the text, so trailing characters such as a unit or
    // a newline would fail here.
    ASSERT_EQ(std::from_chars(text->data(), text->data() + text->size(), value).ptr, text->data() + text->size());
    auto snapshot = process::Capture(pid);
    ASSERT_TRUE(snapshot.ok());
    // The text has been turned into a double, as a reader of the request would do, and is then
    // compared exactly. A text rounded to fewer digits than the native start time needs would not
    // match.
    auto matches = process::matchesSourceProcessCreationTime(*snapshot, value);
    ASSERT_TRUE(matches.ok());
    EXPECT_TRUE(*matches) << *text;
  }
  sleeper->KillAndReap();
  // Once the child is reaped its pid names no process, and the call has to report an error rather
  // than some default time.
  EXPECT_FALSE(CreationTimeText(sleeper->pid()).ok());
}

TEST_F(AppUpdateTest, InspectSourceCapturesTheApplicationThroughTheCoordinator) {
  auto sleeper = testchild::SpawnSleeper();
  ASSERT_TRUE(sleeper.ok());
  // Only the pid is given: the type falls back to "Browser", and the sandbox and integrity members
  // stay unset. The related hint below fills in all four members, so both the shortest and the
  // fullest form reach the coordinator.
  ProcessHint main{static_cast<int64_t>(::getpid())};
  ProcessHint related{static_cast<int64_t>(sleeper->pid()), "GPU", true, "low"};

  auto got = InspectSource(Bounded(), kRavelon, main, {related});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Application.Principal, Me());
  // The capture made by the coordinator process must equal one made here, including the start
  // identity, so the two processes have to read the same native start time in the same way.
  EXPECT_EQ(got->Application.MainProcess, *process::Capture(::getpid()));
  ASSERT_EQ(got->Application.RelatedProcesses->size(), 1u);
  EXPECT_EQ(got->Application.RelatedProcesses->front(), *process::Capture(sleeper->pid()));
  EXPECT_TRUE(got->Diagnostics.empty());

  // The coordinator refuses a malformed hint (exit 64).
  ProcessHint bogus = related;
  // The hint stays complete and its pid valid; only the type is unknown, so the refusal can be put
  // down to that member.
  bogus.Type = "Printer";
  got = InspectSource(Bounded(), kRavelon, main, {bogus});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrCoordinatorCommandFailed())) << got.error().Message();
}

TEST_F(AppUpdateTest, InspectSourceRefusesOutputThatIsNotTheCaptureAskedFor) {
  // The pid and uid in the output are those of this process, because InspectSource compares them
  // with what it asked for.
  const int64_t me = ::getpid();
  const std::string uid = std::to_string(::geteuid());
  // The start identity is made up, yet the first case is accepted with it. InspectSource therefore
  // matches pids against the hints and leaves the identity to the coordinator.
  const std::string main = "\"mainProcess\":{\"pid\":" + std::to_string(me) + ",\"startIdentity\":\"linux:1:000001\"}";
  const std::string principal = "\"principal\":{\"kind\":\"posix\",\"uid\":" + uid + "}";
  // Each refused case departs from the accepted output in one respect: the closing newline, a
  // second line, the user, the main pid, an extra process or an unknown member. Only the first
  // shape may pass.
  struct Case {
    const char* name;
    std::string output;
    bool ok;
  } cases[] = {
      {"the capture", "{" + principal + "," + main + ",\"relatedProcesses\":[]}\n", true},
      {"no newline", "{" + principal + "," + main + ",\"relatedProcesses\":[]}", false},
      {"two lines", "{" + principal + "," + main + ",\"relatedProcesses\":[]}\n{}\n", false},
      {"another user", "{\"principal\":{\"kind\":\"posix\",\"uid\":4242}," + main + ",\"relatedProcesses\":[]}\n", false},
      {"another main process",
       "{" + principal + ",\"mainProcess\":{\"pid\":1,\"startIdentity\":\"linux:1:000001\"},\"relatedProcesses\":[]}\n",
       false},
      {"a process not asked about",
       "{" + principal + "," + main + ",\"relatedProcesses\":[{\"pid\":1,\"startIdentity\":\"linux:1:000001\"}]}\n", false},
      {"unknown member", "{" + principal + "," + main + ",\"relatedProcesses\":[],\"x\":1}\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output goes through a file and cat, so its quotes and its missing or extra newlines
    // reach InspectSource byte for byte without shell quoting. The script also exits with 0, which
    // leaves the output as the only reason for a refusal.
    WriteFile(dir_->Join("out" + std::to_string(n)), c.output);
    const std::string script = Script("inspect" + std::to_string(n), "cat '" + dir_->Join("out" + std::to_string(n)) + "'");
    ++n;
    auto got = InspectSource(Bounded(), script, ProcessHint{me});
    EXPECT_EQ(got.ok(), c.ok);
    // The expectation above does not end the test, so the error is looked at only when there
    // really is one.
    if (!c.ok && !got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrCoordinatorOutputInvalid())) << got.error().Message();
    }
  }
}

TEST_F(AppUpdateTest, ACoordinatorCommandThatDoesNotEndIsKilledAtTheDeadline) {
  const std::string pidFile = dir_->Join("pid");
  // $$ is the pid of the shell, and exec replaces that shell with sleep under the same pid. The
  // recorded pid is therefore the direct child InspectSource started; without exec, sleep would be
  // a grandchild that outlives the killed shell.
  const std::string script = Script("hang", "echo $$ > '" + pidFile + "'\nexec sleep 1000");
  auto got = InspectSource(Bounded(std::chrono::milliseconds(300)), script, ProcessHint{::getpid()});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
  // The file ends with the newline echo adds, which is cut off below before the pid becomes part
  // of a path. A zombie would still have its entry under /proc, so a missing entry shows the child
  // was reaped as well as killed.
  const std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the pid names no process any more.
  EXPECT_FALSE(Exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

// ---- Request and operation directory ----

TEST_F(AppUpdateTest, BuildRequestRefusesWhatTheCoordinatorWouldRefuse) {
  struct Case {
    const char* name;
    // Each edit is applied to a fresh valid update, so one case cannot affect the next and the
    // edited members are all that can be wrong.
    std::function<void(UpdateRequest&)> edit;
  } cases[] = {
      {"same version", [](UpdateRequest& u) { u.TargetVersion = u.RollbackVersion; }},
      {"downgrade", [](UpdateRequest& u) { std::swap(u.TargetVersion, u.RollbackVersion); }},
      {"shared installer", [](UpdateRequest& u) { u.RollbackInstaller = u.TargetInstaller; }},
      {"manifest as installer", [](UpdateRequest& u) { u.TargetInstaller = u.TargetManifest; }},
      {"root principal", [](UpdateRequest& u) { u.Source.Principal.UID = 0; }},
      {"health timeout too short", [](UpdateRequest& u) { u.HealthCheckTimeoutMs = 999; }},
      {"bad bundle identifier", [](UpdateRequest& u) { u.BundleIdentifier = "com/zantor"; }},
  };
  // The unedited update must pass first. Otherwise the refusals below could come from a fault in
  // the fixture's values and prove nothing.
  auto ok = BuildRequest(Update());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The nonce has the same textual form as a SHA-256 digest, which is why the digest check serves
  // for it.
  EXPECT_TRUE(protocol::IsValidSHA256(ok->HealthNonce));
  EXPECT_TRUE(protocol::IsValidOperationID(ok->OperationID));
  EXPECT_EQ(ok->TargetSystem.Platform, protocol::PlatformMacOS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRequest u = Update();
    c.edit(u);
    auto got = BuildRequest(u);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput()));
  }
}

TEST_F(AppUpdateTest, PreparedOperationIsOneTheStoreOpens) {
  const PreparedOperation op = Prepare();
  EXPECT_EQ(op.Directory, userData_ + "/updater/operations/" + op.OperationID);
  // No options are passed, so the journal is created by default. The exact listing also rules out
  // leftover temporary files.
  EXPECT_EQ(operationfixture::ListDir(op.Directory),
            (std::vector<std::string>{"journal.jsonl", "operation.lock", "request.json", "state.json"}));
  for (const char* d : {"/updater", "/updater/operations"}) EXPECT_EQ(ModeOf(userData_ + d), 0700u);
  EXPECT_EQ(ModeOf(op.Directory), 0700u);
  for (const auto& name : operationfixture::ListDir(op.Directory)) EXPECT_EQ(ModeOf(op.Directory + "/" + name), 0600u);
  // The digest must match the bytes on disk, because the coordinator and ReadLaunchRequest check
  // the file's bytes against it.
  EXPECT_EQ(base::Sha256Hex(ReadFile(op.Directory + "/request.json")), op.RequestDigest);

  // Opening with the coordinator's own store checks the layout, the digest and the documents
  // together from the reader's side.
  auto store = operation::Open(userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto request = (*store)->ReadRequest();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->Request, op.Request);
  auto state = (*store)->ReadState();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Phase, protocol::PhasePrepareToQuit);
  EXPECT_EQ(state->Sequence, 0);
  EXPECT_FALSE(state->TargetProcess || state->Failure);
  // The first state is found in state.json only; the journal stays empty until a coordinator
  // appends to it.
  EXPECT_EQ(ReadFile(op.Directory + "/journal.jsonl"), "");
}

TEST_F(AppUpdateTest, PrepareNeverReusesOrFollowsAnExistingPath) {
  const PreparedOperation first = Prepare();
  // Taken before the second call, because a failed PrepareOperation removes what it created. The
  // comparison shows that this cleanup does not touch a directory which was there already.
  const std::string before = operationfixture::DescribeTree(first.Directory);
  // The finished request carries the operation ID, so this call aims at the same directory instead
  // of getting a fresh one.
  auto again = PrepareOperation(userData_, first.Request);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrOperationExists()));
  EXPECT_EQ(operationfixture::DescribeTree(first.Directory), before);

  // An updater directory that is a symbolic link is refused, and nothing is created through it.
  const std::string other = dir_->Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  const std::string linked = dir_->Join("linked");
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), (linked + "/updater").c_str()), 0);
  // The cache entries of this update land in the usual user data, so PrepareOperation is the only
  // call that could create anything through the link.
  auto request = BuildRequest(Update());
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(PrepareOperation(linked, *request).ok());
  EXPECT_TRUE(operationfixture::ListDir(other).empty());
}

// ---- Starting the coordinator ----

TEST_F(AppUpdateTest, ReadinessIsReportedAsTheCoordinatorSignalsIt) {
  struct Case {
    const char* name;
    std::string mode;
    Readiness want;
    int exitCode;  // -1: still running, stopped by the test
  } cases[] = {
      {"ready", "ready", Readiness::Ready, -1},
      {"rejected", "rejected", Readiness::Rejected, 70},
      {"stopped", "stop 65", Readiness::Stopped, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedOperation op = Prepare();
    WriteFile(userData_ + "/readiness-coordinator-mode", c.mode);
    auto coordinator = Coordinator::Start(kReadinessCoordinator, op);
    ASSERT_TRUE(coordinator.ok()) << coordinator.error().Message();
    // A process whose session ID equals its own pid leads that session, so it is not tied to the
    // session of the application that is about to quit.
    EXPECT_EQ(::getsid(coordinator->PID()), coordinator->PID()) << "runs in a session of its own";
    auto readiness = coordinator->AwaitReadiness(Bounded());
    ASSERT_TRUE(readiness.ok()) << readiness.error().Message();
    EXPECT_EQ(*readiness, c.want);
    if (c.exitCode >= 0) {
      // The application goes on running after these answers: the coordinator has already been
      // collected, so no zombie of it stays behind.
      EXPECT_EQ(coordinator->ExitCode(), c.exitCode);
      // waitpid fails with ECHILD only when the pid is no longer a child to wait for, so
      // AwaitReadiness must already have reaped it.
      EXPECT_EQ(::waitpid(coordinator->PID(), nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
    if (c.exitCode < 0) {
      // The stand-in holds the operation's lock once ready.
      auto store = operation::Open(userData_, op.OperationID, op.RequestDigest);
      // The store cannot be opened a second time while the ready coordinator holds the lock, which
      // shows that Ready is signalled only with the lock already taken.
      ASSERT_FALSE(store.ok());
      EXPECT_TRUE(base::Is(store.error(), operation::ErrOperationLocked()));
      ASSERT_EQ(::kill(coordinator->PID(), SIGTERM), 0);
      EXPECT_EQ(*coordinator->Wait(Bounded()), 128 + SIGTERM);
    } else {
      // The process has been reaped and cannot be waited for again, so Wait has to answer from the
      // exit code stored earlier.
      EXPECT_EQ(*coordinator->Wait(Bounded()), c.exitCode);
    }
  }
}

TEST_F(AppUpdateTest, TheWaitForARejectingCoordinatorsExitIsBounded) {
  const PreparedOperation op = Prepare();
  WriteFile(userData_ + "/readiness-coordinator-mode", "rejected-linger");
  CoordinatorOptions options;
  // Replaces the default of ten seconds, so that the test soon reaches the point where the bound
  // runs out.
  options.ExitAfterRejectedWait = std::chrono::milliseconds(200);
  auto coordinator = Coordinator::Start(kReadinessCoordinator, op, options);
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().Message();
  // Kept in a variable so that it can be examined after the call: its 30 seconds must still be
  // running when the 200 ms bound has ended the wait.
  const base::Context ctx = Bounded();
  auto readiness = coordinator->AwaitReadiness(ctx);
  ASSERT_TRUE(readiness.ok()) << readiness.error().Message();
  EXPECT_EQ(*readiness, Readiness::Rejected);
  // The bound ended the wait, not the caller's context, and the coordinator was left running.
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(coordinator->ExitCode());
  // With WNOHANG, 0 means the child exists and has not ended, unlike the -1 with ECHILD seen after
  // a collected exit.
  EXPECT_EQ(::waitpid(coordinator->PID(), nullptr, WNOHANG), 0);
  ASSERT_EQ(::kill(coordinator->PID(), SIGKILL), 0);
  EXPECT_EQ(*coordinator->Wait(Bounded()), 128 + SIGKILL);
}

TEST_F(AppUpdateTest, TheCoordinatorGetsNoOtherDescriptorOfTheApplication) {
  const PreparedOperation op = Prepare();
  WriteFile(userData_ + "/readiness-coordinator-mode", "ready");
  // Descriptors the application opened without close-on-exec (usually 3 and 4; a coordinator
  // takes an inherited 4 for the recovery authority's socket).
  const std::string lock = dir_->Join("single-instance.lock");
  WriteFile(lock, "");
  // Opened without O_CLOEXEC, so an ordinary fork and exec would pass the descriptor on. That is
  // the leak Coordinator::Start has to prevent.
  base::UniqueFd low(::open(lock.c_str(), O_RDONLY));
  ASSERT_TRUE(low);
  // F_DUPFD returns the lowest free descriptor that is at least 4, and the copy does not have
  // close-on-exec set either. Both descriptors refer to the same lock file, so one path search
  // below finds either of them.
  base::UniqueFd high(::fcntl(low.get(), F_DUPFD, 4));
  ASSERT_TRUE(high);

  auto coordinator = Coordinator::Start(kReadinessCoordinator, op);
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().Message();
  // Waiting for the readiness byte makes sure the coordinator program is already running. Listed
  // earlier, the descriptors could still be those of the forked child before its exec.
  ASSERT_EQ(*coordinator->AwaitReadiness(Bounded()), Readiness::Ready);
  const std::string fds = "/proc/" + std::to_string(coordinator->PID()) + "/fd";
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // The coordinator may close a descriptor of its own (its readiness pipe) while this lists
    // them: a descriptor gone by the time it is read was not the application's.
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    if (!gone) open.push_back(entry.path().filename().string() + " " + target.string());
  }
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(open.empty());
  for (const std::string& fd : open) {
    EXPECT_EQ(fd.find(lock), std::string::npos) << fd;
  }
  ASSERT_EQ(::kill(coordinator->PID(), SIGTERM), 0);
  EXPECT_EQ(*coordinator->Wait(Bounded()), 128 + SIGTERM);
}

TEST_F(AppUpdateTest, ReadinessWaitsEndAtTheirDeadline) {
  const PreparedOperation op = Prepare();
  // In this mode no byte arrives and the pipe stays open, so neither an answer nor an end of file
  // can finish the wait.
  WriteFile(userData_ + "/readiness-coordinator-mode", "hang");
  auto coordinator = Coordinator::Start(kReadinessCoordinator, op);
  ASSERT_TRUE(coordinator.ok());
  auto readiness = coordinator->AwaitReadiness(Bounded(std::chrono::milliseconds(200)));
  ASSERT_FALSE(readiness.ok());
  EXPECT_TRUE(base::Is(readiness.error(), base::ErrDeadlineExceeded()));
  // A wait that ran out leaves the object usable: the exit can be waited for next, and that wait
  // is bounded by its own context.
  auto code = coordinator->Wait(Bounded(std::chrono::milliseconds(200)));
  ASSERT_FALSE(code.ok());
  EXPECT_TRUE(base::Is(code.error(), base::ErrDeadlineExceeded()));
  // Neither timeout stopped the process, since Coordinator never ends what it started. The test
  // has to kill it, and the last Wait reaps it with 128 + 9 = 137.
  ASSERT_EQ(::kill(coordinator->PID(), SIGKILL), 0);
  EXPECT_EQ(*coordinator->Wait(Bounded()), 128 + SIGKILL);
}

TEST_F(AppUpdateTest, AnUnknownReadinessByteOrProgramIsAnError) {
  const PreparedOperation op = Prepare();
  WriteFile(userData_ + "/readiness-coordinator-mode", "invalid");
  auto coordinator = Coordinator::Start(kReadinessCoordinator, op);
  ASSERT_TRUE(coordinator.ok());
  auto readiness = coordinator->AwaitReadiness(Bounded());
  ASSERT_FALSE(readiness.ok());
  EXPECT_TRUE(base::Is(readiness.error(), ErrReadinessInvalid()));
  // The unusable byte does not cost the caller the exit code: Wait still collects it after the
  // failed AwaitReadiness.
  EXPECT_EQ(*coordinator->Wait(Bounded()), 70);

  // A program that cannot be executed is reported by Start itself, not later as an exit code or as
  // Stopped.
  EXPECT_FALSE(Coordinator::Start(dir_->Join("no-such-coordinator"), op).ok());
}

// ---- The outcome ----

TEST_F(AppUpdateTest, InspectOperationAndResultFollowTheOperation) {
  const PreparedOperation op = Prepare();
  auto inspection = InspectOperation(Bounded(), kRavelon, userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(inspection.ok()) << inspection.error().Message();
  // The operation is prepared, no process holds its lock and it has no result, so a coordinator
  // could take it up.
  EXPECT_EQ(inspection->Status, "RESUMABLE");
  EXPECT_EQ(inspection->CoordinatorSHA256, op.Request.CoordinatorSHA256);
  ASSERT_TRUE(inspection->State);
  EXPECT_EQ(inspection->State->Phase, protocol::PhasePrepareToQuit);
  auto result = ReadResult(userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // A missing result is a successful answer without a value, so callers can tell an operation
  // still under way from a failed read.
  EXPECT_FALSE(result->has_value());

  WriteFile(userData_ + "/readiness-coordinator-mode", "ready");
  auto coordinator = Coordinator::Start(kReadinessCoordinator, op);
  ASSERT_TRUE(coordinator.ok());
  ASSERT_EQ(*coordinator->AwaitReadiness(Bounded()), Readiness::Ready);
  inspection = InspectOperation(Bounded(), kRavelon, userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(inspection.ok()) << inspection.error().Message();
  // The same operation now has a coordinator holding its lock, which is all that changed since
  // RESUMABLE.
  EXPECT_EQ(inspection->Status, "LIVE");
  ::kill(coordinator->PID(), SIGTERM);
  ASSERT_TRUE(coordinator->Wait(Bounded()).ok());

  // A coordinator ends the operation: terminal state, then the result.
  {
    // The store lives only inside this block. It has to be closed before the next inspection, so
    // that the operation is no longer held when its status is read.
    auto store = operation::Open(userData_, op.OperationID, op.RequestDigest);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    auto state = (*store)->ReadState();
    ASSERT_TRUE(state.ok());
    protocol::OperationStateDocument terminal = *state;
    // The prepared state has sequence 0, so the next one written is 1.
    terminal.Sequence = 1;
    terminal.Phase = std::string(protocol::PhaseTerminalFailure);
    terminal.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeProcessExitTimeout),
                                                  std::string(protocol::PhaseWaitForProcessExit), std::nullopt};
    // WriteState and WriteResult return an error that tests as true, so false here means the write
    // succeeded.
    ASSERT_FALSE((*store)->WriteState(terminal));
    // The result is derived from the request and the terminal state by the coordinator's own
    // function, so the three documents agree with one another.
    auto want = coordinator::TerminalResult({op.Request, op.RequestDigest}, terminal);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    ASSERT_FALSE((*store)->WriteResult(*want));
  }
  inspection = InspectOperation(Bounded(), kRavelon, userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(inspection.ok()) << inspection.error().Message();
  EXPECT_EQ(inspection->Status, "COMPLETED");
  result = ReadResult(userData_, op.OperationID, op.RequestDigest);
  ASSERT_TRUE(result.ok() && result->has_value());
  EXPECT_EQ((*result)->Status, protocol::ResultStatusTerminalFailure);

  // Another digest names no operation the coordinator can inspect.
  inspection = InspectOperation(Bounded(), kRavelon, userData_, op.OperationID, base::Sha256Hex("other"));
  ASSERT_FALSE(inspection.ok());
  EXPECT_TRUE(base::Is(inspection.error(), ErrCoordinatorCommandFailed())) << inspection.error().Message();
  // The exit code must be readable in the message, since the error kind alone is the same for
  // every failing command.
  EXPECT_NE(inspection.error().Message().find("exit 65"), std::string::npos) << inspection.error().Message();
}

// ---- After a relaunch ----

TEST(AppUpdateHealthArgumentsTest, ParsesTheThreeArguments) {
  const std::string id = "0b8f8a4e-3d5c-4b8e-9b1a-2f1e0c9d8a7b";
  const std::string digest(64, 'a');
  // The endpoint has to be computed from the digest, because ParseHealthArguments accepts no other
  // address for it.
  const base::Result<std::string> derived = health::RestartUnixEndpointAddress(digest);
  ASSERT_TRUE(derived.ok()) << derived.error().Message();
  const std::string endpoint = *derived;
  const std::string e = std::string(healthEndpointArgument) + endpoint;
  const std::string o = std::string(operationIdArgument) + id;
  const std::string d = std::string(requestDigestArgument) + digest;
  // The flag launch matters only where ok is true, and tells an ordinary start from a relaunch. A
  // repeated argument is refused even though both copies have the same value, and the foreign
  // endpoint is an absolute path that differs from the derived one by a single added character.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    bool launch;
  } cases[] = {
      {"ordinary start", {"--open", "letter.pdf"}, true, false},
      {"relaunch", {e, o, d}, true, true},
      {"relaunch in any order among others", {"--x", d, e, o}, true, true},
      {"missing digest", {e, o}, false, false},
      {"given twice", {e, o, d, o}, false, false},
      {"relative endpoint", {std::string(healthEndpointArgument) + "health.sock", o, d}, false, false},
      {"endpoint the digest does not derive",
       {std::string(healthEndpointArgument) + base::DirName(endpoint) + "0/health.sock", o, d}, false, false},
      {"upper-case digest", {e, o, std::string(requestDigestArgument) + std::string(64, 'A')}, false, false},
      {"empty operation", {e, std::string(operationIdArgument), d}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseHealthArguments(c.args);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrHealthArgumentsInvalid()));
      continue;
    }
    ASSERT_EQ(got->has_value(), c.launch);
    if (c.launch) {
      EXPECT_EQ((*got)->EndpointAddress, endpoint);
      EXPECT_EQ((*got)->OperationID, id);
      EXPECT_EQ((*got)->RequestDigest, digest);
    }
  }
}

class AppUpdateHealthTest : public AppUpdateTest {
 protected:
  void SetUp() override {
    AppUpdateTest::SetUp();
    NewOperation();
  }

  // The operation has to be prepared first, because the endpoint's address is derived from its
  // request digest. Called again within a test, this replaces the operation, the launch and the
  // endpoint together, so they continue to match.
  void NewOperation() {
    op_ = Prepare();
    auto endpoint = health::NewRestartEndpoint(Me(), op_.RequestDigest);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
    // The address is copied out before the endpoint is moved into the shared pointer on the next
    // line.
    launch_ = {(*endpoint)->Address(), op_.OperationID, op_.RequestDigest};
    endpoint_ = std::shared_ptr<health::Endpoint>(std::move(endpoint).value());
  }

  // The coordinator's side: waits for this process's acknowledgement of the target version.
  std::thread Await(base::Result<health::PendingAcknowledgement>* out) {
    // The test process plays both sides, so the expected process and user are its own. The
    // expectation is built on the calling thread and copied into the new one.
    health::Expectation expected{op_.OperationID,        op_.RequestDigest, op_.Request.HealthNonce,
                                 op_.Request.Target.Version, *process::Capture(::getpid()), Me()};
    // The thread writes to *out and reads endpoint_ through this. It must be joined before the
    // result is read and before endpoint_ is reset or replaced.
    return std::thread([this, expected, out] {
      *out = health::Await(Bounded(), endpoint_, std::chrono::seconds(20), expected);
    });
  }

  PreparedOperation op_;
  HealthLaunch launch_;
  std::shared_ptr<health::Endpoint> endpoint_;
};

TEST_F(AppUpdateHealthTest, ProgressThenAnAcknowledgementAnsweredByTheCoordinator) {
  for (auto [status, want] : {std::pair{protocol::HealthResponseStatusAccepted, HealthAnswer::Accepted},
                              std::pair{protocol::HealthResponseStatusRejected, HealthAnswer::Rejected}}) {
    SCOPED_TRACE(std::string(status));
    // The first pass uses the operation SetUp made. The second needs a new one, since the first
    // has already been answered.
    if (want == HealthAnswer::Rejected) NewOperation();
    auto request = ReadLaunchRequest(userData_, launch_);
    ASSERT_TRUE(request.ok()) << request.error().Message();
    EXPECT_EQ(request->HealthNonce, op_.Request.HealthNonce);

    // Starting with an error means that a thread which never stores a result shows up as a
    // failure.
    base::Result<health::PendingAcknowledgement> pending = base::NewError("not run");
    std::thread coordinator = Await(&pending);
    // The progress report is answered while the coordinator's wait goes on; that same wait then
    // receives the acknowledgement sent below.
    auto progress = ReportHealthProgress(Bounded(), launch_, *request, "2.0.0", 1);
    ASSERT_TRUE(progress.ok()) << progress.error().Message();
    EXPECT_EQ(*progress, HealthAnswer::Progress);

    base::Result<HealthAnswer> answer = base::NewError("not run");
    // AcknowledgeHealth blocks until the answer arrives, and the answer is sent further down by
    // this thread, so the call needs a thread of its own.
    std::thread application([&] { answer = AcknowledgeHealth(Bounded(), launch_, *request, "2.0.0"); });
    coordinator.join();
    ASSERT_TRUE(pending.ok()) << pending.error().Message();
    EXPECT_EQ(pending->Acknowledgement.Process, *process::Capture(::getpid()));
    // Respond also returns an error that tests as true. This answer is what releases the
    // application thread, so it has to come before the join.
    ASSERT_FALSE(pending->Respond(Bounded(), status));
    application.join();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(*answer, want);
  }
}

TEST_F(AppUpdateHealthTest, AWrongVersionIsRejectedAndTheWaitGoesOn) {
  auto request = ReadLaunchRequest(userData_, launch_);
  ASSERT_TRUE(request.ok());
  base::Result<health::PendingAcknowledgement> pending = base::NewError("not run");
  std::thread coordinator = Await(&pending);
  // This call can run on the test's own thread: the waiting coordinator side rejects a wrong
  // version by itself, without anyone calling Respond.
  auto wrong = AcknowledgeHealth(Bounded(), launch_, *request, "1.0.0");
  ASSERT_TRUE(wrong.ok()) << wrong.error().Message();
  EXPECT_EQ(*wrong, HealthAnswer::Rejected);
  base::Result<HealthAnswer> answer = base::NewError("not run");
  // No new Await is started. The one begun before the rejected attempt is still waiting and must
  // take this acknowledgement.
  std::thread application([&] { answer = AcknowledgeHealth(Bounded(), launch_, *request, "2.0.0"); });
  coordinator.join();
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  ASSERT_FALSE(pending->Respond(Bounded(), protocol::HealthResponseStatusAccepted));
  application.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, HealthAnswer::Accepted);
}

// The coordinator holding the acknowledgement ends without answering; the one started again for
// the operation re-creates the endpoint and gets the acknowledgement again.
TEST_F(AppUpdateHealthTest, AnAcknowledgementLeftUnansweredIsDeliveredToTheEndpointCreatedAgain) {
  auto request = ReadLaunchRequest(userData_, launch_);
  ASSERT_TRUE(request.ok());
  base::Result<health::PendingAcknowledgement> first = base::NewError("not run");
  std::thread coordinator = Await(&first);
  base::Result<HealthAnswer> answer = base::NewError("not run");
  std::thread application([&] { answer = AcknowledgeHealth(Bounded(), launch_, *request, "2.0.0"); });
  coordinator.join();
  EXPECT_TRUE(first.ok()) << first.error().Message();  // delivered once, held
  first = base::NewError("the coordinator ended");     // its connection closes unanswered
  endpoint_.reset();

  // The address depends on the digest, so the new endpoint appears where the application is still
  // trying to deliver.
  auto again = health::NewRestartEndpoint(Me(), op_.RequestDigest);
  base::Result<health::PendingAcknowledgement> second = base::NewError("no endpoint");
  // Plain checks are used instead of ASSERT from here to the join, because leaving the test early
  // would destroy a joinable thread, and that ends the whole program.
  if (again.ok()) {
    EXPECT_EQ((*again)->Address(), launch_.EndpointAddress);
    endpoint_ = std::shared_ptr<health::Endpoint>(std::move(again).value());
    // Joined at once, so this line blocks until the application has delivered its acknowledgement
    // again or the wait has run out.
    Await(&second).join();
  }
  EXPECT_TRUE(second.ok()) << second.error().Message();
  if (second.ok()) {
    EXPECT_FALSE(second->Respond(Bounded(), protocol::HealthResponseStatusAccepted));
  }
  application.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(*answer, HealthAnswer::Accepted);
}

// Without an endpoint a report is tried again only until its deadline.
TEST_F(AppUpdateHealthTest, AReportWithoutEndpointIsTriedAgainUntilItsDeadline) {
  auto request = ReadLaunchRequest(userData_, launch_);
  ASSERT_TRUE(request.ok());
  // With the endpoint gone nothing listens at the address, although the launch arguments
  // themselves remain valid.
  endpoint_.reset();
  // A lambda rather than one shared context, so that the second call gets its own 300 ms and not
  // what the first left over.
  const auto bounded = [] { return Bounded(std::chrono::milliseconds(300)); };
  const base::Result<HealthAnswer> answers[] = {
      ReportHealthProgress(bounded(), launch_, *request, "2.0.0", 1),
      AcknowledgeHealth(bounded(), launch_, *request, "2.0.0"),
  };
  for (const base::Result<HealthAnswer>& answer : answers) {
    ASSERT_FALSE(answer.ok());
    // The deadline must be the reported error, not the failed connection of the last attempt;
    // callers can then tell that the time was used up.
    EXPECT_TRUE(base::Is(answer.error(), base::ErrDeadlineExceeded())) << answer.error().Message();
  }
}

TEST_F(AppUpdateHealthTest, AnAcknowledgementWithoutAnswerEndsAtItsDeadline) {
  auto request = ReadLaunchRequest(userData_, launch_);
  ASSERT_TRUE(request.ok());
  base::Result<health::PendingAcknowledgement> pending = base::NewError("not run");
  std::thread coordinator = Await(&pending);
  // The deadline is far shorter than the 20 seconds the coordinator side waits, so the missing
  // answer is what ends the call.
  auto answer = AcknowledgeHealth(Bounded(std::chrono::milliseconds(300)), launch_, *request, "2.0.0");
  coordinator.join();
  // The coordinator held the acknowledgement (so the call really waited for its answer) and
  // never answered.
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(base::Is(answer.error(), base::ErrDeadlineExceeded())) << answer.error().Message();
}

// Only the address the coordinator derives from the digest is ever contacted, even when another
// endpoint of the same user listens at the given one.
TEST_F(AppUpdateHealthTest, AReportGoesOnlyToTheEndpointTheDigestDerives) {
  auto request = ReadLaunchRequest(userData_, launch_);
  ASSERT_TRUE(request.ok());
  // This is a real, listening endpoint of the same user, so a report sent to it would connect.
  // Only the comparison with the digest can stop it.
  auto other = health::NewRestartEndpoint(Me(), base::Sha256Hex("another request"));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  HealthLaunch elsewhere = launch_;
  elsewhere.EndpointAddress = (*other)->Address();
  const base::Result<HealthAnswer> answers[] = {
      ReportHealthProgress(Bounded(std::chrono::seconds(2)), elsewhere, *request, "2.0.0", 1),
      AcknowledgeHealth(Bounded(std::chrono::seconds(2)), elsewhere, *request, "2.0.0"),
  };
  for (const base::Result<HealthAnswer>& answer : answers) {
    ASSERT_FALSE(answer.ok());
    // The refusal must be about the arguments, not the deadline, which shows that a wrong address
    // is not retried until the context ends.
    EXPECT_TRUE(base::Is(answer.error(), ErrHealthArgumentsInvalid())) << answer.error().Message();
  }
}

TEST_F(AppUpdateHealthTest, TheLaunchRequestMustBeTheOneTheDigestNames) {
  HealthLaunch other = launch_;
  // The operation is the right one and its request can be read, but the bytes do not hash to this
  // digest.
  other.RequestDigest = base::Sha256Hex("another request");
  auto got = ReadLaunchRequest(userData_, other);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), operation::ErrRequestSubstitution()));
  other = launch_;
  // Here the digest is right and the operation is not. No operation of that name was prepared in
  // this user data, so the test asks only for a failure and not for a particular error.
  other.OperationID = "0b8f8a4e-3d5c-4b8e-9b1a-2f1e0c9d8a7b";
  EXPECT_FALSE(ReadLaunchRequest(userData_, other).ok());
}

}  // namespace
}  // namespace appupdate
