// The demo application: its bundles and installer artifacts pass the installed-application
// verification once unpacked as root; the versions acknowledge (or not) on a real health
// endpoint; and a user-started version asks for an update through its bundle's coordinator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appbundle/appbundle.h"
#include "appupdate/appupdate.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "health/exchange.h"
#include "macosruntime/macosruntime.h"
#include "appupdate/test_user.h"
#include "operationfixture/tempdir.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "testchild/testchild.h"
#include "updatecapability/updatecapability.h"

namespace {

using operationfixture::ReadFile;
using operationfixture::TempDir;
using operationfixture::WriteFile;

const std::string kMakeBundle = MAKE_BUNDLE;
const std::string kBundleName = DEMO_BUNDLE_NAME;

// Each call starts its own time limit, so a context made for one step does not shorten the next.
base::Context Bounded(std::chrono::milliseconds d = std::chrono::seconds(30)) {
  return base::WithTimeout(base::Context::Background(), d);
}

// The exit code stays at -1 when the program could not be started or was ended by a signal, so it
// cannot be mistaken for a real exit status.
struct RunOutcome {
  int exitCode = -1;
  std::string out;
};

// Reads what the child writes until end of file, for at most 30 seconds.
std::string readAll(int fd) {
  std::string out;
  // The end is fixed once, before the loop. A child that keeps writing a little at a time
  // therefore cannot extend the 30 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of output in time";
      return out;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that every copy of the write end is closed. A read error also ends the loop, with
    // what has arrived so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads lines until one equals `line`, for at most 30 seconds.
bool awaitLine(int fd, const std::string& line, std::string& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The search covers all that was collected in earlier calls too. If "health ACCEPTED" and "quit"
  // arrive in one read, the first call returns with both in `seen`, and the later call for "quit"
  // succeeds without reading again. Requiring the newline keeps a half-received line from
  // matching.
  while (seen.find(line + "\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The writer has gone before the line appeared, so waiting longer would not help.
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs the program to its end; as the user `uid` when given (which needs root).
RunOutcome run(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt) {
  int fds[2];
  // With close-on-exec the child keeps no additional copies of the pipe beyond its standard
  // output. A stray write end in a child would hold back the end of file that readAll waits for.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testchild::Options options;
  options.stdout_fd = fds[1];
  options.uid = uid;
  // The group gets the same number as the user. With no uid given both stay unset, and the
  // credentials are left as they are.
  options.gid = uid;
  auto child = testchild::Spawn(argv, options);
  ::close(fds[1]);
  RunOutcome r;
  if (!child.ok()) {
    ::close(fds[0]);
    ADD_FAILURE() << child.error().Message();
    return r;
  }
  // Output is drained before the child is reaped. The other way round, a child that fills the pipe
  // would block in its write while this process waits for it to exit. End of file can come only
  // because the parent's own write end was closed right after the spawn.
  r.out = readAll(fds[0]);
  ::close(fds[0]);
  const int status = child->Reap();
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Builds a complete, valid command line for the bundle tool. Tests append to it: either further
// options such as the archive, or an option that is already present with a bad value.
std::vector<std::string> makeBundle(const std::string& out, const std::string& version, const std::string& executable,
                                    const std::string& coordinator = RAVELON_BINARY) {
  return {kMakeBundle,   "--out",        out,          "--version",       version,       "--executable", executable,
          "--coordinator", coordinator,  "--helper",   DEMO_HELPER,       "--provider-bundle", DEMO_PROVIDER_BUNDLE,
          "--bundle-name", kBundleName,  "--identifier", DEMO_IDENTIFIER, "--executable-name", DEMO_EXECUTABLE_NAME,
          "--product",     DEMO_PRODUCT, "--edition",  DEMO_EDITION,      "--provider-bundle-name",
          DEMO_PROVIDER_BUNDLE_NAME};
}

// Every entry below root: owner and mode.
void expectOwnersAndModes(const std::string& root, uid_t owner) {
  // Descends through the tree and checks what is below the root, not the root itself, so a
  // directory with other contents around the bundle can be its parent.
  for (const std::string& name : operationfixture::ListDir(root)) {
    const std::string path = root + "/" + name;
    struct stat st {};
    // lstat looks at the entry and not at what it points to, so a symbolic link ends up in the
    // branch for files and fails the regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << path;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions. A program with
    // mode 04755 would thus differ from 0755 and fail.
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(mode, 0755u) << path;
      expectOwnersAndModes(path, owner);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_TRUE(mode == 0755u || mode == 0644u) << path << " " << std::oct << mode;
    }
  }
}

// Follows a bundle from the build tool through the archive to an unpacked application, then puts
// it through the bundle check, the capability check and the coordinator's own check. Root is
// needed because the unpacked entries must belong to uid 0.
TEST(DemoBundleTest, TheUnpackedArtifactPassesTheInstalledVerification) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: an installed bundle belongs to root";
  TempDir dir;
  const std::string archive = dir.Join("zantor-document-1.1.0.tar.gz");
  std::vector<std::string> args = makeBundle(dir.Join("build"), "1.1.0", DEMO_ACKNOWLEDGING);
  // The archive is what gets installed below; the tree in the build directory is not looked at
  // again.
  args.insert(args.end(), {"--archive", archive, "--release-tool", FENRA_RELEASE});
  ASSERT_EQ(run(args).exitCode, 0);

  // Unpacked as the install helper daemon does it: as root, keeping owners and modes.
  const std::string applications = dir.Join("Applications");
  ASSERT_EQ(::mkdir(applications.c_str(), 0755), 0);
  // The two tar options restore owner and mode from the archive, so the check that follows tests
  // what the release tool recorded and not the defaults of this process.
  ASSERT_EQ(run({"/bin/tar", "-C", applications, "--same-owner", "--same-permissions", "-xzf", archive}).exitCode, 0);
  EXPECT_EQ(operationfixture::ListDir(applications), std::vector<std::string>{kBundleName});
  const std::string bundle = applications + "/" + kBundleName;
  expectOwnersAndModes(bundle, 0);
  // The provider travels as its whole bundle.
  EXPECT_TRUE(operationfixture::Exists(bundle + "/Contents/Helpers/" DEMO_PROVIDER_BUNDLE_NAME "/Contents/Info.plist"));

  // Both expectations name 1.1.0, the version given to the build tool above, so agreement here
  // means that the value went through the build, the archive and the unpacking unchanged.
  const appbundle::Identity identity{kBundleName, DEMO_IDENTIFIER, "1.1.0", DEMO_EXECUTABLE_NAME};
  const updatecapability::InstalledExpectation expectation{std::string(updatecapability::PlatformMacOS), DEMO_PRODUCT,
                                                           DEMO_EDITION, "1.1.0", DEMO_PROVIDER_BUNDLE_NAME};
  // The last argument is the uid that must own the bundle, here root.
  base::Error err = appbundle::Verify(bundle, identity, 0);
  EXPECT_FALSE(err) << err.Message();
  err = updatecapability::VerifyInstalled(bundle, expectation);
  EXPECT_FALSE(err) << err.Message();

  // The coordinator's verification of an installed version tells this version from another one.
  const auto verifier = macosruntime::systemInstalledApplicationVerifier(
      bundle, DEMO_IDENTIFIER, DEMO_PRODUCT, DEMO_EDITION, DEMO_PROVIDER_BUNDLE_NAME);
  // Only the executable name is filled in. The other identifying values were given to the verifier
  // when it was made, and the version is passed with each call.
  protocol::OperationRequestDocument request;
  request.Request.Installation.ExecutableName = DEMO_EXECUTABLE_NAME;
  err = macosruntime::verifyInstalledApplicationBounded(base::Context::Background(), verifier, request, "1.1.0");
  EXPECT_FALSE(err) << err.Message();
  // Same bundle, same verifier, another version. The error must be of the definitive kind: the
  // bundle was read and is a different version, as opposed to a check that could not be carried
  // out.
  err = macosruntime::verifyInstalledApplicationBounded(base::Context::Background(), verifier, request, "1.2.0");
  EXPECT_TRUE(macosruntime::definitiveMacosInstalledApplicationError(err)) << err.Message();
  // The program inside is the version the bundle names.
  EXPECT_EQ(run({bundle + "/Contents/MacOS/" + DEMO_EXECUTABLE_NAME, "--version"}).out, "1.1.0\n");
}

// Each case spoils one value of a command line that is otherwise accepted. The unspoiled line is
// run first, because without it a refusal might have a cause that has nothing to do with the case.
TEST(DemoBundleTest, RefusesValuesItCannotWriteSafely) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string option;
    std::string value;
  } cases[] = {
      {"version with a leading zero", "--version", "1.02.0"},
      {"identifier with a slash", "--identifier", "com/zantor"},
      {"product with a quote", "--product", "zantor\"document"},
      {"bundle name without .app", "--bundle-name", "Zantor Document"},
      {"missing executable", "--executable", dir.Join("missing")},
      {"provider bundle that is a file", "--provider-bundle", DEMO_HELPER},
  };
  // The arguments without a case are accepted.
  ASSERT_EQ(run(makeBundle(dir.Join("accepted"), "1.1.0", DEMO_ACKNOWLEDGING)).exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one output path. The check at the end of each round that nothing was created
    // there also gives the next round a clean start.
    std::vector<std::string> args = makeBundle(dir.Join("out"), "1.1.0", DEMO_ACKNOWLEDGING);
    // The option is already in the list with a good value, so the test relies on the later one
    // being taken. For "--version" the tool sees 1.1.0 and then 1.02.0, and must refuse.
    args.insert(args.end(), {c.option, c.value});
    EXPECT_EQ(run(args).exitCode, 64);
    EXPECT_FALSE(operationfixture::Exists(dir.Join("out")));
  }
}

// The same exit code, 64, is expected for an unknown option, for options that are incomplete as a
// set, and for a path of the wrong form.
TEST(DemoBundleTest, TheApplicationRefusesAnUnusableCommandLine) {
  TempDir dir;
  // The space in the directory name is deliberate cover for paths that need to stay one argument.
  // The real location under HOME contains one as well.
  const std::string userData = "--user-data=" + dir.Join("user data");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown argument", {"--bogus", userData}},
      {"update without its files", {"--request-update", "--target-version=1.1.0", userData}},
      {"part of the health arguments", {std::string(appupdate::operationIdArgument) + "x", userData}},
      {"relative user data", {"--user-data=relative"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {DEMO_ACKNOWLEDGING};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv).exitCode, 64);
  }
}

// The versions as the coordinator relaunches them: with the three health arguments, as the
// application's own (non-root) user.
class DemoApplicationTest : public appupdate::testing::ApplicationUserTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and taken down last, so the temporary directory is created
    // and removed while the test user's setup is in force.
    ApplicationUserTest::SetUp();
    dir_ = std::make_unique<TempDir>();
    // Only the path is chosen here. The directory is made later, by Prepare or by the test itself,
    // and making it twice would fail.
    userData_ = dir_->Join("user data");
  }
  void TearDown() override {
    dir_.reset();
    ApplicationUserTest::TearDown();
  }

  std::string Download(const std::string& name, const std::string& content) {
    WriteFile(dir_->Join(name), content);
    return dir_->Join(name);
  }

  // An operation of 1.1.0 over 1.0.0 for this process's user.
  appupdate::PreparedOperation Prepare(int64_t healthTimeoutMs) {
    // Makes one level only, so the parent must exist and the directory must not. A test that
    // prepares more than one operation has to change `userData_` in between.
    EXPECT_EQ(::mkdir(userData_.c_str(), 0700), 0);
    appupdate::UpdateRequest u;
    u.Product = DEMO_PRODUCT;
    u.Edition = DEMO_EDITION;
    u.BundleIdentifier = DEMO_IDENTIFIER;
    u.ExecutableName = DEMO_EXECUTABLE_NAME;
    u.TargetVersion = "1.1.0";
    u.RollbackVersion = "1.0.0";
    // The key doubles as the file's content. Four different keys thus give four different digests,
    // and no two cache entries can be confused.
    auto add = [&](std::string_view kind, const std::string& key) {
      auto ref = appupdate::AddCacheEntry(userData_, kind, key, Download(key, key));
      EXPECT_TRUE(ref.ok());
      return ref.ok() ? *ref : protocol::CacheReference{};
    };
    // Files named b belong to the target, 1.1.0, and files named a to the rollback version, 1.0.0.
    u.TargetManifest = add(protocol::CacheEntryKindReleaseManifest, "b.manifest");
    u.TargetInstaller = add(protocol::CacheEntryKindArtifact, "b.tar.gz");
    u.RollbackManifest = add(protocol::CacheEntryKindReleaseManifest, "a.manifest");
    u.RollbackInstaller = add(protocol::CacheEntryKindArtifact, "a.tar.gz");
    // This test process stands in as the application being updated. Its pid is real, but the start
    // identity is a fixed text and not a captured one.
    u.Source = {Me(), {static_cast<int64_t>(::getpid()), "linux:1:000001"}, std::vector<protocol::ProcessSnapshot>{}};
    // The digest of a plain word is enough, since no coordinator is run for an operation prepared
    // here.
    u.CoordinatorSHA256 = base::Sha256Hex("coordinator");
    u.HealthCheckTimeoutMs = healthTimeoutMs;
    auto request = appupdate::BuildRequest(u);
    EXPECT_TRUE(request.ok());
    auto op = appupdate::PrepareOperation(userData_, *request);
    EXPECT_TRUE(op.ok());
    return *op;
  }

  // Runs a program as this test's user: a shell would otherwise fall back to the real user.
  RunOutcome RunAsMe(const std::vector<std::string>& argv) {
    RunOutcome r;
    // AsRoot reports whether the step was run with root rights. If it was not, the program is
    // started directly, with the credentials the test already has.
    if (!AsRoot([&] { r = run(argv, kUser); })) r = run(argv);
    return r;
  }

  std::unique_ptr<TempDir> dir_;
  std::string userData_;
};

// Plays the coordinator's side of the health check: opens the endpoint, starts the version with
// the three health arguments, waits for its acknowledgement and answers it. The silent version
// must run into the time limit instead, and both must go on running until they are told to quit.
TEST_F(DemoApplicationTest, EachVersionAnswersItsHealthCheckAsBuilt) {
  struct Case {
    const char* name;
    std::string program;
    // Decides which half of the check below applies: an accepted acknowledgement, or the deadline
    // error.
    bool acknowledges;
    bool userDataFromHome;  // no --user-data: the directory under HOME, as after a real relaunch
  } cases[] = {{"acknowledging", DEMO_ACKNOWLEDGING, true, false},
               {"silent", DEMO_SILENT, false, false},
               {"acknowledging, user data under HOME", DEMO_ACKNOWLEDGING, true, true}};
  const char* savedHome = std::getenv("HOME");
  base::ScopeGuard restoreHome([&] {
    if (savedHome) ::setenv("HOME", savedHome, 1);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a directory of its own, because Prepare insists on creating it.
    userData_ = dir_->Join(c.name);
    std::vector<std::string> userDataArgument = {"--user-data=" + userData_};
    if (c.userDataFromHome) {
      const std::string home = dir_->Join("home");
      ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
      std::string name = kBundleName;
      // Dropping four characters removes the ".app" suffix: a bundle called "Zantor Document.app"
      // would keep its data in "Zantor Document". The program has to arrive at the same path from
      // HOME alone.
      userData_ = home + "/Library/Application Support/" + name.substr(0, name.size() - 4);
      // Creates the parents only. The last level is left to Prepare, whose mkdir would fail if it
      // were already there.
      std::filesystem::create_directories(base::DirName(userData_));
      userDataArgument.clear();
    }
    const appupdate::PreparedOperation op = Prepare(1000);
    // The endpoint has to exist before the program is started, since its address is one of the
    // program's arguments.
    auto endpoint = health::NewRestartEndpoint(Me(), op.RequestDigest);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
    // Copied out now because the endpoint itself is moved into the wait further down.
    const std::string address = (*endpoint)->Address();

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    testchild::Options options;
    options.stdout_fd = fds[1];
    // These arguments tie the program to one operation: where to report, which operation it is,
    // and the digest of the request it belongs to.
    std::vector<std::string> argv = {c.program, std::string(appupdate::healthEndpointArgument) + address,
                                     std::string(appupdate::operationIdArgument) + op.OperationID,
                                     std::string(appupdate::requestDigestArgument) + op.RequestDigest};
    argv.insert(argv.end(), userDataArgument.begin(), userDataArgument.end());
    auto app = testchild::Spawn(argv, options);
    ::close(fds[1]);
    ASSERT_TRUE(app.ok()) << app.error().Message();
    // Taken while the child is still unreaped, so the pid cannot have passed to another process.
    // The acknowledgement is then expected from this very process.
    auto snapshot = process::Capture(app->pid());
    ASSERT_TRUE(snapshot.ok());
    // The version is 1.1.0 in every case, as Prepare makes it the target, and the nonce comes from
    // the prepared request.
    const health::Expectation expected{op.OperationID, op.RequestDigest, op.Request.HealthNonce, "1.1.0", *snapshot,
                                       Me()};
    // Two limits apply: one second for the acknowledgement, within 30 seconds for the call as a
    // whole. The silent version uses up the full second, and the shorter limit is the one that
    // must be reported.
    auto pending = health::Await(Bounded(), std::move(endpoint).value(), std::chrono::milliseconds(1000), expected);
    std::string seen;
    if (c.acknowledges) {
      ASSERT_TRUE(pending.ok()) << pending.error().Message();
      EXPECT_EQ(pending->Acknowledgement.RunningVersion, "1.1.0");
      // The program can print its ACCEPTED line only after this answer, so the line shows that the
      // exchange was completed in both directions.
      ASSERT_FALSE(pending->Respond(Bounded(), protocol::HealthResponseStatusAccepted));
      EXPECT_TRUE(awaitLine(fds[0], "health ACCEPTED", seen)) << seen;
    } else {
      ASSERT_FALSE(pending.ok());
      // The precise error matters: a failed endpoint or a wrong peer would also leave the result
      // without a value.
      EXPECT_TRUE(base::Is(pending.error(), health::ErrAcknowledgementDeadlineExceeded()));
      EXPECT_TRUE(awaitLine(fds[0], "health silent", seen)) << seen;
    }
    // Either way it runs on as the application until asked to quit.
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_TRUE(awaitLine(fds[0], "quit", seen)) << seen;
    const int status = app->Reap();
    // A normal exit with 0 shows that the program handled SIGTERM itself. Had the signal ended it,
    // WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fds[0]);
  }
}

// Goes through an update request from the user's side: the application prepares the operation,
// starts the coordinator from its own bundle, and quits once that is ready. Afterwards the test
// reads the operation back from disk and compares it with the command line.
TEST_F(DemoApplicationTest, AUserStartedVersionAsksForAnUpdateAndQuitsWhenTheCoordinatorIsReady) {
  // The bundle carries the stand-in for the coordinator's run command (which hands inspections
  // to the real coordinator), so that the application finds it where it looks.
  const std::string build = dir_->Join("build");
  // Built under the test user's identity, as the application that is started from this bundle runs
  // as that user too.
  ASSERT_EQ(RunAsMe(makeBundle(build, "1.0.0", DEMO_ACKNOWLEDGING, READINESS_COORDINATOR)).exitCode, 0);
  const std::string bundle = build + "/" + kBundleName;
  ASSERT_EQ(::mkdir(userData_.c_str(), 0700), 0);
  WriteFile(userData_ + "/readiness-coordinator-mode", "ready");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testchild::Options options;
  options.stdout_fd = fds[1];
  // The four files get different contents, which lets the digests at the end show that each one
  // landed in its proper place.
  auto app = testchild::Spawn({bundle + "/Contents/MacOS/" + DEMO_EXECUTABLE_NAME, "--user-data=" + userData_,
                               "--request-update", "--target-version=1.1.0",
                               "--target-manifest=" + Download("m-b", "manifest b"),
                               "--target-installer=" + Download("i-b", "installer b"), "--rollback-version=1.0.0",
                               "--rollback-manifest=" + Download("m-a", "manifest a"),
                               "--rollback-installer=" + Download("i-a", "installer a"), "--health-timeout-ms=20000"},
                              options);
  ::close(fds[1]);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  // Kept for the comparison with the recorded source process, which is made after the application
  // has been reaped.
  const int64_t appPID = app->pid();
  const std::string out = readAll(fds[0]);
  ::close(fds[0]);
  const int status = app->Reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  std::istringstream lines(out);
  std::string started, word, id, digest, ready;
  std::getline(lines, started);
  // Reading with >> stops right after the digest and leaves the newline behind. The first getline
  // that follows takes just that empty rest, and the second one gets the line "update ready".
  lines >> word >> id >> digest;
  std::getline(lines, ready);
  std::getline(lines, ready);
  EXPECT_EQ(started, "started");
  EXPECT_EQ(word, "operation");
  EXPECT_EQ(ready, "update ready");

  // The stand-in opened this operation with the real store and holds it.
  const std::string pid = ReadFile(userData_ + "/readiness-coordinator-pid");
  ASSERT_FALSE(pid.empty());
  base::ScopeGuard stop([&] { ::kill(std::stoi(pid), SIGKILL); });
  auto inspection = appupdate::InspectOperation(Bounded(), RAVELON_BINARY, userData_, id, digest);
  ASSERT_TRUE(inspection.ok()) << inspection.error().Message();
  EXPECT_EQ(inspection->Status, "LIVE");
  EXPECT_EQ(inspection->CoordinatorSHA256, base::Sha256Hex(ReadFile(bundle + "/Contents/Resources/updater/ravelon")));

  // The request is found through the user data directory, the id and the digest that the
  // application printed; the first field plays no part in this read.
  auto request = appupdate::ReadLaunchRequest(userData_, {"/unused", id, digest});
  ASSERT_TRUE(request.ok()) << request.error().Message();
  EXPECT_EQ(request->Target.Version, "1.1.0");
  EXPECT_EQ(request->Rollback.Version, "1.0.0");
  // One file from each side is checked by content: the target's installer and the rollback's
  // manifest. Swapping versions, or manifests with installers, would change these digests.
  EXPECT_EQ(request->Target.Installer.SHA256, base::Sha256Hex("installer b"));
  EXPECT_EQ(request->Rollback.ReleaseManifest.SHA256, base::Sha256Hex("manifest a"));
  EXPECT_EQ(request->Installation.BundleIdentifier, DEMO_IDENTIFIER);
  EXPECT_EQ(request->HealthCheckTimeout, 20000);
  // The source is the application that was started above, not this test process as in Prepare.
  EXPECT_EQ(request->SourceApplication.MainProcess.PID, appPID);
  EXPECT_EQ(request->SourceApplication.Principal, Me());
}

}  // namespace
