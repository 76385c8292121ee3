/*
 * Sets the stage for tests that run a root daemon against unprivileged users. SetUp picks two free
 * user ids and makes a key, a group and the directories; Install and Operation then draw on the
 * same cached archives, so the installed product and the signed requests carry matching bytes.
 * Start launches the daemon on the shared socket and state directory, and Client runs a program
 * under setpriv to its end and parses its answers, whereas UserProcess keeps one running behind
 * pipes for line by line exchange. Snapshot and InstalledVersion read back what is on disk.
 */
#include "security_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "appbundle/appbundle.h"
#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "bundlearchive/bundlearchive.h"
#include "process_runner.h"

extern char** environ;

namespace security {

namespace settings = builddescription::settings;
using nlohmann::json;

namespace {

// nftw hands its callback no context pointer, so the captureless lambda in Snapshot reaches its
// result and prefix through these two globals. Two snapshots must therefore not run at the same
// time.
Tree* treeOut;
std::string treeRoot;

}  // namespace

// Keys are paths with the root cut off: for root /tmp/a, the file /tmp/a/x/y is stored as "/x/y"
// and the root itself as "". Trees taken of different roots can thus be compared directly.
Tree Snapshot(const std::string& root) {
  Tree tree;
  treeOut = &tree;
  treeRoot = root;
  ::nftw(root.c_str(), [](const char* path, const struct stat* st, int, FTW*) {
    // Only regular files are read. Directories, links, sockets and pipes get an empty digest,
    // which also avoids blocking on opening a pipe.
    std::string digest = S_ISREG(st->st_mode) ? base::Sha256Hex(ReadFile(path)) : "";
    (*treeOut)[std::string(path).substr(treeRoot.size())] = {st->st_mode, st->st_uid, st->st_ino, st->st_size, digest};
    // Any other value would end the walk early and leave the tree incomplete.
    return 0;
  }, 16, FTW_PHYS);
  return tree;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers can
// poll for a file that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The upper bound is exclusive: with the default start, ids 64000 to 64999 are tried.
uid_t UnusedUser(uid_t from) {
  for (uid_t uid = from; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

UserProcess::UserProcess(uid_t uid, const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
  // of its own input, it would never see that input end. The copies made by dup2 below lose the
  // flag and survive as descriptors 0 and 1.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // setpriv replaces itself with the given program, so pid_ is the program's own process id and
  // signals reach it directly.
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer into the strings of all, which must stay unchanged until the spawn is
  // done.
  for (std::string& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
  // The child's ends are closed here next; while the parent kept the output's write end open,
  // ReadLine could never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_.Reset(in[1]);
  out_.Reset(out[0]);
}

UserProcess::~UserProcess() {
  // Wait sets pid_ to -1, so a process already reaped is not signalled again. The check matters
  // because kill with -1 addresses every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

std::optional<std::string> UserProcess::ReadLine() {
  for (;;) {
    // Buffered text is served before reading more, as one read may bring several lines: after
    // "a\nb" the call returns "a" and keeps "b" for the next one.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_.get(), POLLIN, 0};
    // The minute counts for each wait, so output arriving in pieces without a line feed starts it
    // anew.
    if (::poll(&p, 1, 60000) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(out_.get(), buf, sizeof(buf));
    // Text left without a final line feed is not returned as a line.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void UserProcess::WriteLine(const std::string& line) {
  std::string l = line + "\n";
  EXPECT_EQ(::write(in_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

int UserProcess::Wait() {
  // A program that reads until its input ends would otherwise keep this wait from finishing. No
  // WriteLine can follow.
  in_.Reset();
  if (pid_ <= 0) return -1;
  int status = 0;
  // A signal may interrupt the wait before the child ends, so it is repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped; a second Wait returns -1 instead of the exit code.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DaemonInstance::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the install helper daemon as root; needs root";
  // The unprivileged users must be able to pass through this directory to reach the socket and
  // their own data.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  user_ = UnusedUser();
  other_ = UnusedUser(user_ + 1);
  ASSERT_NE(other_, 0u);
  key_ = installhelperfixture::NewKeyPair();
  group_ = std::make_unique<installhelperfixture::CoordinatorGroup>();
  operationfixture::WriteFile(dir_.Join("release-key.pem"), key_.PublicPem);
  apps_ = dir_.Join("apps");
  ASSERT_EQ(::mkdir(apps_.c_str(), 0755), 0);
  socket_ = dir_.Join("helper.sock");
  // Archive packs these same bytes as the coordinator, so the digest placed in signed requests
  // matches the installed program.
  coordinatorSha_ = base::Sha256Hex(ReadFile(FAKE_COORDINATOR));
}

void DaemonInstance::TearDown() {
  if (HasFailure()) std::cerr << "daemon log:\n" << ReadFile(dir_.Join("daemon.log"));
}

std::string DaemonInstance::Archive(const std::string& version) {
  // Each version is built once per test, so Install and Operation use identical bytes for it.
  auto found = archives_.find(version);
  if (found != archives_.end()) return found->second;
  std::string path = dir_.Join("archive-" + version + ".tar");
  bundlearchive::BundleContent content = installhelperfixture::ProductBundle(version);
  content.coordinator = ReadFile(FAKE_COORDINATOR);
  bundlearchive::WriteArchive(path, bundlearchive::BundleEntries(content), bundlearchive::Compression::kGzip);
  return archives_[version] = bundlearchive::ReadFile(path);
}

void DaemonInstance::Install(const std::string& version) {
  const std::string archive = dir_.Join("install-" + version + ".tar.gz");
  operationfixture::WriteFile(archive, Archive(version));
  // Run as root, tar would otherwise restore the owners recorded in the archive; this leaves the
  // files to root.
  ASSERT_EQ(e2e::RunProcess("/bin/tar", {"-xzf", archive, "-C", apps_, "--no-same-owner"}).exitCode, 0);
  installhelperfixture::MakeCoordinatorSetgid(InstalledPath(), group_->gid());
}

std::string DaemonInstance::InstalledPath() const { return apps_ + "/" + std::string(settings::kApplicationBundleName); }

std::string DaemonInstance::InstalledCoordinator() const {
  return InstalledPath() + "/Contents/Resources/updater/ravelon";
}

std::string DaemonInstance::InstalledVersion() const {
  // Only these versions are recognised. A test that installs another one gets an empty string
  // until it is added here.
  for (const std::string v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
    // A false result from Verify means the bundle matched.
    if (!appbundle::Verify(InstalledPath(), {std::string(settings::kApplicationBundleName),
                                             std::string(settings::kApplicationIdentifier), v,
                                             std::string(settings::kExecutableName)}, 0)) {
      return v;
    }
  }
  return "";
}

std::unique_ptr<installhelperfixture::DaemonProcess> DaemonInstance::Start(std::vector<std::string> extra) {
  // Socket and state directory are the same on each call, so a daemon started after another one
  // finds the state its predecessor left.
  std::vector<std::string> args = {"--socket", socket_, "--state-dir", dir_.Join("state"), "--trusted-key",
                                   dir_.Join("release-key.pem"), "--applications-dir", apps_};
  for (const std::string& a : group_->DaemonArgs()) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  auto d = std::make_unique<installhelperfixture::DaemonProcess>(FENRA_INSTALL_HELPER, args, dir_.Join("daemon.log"));
  EXPECT_TRUE(d->ready());
  return d;
}

operationfixture::PreparedOperation DaemonInstance::Operation(uid_t user, const std::string& target,
                                                              const std::string& rollback) {
  installhelperfixture::SignedOptions options;
  options.TargetInstaller = Archive(target);
  options.RollbackInstaller = Archive(rollback);
  options.CoordinatorSha256 = coordinatorSha_;
  options.BundleIdentifier = std::string(settings::kApplicationIdentifier);
  options.ExecutableName = std::string(settings::kExecutableName);
  options.TargetVersion = target;
  options.RollbackVersion = rollback;
  // The request names the user as its principal. The lambda captures by reference, which holds
  // because it is used before this function returns.
  options.Operation.editRequest = [&](protocol::OperationRequestPayload& r) {
    r.SourceApplication.Principal.UID = user;
  };
  // The counter gives each operation its own directory: user-1, user-2 and so on.
  std::string userData = dir_.Join("user-" + std::to_string(++operations_));
  auto op = installhelperfixture::PrepareSignedOperation(userData, key_, options);
  // The files were created by root, so they are handed over for the user's processes to work with.
  e2e::RunProcess("/bin/chown", {"-R", std::to_string(user) + ":" + std::to_string(user), userData});
  return op;
}

std::vector<json> DaemonInstance::Client(const operationfixture::PreparedOperation& op,
                                         const std::vector<std::string>& actions, uid_t user,
                                         const std::vector<std::string>& prefix, const std::string& program) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                   "--clear-groups"};
  // The prefix sits between setpriv's options and the program, so it already runs as the user:
  // setpriv, then for example env with a variable, then the coordinator.
  args.insert(args.end(), prefix.begin(), prefix.end());
  args.push_back(program.empty() ? InstalledCoordinator() : program);
  args.push_back("client");
  for (const std::string& a : {socket_, op.userDataPath, op.operationId, op.requestDigest}) args.push_back(a);
  args.insert(args.end(), actions.begin(), actions.end());
  e2e::ProcessOutcome out = e2e::RunProcess("/usr/bin/setpriv", args);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  std::vector<json> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    // A non-empty line that is not JSON throws, which fails the test.
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

}  // namespace security
