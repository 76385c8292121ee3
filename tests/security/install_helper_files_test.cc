// The install helper daemon against an unprivileged local user, for its files, its disk and its
// transactions: the daemon runs as root on temporary directories, and the user (a fresh numeric
// user) runs the stand-in coordinator and writes whatever it likes in its own user-data directory.
// Each test shows the attack refused or without effect, and the installed application, root's
// files and other users' operations unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace settings = builddescription::settings;
using installhelperfixture::AnswerStatuses;
using installhelperfixture::DaemonProcess;
using installhelperfixture::Eventually;
using installhelperfixture::JsonLines;
using installhelperfixture::ReadText;

const std::string bundleName(settings::kApplicationBundleName);
const std::string targetVersion = "1.2.8";
const std::string rollbackVersion = "1.2.7";

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class InstallHelperFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the install helper daemon as root; needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    user_ = e2e::UnusedUser();
    ASSERT_NE(user_, 0u);
    key_ = installhelperfixture::NewKeyPair();
    group_ = std::make_unique<installhelperfixture::CoordinatorGroup>();
    operationfixture::WriteFile(dir_.Join("release-key.pem"), key_.PublicPem);
    apps_ = dir_.Join("apps");
    ASSERT_EQ(::mkdir(apps_.c_str(), 0755), 0);
    socket_ = dir_.Join("helper.sock");
    target_ = archive(targetVersion);
    rollback_ = archive(rollbackVersion);
    coordinatorSha_ = base::Sha256Hex(ReadText(FAKE_COORDINATOR));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << ReadText(dir_.Join("daemon.log"));
  }

  std::string archive(const std::string& version, std::vector<bundlearchive::Entry> extra = {}) {
    bundlearchive::BundleContent content = installhelperfixture::ProductBundle(version);
    content.coordinator = ReadText(FAKE_COORDINATOR);
    std::vector<bundlearchive::Entry> entries = bundlearchive::BundleEntries(content);
    entries.insert(entries.end(), extra.begin(), extra.end());
    const std::string path = dir_.Join("archive-" + std::to_string(++files_) + ".tar");
    bundlearchive::WriteArchive(path, entries, bundlearchive::Compression::kGzip);
    return bundlearchive::ReadFile(path);
  }
  std::vector<std::string> daemonArgs() const {
    return {"--socket", socket_, "--state-dir", dir_.Join("state"), "--trusted-key", dir_.Join("release-key.pem"),
            "--applications-dir", apps_, "--coordinator-group", group_->name()};
  }
  std::unique_ptr<DaemonProcess> start() {
    auto d = std::make_unique<DaemonProcess>(FENRA_INSTALL_HELPER, daemonArgs(), dir_.Join("daemon.log"));
    EXPECT_TRUE(d->ready());
    return d;
  }
  operationfixture::PreparedOperation operation(std::string coordinatorSha = "") {
    installhelperfixture::SignedOptions options;
    options.TargetInstaller = target_;
    options.RollbackInstaller = rollback_;
    options.CoordinatorSha256 = coordinatorSha.empty() ? coordinatorSha_ : coordinatorSha;
    options.BundleIdentifier = std::string(settings::kApplicationIdentifier);
    options.ExecutableName = std::string(settings::kExecutableName);
    options.Operation.editRequest = [&](protocol::OperationRequestPayload& r) { r.SourceApplication.Principal.UID = user_; };
    const std::string userData = dir_.Join("user-" + std::to_string(++operations_));
    auto op = installhelperfixture::PrepareSignedOperation(userData, key_, options);
    chownToUser(userData);
    return op;
  }
  void chownToUser(const std::string& path) {
    e2e::RunProcess("/bin/chown", {"-R", std::to_string(user_) + ":" + std::to_string(user_), path});
  }
  // A file written by the user.
  std::string userFile(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join("user-files/" + name);
    ::mkdir(dir_.Join("user-files").c_str(), 0755);
    operationfixture::WriteFile(path, content);
    chownToUser(path);
    return path;
  }
  // The installed coordinator (the stand-in coordinator, setgid) run as the user: its answer lines.
  std::vector<json> client(const operationfixture::PreparedOperation& op, const std::vector<std::string>& actions) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(user_), "--regid=" + std::to_string(user_),
                                     "--clear-groups", installed() + "/Contents/Resources/updater/ravelon", "client"};
    for (const std::string& a : {socket_, op.userDataPath, op.operationId, op.requestDigest}) args.push_back(a);
    args.insert(args.end(), actions.begin(), actions.end());
    e2e::ProcessOutcome out = e2e::RunProcess("/usr/bin/setpriv", args);
    EXPECT_EQ(out.exitCode, 0) << out.err;
    return JsonLines(out.out);
  }
  std::string installed() const { return apps_ + "/" + bundleName; }
  std::string workDir(const operationfixture::PreparedOperation& op) const {
    return apps_ + "/." + bundleName + "." + op.operationId;
  }
  base::Error verify(const std::string& path, const std::string& version) const {
    return appbundle::Verify(path, {bundleName, std::string(settings::kApplicationIdentifier), version,
                                    std::string(settings::kExecutableName)}, 0);
  }
  void preinstall(const std::string& archiveBytes) {
    operationfixture::WriteFile(dir_.Join("pre.tar.gz"), archiveBytes);
    ASSERT_EQ(e2e::RunProcess("/bin/tar", {"-xzf", dir_.Join("pre.tar.gz"), "-C", apps_, "--no-same-owner"}).exitCode, 0);
    installhelperfixture::MakeCoordinatorSetgid(installed(), group_->gid());
  }
  json record(const operationfixture::PreparedOperation& op) {
    std::string text = ReadText(dir_.Join("state/transactions/" + op.operationId + "/transaction.json"));
    return text.empty() ? json() : json::parse(text);
  }
  // fenra-install-helper transactions, as the administrator runs it.
  json transactions() {
    e2e::ProcessOutcome out = e2e::RunProcess(FENRA_INSTALL_HELPER, {"transactions", "--state-dir", dir_.Join("state")});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    return out.out.empty() ? json() : json::parse(out.out);
  }

  operationfixture::TempDir dir_;
  uid_t user_ = 0;
  installhelperfixture::KeyPair key_;
  std::unique_ptr<installhelperfixture::CoordinatorGroup> group_;
  std::string apps_, socket_, target_, rollback_, coordinatorSha_;
  int files_ = 0, operations_ = 0;
};

TEST_F(InstallHelperFilesTest, DirectoriesWritableByTheirGroupAreRefused) {
  // A group-writable applications directory: nothing is unpacked into it.
  preinstall(rollback_);
  ASSERT_EQ(::chmod(apps_.c_str(), 0775), 0);
  {
    auto daemon = start();
    auto op = operation();
    EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
              (std::vector<std::string>{"open ready", "prepare failed", "install notStarted"}));
    EXPECT_EQ(namesIn(apps_), std::vector<std::string>{bundleName});
    EXPECT_FALSE(verify(installed(), rollbackVersion));
  }
  ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
  // A group-writable state directory: the daemon does not start on it.
  ASSERT_EQ(::mkdir(dir_.Join("state-group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.Join("state-group").c_str(), 0770), 0);
  std::vector<std::string> args = daemonArgs();
  args[3] = dir_.Join("state-group");
  DaemonProcess refused(FENRA_INSTALL_HELPER, args, dir_.Join("daemon.log"));
  EXPECT_FALSE(refused.ready());
  EXPECT_EQ(refused.Stop(), 70);
  EXPECT_TRUE(namesIn(dir_.Join("state-group")).empty());
}

TEST_F(InstallHelperFilesTest, AFifoAtTheOperationLockNeverBlocksRecovery) {
  preinstall(rollback_);
  auto daemon = start();
  auto op = operation();
  // The operation has its result; the user puts a FIFO where the lock was, then the coordinator
  // leaves after installing.
  protocol::OperationResultDocument result;
  result.SchemaVersion = 1;
  result.OperationID = op.operationId;
  result.RequestDigest = op.requestDigest;
  result.CompletedAt = op.initialState.UpdatedAt + 1;
  result.Status = std::string(protocol::ResultStatusCommitted);
  result.InstalledVersion = targetVersion;
  result.TargetProcess = protocol::ProcessSnapshot{77, "linux:1:000001"};
  operationfixture::WriteFile(op.Path("result.json"), protocol::EncodeOperationResultDocument(result));
  ASSERT_EQ(::unlink(op.Path("operation.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(op.Path("operation.lock").c_str(), 0600), 0);
  chownToUser(op.userDataPath);
  EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
  // Recovery goes past the FIFO and finalizes from the result.
  ASSERT_TRUE(Eventually([&] { return record(op).value("state", "") == "finalized"; }));
  EXPECT_EQ(record(op)["finalization"], "cleanup");
  EXPECT_FALSE(verify(installed(), targetVersion));
  EXPECT_EQ(daemon->Stop(), 0);
}

TEST_F(InstallHelperFilesTest, AnArtifactSwappedAfterTheOpenCheckIsNeverRead) {
  // What the user writes over the target's cache file once the open exchange verified it: a
  // compression bomb with an entry beside the bundle (which any reading of it would refuse), and
  // a whole other release.
  std::string zeros(size_t{64} << 20, '\0');
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"compression bomb",
       archive(targetVersion, {bundlearchive::File(bundleName + "/Contents/Resources/zeros", zeros),
                               bundlearchive::File("beside/x", "x")})},
      {"another release", archive("9.9.9")},
  };
  auto daemon = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case updates from the release before the target.
    std::filesystem::remove_all(installed());
    preinstall(rollback_);
    auto op = operation();
    const std::string swapped = userFile("swapped-" + std::to_string(operations_), c.bytes);
    EXPECT_EQ(AnswerStatuses(client(op, {"overwrite-target:" + swapped, "prepare", "install", "finalize:cleanup"})),
              (std::vector<std::string>{"open ready", "overwrite-target done", "prepare succeeded",
                                        "install succeeded", "finalize:cleanup succeeded"}));
    // What was installed is exactly what was verified.
    EXPECT_FALSE(verify(installed(), targetVersion));
    struct stat st {};
    EXPECT_NE(::lstat((installed() + "/Contents/Resources/zeros").c_str(), &st), 0);
    EXPECT_EQ(namesIn(apps_), std::vector<std::string>{bundleName});
  }
}

TEST_F(InstallHelperFilesTest, AnOversizedCoordinatorIsRefusedBeforeAnythingIsKept) {
  preinstall(rollback_);
  auto daemon = start();
  // The installed coordinator grown with a hole past the bound (the user cannot do that, but the
  // bound holds whatever the coordinator is): it still runs, and the request names its digest.
  const std::string big = installed() + "/Contents/Resources/updater/ravelon";
  ASSERT_EQ(::truncate(big.c_str(), (off_t{256} << 20) + 4096), 0);
  installhelperfixture::MakeCoordinatorSetgid(installed(), group_->gid());
  auto op = operation(base::Sha256Hex(ReadText(big)));
  std::vector<json> lines = client(op, {"prepare"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].value("open", ""), "rejected");
  EXPECT_EQ(lines[0].value("stage", ""), "peerAuthentication") << lines[0].dump();
  EXPECT_NE(lines[0].value("detail", "").find("larger than"), std::string::npos) << lines[0].dump();
  EXPECT_TRUE(namesIn(dir_.Join("state/transactions")).empty());
  EXPECT_EQ(namesIn(apps_), std::vector<std::string>{bundleName});
  EXPECT_FALSE(verify(installed(), rollbackVersion));
}

TEST_F(InstallHelperFilesTest, PreserveKeepsAtMostTheLastBackup) {
  preinstall(rollback_);
  auto daemon = start();
  std::vector<operationfixture::PreparedOperation> ops;
  for (int i = 0; i < 3; ++i) {
    ops.push_back(operation());
    EXPECT_EQ(AnswerStatuses(client(ops.back(), {"prepare", "install", "rollback", "finalize:preserve"})),
              (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded", "rollback succeeded",
                                        "finalize:preserve succeeded"}));
  }
  // One application and one backup: the bundle the last transaction replaced first.
  EXPECT_FALSE(verify(installed(), rollbackVersion));
  const std::string last = "." + bundleName + "." + ops.back().operationId;
  EXPECT_EQ(namesIn(apps_), (std::vector<std::string>{last, bundleName}));
  EXPECT_EQ(namesIn(apps_ + "/" + last), (std::vector<std::string>{"target", "target.swap"}));
  EXPECT_FALSE(verify(apps_ + "/" + last + "/target/" + bundleName, rollbackVersion));
  // An operation that only prepared and left is collected when the next one opens.
  auto idle = operation();
  EXPECT_EQ(AnswerStatuses(client(idle, {"prepare"})), (std::vector<std::string>{"open ready", "prepare succeeded"}));
  EXPECT_EQ(record(idle)["state"], "open");
  auto next = operation();
  EXPECT_EQ(AnswerStatuses(client(next, {"prepare", "finalize:cleanup"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "finalize:cleanup succeeded"}));
  EXPECT_EQ(record(idle)["state"], "finalized");
  EXPECT_EQ(transactions()["open"], json::array());
}

TEST_F(InstallHelperFilesTest, AnUnsettledTransactionIsRestoredFromTheDaemonsBackup) {
  preinstall(rollback_);
  auto op = operation();
  {
    // The coordinator installs and leaves; the coordinator recovery starts never connects, and the
    // daemon is killed meanwhile: the transaction stays open, holding the application.
    auto daemon = start();
    operationfixture::WriteFile(op.userDataPath + "/fake-coordinator-hang", "");
    chownToUser(op.userDataPath);
    EXPECT_EQ(AnswerStatuses(client(op, {"prepare", "install"})),
              (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded"}));
    const std::string recorded = op.userDataPath + "/fake-coordinator.jsonl";
    ASSERT_TRUE(Eventually([&] { return JsonLines(ReadText(recorded)).size() == 1; }));
    daemon->Kill();
    // The killed daemon could not remove its private socket (a restarted one makes another).
    ::unlink(JsonLines(ReadText(recorded))[0]["args"][4].get<std::string>().c_str());
  }
  json listed = transactions();
  ASSERT_EQ(listed["open"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["open"][0]["operationId"], op.operationId);
  EXPECT_EQ(listed["open"][0]["uid"], user_);
  EXPECT_EQ(listed["open"][0]["mayHaveChanged"], true);
  EXPECT_EQ(listed["open"][0]["install"], "finished");
  EXPECT_GT(listed["stateBytes"].get<uint64_t>(), 0u);
  EXPECT_FALSE(verify(installed(), targetVersion));

  // The user leaves a state that no recovery can settle. The restarted daemon puts back the
  // bundle it replaced, finalizes, and says so.
  protocol::OperationStateDocument waiting = op.initialState;
  waiting.Phase = std::string(protocol::PhaseRestartRequired);
  op.PutState(waiting);
  ::unlink((op.userDataPath + "/fake-coordinator-hang").c_str());
  chownToUser(op.userDataPath);
  auto restarted = start();
  ASSERT_TRUE(Eventually([&] { return record(op).value("state", "") == "finalized"; }));
  EXPECT_FALSE(verify(installed(), rollbackVersion));
  EXPECT_TRUE(Eventually([&] {
    return ReadText(dir_.Join("daemon.log")).find("restored the backup of version " + rollbackVersion) !=
           std::string::npos;
  }));
  EXPECT_EQ(transactions()["open"], json::array());
  EXPECT_EQ(namesIn(apps_), std::vector<std::string>{bundleName});
  // Another operation goes through.
  auto other = operation();
  EXPECT_EQ(AnswerStatuses(client(other, {"prepare", "install", "finalize:cleanup"})),
            (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded",
                                      "finalize:cleanup succeeded"}));
  EXPECT_FALSE(verify(installed(), targetVersion));
}

}  // namespace
