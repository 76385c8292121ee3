// The install helper daemon as root runs it: started on a temporary socket, state directory and
// applications directory, talked to by a stand-in coordinator running as an unprivileged user.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "appbundle/appbundle.h"
#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "bundlearchive/bundlearchive.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "process_runner.h"
#include "protocol/protocol.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace settings = builddescription::settings;
using installhelperfixture::DaemonProcess;
using installhelperfixture::Eventually;
using installhelperfixture::JsonLines;
using installhelperfixture::ReadText;

const std::string bundleName(settings::kApplicationBundleName);
// The versions form one upgrade line: 1.2.7 is preinstalled by SetUp, 1.2.8 is the usual target,
// and 1.2.9 is installed over 1.2.8 where a test needs a second step forward.
const std::string targetVersion = "1.2.8";
const std::string rollbackVersion = "1.2.7";
const std::string nextVersion = "1.2.9";

// Returns the first uid from the given start up to 64999 that has no passwd entry, or 0 when all
// are taken. SetUp treats 0 as a failure, because root must not stand in for the unprivileged
// user.
uid_t unusedUser(uid_t from = 64000) {
  for (uid_t uid = from; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// Every entry under root: its mode, owner, inode and size (links not followed).
std::map<std::string, std::tuple<mode_t, uid_t, ino_t, off_t>>* treeOut;
// nftw takes a plain function pointer and no context argument, so its callback cannot capture
// anything and reaches the result map and the root path through these two globals. One snapshot
// may run at a time.
std::string treeRoot;
std::map<std::string, std::tuple<mode_t, uid_t, ino_t, off_t>> snapshot(const std::string& root) {
  std::map<std::string, std::tuple<mode_t, uid_t, ino_t, off_t>> tree;
  treeOut = &tree;
  treeRoot = root;
  ::nftw(root.c_str(), [](const char* path, const struct stat* st, int, FTW*) {
    (*treeOut)[std::string(path).substr(treeRoot.size())] = {st->st_mode, st->st_uid, st->st_ino, st->st_size};
    // A nonzero return would stop the walk early and leave the map incomplete.
    return 0;
  }, 16, FTW_PHYS);
  return tree;
}

class InstallHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so the tests can rely on chown,
    // setpriv and the daemon having root's rights.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the install helper daemon as root; needs root";
    // The coordinator runs as user_, so other users need search permission here to reach the
    // socket, the installed bundle and their own user-data directory.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    user_ = unusedUser();
    ASSERT_NE(user_, 0u);
    key_ = installhelperfixture::NewKeyPair();
    group_ = std::make_unique<installhelperfixture::CoordinatorGroup>();
    operationfixture::WriteFile(dir_.Join("release-key.pem"), key_.PublicPem);
    apps_ = dir_.Join("apps");
    ASSERT_EQ(::mkdir(apps_.c_str(), 0755), 0);
    socket_ = dir_.Join("helper.sock");
    target_ = archive(targetVersion);
    rollback_ = archive(rollbackVersion);
    // This hashes the same bytes that archive() packs as the bundle's coordinator, so the digest
    // in a signed operation matches the executable that client() runs from the installed bundle.
    coordinatorSha_ = base::Sha256Hex(ReadText(FAKE_COORDINATOR));
    // The release every operation moves forward from.
    preinstall(rollback_);
  }

  void TearDown() override {
    // The log lies inside dir_, which is destroyed with the fixture, so a failing test has to
    // print it here.
    if (HasFailure()) std::cerr << "daemon log:\n" << ReadText(dir_.Join("daemon.log"));
  }

  std::string archive(const std::string& version, std::vector<bundlearchive::Entry> extra = {}) {
    bundlearchive::BundleContent c = installhelperfixture::ProductBundle(version);
    c.coordinator = ReadText(FAKE_COORDINATOR);
    std::vector<bundlearchive::Entry> entries = bundlearchive::BundleEntries(c);
    // Extra entries go last and in the order given. The symbolic link case depends on this: the
    // link has to come before the file that is written through it.
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::string path = dir_.Join("archive-" + std::to_string(++archives_) + ".tar");
    bundlearchive::WriteArchive(path, entries, bundlearchive::Compression::kGzip);
    return bundlearchive::ReadFile(path);
  }

  // Starts a daemon and expects it to report ready. Socket, state directory, applications
  // directory and log are the same on each call, which is what lets a test restart a daemon on the
  // transactions of an earlier one.
  std::unique_ptr<DaemonProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--socket",           socket_, "--state-dir", dir_.Join("state"), "--trusted-key",
                                     dir_.Join("release-key.pem"), "--applications-dir", apps_};
    for (const std::string& a : group_->DaemonArgs()) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<DaemonProcess>(FENRA_INSTALL_HELPER, args, dir_.Join("daemon.log"));
    EXPECT_TRUE(d->ready());
    return d;
  }

  // An operation of the user whose installers are target and rollback, signed with the key.
  // With versions, the operation moves from versions->second to versions->first (archives of
  // both in its cache).
  operationfixture::PreparedOperation operation(installhelperfixture::SignedOptions options = {},
                                                std::optional<std::pair<std::string, std::string>> versions = {}) {
    // Both archives are built anew here, so with {"1.2.9", "1.2.8"} the operation installs 1.2.9
    // and rolls back to 1.2.8, whatever installers the options held.
    if (versions) {
      options.TargetInstaller = archive(versions->first);
      options.RollbackInstaller = archive(versions->second);
      options.TargetVersion = versions->first;
      options.RollbackVersion = versions->second;
    }
    // Equality with a default-constructed option means the caller set no installer, so the
    // fixture's 1.2.8 archive is used. A test that brings its own archive, such as a damaged or
    // very large one, keeps it.
    if (options.TargetInstaller == installhelperfixture::SignedOptions{}.TargetInstaller) options.TargetInstaller = target_;
    if (options.RollbackInstaller == installhelperfixture::SignedOptions{}.RollbackInstaller) {
      options.RollbackInstaller = rollback_;
    }
    options.CoordinatorSha256 = coordinatorSha_;
    options.BundleIdentifier = std::string(settings::kApplicationIdentifier);
    options.ExecutableName = std::string(settings::kExecutableName);
    // The test process is root, so the request has to name user_ explicitly as the principal the
    // operation belongs to.
    options.Operation.editRequest = [&](protocol::OperationRequestPayload& r) {
      r.SourceApplication.Principal.UID = user_;
    };
    std::string userData = dir_.Join("user-" + std::to_string(++operations_));
    auto op = installhelperfixture::PrepareSignedOperation(userData, key_, options);
    // Everything prepared so far was written by root. The coordinator works on it as user_, so the
    // whole tree is handed over before the operation is used.
    e2e::RunProcess("/bin/chown", {"-R", std::to_string(user_) + ":" + std::to_string(user_), userData});
    return op;
  }

  // The installed coordinator (the stand-in coordinator, setgid) as uid: its answer lines.
  std::vector<json> client(const operationfixture::PreparedOperation& op, const std::vector<std::string>& actions,
                           uid_t uid = 0, const std::string& coordinator = "") {
    // A uid of 0 stands for user_, so the coordinator cannot be run as root through this helper.
    // Supplementary groups are cleared, which leaves the setgid bit of the installed file as the
    // source of the coordinator's group.
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid ? uid : user_),
                                     "--regid=" + std::to_string(uid ? uid : user_), "--clear-groups",
                                     installed() + "/Contents/Resources/updater/ravelon", "client"};
    if (!coordinator.empty()) {
      args.push_back("--coordinator");
      args.push_back(coordinator);
    }
    for (const std::string& a : {socket_, op.userDataPath, op.operationId, op.requestDigest}) args.push_back(a);
    args.insert(args.end(), actions.begin(), actions.end());
    e2e::ProcessOutcome out = e2e::RunProcess("/usr/bin/setpriv", args);
    EXPECT_EQ(out.exitCode, 0) << out.err;
    return JsonLines(out.out);
  }

  std::string installed() const { return apps_ + "/" + bundleName; }
  // The work directory is a hidden sibling of the installed bundle, with the operation id as its
  // suffix. Tests look here for kept backups and for what a cleanup must have removed.
  std::string workDir(const operationfixture::PreparedOperation& op) const {
    return apps_ + "/." + bundleName + "." + op.operationId;
  }
  // The returned error is false when the bundle passes, so EXPECT_FALSE(verify(path, version))
  // asserts a whole bundle of exactly that version.
  base::Error verify(const std::string& path, const std::string& version) const {
    return appbundle::Verify(path, {bundleName, std::string(settings::kApplicationIdentifier), version,
                                    std::string(settings::kExecutableName)}, 0);
  }
  // Puts a bundle of the version in place as a plain unpack would.
  void preinstall(const std::string& archiveBytes) {
    operationfixture::WriteFile(dir_.Join("pre.tar.gz"), archiveBytes);
    // As root, tar would restore the owners recorded in the archive; --no-same-owner makes the
    // files root's own.
    ASSERT_EQ(e2e::RunProcess("/bin/tar", {"-xzf", dir_.Join("pre.tar.gz"), "-C", apps_, "--no-same-owner"}).exitCode, 0);
    // The coordinator group is made per fixture, so its gid is applied to the unpacked file
    // afterwards.
    installhelperfixture::MakeCoordinatorSetgid(installed(), group_->gid());
  }
  // A file of the user's in the operation's user-data directory.
  void userFile(const operationfixture::PreparedOperation& op, const std::string& name, const std::string& content) {
    operationfixture::WriteFile(op.userDataPath + "/" + name, content);
    ASSERT_EQ(::chown((op.userDataPath + "/" + name).c_str(), user_, user_), 0);
  }
  // Reads the transaction record from disk afresh on each call, so it can be polled while the
  // daemon works. json::parse throws on text that is not complete JSON, so the daemon must have
  // recorded the operation first.
  json record(const operationfixture::PreparedOperation& op) {
    return json::parse(ReadText(dir_.Join("state/transactions/" + op.operationId + "/transaction.json")));
  }

  operationfixture::TempDir dir_;
  uid_t user_ = 0;
  installhelperfixture::KeyPair key_;
  std::unique_ptr<installhelperfixture::CoordinatorGroup> group_;
  std::string apps_, socket_, target_, rollback_, coordinatorSha_;
  // Both counters are raised before use, giving archive-1.tar, user-1 and so on, so that archives
  // and operations of one test do not overwrite each other.
  int archives_ = 0, operations_ = 0;
};

using installhelperfixture::AnswerStatuses;

TEST_F(InstallHelperTest, InstallsRollsBackAndFinalizes) {
  auto daemon = start();
  // A first release: installed, then finalized with cleanup.
  auto first = operation();
  // There is one more status than there are actions, because the answer to opening the transaction
  // comes first.
  EXPECT_EQ(AnswerStatuses(client(first, {"prepare", "install", "finalize:cleanup"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded",
                                      "finalize:cleanup succeeded"}));
  EXPECT_FALSE(verify(installed(), targetVersion));
  for (const auto& [path, entry] : snapshot(installed())) {
    SCOPED_TRACE(path);
    auto [mode, owner, inode, size] = entry;
    EXPECT_EQ(owner, 0u);
    // The mask 07777 keeps the setuid, setgid and sticky bits. With 0777 the coordinator's 02755
    // would read as 0755, and a stray special bit on another file would go unseen.
    mode_t perm = mode & 07777;
    if (S_ISDIR(mode)) {
      EXPECT_EQ(perm, 0755u);
    } else if (path == "/Contents/Resources/updater/ravelon") {
      EXPECT_EQ(perm, 02755u) << std::oct << perm;  // the coordinator, setgid to its group
    } else if (S_ISREG(mode)) {
      EXPECT_TRUE(perm == 0644u || perm == 0755u) << std::oct << perm;
    }
  }
  EXPECT_EQ(::access(workDir(first).c_str(), F_OK), -1);
  EXPECT_EQ(record(first)["state"], "finalized");

  // The next operation installs over it and rolls back, keeping what it replaced.
  auto second = operation({}, std::pair<std::string, std::string>{nextVersion, targetVersion});
  // This operation moves from 1.2.8 to 1.2.9, so after its rollback the installed bundle is the
  // fixture's targetVersion again, now in the role of the version rolled back to.
  EXPECT_EQ(AnswerStatuses(client(second, {"prepare", "install", "rollback", "finalize:preserve"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded", "rollback succeeded",
                                      "finalize:preserve succeeded"}));
  EXPECT_FALSE(verify(installed(), targetVersion));
  // "preserve" keeps one backup: the bundle the transaction replaced first (the first release).
  EXPECT_FALSE(verify(workDir(second) + "/target/" + bundleName, targetVersion));
  EXPECT_EQ(::access((workDir(second) + "/rollback").c_str(), F_OK), -1);

  // A finalized transaction is not opened again.
  auto again = client(second, {"prepare"});
  ASSERT_FALSE(again.empty());
  // The refusal has to come from the transaction stage, which shows that the operation was turned
  // away for its finalized record and not for its signature or its peer.
  EXPECT_EQ(again[0]["open"], "rejected");
  EXPECT_EQ(again[0]["stage"], "transaction");
  EXPECT_EQ(daemon->Stop(), 0);
  EXPECT_EQ(::access(socket_.c_str(), F_OK), -1);
}

TEST_F(InstallHelperTest, HostileArchivesLeaveTheInstalledApplicationUntouched) {
  ASSERT_FALSE(verify(installed(), rollbackVersion));
  const auto before = snapshot(apps_);
  auto daemon = start();
  const std::string b = bundleName + "/Contents/";
  bundlearchive::Entry device;
  device.path = b + "null";
  device.kind = bundlearchive::Entry::Kind::kCharDevice;
  struct Case {
    std::string name;
    std::vector<bundlearchive::Entry> extra;
    std::string escaped;  // must not exist afterwards
  };
  const std::vector<Case> cases = {
      {"absolute path", {bundlearchive::File(dir_.Join("escaped-absolute"), "x")}, dir_.Join("escaped-absolute")},
      {"dot-dot", {bundlearchive::File(b + "../../../escaped-dotdot", "x")}, dir_.Join("escaped-dotdot")},
      {"symbolic link out of the tree",
       {bundlearchive::Symlink(b + "out", dir_.path()), bundlearchive::File(b + "out/escaped-link", "x")},
       dir_.Join("escaped-link")},
      {"setuid file", {bundlearchive::File(b + "MacOS/setuid", "x", 04755)}, ""},
      {"device node", {device}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installhelperfixture::SignedOptions options;
    // The bad entries sit in an otherwise complete bundle signed with the right key. The operation
    // therefore opens, and the refusal has to come from prepare or install.
    options.TargetInstaller = archive(targetVersion, c.extra);
    auto op = operation(options);
    std::vector<std::string> got = AnswerStatuses(client(op, {"prepare", "install", "finalize:preserve"}));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "open ready");
    EXPECT_TRUE(std::find(got.begin(), got.end(), "install succeeded") == got.end());
    std::map<std::string, std::tuple<mode_t, uid_t, ino_t, off_t>> inside;
    for (const auto& [path, entry] : before) {
      // Turns keys relative to the applications directory into keys relative to the bundle. The
      // slash and the bundle name are cut off, so the bundle's own entry becomes the empty key and
      // its Contents directory becomes "/Contents", as snapshot(installed()) names them.
      if (path.rfind("/" + bundleName, 0) == 0) inside[path.substr(bundleName.size() + 1)] = entry;
    }
    EXPECT_TRUE(snapshot(installed()) == inside);
    if (!c.escaped.empty()) {
      EXPECT_EQ(::access(c.escaped.c_str(), F_OK), -1);
    }
  }
  EXPECT_FALSE(verify(installed(), rollbackVersion));
}

TEST_F(InstallHelperTest, RefusesWhatIsNotAuthorizedAndKeepsServing) {
  auto daemon = start();
  // The search starts one above user_, so the two uids differ.
  const uid_t other = unusedUser(user_ + 1);
  const std::string copy = dir_.Join("coordinator-copy");
  operationfixture::WriteFile(copy, ReadText(FAKE_COORDINATOR), 0755);
  const installhelperfixture::KeyPair otherKey = installhelperfixture::NewKeyPair();
  struct Case {
    std::string name;
    installhelperfixture::SignedOptions options;
    uid_t uid = 0;
    std::string coordinator;
    // Runs on the finished, signed operation just before the client connects, for damage that must
    // not be covered by the signature.
    std::function<void(const operationfixture::PreparedOperation&)> after;
    std::string stage;
  };
  installhelperfixture::SignedOptions wrongKey;
  wrongKey.SigningKeyPem = otherKey.PrivatePem;
  installhelperfixture::SignedOptions wrongVersion;
  wrongVersion.EditManifest = [](const std::string& role, releasemanifest::Manifest& m) {
    // Only the target's manifest is altered, so its 9.9.9 disagrees with the 1.2.8 bundle in the
    // installer.
    if (role == "target") m.Version = "9.9.9";
  };
  const std::vector<Case> cases = {
      {"a peer of another user", {}, other, "", nullptr, "peerAuthentication"},
      {"a peer whose executable is not the coordinator sent", {}, 0, copy, nullptr, "peerAuthentication"},
      {"a manifest signed by another key", wrongKey, 0, "", nullptr, "releaseAuthorization"},
      {"a manifest naming another version", wrongVersion, 0, "", nullptr, "releaseAuthorization"},
      {"a truncated installer", {}, 0, "",
       [](const operationfixture::PreparedOperation& op) {
         std::string path = op.userDataPath + "/updater/cache/artifacts/" + op.request.Target.Installer.CacheKey;
         // The request still states the full size, so a cached file cut to half of it no longer
         // matches.
         ASSERT_EQ(::truncate(path.c_str(), op.request.Target.Installer.Size / 2), 0);
       },
       "artifacts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = operation(c.options);
    // The peer of another user must be able to read the operation's files, or it could fail before
    // the daemon judges it. The capital X adds search permission to directories without making
    // plain files executable.
    e2e::RunProcess("/bin/chmod", {"-R", "a+rX", op.userDataPath});
    if (c.after) c.after(op);
    auto lines = client(op, {"prepare"}, c.uid, c.coordinator);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].value("open", ""), "rejected");
    // Comparing the stage proves that the intended check refused the operation and not an earlier
    // one.
    EXPECT_EQ(lines[0].value("stage", ""), c.stage) << lines[0].dump();
  }
  EXPECT_FALSE(verify(installed(), rollbackVersion));
  // The same daemon must still serve a proper operation after all the refusals.
  auto good = operation();
  EXPECT_EQ(AnswerStatuses(client(good, {"prepare", "finalize:preserve"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "finalize:preserve succeeded"}));
}

TEST_F(InstallHelperTest, SilentClientIsReleasedByTheDeadlineWhileAProbeIsServed) {
  // With one connection slot, the probe can be answered only after the silent client has lost its
  // place, here after 300 ms without a message.
  auto daemon = start({"--max-connections", "1", "--open-read-timeout-ms", "300"});
  auto dial = [&] {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path ends in a NUL byte as long as it is shorter than
    // sun_path.
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  base::UniqueFd silent = dial();
  // Connecting succeeds although the slot is taken, because the kernel queues the connection until
  // the daemon accepts it. The silent client has to dial first to be ahead in that queue.
  base::UniqueFd probe = dial();
  // The single slot is the silent client's until its read deadline passes; then the probe is
  // answered.
  std::string message(1, '\x02');
  // The values run from 0 to 217 in steps of 7 and are all distinct, so lost or reordered bytes
  // show up. With the leading byte the message is 33 bytes long.
  for (int i = 0; i < 32; ++i) message.push_back(static_cast<char>(i * 7));
  ASSERT_EQ(::write(probe.get(), message.data(), message.size()), 33);
  std::string answer;
  pollfd p{probe.get(), POLLIN, 0};
  // A stream may deliver the answer in pieces, so reading goes on until 33 bytes are there, the
  // peer closes, a read fails or 60 seconds pass without data.
  while (answer.size() < 33 && ::poll(&p, 1, 60000) == 1) {
    char buf[64];
    ssize_t n = ::read(probe.get(), buf, sizeof(buf));
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer, message);
  char c;
  EXPECT_EQ(::read(silent.get(), &c, 1), 0);  // hung up on
}

// A process of the daemon's: the installer child.
pid_t findExtractor(pid_t daemon) {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi yields 0 for names that are not numbers, which skips the other entries of /proc.
    if (pid <= 0) continue;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or parentheses, so the last one marks
    // its end. In "12 (a) b) S 7" the text two characters further on is "S 7", which gives state S
    // and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == daemon && ReadText("/proc/" + std::to_string(pid) + "/cmdline").find("extract-installer") !=
                              std::string::npos) {
      found = pid;
      break;
    }
  }
  if (d) ::closedir(d);
  return found;
}

TEST_F(InstallHelperTest, KilledDuringAnInstallAndRestarted) {
  // A target large enough that unpacking it takes a while.
  std::vector<bundlearchive::Entry> bulk;
  bulk.push_back(bundlearchive::Directory(bundleName + "/Contents/Resources/bulk/"));
  // 2000 files of 16384 bytes make 32,768,000 bytes to unpack. The first byte changes with the
  // index, so neighbouring files differ.
  std::string block(16384, 'b');
  for (int i = 0; i < 2000; ++i) {
    block[0] = static_cast<char>(i);
    bulk.push_back(bundlearchive::File(bundleName + "/Contents/Resources/bulk/f" + std::to_string(i), block));
  }
  installhelperfixture::SignedOptions options;
  options.TargetInstaller = archive(targetVersion, bulk);
  auto op = operation(options);

  auto daemon = start();
  std::vector<json> firstLines;
  std::thread first([&] { firstLines = client(op, {"prepare", "install"}); });
  pid_t extractor = 0;
  bool caught = Eventually([&] { return (extractor = findExtractor(daemon->pid())) != 0; });
  if (caught) ::kill(extractor, SIGSTOP);  // the install is held in the middle
  daemon->Kill();
  // SIGKILL also ends a stopped process. Without it the child would stay stopped after its daemon
  // is gone.
  if (caught) ::kill(extractor, SIGKILL);
  // The join has to precede the ASSERT below: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  first.join();
  ASSERT_TRUE(caught) << "the installer child was never seen";
  EXPECT_EQ(AnswerStatuses(firstLines), (std::vector<std::string>{"open ready", "prepare succeeded", "install error"}));
  EXPECT_FALSE(verify(installed(), rollbackVersion));  // whole, and still the old one
  EXPECT_EQ(record(op)["install"]["progress"], "staging");  // recorded before unpacking began

  auto restarted = start();
  // No prepare is sent this time: the reopened transaction already has it from before the kill.
  auto lines = client(op, {"install", "finalize:preserve"});
  std::vector<std::string> got = AnswerStatuses(lines);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "open ready");
  EXPECT_TRUE(got[1] == "install succeeded" || got[1] == "install mutationOutcomeUnknown") << got[1];
  // Whatever the answer, the installed bundle is one of the two, whole; "succeeded" only when it is
  // the target.
  if (got[1] == "install succeeded") {
    EXPECT_FALSE(verify(installed(), targetVersion));
  } else {
    EXPECT_TRUE(!verify(installed(), rollbackVersion) || !verify(installed(), targetVersion));
  }
  EXPECT_EQ(got[2], "finalize:preserve succeeded");
}

TEST_F(InstallHelperTest, RecoversAnAbandonedTransactionAsTheOperationsUser) {
  auto daemon = start();
  auto op = operation();
  // Written before the client runs, since the daemon may start its recovery coordinator as soon as
  // the client is gone.
  userFile(op, "fake-coordinator-actions", "install finalize:cleanup");
  // The coordinator goes away after installing, without finalizing.
  EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
  const std::string recorded = op.userDataPath + "/fake-coordinator.jsonl";
  ASSERT_TRUE(Eventually([&] { return ReadText(recorded).find("finalize:cleanup") != std::string::npos; }));
  EXPECT_EQ(record(op)["state"], "finalized");
  std::vector<json> lines = JsonLines(ReadText(recorded));
  // One line for the start, one for the opened transaction and one for each of the two actions.
  ASSERT_EQ(lines.size(), 4u);
  const json& started = lines[0];
  std::vector<std::string> args = started["args"];
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], op.userDataPath);
  EXPECT_EQ(args[1], op.operationId);
  EXPECT_EQ(args[2], op.requestDigest);
  EXPECT_EQ(args[3], "--recovery-helper-socket");
  const std::string prefix = "/var/run/" + std::string(settings::kHelperDaemonLabel) + ".recovery-";
  EXPECT_EQ(args[4].rfind(prefix, 0), 0u) << args[4];
  EXPECT_NE(args[4], socket_);
  // The daemon removes its private socket once the coordinator it started has ended.
  EXPECT_TRUE(Eventually([&] { return ::access(args[4].c_str(), F_OK) == -1; })) << args[4];
  EXPECT_EQ(started["uid"], user_);
  EXPECT_EQ(started["euid"], user_);
  EXPECT_EQ(started["ppid"], daemon->pid());
  // Descriptor 4 is connected to the daemon itself, which runs as root, while the coordinator
  // holding it runs as the user.
  EXPECT_EQ(started["fd4PeerPid"], daemon->pid());
  EXPECT_EQ(started["fd4PeerUid"], 0);
  EXPECT_EQ(started["fd3Open"], false);
  EXPECT_EQ(lines[1]["open"], "ready");
  EXPECT_EQ(lines[2]["status"], "succeeded");  // the finished install answered alike
  EXPECT_EQ(lines[3]["status"], "succeeded");
  EXPECT_FALSE(verify(installed(), targetVersion));
  EXPECT_EQ(::access(workDir(op).c_str(), F_OK), -1);
}

TEST_F(InstallHelperTest, RecoveryIsBoundedAndResumesAfterARestart) {
  auto daemon = start();
  auto op = operation();
  // The started coordinators open the transaction and leave without finishing it.
  userFile(op, "fake-coordinator-actions", "");
  EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
  ASSERT_TRUE(Eventually([&] { return record(op)["recoveryLaunches"] == 3; }));
  const std::string recorded = op.userDataPath + "/fake-coordinator.jsonl";
  ASSERT_TRUE(Eventually([&] { return JsonLines(ReadText(recorded)).size() == 6; }));  // started + ready, three times
  // Then the daemon ends the transaction itself: it puts back the version installed when the
  // transaction began, from the backup it holds, and cleans up.
  ASSERT_TRUE(Eventually([&] { return record(op)["state"] == "finalized"; }));
  EXPECT_EQ(record(op)["finalization"], "cleanup");
  // Version 1.2.7 is back in place, so the second operation below again starts from the release it
  // expects.
  EXPECT_FALSE(verify(installed(), rollbackVersion));
  EXPECT_EQ(daemon->Stop(), 0);
  EXPECT_EQ(JsonLines(ReadText(recorded)).size(), 6u);  // no fourth coordinator

  // A daemon killed while its recovery coordinator waits: restarted, it starts the coordinator
  // again from its own checked copy, and this one finishes.
  auto second = operation();
  userFile(second, "fake-coordinator-hang", "");
  auto again = start();
  EXPECT_EQ(AnswerStatuses(client(second, {"prepare", "install"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
  const std::string secondRecorded = second.userDataPath + "/fake-coordinator.jsonl";
  ASSERT_TRUE(Eventually([&] { return JsonLines(ReadText(secondRecorded)).size() == 1; }));
  again->Kill();
  // The killed daemon could not remove its private socket (a restarted one makes another).
  ::unlink(JsonLines(ReadText(secondRecorded))[0]["args"][4].get<std::string>().c_str());
  EXPECT_EQ(record(second)["state"], "open");
  ::unlink((second.userDataPath + "/fake-coordinator-hang").c_str());
  // The hang file is removed and the actions are written before the restart, because the new
  // daemon starts its coordinator without waiting for a client.
  userFile(second, "fake-coordinator-actions", "install finalize:preserve");
  auto restarted = start();
  ASSERT_TRUE(Eventually([&] { return JsonLines(ReadText(secondRecorded)).size() == 5; }));
  EXPECT_EQ(record(second)["state"], "finalized");
  std::vector<json> lines = JsonLines(ReadText(secondRecorded));
  EXPECT_EQ(lines[1]["ppid"], restarted->pid());
  EXPECT_EQ(lines[1]["uid"], user_);
  EXPECT_EQ(lines[3]["status"], "succeeded");
  EXPECT_EQ(lines[4]["action"], "finalize:preserve");
  EXPECT_EQ(lines[4]["status"], "succeeded");
}

}  // namespace

namespace {

TEST_F(InstallHelperTest, SettlesAnOperationLeftWhileLaunchingAndFinalizesFromItsResult) {
  auto daemon = start();
  auto op = operation();
  // The coordinator installed, moved on to launching the application and went away there.
  protocol::OperationStateDocument launching = op.initialState;
  launching.Phase = std::string(protocol::PhaseLaunch);
  // The state is stored before the client runs, so the daemon finds the operation in the launch
  // phase once the client leaves.
  op.PutState(launching);
  protocol::OperationResultDocument result;
  result.SchemaVersion = 1;
  result.OperationID = op.operationId;
  result.RequestDigest = op.requestDigest;
  result.CompletedAt = launching.UpdatedAt + 1;
  result.Status = std::string(protocol::ResultStatusCommitted);
  result.InstalledVersion = targetVersion;
  result.TargetProcess = protocol::ProcessSnapshot{77, "linux:1:000001"};
  userFile(op, "fake-coordinator-result", protocol::EncodeOperationResultDocument(result));
  // PutState wrote as root, so the operation's directory is given back to the user who has to work
  // in it.
  e2e::RunProcess("/bin/chown", {"-R", std::to_string(user_) + ":" + std::to_string(user_), op.directory});

  EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
  ASSERT_TRUE(Eventually([&] { return record(op)["state"] == "finalized"; }));
  EXPECT_EQ(record(op)["finalization"], "cleanup");  // the published result committed
  std::vector<json> lines = JsonLines(ReadText(op.userDataPath + "/fake-coordinator.jsonl"));
  // Just the start and the settling are recorded, with no finalize action from the coordinator:
  // the daemon finalizes the transaction itself.
  ASSERT_EQ(lines.size(), 2u);
  // Unlike a recovery start, these arguments carry no helper socket.
  EXPECT_EQ(lines[0]["args"], (std::vector<std::string>{op.userDataPath, op.operationId, op.requestDigest,
                                                        "--settle-finalized-operation"}));
  EXPECT_EQ(lines[0]["uid"], user_);
  EXPECT_EQ(lines[0]["ppid"], daemon->pid());
  EXPECT_EQ(lines[0]["fd4PeerPid"], daemon->pid());
  EXPECT_EQ(lines[1]["settled"], true);
  EXPECT_FALSE(verify(installed(), targetVersion));
  EXPECT_EQ(::access(workDir(op).c_str(), F_OK), -1);
}

}  // namespace
