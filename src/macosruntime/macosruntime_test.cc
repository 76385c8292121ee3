/*
 * Exercises the runtime's path rules, file opening, bundle verification and helper connection
 * using real files, sockets and a child process. File tests compare inodes to prove which file a
 * descriptor refers to, on operations prepared in temporary directories. Verification tests
 * replace the two verifiers with lambdas that record what they were given. Connection tests dial a
 * test daemon and read back the messages and file identities it recorded, or use a bare socket
 * pair when nothing should be read. The tests need Linux, because they use /proc/self/exe and
 * setresuid.
 */
#include "macosruntime/macosruntime.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/socket.h"
#include "builddescription/build_settings.h"
#include "helperdaemon/daemon.h"
#include "helperwire/frame.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace macosruntime {
namespace {

using operationfixture::TempDir;
using operationfixture::WriteFile;

// The inode behind a descriptor, to tell which file was opened.
ino_t InodeOf(int fd) {
  // st starts zeroed, so if fstat fails the recorded expectation fails and the returned value is 0
  // instead of an indeterminate number.
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}
ino_t InodeOf(const std::string& path) {
  // stat follows links, unlike the lstat in the code under test. The coordinator test relies on
  // this to get from /proc/self/exe to the program file.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(MacosRuntimeSocketPathTest, FollowsTheHelperSocketRule) {
  // The directory with its slash takes 9 bytes and the suffix 5, so 89 letters give 103 bytes, the
  // longest path accepted. One letter more makes the 104-byte case in the table.
  const std::string longest = "/var/run/" + std::string(103 - 9 - 5, 'a') + ".sock";
  ASSERT_EQ(longest.size(), 103u);
  // Apart from the accepted paths and the empty one, each entry breaks the rule in a way of its
  // own, so a failure under its trace points at the condition that changed.
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/var/run/x.sock", true},
      {"/var/run/com.zantor.document.updater.helper.v2.sock", true},
      {"/var/run/a_b-c.sock", true},
      {longest, true},
      {"/var/run/" + std::string(103 - 9 - 5 + 1, 'a') + ".sock", false},  // 104 bytes
      {"/var/run/.sock", false},                                          // leaf too short
      {"/var/run/a/b.sock", false},                                       // another directory
      {"/var/run//a.sock", false},                                        // not clean
      {"/var/run/./a.sock", false},
      {"/var/run/../run/a.sock", false},
      {"/var/run/a.sock/", false},
      {"/var/run/a b.sock", false},
      {"/var/run/a.socket", false},
      {"/tmp/a.sock", false},
      {"var/run/a.sock", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validHelperSocketPath(c.path), c.valid);
  }
  // Six bytes is the shortest leaf allowed. The second check feeds non-ASCII bytes, the third a
  // separator, which the full path check could not pass on as part of a leaf.
  EXPECT_TRUE(validHelperSocketLeaf("x.sock"));
  EXPECT_FALSE(validHelperSocketLeaf("é.sock"));
  EXPECT_FALSE(validHelperSocketLeaf("a/b.sock"));
}

TEST(MacosRuntimeSocketPathTest, RecoveryModeComesFromTheContext) {
  // Passed explicitly to the two-argument overload, so these cases do not depend on the socket
  // path this build was configured with.
  const std::string configured = "/var/run/com.zantor.document.updater.helper.v2.sock";
  const base::Context none = base::Context::Background();
  // With no value under the key the mode is off and there is no error, which differs from a
  // refused path, where the mode is on with an error.
  auto off = recoveryHelperSocketPath(none, configured);
  EXPECT_FALSE(off.recovery);
  EXPECT_FALSE(off.err);
  EXPECT_EQ(off.path, "");

  struct Case {
    std::string path;
    // The second case has a valid form and is refused only because it equals the configured path;
    // the third breaks the path rule itself.
    bool ok;
  } cases[] = {{"/var/run/recovery.sock", true}, {configured, false}, {"/tmp/recovery.sock", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The value is stored as a std::string, the exact type the lookup casts to.
    auto got = recoveryHelperSocketPath(base::WithValue(none, std::string(recoveryHelperContextKey), c.path), configured);
    EXPECT_TRUE(got.recovery);
    if (c.ok) {
      EXPECT_FALSE(got.err);
      EXPECT_EQ(got.path, c.path);
    } else {
      EXPECT_TRUE(base::Is(got.err, errMacosRuntimeRejected()));
    }
  }
  // The configured path of this build is refused as a recovery path.
  auto built = recoveryHelperSocketPath(base::WithValue(none, std::string(recoveryHelperContextKey),
                                                        std::string(builddescription::settings::kHelperSocketPath)));
  // This call uses the one-argument overload, which reads the configured path from the build
  // settings.
  EXPECT_TRUE(base::Is(built.err, errMacosRuntimeRejected()));
}

TEST(MacosRuntimeFilesTest, OpensOnlyTheRegularFileThatWasLookedAt) {
  TempDir dir;
  const std::string file = dir.Join("installer");
  WriteFile(file, "installer");
  // The link points to a regular file that opens successfully below, so its refusal can only come
  // from being a link.
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);

  auto opened = openMacosArtifactFile(file);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // Matching inodes show that the descriptor refers to the file itself; a successful result alone
  // would not prove that.
  EXPECT_EQ(InodeOf(opened->get()), InodeOf(file));
  // The first three entries exist but are not regular files, while the last makes lstat fail. All
  // four are refused before the open call.
  for (const char* name : {"link", "dir", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto got = openMacosArtifactFile(dir.Join(name));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // Swapped between the look-up and the open: for another regular file, or for a FIFO (which must
  // not hold the open).
  WriteFile(dir.Join("other"), "other");
  // The first replacement is a regular file and is caught by its inode; the second is caught by
  // its type. Opening a FIFO for reading without O_NONBLOCK would wait for a writer and hang the
  // test.
  for (const char* replacement : {"other", "fifo"}) {
    SCOPED_TRACE(replacement);
    // Written again in each round, because the rename in the previous round put the replacement in
    // its place.
    WriteFile(dir.Join("swapped"), "installer");
    auto got = openMacosArtifactFile(dir.Join("swapped"), [&] {
      // A failing ASSERT leaves only the lambda, not the test; the checks after the call still
      // run.
      ASSERT_EQ(::rename(dir.Join(replacement).c_str(), dir.Join("swapped").c_str()), 0);
    });
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // The open call's own error passes through: looked at and refused by the open, as an unprivileged
  // user may find a cache file (a child process drops root's privileges first).
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // With no permission bits the open fails with EACCES for an ordinary user, even for the file's
  // owner. Root would bypass the mode, which is why the child gives up root.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Dropping all three user IDs cannot be undone, so it happens in a child and the remaining tests
  // keep their privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups must go before the user ID, since changing them needs the privilege that setresuid
    // gives away. When the test is not run as root the whole step is skipped.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    auto denied = openMacosArtifactFile(file);
    // The child reports through its exit status, because a failed expectation recorded in its copy
    // of the test state would not reach the parent. Both halves matter: the errno must be there
    // and the rejection must not.
    const bool passed = !denied.ok() && base::IsErrno(denied.error(), EACCES) &&
                        !base::Is(denied.error(), errMacosRuntimeRejected());
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so that case stops the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the open error did not pass through; 2: could not drop privileges";
}

TEST(MacosRuntimeFilesTest, OpensTheFourCacheFilesInMessageOrder) {
  TempDir dir;
  const auto op = operationfixture::PrepareOperation(dir.path());
  // Built from the directory without a trailing slash, while the call below passes one; equal
  // inodes show that the extra slash makes no difference.
  const std::string cache = dir.path() + "/updater/cache";
  const auto& r = op.request;

  auto files = openMacosArtifactFiles(dir.path() + "/", op.RequestDocument());
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // Each of the four fields is compared with its own path, so two descriptors stored in each
  // other's place would be noticed.
  EXPECT_EQ(InodeOf(files->TargetManifest.get()), InodeOf(cache + "/manifests/" + r.Target.ReleaseManifest.CacheKey));
  EXPECT_EQ(InodeOf(files->Target.get()), InodeOf(cache + "/artifacts/" + r.Target.Installer.CacheKey));
  EXPECT_EQ(InodeOf(files->RollbackManifest.get()),
            InodeOf(cache + "/manifests/" + r.Rollback.ReleaseManifest.CacheKey));
  EXPECT_EQ(InodeOf(files->Rollback.get()), InodeOf(cache + "/artifacts/" + r.Rollback.Installer.CacheKey));

  // The edit function changes one thing in an otherwise valid document. The relative path case
  // leaves the document alone, so only the path can be the cause of its refusal.
  struct Case {
    const char* name;
    std::string userData;
    std::function<void(protocol::OperationRequestDocument&)> edit;
  } cases[] = {
      {"relative user data", "user-data", [](protocol::OperationRequestDocument&) {}},
      {"rollback installer of the manifest kind", dir.path(),
       [](protocol::OperationRequestDocument& d) { d.Request.Rollback.Installer.Kind = "releaseManifest"; }},
      {"invalid digest", dir.path(), [](protocol::OperationRequestDocument& d) { d.RequestDigest = "abc"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case keeps one edit from leaking into the next.
    auto document = op.RequestDocument();
    c.edit(document);
    auto got = openMacosArtifactFiles(c.userData, document);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // A cache file that is a symbolic link to a copy of itself is refused.
  const std::string rollback = cache + "/artifacts/" + r.Rollback.Installer.CacheKey;
  // The original name becomes a link to the same content, so only the type of the entry has
  // changed. This is the last of the four files to be opened, so the refusal comes when three
  // descriptors are already held.
  ASSERT_EQ(::rename(rollback.c_str(), (rollback + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((rollback + ".real").c_str(), rollback.c_str()), 0);
  auto linked = openMacosArtifactFiles(dir.path(), op.RequestDocument());
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(base::Is(linked.error(), errMacosRuntimeRejected()));
}

TEST(MacosRuntimeFilesTest, OpensTheCoordinatorAndTheRequestDocument) {
  TempDir dir;
  const auto op = operationfixture::PrepareOperation(dir.path());
  const operation::Reference ref{op.operationId, op.requestDigest};

  // Uses the overload that asks the native layer for this process's path, so the real lookup is
  // covered as well.
  auto files = openMacosSourceFiles(dir.path(), ref);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // The running executable: this test program.
  EXPECT_EQ(InodeOf(files->Coordinator.get()), InodeOf("/proc/self/exe"));
  EXPECT_EQ(InodeOf(files->Request.get()), InodeOf(op.Path("request.json")));

  // Stands for a lookup that fails. Its own message must not come through, since this function
  // turns each failure into the plain rejection.
  auto unknown = [] () -> base::Result<std::string> { return base::NewError("no path"); };
  // In the second case "../../x" would climb from updater/operations to a directory x directly
  // under the user data, so the reference check has to refuse it before a path is built. The last
  // case names an operation for which no directory was prepared.
  struct Case {
    const char* name;
    std::string userData;
    operation::Reference reference;
    std::function<base::Result<std::string>()> executable;
  } cases[] = {
      {"relative user data", "relative", ref, nullptr},
      {"operation outside the operations directory", dir.path(), {"../../x", op.requestDigest}, nullptr},
      {"unknown executable path", dir.path(), ref, unknown},
      {"missing request document", dir.path(), {operationfixture::RandomOperationID(), op.requestDigest}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null entry selects the two-argument overload. Passing the empty function on would be
    // refused for that reason alone and hide what the case is about.
    auto got = c.executable ? openMacosSourceFiles(c.userData, c.reference, c.executable)
                            : openMacosSourceFiles(c.userData, c.reference);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }
}

// ---- Verifying the installed application ----

TEST(MacosRuntimeVerificationTest, ChecksTheBundleThenTheMarkerForTheVersion) {
  // The temporary directory is gone after this statement. That is enough here, because only the
  // document in memory is used and no cache files are wanted.
  const auto request = operationfixture::PrepareOperation(TempDir().path(), {.cacheFiles = false}).RequestDocument();
  // Joined with an errno to stand for a bundle that could not be examined, which must not count as
  // proof of a wrong application.
  const base::Error unavailable = base::Join({appbundle::ErrInstalledApplicationUnavailable(), base::Errno(EIO)});
  // Wrapped on purpose: the classification has to find the marker error beneath another message.
  const base::Error wrongMarker = base::Wrap("marker", updatecapability::ErrInvalidInstalledCapability());
  // markerCalls is 0 in the two cases where the bundle check fails, which pins down that the
  // marker is not looked at after such a failure.
  struct Case {
    const char* name;
    base::Error bundle;
    base::Error marker;
    bool definitive;
    int markerCalls;
  } cases[] = {
      {"verified", base::Error(), base::Error(), false, 1},
      {"another bundle", appbundle::ErrInvalidInstalledApplication(), base::Error(), true, 0},
      {"bundle not examinable", unavailable, base::Error(), false, 0},
      {"another marker", base::Error(), wrongMarker, true, 1},
      {"marker not examinable",
       base::Error(), base::Join({updatecapability::ErrInstalledCapabilityUnavailable(), base::Errno(EIO)}), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that nothing seen in one case can satisfy the expectations of
    // the next.
    appbundle::Identity seenIdentity;
    updatecapability::InstalledExpectation seenExpectation;
    int markerCalls = 0;
    installedApplicationVerifier v{"/Applications/Zantor Document.app", "com.zantor.document", "zantor-document",
                                   "public", "ZantorDocumentUpdater.app",
                                   [&](std::string_view path, const appbundle::Identity& identity, uid_t owner) {
                                     EXPECT_EQ(path, "/Applications/Zantor Document.app");
                                     // Owner 0 is root, the user the installed bundle must belong
                                     // to.
                                     EXPECT_EQ(owner, 0u);
                                     seenIdentity = identity;
                                     return c.bundle;
                                   },
                                   [&](std::string_view, const updatecapability::InstalledExpectation& expectation) {
                                     ++markerCalls;
                                     seenExpectation = expectation;
                                     return c.marker;
                                   }};
    // Leaves the bound at its default of 60 seconds, far longer than these immediate verifiers
    // take.
    const base::Error err = verifyInstalledApplicationBounded(base::Context::Background(), v, request, "3.4.5");
    EXPECT_EQ(err.ok(), c.bundle.ok() && c.marker.ok());
    // The verified case expects false as well: the classification speaks only about errors.
    EXPECT_EQ(definitiveMacosInstalledApplicationError(err), c.definitive) << err.Message();
    EXPECT_EQ(markerCalls, c.markerCalls);
    // The bundle name is not passed separately; it is taken from the last element of the
    // application path. The bundle verifier runs in all five cases, so these checks need no
    // condition.
    EXPECT_EQ(seenIdentity.BundleName, "Zantor Document.app");
    EXPECT_EQ(seenIdentity.BundleIdentifier, "com.zantor.document");
    EXPECT_EQ(seenIdentity.Version, "3.4.5");
    EXPECT_EQ(seenIdentity.ExecutableName, request.Request.Installation.ExecutableName);
    // Without a marker call the expectation still holds its default values, so there is nothing to
    // compare.
    if (c.markerCalls > 0) {
      EXPECT_EQ(seenExpectation.Platform, "macos");
      EXPECT_EQ(seenExpectation.Product, "zantor-document");
      EXPECT_EQ(seenExpectation.Edition, "public");
      EXPECT_EQ(seenExpectation.AppVersion, "3.4.5");
      EXPECT_EQ(seenExpectation.MacOSProviderBundleName, "ZantorDocumentUpdater.app");
    }
  }
}

TEST(MacosRuntimeVerificationTest, RefusesAndBoundsTheVerification) {
  const auto request = operationfixture::PrepareOperation(TempDir().path(), {.cacheFiles = false}).RequestDocument();
  // Counts bundle verifications for the refusal cases below. The slow verifier replaces this
  // lambda and does not add to the count.
  int calls = 0;
  auto ok = [&](std::string_view, const appbundle::Identity&, uid_t) {
    ++calls;
    return base::Error();
  };
  auto okMarker = [&](std::string_view, const updatecapability::InstalledExpectation&) { return base::Error(); };
  installedApplicationVerifier v{"/Applications/Zantor Document.app", "com.zantor.document", "zantor-document",
                                 "public", "ZantorDocumentUpdater.app", ok, okMarker};

  // Copied from a complete verifier, so the one field removed is the only possible reason for the
  // refusal.
  installedApplicationVerifier missing = v;
  missing.verifyCapability = nullptr;
  EXPECT_TRUE(base::Is(verifyInstalledApplication(base::Context::Background(), missing, request, "1.0.0"),
                       errMacosRuntimeRejected()));
  // Starts again from the complete verifier; otherwise the missing capability check would still
  // cause the refusal and the empty path would go untested.
  missing = v;
  missing.applicationPath.clear();
  EXPECT_TRUE(base::Is(verifyInstalledApplication(base::Context::Background(), missing, request, "1.0.0"),
                       errMacosRuntimeRejected()));

  // An ended context: its error, before any verifier runs.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the check at the start of the verification returns first.
  cancel();
  EXPECT_TRUE(base::Is(verifyInstalledApplication(cancelled, v, request, "1.0.0"), base::ErrCancelled()));
  // Covers the refused verifiers above as well as the cancelled context: none of the three calls
  // reached the bundle check.
  EXPECT_EQ(calls, 0);

  // A verifier that outlasts the bound (it waits well past it) is not interrupted, and the
  // verification ends with the deadline error, which is not definitive.
  constexpr auto bound = std::chrono::milliseconds(50);
  installedApplicationVerifier slow = v;
  // Waits 4 times 50, that is 200 milliseconds, on a context of its own, so the 50 millisecond
  // bound cannot cut the wait short. It then reports success, which leaves the deadline as the
  // only source of an error.
  slow.verifyInstalled = [&](std::string_view, const appbundle::Identity&, uid_t) {
    (void)base::WithTimeout(base::Context::Background(), 4 * bound).Wait();
    return base::Error();
  };
  // The marker verifier still runs after the slow one, because the context is next examined only
  // when both are done.
  const base::Error err = verifyInstalledApplicationBounded(base::Context::Background(), slow, request, "1.0.0", bound);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_FALSE(definitiveMacosInstalledApplicationError(err));
}

// The install helper: the test daemon listening at a temporary path, which the dial routine
// reaches whatever helper socket path it is given.
class MacosRuntimeHelperTest : public ::testing::Test {
 protected:
  // Prepares both file sets with the functions tested above. If a fatal assertion fails here, the
  // test framework does not run the test body, so the tests can rely on open descriptors.
  void SetUp() override {
    op_ = operationfixture::PrepareOperation(dir_.path());
    ref_ = {op_.operationId, op_.requestDigest};
    auto artifacts = openMacosArtifactFiles(dir_.path(), op_.RequestDocument());
    ASSERT_TRUE(artifacts.ok());
    artifacts_ = std::move(artifacts).value();
    auto sources = openMacosSourceFiles(dir_.path(), ref_);
    ASSERT_TRUE(sources.ok());
    sources_ = std::move(sources).value();
  }

  // Kept out of SetUp so that each test chooses how the helper behaves, and the full-buffer test
  // can do without a daemon.
  void StartDaemon(std::shared_ptr<helperdaemon::Behaviour> behaviour = std::make_shared<helperdaemon::PlainBehaviour>()) {
    auto daemon = helperdaemon::Daemon::Start(dir_.Join("helper.sock"), std::move(behaviour));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    daemon_ = std::move(daemon).value();
  }

  // Notes the path it was asked for and then connects to the daemon's own path. A daemon must have
  // been started before the routine is called, since it reads daemon_ at that moment.
  helperDial Dial() {
    return [this](const base::Context& ctx, const std::string& path) -> base::Result<std::unique_ptr<base::Conn>> {
      dialled_.push_back(path);
      ASSIGN_OR_RETURN(std::unique_ptr<base::SocketConn> conn, base::DialUnix(ctx, daemon_->path()));
      return std::unique_ptr<base::Conn>(std::move(conn));
    };
  }

  // Takes the source files as a parameter, because their presence is what varies between the
  // tests; the other arguments come from the fixture.
  base::Result<std::unique_ptr<helperwire::Client>> Open(const base::Context& ctx,
                                                         const helperprotocol::SourceFiles& sources) {
    return openMacosHelperWith(ctx, kSocket, ref_, op_.RequestDocument(), artifacts_, sources, Dial());
  }

  // Waits through the daemon instead of reading its records once, since it notices the end of a
  // connection in its own time.
  bool ConnectionEnded() {
    return daemon_->WaitFor([](const std::vector<helperdaemon::ConnectionRecord>& r) { return !r.empty() && r[0].Ended; });
  }

  // Has to satisfy the helper socket rule to get past the first check, but no socket is opened
  // there.
  static constexpr const char* kSocket = "/var/run/com.zantor.document.updater.helper.v2.sock";
  // Declared before daemon_ and therefore destroyed after it, so the directory holding the socket
  // outlives the daemon.
  TempDir dir_;
  operationfixture::PreparedOperation op_;
  operation::Reference ref_;
  helperprotocol::ArtifactFiles artifacts_;
  helperprotocol::SourceFiles sources_;
  std::unique_ptr<helperdaemon::Daemon> daemon_;
  std::vector<std::string> dialled_;
};

TEST_F(MacosRuntimeHelperTest, SendsTheFilesAndOpensTheSession) {
  StartDaemon();
  auto client = Open(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)), sources_);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->reference(), ref_);
  // One entry shows that a single dial was made, and that the path was passed to the dial routine
  // unchanged.
  EXPECT_EQ(dialled_, std::vector<std::string>{kSocket});
  const auto records = daemon_->Connections();
  ASSERT_EQ(records.size(), 1u);
  // The artifact message comes first and the source message second; the two are told apart by
  // their leading byte.
  ASSERT_EQ(records[0].Messages.size(), 2u);
  EXPECT_EQ(records[0].Messages[0].Byte, helperprotocol::artifactMessageByte);
  // Identities are taken from the descriptors this side still holds, in message order. Equal lists
  // therefore prove both which files arrived and that their order was kept.
  const std::vector<helperdaemon::FileIdentity> artifacts = {
      *helperdaemon::IdentityOf(artifacts_.TargetManifest.get()), *helperdaemon::IdentityOf(artifacts_.Target.get()),
      *helperdaemon::IdentityOf(artifacts_.RollbackManifest.get()), *helperdaemon::IdentityOf(artifacts_.Rollback.get())};
  EXPECT_EQ(records[0].Messages[0].Identities, artifacts);
  EXPECT_EQ(records[0].Messages[1].Byte, helperprotocol::sourceMessageByte);
  // Both optionals must be filled before the operation ID is read from the first one below.
  ASSERT_TRUE(records[0].Open && records[0].OpenReply);
  EXPECT_EQ(records[0].Open->OperationID, op_.operationId);
  // Close returns an error value, so false here means that closing succeeded.
  EXPECT_FALSE((*client)->Close());
}

TEST_F(MacosRuntimeHelperTest, SendsNoSourceMessageWithoutSourceFiles) {
  StartDaemon();
  // An empty set has neither descriptor valid. The two flags agree, so the connection goes on
  // without a source message.
  auto client = Open(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)), {});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto records = daemon_->Connections();
  ASSERT_EQ(records.size(), 1u);
  // The exchange succeeded although only the artifact message was sent, so a helper session does
  // not depend on the source files being there.
  ASSERT_EQ(records[0].Messages.size(), 1u);
  EXPECT_EQ(records[0].Messages[0].Byte, helperprotocol::artifactMessageByte);
}

TEST_F(MacosRuntimeHelperTest, RefusesInputsAndClosesTheConnection) {
  StartDaemon();
  const auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // Invalid socket path or no dial routine: refused before dialling.
  auto got = openMacosHelperWith(ctx, "/tmp/helper.sock", ref_, op_.RequestDocument(), artifacts_, sources_, Dial());
  EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  // nullptr becomes an empty std::function, which the function tests for before calling it.
  got = openMacosHelperWith(ctx, kSocket, ref_, op_.RequestDocument(), artifacts_, sources_, nullptr);
  EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  // The first call had a working dial routine, so the empty list shows that the path was refused
  // before dialling.
  EXPECT_TRUE(dialled_.empty());

  // A dial error passes through unchanged.
  const base::Error refused = base::NewError("dial refused");
  got = openMacosHelperWith(ctx, kSocket, ref_, op_.RequestDocument(), artifacts_, sources_,
                            [&](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<base::Conn>> {
                              return refused;
                            });
  // Compared with the very error the routine returned, to show that it was not replaced by the
  // general rejection.
  EXPECT_TRUE(base::Is(got.error(), refused));

  // Exactly one source file: refused after the artifact message, and the connection is closed.
  helperprotocol::SourceFiles half;
  // Moving the descriptor leaves the fixture's own set without a coordinator, so sources_ is no
  // longer complete for the rest of this test.
  half.Coordinator = std::move(sources_.Coordinator);
  got = Open(ctx, half);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  // No client was returned, so the end that the daemon sees comes from the connection guard in
  // openMacosHelperWith.
  EXPECT_TRUE(ConnectionEnded());
}

TEST_F(MacosRuntimeHelperTest, TheContextsDeadlineBoundsTheDescriptorMessagesToo) {
  // A helper that reads nothing, with the connection's buffer already full: the artifact message
  // can only wait for room, until the deadline set right after dialling.
  auto pair = base::UnixSocketPair();
  ASSERT_TRUE(pair.ok());
  // Held until the end of the test. If this end were closed, a write would fail at once with a
  // broken pipe instead of waiting for room.
  base::UniqueFd peer = std::move(pair->second);
  base::UniqueFd mine = std::move(pair->first);
  const int flags = ::fcntl(mine.get(), F_GETFL);
  // Non-blocking only while the buffer is being filled; otherwise the write that finds it full
  // would wait forever.
  ASSERT_EQ(::fcntl(mine.get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  // Partial writes count as progress, so the loop stops only when not one more byte fits. The
  // errno check after it makes sure that a full buffer, and no other error, was the cause.
  while (::write(mine.get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // The flags are put back before the connection object takes the descriptor, so it starts in the
  // state the socket pair had.
  ASSERT_EQ(::fcntl(mine.get(), F_SETFL, flags), 0);
  auto conn = std::make_unique<base::SocketConn>(std::move(mine));
  auto got = openMacosHelperWith(
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)), kSocket, ref_,
      op_.RequestDocument(), artifacts_, sources_,
      [&](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<base::Conn>> {
        // Moves the prepared connection out of the enclosing variable, so this routine can serve
        // one dial only.
        return std::unique_ptr<base::Conn>(std::move(conn));
      });
  ASSERT_FALSE(got.ok());
  // This is the helperprotocol error, the one for descriptor messages, and not the helperwire one.
  // The failure therefore came from the full buffer and before the open exchange began.
  EXPECT_TRUE(base::Is(got.error(), helperprotocol::errInvalidFrame())) << got.error().Message();
}

// Makes the daemon accept the connection and the open request but withhold its answer, which
// leaves the client waiting for a reply.
class SilentOpen : public helperdaemon::PlainBehaviour {
 public:
  void Open(const helperwire::OpenRequest&, helperdaemon::OpenAnswer& answer) override { answer.How.Silent = true; }
};

TEST_F(MacosRuntimeHelperTest, AHelperThatNeverAnswersEndsAtTheContextsDeadline) {
  StartDaemon(std::make_shared<SilentOpen>());
  // The 300 milliseconds cover the whole call. The descriptor messages are read by the daemon, so
  // the time runs out while waiting for the ready answer.
  auto got = Open(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)), sources_);
  ASSERT_FALSE(got.ok());
  // Both checks must hold for one error: the frame error says that the exchange failed, and the
  // deadline joined to it says why.
  EXPECT_TRUE(base::Is(got.error(), helperwire::errInvalidFrame())) << got.error().Message();
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
  // The daemon had the open request (so the exchange really waited) and saw the connection end.
  ASSERT_TRUE(ConnectionEnded());
  // Indexing the first record is allowed because ConnectionEnded has just confirmed that there is
  // one.
  EXPECT_TRUE(daemon_->Connections()[0].Open.has_value());
}

}  // namespace
}  // namespace macosruntime
