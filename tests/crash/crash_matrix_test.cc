// The crash matrix: each program is killed at every durable system call of a clean run (see
// crashmatrix.h), the way forward the system defines is taken, and the invariants that make a
// crash harmless are checked on what is left. Each scenario prints its table. The quick build of
// this suite runs a spread subset of the install helper's points; the full build runs them all.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "builddescription/build_settings.h"
#include "bundlearchive/bundlearchive.h"
#include "bundleinstall/bundleinstall.h"
#include "crashmatrix.h"
#include "installhelperfixture/installhelperfixture.h"
#include "transactions.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "updatechecks/updatechecks.h"
#include "updatemachine/updatemachine.h"
#include "operationfixture/tempdir.h"
#include "powercutfs/powercutfs.h"
#include "process_runner.h"
#include "protocol/protocol.h"

namespace {

using crashmatrix::KillPoint;
using crashmatrix::Row;
using nlohmann::json;
using operationfixture::PreparedOperation;
using operationfixture::TempDir;
namespace settings = builddescription::settings;

// The two builds register their cases under different suite names (ctest keeps them apart).
#ifdef CRASH_MATRIX_FULL
#define MATRIX_SUITE(fixture) Full##fixture
#else
#define MATRIX_SUITE(fixture) fixture
#endif
// The mutation check's build registers only its own cases: the matrix's cases are compiled, not
// registered.
#ifdef CRASH_MATRIX_MUTATION
#define MATRIX_TEST(fixture, name)                                           \
  class fixture##_##name##_NotRegistered : public fixture {                  \
    [[maybe_unused]] void TestBody() override;                               \
  };                                                                         \
  void fixture##_##name##_NotRegistered::TestBody()
#else
#define MATRIX_TEST(fixture, name) TEST_F(MATRIX_SUITE(fixture), name)
#endif

#ifdef CRASH_MATRIX_FULL
constexpr size_t kHelperPoints = 0;  // all
#else
constexpr size_t kHelperPoints = 8;
#endif

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void chownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// A numeric user without a password entry that no other test uses at the same time: the "no
// process of the user is left" invariant counts every process of it. Other tests take the first
// free one from 64000 on; this one starts elsewhere, spread by process id.
uid_t unusedUser() {
  const uid_t first = 61000 + static_cast<uid_t>(::getpid() % 2000);
  for (uid_t uid = first; uid < first + 1000; ++uid) {
    if (::getpwuid(uid) == nullptr && updatemachine::Machine::ProcessesOf(uid).empty()) return uid;
  }
  return 0;
}

// Flushes the whole file system that holds path.
void syncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Prints the table; every row must have held.
void expectHeld(const std::string& title, const std::vector<Row>& rows) {
  crashmatrix::PrintTable(title, rows);
  for (const Row& r : rows) EXPECT_TRUE(r.broken.empty()) << r.point << ": " << r.broken.front();
}

// ---- power-cut models -------------------------------------------------------------------------
//
// A file system the programs run on, and the cut: what is left of it after a power loss at this
// moment replaces it. Two models, both of which the programs must survive:
//
// - Ext4Image: an ext4 image mounted through a loop device. At the cut the image file is copied
//   while the file system is still mounted: the copy holds what ext4 has handed to the device
//   (what was flushed, what its journal committed with a flush, and whatever the kernel wrote
//   back on its own, which a power cut could also leave), not the dirty pages in its cache. The
//   copy is then mounted in place of the original (its journal replayed, as after a power cut).
//   Mounted with noauto_da_alloc (ext4 otherwise writes a file's data before a rename that
//   replaces it) and a journal commit every 300 s (so that only the programs' flushes, not a
//   timer, put their writes on the device within a row). It cannot see a missing directory
//   flush that a later flush of anything on the file system commits with its journal.
// - StrictModel: powercut-fs (testing/powercutfs), a passthrough that keeps only what POSIX
//   promises: a file's data as of its last fsync/fdatasync, a directory's entries as of its last
//   fsync. It cannot see a flush of the whole file system (syncfs, which FUSE does not pass on):
//   a program relying on one loses what it wrote.
class PowerModel {
 public:
  virtual ~PowerModel() = default;
  // Empty when the file system is mounted under dir, else why not.
  virtual std::string Mount(const std::string& dir) = 0;
  virtual const std::string& mountPoint() const = 0;
  // Everything on it now survives a later cut.
  virtual void Sync() = 0;
  // The power cut (the programs on it have ended).
  virtual void Cut() = 0;
};

// Large enough for the install engine's free-space margin with a row on it (a matrix removes
// each row's tree once the row is judged); sparse, so that the copies stay small.
class Ext4Image : public PowerModel {
 public:
  explicit Ext4Image(std::string size = "640M") : size_(std::move(size)) {}
  std::string Mount(const std::string& dir) override {
    dir_ = dir;
    image_ = dir + "/a.img";
    mount_ = dir + "/mnt";
    if (::mkdir(mount_.c_str(), 0755) != 0) return "mkdir failed";
    e2e::ProcessOutcome made =
        e2e::RunProcess("/bin/sh", {"-c", "truncate -s \"$1\" \"$0\" && mkfs.ext4 -q -F \"$0\"", image_, size_});
    if (made.exitCode != 0) return "mkfs.ext4: " + made.err;
    e2e::ProcessOutcome mounted = e2e::RunProcess("/bin/mount", {"-o", kOptions, image_, mount_});
    if (mounted.exitCode != 0) return "cannot mount a loop device here: " + mounted.err;
    mounted_ = true;
    return "";
  }
  ~Ext4Image() override {
    if (mounted_) {
      EXPECT_EQ(e2e::RunProcess("/bin/umount", {mount_}).exitCode, 0);
    }
  }
  const std::string& mountPoint() const override { return mount_; }
  void Sync() override { syncFileSystem(mount_); }
  void Cut() override {
    const std::string copy = image_ == dir_ + "/a.img" ? dir_ + "/b.img" : dir_ + "/a.img";
    ASSERT_EQ(e2e::RunProcess("/bin/cp", {"--sparse=always", image_, copy}).exitCode, 0);
    e2e::ProcessOutcome unmounted = e2e::RunProcess("/bin/umount", {mount_});
    ASSERT_EQ(unmounted.exitCode, 0) << unmounted.err;
    mounted_ = false;
    ASSERT_EQ(e2e::RunProcess("/bin/mount", {"-o", kOptions, copy, mount_}).exitCode, 0);
    mounted_ = true;
    image_ = copy;
  }

 private:
  static constexpr const char* kOptions = "loop,commit=300,noauto_da_alloc";
  std::string size_, dir_, image_, mount_;
  bool mounted_ = false;
};

class StrictModel : public PowerModel {
 public:
  std::string Mount(const std::string& dir) override { return fs_.Mount(dir); }
  const std::string& mountPoint() const override { return fs_.mountPoint(); }
  void Sync() override { ASSERT_EQ(fs_.Sync(), ""); }
  void Cut() override { ASSERT_EQ(fs_.Cut(), ""); }

 private:
  powercutfs::StrictMount fs_{POWERCUT_FS};
};

std::vector<std::string> asUser(uid_t user, std::vector<std::string> command) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                   "--clear-groups", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

using updatechecks::OperationEvidence;
constexpr auto temporaryFiles = &updatechecks::TemporaryFiles;
constexpr auto operationInvariants = &updatechecks::OperationInvariants;

// ---- ravelon's run path as the application starts it ----------------------------------------

class CrashMatrix : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "traces and kills programs run as another user; needs root";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    user_ = unusedUser();
    ASSERT_NE(user_, 0u);
  }

  // One coordinator run as the application starts it: as the user, descriptor 3 a pipe. With
  // traceFile, under strace (killed at point when one is given).
  struct Run {
    int exitCode = -1;
    std::string readiness;
    std::string trace;
  };
  Run runCoordinator(const PreparedOperation& op, const std::string& traceFile = "",
                     const std::optional<KillPoint>& point = std::nullopt) {
    // strace runs as the user too, so that it follows the coordinator itself and not setpriv.
    std::vector<std::string> command = {ravelon_, op.userDataPath, op.operationId, op.requestDigest,
                                        "--readiness-fd", "3"};
    if (!traceFile.empty()) {
      std::vector<std::string> strace = crashmatrix::StraceArgs(traceFile, point);
      command.insert(command.begin(), strace.begin(), strace.end());
    }
    e2e::ProcessOutcome out = e2e::RunProcess("/usr/bin/setpriv", asUser(user_, command), /*withDescriptor3=*/true);
    Run run{out.exitCode, e2e::ReadToEnd(out.descriptor3Reader.get()), ""};
    if (!traceFile.empty()) run.trace = readFile(traceFile);
    return run;
  }

  // The way forward after a killed coordinator: the application starts it again until a result
  // exists (bounded: a run that makes no progress would repeat forever otherwise).
  std::string rerunUntilResult(const PreparedOperation& op, OperationEvidence& evidence) {
    std::string path;
    for (int attempt = 0; attempt < 3 && !operationfixture::Exists(op.Path("result.json")); ++attempt) {
      Run again = runCoordinator(op);
      if (!again.readiness.empty()) evidence.answered = true;
      path += std::string(path.empty() ? "" : "+") + "rerun(exit " + std::to_string(again.exitCode) + ")";
    }
    return path.empty() ? "none (result published)" : path;
  }

  // A finished operation is refused by a further run and left byte for byte as it is.
  void expectImmutable(const PreparedOperation& op, std::vector<std::string>& broken) {
    const std::string before = operationfixture::DescribeTree(op.userDataPath);
    Run again = runCoordinator(op);
    if (again.exitCode == 0 || operationfixture::DescribeTree(op.userDataPath) != before) {
      broken.push_back("finished operation changed by another run");
    }
  }

  void processInvariants(std::vector<std::string>& broken) {
    for (pid_t pid : updatemachine::Machine::ProcessesOf(user_)) {
      broken.push_back("stray process of the user: " + updatemachine::Machine::DescribeProcess(pid));
    }
  }

  Row ravelonRow(const std::string& root, const std::optional<KillPoint>& point) {
    Row row;
    row.point = point ? point->Label() : "clean";
    PreparedOperation op = operationfixture::PrepareOperation(root, {.journal = true});
    chownTree(root, user_);
    const std::string traceDir = std::filesystem::path(root).parent_path();  // the user writes its trace there
    EXPECT_EQ(::chown(traceDir.c_str(), user_, user_), 0);
    openToUser(root);
    OperationEvidence evidence;
    Run killed = runCoordinator(op, traceDir + "/trace", point);
    row.hit = crashmatrix::KilledOn(killed.trace);
    if (point && row.hit.empty()) row.broken.push_back("the kill did not land");
    if (!killed.readiness.empty()) evidence.answered = true;
    auto afterKill = protocol::ParseOperationStateDocument(readFile(op.Path("state.json")));
    evidence.sequenceAfterKill = afterKill.ok() ? afterKill->Sequence : 0;
    evidence.temporaryAfterKill = temporaryFiles(op.userDataPath);
    row.recovery = rerunUntilResult(op, evidence);
    std::vector<std::string> broken = operationInvariants(op, evidence, row.final);
    row.broken.insert(row.broken.end(), broken.begin(), broken.end());
    expectImmutable(op, row.broken);
    processInvariants(row.broken);
    return row;
  }

  // The user reaches root through the test's own directories (those under base_).
  void openToUser(const std::string& root) {
    for (std::filesystem::path p = std::filesystem::path(root).parent_path();
         p.string().rfind(base_, 0) == 0 && p.string().size() >= base_.size(); p = p.parent_path()) {
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    }
  }

  uid_t user_ = 0;
  TempDir dir_;
  std::string base_ = dir_.path();
  std::string ravelon_ = RAVELON_BINARY;  // a mutant build in the mutation check
};
#ifdef CRASH_MATRIX_FULL
using FullCrashMatrix = CrashMatrix;
#endif

MATRIX_TEST(CrashMatrix, CoordinatorRunPathRecoversFromAKillAtEveryDurableCall) {
  TempDir& dir = dir_;
  const std::string traceRoot = dir.Join("clean");
  Row clean = ravelonRow(traceRoot + "/user", std::nullopt);
  std::vector<KillPoint> points = crashmatrix::Enumerate(crashmatrix::MaxCallsPerThread(readFile(traceRoot + "/trace")));
  // The run replaces the state (file flush, rename, directory flush), appends to the journal,
  // publishes the result and writes the readiness byte: every kind is among the points.
  for (const char* call : {"rename", "fsync", "link", "write"}) {
    EXPECT_TRUE(std::any_of(points.begin(), points.end(), [&](const KillPoint& p) { return p.call == call; }))
        << call;
  }
  std::vector<Row> rows = {clean};
  for (const KillPoint& p : points) {
    SCOPED_TRACE(p.Label());
    rows.push_back(ravelonRow(dir.Join(p.Label()) + "/user", p));
  }
  crashmatrix::PrintTable("coordinator run path", rows);
  for (const Row& r : rows) EXPECT_TRUE(r.broken.empty()) << r.point << ": " << r.broken.front();
}

// ---- the install helper daemon during an install ---------------------------------------------

const std::string kBundle(settings::kApplicationBundleName);
const std::string kTargetVersion = "1.2.8";
const std::string kRollbackVersion = "1.2.7";

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

using installhelperfixture::AnswerStatuses;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Waits (bounded) until cond holds.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HelperCrashMatrix : public CrashMatrix {
 protected:
  void SetUp() override {
    CrashMatrix::SetUp();
    if (IsSkipped()) return;
    key_ = installhelperfixture::NewKeyPair();
    group_ = std::make_unique<installhelperfixture::CoordinatorGroup>();
    target_ = archive(kTargetVersion);
    rollback_ = archive(kRollbackVersion);
    coordinatorSha_ = base::Sha256Hex(readFile(FAKE_COORDINATOR));
  }

  std::string archive(const std::string& version) {
    bundlearchive::BundleContent c = installhelperfixture::ProductBundle(version);
    c.coordinator = readFile(FAKE_COORDINATOR);  // what runs as the installed coordinator
    std::string path = dir_.Join("archive-" + version + ".tar");
    bundlearchive::WriteArchive(path, bundlearchive::BundleEntries(c), bundlearchive::Compression::kGzip);
    return bundlearchive::ReadFile(path);
  }

  bool isVersion(const std::string& root, const std::string& version) const {
    return !appbundle::Verify(root + "/apps/" + kBundle,
                              {kBundle, std::string(settings::kApplicationIdentifier), version,
                               std::string(settings::kExecutableName)}, 0);
  }

  std::vector<std::string> daemonArgs(const std::string& root) const {
    return {"--socket", root + "/helper.sock", "--state-dir", root + "/state", "--trusted-key",
            root + "/release-key.pem", "--applications-dir", root + "/apps", "--coordinator-group", group_->name()};
  }

  // The installed coordinator (the stand-in coordinator, setgid) as the operation's user: its
  // answer lines.
  std::vector<json> client(const std::string& root, const PreparedOperation& op,
                           const std::vector<std::string>& actions) {
    std::vector<std::string> command = {root + "/apps/" + kBundle + "/Contents/Resources/updater/ravelon", "client",
                                        root + "/helper.sock", op.userDataPath,
                                        op.operationId, op.requestDigest};
    command.insert(command.end(), actions.begin(), actions.end());
    return jsonLines(e2e::RunProcess("/usr/bin/setpriv", asUser(user_, command)).out);
  }

  json record(const std::string& root, const PreparedOperation& op) {
    json j = json::parse(readFile(root + "/state/transactions/" + op.operationId + "/transaction.json"), nullptr,
                         false);
    return j.is_object() ? j : json::object();
  }

  // The daemon under strace; the traced daemon is strace's child. Returns its answers to a
  // coordinator that runs actions (prepares, installs and finalizes).
  std::vector<std::string> tracedInstall(const std::string& root, const PreparedOperation& op,
                                         const std::optional<KillPoint>& point, const std::string& traceFile,
                                         std::string& trace, const std::vector<std::string>& actions) {
    std::vector<std::string> args = crashmatrix::StraceArgs(traceFile, point);
    args.erase(args.begin());
    args.insert(args.begin(), "-y");  // descriptors with their paths: what each write fills (see Points)
    args.push_back(helper_);
    for (const std::string& a : daemonArgs(root)) args.push_back(a);
    std::vector<std::string> answers;
    {
      installhelperfixture::DaemonProcess daemon("/usr/bin/strace", args, root + "/daemon.log");
      if (daemon.ready()) answers = AnswerStatuses(client(root, op, actions));
      // strace holds fatal signals while it runs a program: when the kill did not land, the daemon
      // itself is asked to stop, and strace ends with it.
      for (pid_t child : crashmatrix::ChildrenOf(daemon.pid())) ::kill(child, SIGTERM);
      daemon.Stop();
    }
    EXPECT_TRUE(eventually([&] { return crashmatrix::ProcessesMentioning(root + "/state").empty(); }))
        << "the traced daemon did not end";
    trace = readFile(traceFile);
    return answers;
  }

  // How a transaction the restarted daemon recovers itself ends: through the coordinator it
  // starts (which resumes the install and finalizes it), or, when no coordinator it starts settles
  // anything, through its own restore of the bundle the swap replaced (the backup the swap marker
  // keeps).
  enum class DaemonRecovery { kCoordinator, kRestore };

  // With power, root is on its file system, the power is cut right after the kill and the way
  // forward runs on what the device kept.
  Row helperRow(const std::string& root, const std::optional<KillPoint>& point, PowerModel* power = nullptr,
                DaemonRecovery recovery = DaemonRecovery::kCoordinator) {
    const bool restore = recovery == DaemonRecovery::kRestore;
    Row row;
    row.point = point ? point->Label() : "clean";
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((root + "/apps").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((root + "/state").c_str(), 0700), 0);  // as the daemon's package leaves it
    operationfixture::WriteFile(root + "/release-key.pem", key_.PublicPem);
    operationfixture::WriteFile(root + "/pre.tar.gz", rollback_);
    EXPECT_EQ(e2e::RunProcess("/bin/tar", {"-xzf", root + "/pre.tar.gz", "-C", root + "/apps", "--no-same-owner"})
                  .exitCode, 0);
    installhelperfixture::MakeCoordinatorSetgid(root + "/apps/" + kBundle, group_->gid());
    installhelperfixture::SignedOptions options;
    options.TargetInstaller = target_;
    options.RollbackInstaller = rollback_;
    options.CoordinatorSha256 = coordinatorSha_;
    options.BundleIdentifier = std::string(settings::kApplicationIdentifier);
    options.ExecutableName = std::string(settings::kExecutableName);
    options.Operation.editRequest = [&](protocol::OperationRequestPayload& r) {
      r.SourceApplication.Principal.UID = user_;
    };
    PreparedOperation op = installhelperfixture::PrepareSignedOperation(root + "/user", key_, options);
    // A coordinator the daemon starts for recovery resumes the install and finalizes it, or (restore)
    // opens the transaction and does nothing: after its last launch the daemon restores itself.
    operationfixture::WriteFile(op.userDataPath + "/fake-coordinator-actions", restore ? "" : "install finalize:cleanup");
    chownTree(op.userDataPath, user_);
    openToUser(op.userDataPath);

    std::string trace;
    if (power) {
      power->Sync();  // the installed application and the operation are on disk before the update
      if (testing::Test::HasFatalFailure()) return row;
      row.recovery = "power cut + ";
    }
    // With restore, the coordinator ends (the cut) before it finalizes: what the swap replaced is
    // the daemon's to put back.
    std::vector<std::string> first =
        tracedInstall(root, op, point, traceFile(root), trace,
                      restore ? std::vector<std::string>{"prepare", "install"}
                              : std::vector<std::string>{"prepare", "install", "finalize:cleanup"});
    if (power) {
      power->Cut();
      if (testing::Test::HasFatalFailure()) return row;
    }
    const std::vector<std::string> temporaryAfterKill = temporaryFiles(root + "/state");
    row.hit = crashmatrix::KilledOn(trace);
    if (point && row.hit.empty()) row.broken.push_back("the kill did not land");
    // An answer given before the kill was true when it was given (and, after a power cut, was
    // already on disk).
    if (contains(first, "install succeeded") && !isVersion(root, kTargetVersion)) {
      row.broken.push_back("install answered succeeded but the target is not installed");
    }

    // The way forward: the restarted daemon recovers a transaction left open after the swap began
    // by starting the coordinator itself; any other is resumed by the application's coordinator.
    json kept = record(root, op);
    const std::string progress = kept.contains("install") ? kept["install"].value("progress", "") : "";
    const bool open = kept.value("state", "") == "open";
    const bool recoveredByDaemon = open && (progress == "swapping" || progress == "finished");
    std::vector<std::string> next;
    {
      installhelperfixture::DaemonProcess daemon(helper_, daemonArgs(root), root + "/daemon.log");
      if (!daemon.ready()) row.broken.push_back("daemon did not restart");
      const std::string recorded = op.userDataPath + "/fake-coordinator.jsonl";
      if (recoveredByDaemon && restore) {
        row.recovery += "restart + daemon restore";
        if (!eventually([&] { return record(root, op).value("state", "") == "finalized"; })) {
          row.broken.push_back("the daemon's restore did not finalize the transaction");
        }
      } else if (recoveredByDaemon) {
        row.recovery += "restart + daemon recovery";
        if (!eventually([&] { return jsonLines(readFile(recorded)).size() >= 4; })) {
          row.broken.push_back("recovery coordinator did not finish");
        }
        std::vector<json> lines = jsonLines(readFile(recorded));
        for (size_t i = 2; i < lines.size(); ++i) {
          if (lines[i].contains("status")) next.push_back(lines[i]["action"].get<std::string>() + " " +
                                                          lines[i]["status"].get<std::string>());
        }
        if (!next.empty()) next[0] = "install " + next[0].substr(next[0].find(' ') + 1);
      } else if (kept.value("state", "") == "finalized") {
        row.recovery += "restart (finished)";
      } else {
        row.recovery += "restart + coordinator again";
        std::vector<std::string> actions = {"install", "finalize:cleanup"};
        if (!kept.value("prepared", false)) actions.insert(actions.begin(), "prepare");
        next = AnswerStatuses(client(root, op, actions));
      }
      if (daemon.Stop() != 0) row.broken.push_back("restarted daemon did not stop cleanly");
    }

    // The next answer about the install is the finished result or an honest "unknown".
    // Without a further install answer, the last one is the one the coordinator already has.
    std::string installAnswer;
    for (const std::string& a : next.empty() ? first : next) {
      if (a.rfind("install ", 0) == 0) installAnswer = a.substr(8);
    }
    // The daemon's own restore answers nothing: the application learns the outcome from the
    // finalized transaction.
    const bool restored = recoveredByDaemon && restore;
    if (installAnswer.empty() && row.recovery.find("(finished)") == std::string::npos && !restored) {
      row.broken.push_back("no install answer");
    }
    if (installAnswer == "succeeded" && !restored && !isVersion(root, kTargetVersion)) {
      row.broken.push_back("next answer succeeded but the target is not installed");
    }
    // A swap the record says finished had all its flushes: the bundle it replaced is on disk in
    // the work directory (nothing finalized the transaction), and the daemon's restore puts it
    // back. (During the swap, the record "swapping", the strict model may lose it: the exchange
    // changes two directories, each durable on its own flush.)
    if (restored && progress == "finished" && !isVersion(root, kRollbackVersion)) {
      row.broken.push_back("the daemon's restore after a finished swap did not put " + kRollbackVersion + " back");
    }
    // (A call the cut ended, "error", is no answer; after the daemon's restore it stays the last.)
    if (installAnswer != "succeeded" && installAnswer != "mutationOutcomeUnknown" && !installAnswer.empty() &&
        !(restored && installAnswer == "error") && !isVersion(root, kRollbackVersion)) {
      row.broken.push_back("install " + installAnswer + " but the application changed");
    }
    row.final = installAnswer.empty() ? "-" : "install " + installAnswer;
    // Whole, and one of the two versions.
    if (!isVersion(root, kTargetVersion) && !isVersion(root, kRollbackVersion)) {
      row.broken.push_back("installed application not whole");
    } else {
      row.final += isVersion(root, kTargetVersion) ? " (" + kTargetVersion + ")" : " (" + kRollbackVersion + ")";
    }
    if (record(root, op).value("state", "") != "finalized") row.broken.push_back("transaction not finalized");
    // Beside the bundle only the work directory a restore that found no backup preserves.
    std::vector<std::string> left = operationfixture::ListDir(root + "/apps");
    if (restored && record(root, op).value("finalization", "") == "preserve") {
      std::erase(left, "." + kBundle + "." + op.operationId);
    }
    if (left != std::vector<std::string>{kBundle}) row.broken.push_back("applications directory not clean");
    // A record write the kill cut short leaves its temporary file; no later run leaves one.
    for (const std::string& t : temporaryFiles(root + "/state")) {
      if (!contains(temporaryAfterKill, t)) row.broken.push_back("temporary record left by a run that was not killed: " + t);
    }
    if (operationfixture::Exists(root + "/helper.sock")) row.broken.push_back("stale socket");
    // The private sockets of recovery coordinators (this suite holds the var_run lock).
    const std::string recoveryPrefix = std::string(settings::kHelperDaemonLabel) + ".recovery-";
    for (const std::string& name : operationfixture::ListDir("/var/run")) {
      if (name.rfind(recoveryPrefix, 0) == 0) row.broken.push_back("stale recovery socket");
    }
    if (!crashmatrix::ProcessesMentioning(root).empty()) row.broken.push_back("stray daemon or installer process");
    processInvariants(row.broken);
    return row;
  }

  // Where the trace of a row goes: beside the row, outside any file-system image.
  std::string traceFile(const std::string& root) const {
    return dir_.Join("trace-" + std::filesystem::path(root).filename().string());
  }

  installhelperfixture::KeyPair key_;
  std::unique_ptr<installhelperfixture::CoordinatorGroup> group_;
  std::string target_, rollback_, coordinatorSha_;
  std::string helper_ = FENRA_INSTALL_HELPER;  // a mutant build in the mutation check
};
#ifdef CRASH_MATRIX_FULL
using FullHelperCrashMatrix = HelperCrashMatrix;
#endif

MATRIX_TEST(HelperCrashMatrix, InstallRecoversFromAKillAtEveryDurableCallOfTheDaemon) {
  Row clean = helperRow(dir_.Join("clean"), std::nullopt);
  EXPECT_EQ(clean.final, "install succeeded (" + kTargetVersion + ")");
  std::vector<KillPoint> points = crashmatrix::Points(readFile(traceFile(dir_.Join("clean"))), /*filesOnly=*/true);
  // Transaction records and the swap are renames, each flushed.
  for (const char* call : {"fsync"}) {
    EXPECT_TRUE(std::any_of(points.begin(), points.end(), [&](const KillPoint& p) { return p.call == call; }))
        << call;
  }
  if (kHelperPoints != 0) points = crashmatrix::Spread(points, kHelperPoints);
  std::vector<Row> rows = {clean};
  for (const KillPoint& p : points) {
    SCOPED_TRACE(p.Label());
    rows.push_back(helperRow(dir_.Join(p.Label()), p));
  }
  crashmatrix::PrintTable("install helper daemon, install", rows);
  for (const Row& r : rows) EXPECT_TRUE(r.broken.empty()) << r.point << ": " << r.broken.front();
}

// ---- power loss: the programs on a power-cut model, cut at the kill point --------------------

#ifdef CRASH_MATRIX_FULL
constexpr size_t kPowerLossPoints = 0;  // all
#else
constexpr size_t kPowerLossPoints = 6;
#endif

template <class Model>
class PowerLossCrashMatrixOn : public CrashMatrix {
 protected:
  void SetUp() override {
    CrashMatrix::SetUp();
    if (IsSkipped()) return;
    std::string why = power_.Mount(dir_.path());
    if (!why.empty()) GTEST_SKIP() << why;
    mount_ = power_.mountPoint();
  }

  Row powerLossRow(const std::string& label, const std::optional<KillPoint>& point) {
    Row row;
    row.point = point ? point->Label() : "clean";
    const std::string traceDir = dir_.Join("trace-" + label);
    EXPECT_EQ(::mkdir(traceDir.c_str(), 0755), 0);
    EXPECT_EQ(::chown(traceDir.c_str(), user_, user_), 0);
    const std::string root = mount_ + "/" + label + "/user";
    PreparedOperation op = operationfixture::PrepareOperation(root, {.journal = true});
    chownTree(root, user_);
    openToUser(root);
    openToUser(traceDir + "/trace");
    power_.Sync();  // the application's operation is on disk before it starts the coordinator
    if (HasFatalFailure()) return row;

    OperationEvidence evidence;
    Run killed = runCoordinator(op, traceDir + "/trace", point);
    row.hit = crashmatrix::KilledOn(killed.trace);
    if (point && row.hit.empty()) row.broken.push_back("the kill did not land");
    const std::vector<std::string> journalAtKill = lines(readFile(op.Path("journal.jsonl")));
    power_.Cut();
    if (HasFatalFailure()) return row;
    // Every journal line is flushed once written: the cut may take only the last one (whose flush
    // the kill may have stopped).
    const std::vector<std::string> journalAfterCut = lines(readFile(op.Path("journal.jsonl")));
    if (journalAfterCut.size() > journalAtKill.size() || journalAfterCut.size() + 1 < journalAtKill.size() ||
        !std::equal(journalAfterCut.begin(), journalAfterCut.end(), journalAtKill.begin())) {
      row.broken.push_back("journal lines lost in the cut");
    }
    // What the coordinator told the application was durable first.
    if (!killed.readiness.empty()) {
      evidence.answered = true;
      if (!operationfixture::Exists(op.Path("result.json"))) {
        row.broken.push_back("answer given before the result was on disk");
      }
    }
    auto afterCut = protocol::ParseOperationStateDocument(readFile(op.Path("state.json")));
    if (!afterCut.ok()) row.broken.push_back("state.json lost or torn");
    // A state's journal line is flushed before the next state is written, the last one before
    // the result is published: a state on disk means the line of the one before it is there, a
    // result the line of the last state.
    if (afterCut.ok()) {
      int64_t lastLine = 0;
      for (const std::string& line : journalAfterCut) {
        auto entry = protocol::ParseOperationStateDocument(line);
        if (entry.ok()) lastLine = entry->Sequence;
      }
      if (lastLine < afterCut->Sequence - (operationfixture::Exists(op.Path("result.json")) ? 0 : 1)) {
        row.broken.push_back("journal behind the state after the cut");
      }
    }
    evidence.sequenceAfterKill = afterCut.ok() ? afterCut->Sequence : 0;
    evidence.temporaryAfterKill = temporaryFiles(op.userDataPath);
    row.recovery = "power cut + " + rerunUntilResult(op, evidence);
    std::vector<std::string> broken = operationInvariants(op, evidence, row.final);
    row.broken.insert(row.broken.end(), broken.begin(), broken.end());
    expectImmutable(op, row.broken);
    processInvariants(row.broken);
    return row;
  }

  // Every row: the clean run, then a kill and a cut at each point of its trace (a spread subset
  // when spread is not 0).
  std::vector<Row> coordinatorPowerLossRows(size_t spread) {
    Row clean = powerLossRow("clean", std::nullopt);
    std::vector<KillPoint> points =
        crashmatrix::Enumerate(crashmatrix::MaxCallsPerThread(readFile(dir_.Join("trace-clean") + "/trace")));
    EXPECT_FALSE(points.empty());
    if (spread != 0) points = crashmatrix::Spread(points, spread);
    std::vector<Row> rows = {clean};
    for (const KillPoint& p : points) {
      SCOPED_TRACE(p.Label());
      rows.push_back(powerLossRow(p.Label(), p));
      if (HasFatalFailure()) break;
    }
    return rows;
  }

  // The cut itself: a flushed file in a flushed directory survives it, a file never flushed does
  // not.
  void flushedDataSurvivesTheCut() {
    const std::string flushed = mount_ + "/flushed", unflushed = mount_ + "/unflushed";
    int fd = ::open(flushed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept\n", 5), 5);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    int dirFd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(::fsync(dirFd), 0);
    ::close(dirFd);
    operationfixture::WriteFile(unflushed, "lost\n");
    power_.Cut();
    EXPECT_EQ(readFile(flushed), "kept\n");
    EXPECT_FALSE(operationfixture::Exists(unflushed));
  }

  Model power_;
  std::string mount_;
};
using PowerLossCrashMatrix = PowerLossCrashMatrixOn<Ext4Image>;
using StrictPowerLossCrashMatrix = PowerLossCrashMatrixOn<StrictModel>;
#ifdef CRASH_MATRIX_FULL
using FullPowerLossCrashMatrix = PowerLossCrashMatrix;
using FullStrictPowerLossCrashMatrix = StrictPowerLossCrashMatrix;
#endif

MATRIX_TEST(PowerLossCrashMatrix, FlushedDataSurvivesTheCut) { flushedDataSurvivesTheCut(); }
MATRIX_TEST(StrictPowerLossCrashMatrix, FlushedDataSurvivesTheCut) { flushedDataSurvivesTheCut(); }

// What ext4 keeps anyway and the strict model drops: a file flushed in a directory never flushed
// since, a rename never followed by a flush of its directory, data never flushed under a name
// that was.
MATRIX_TEST(StrictPowerLossCrashMatrix, OnlyFlushedNamesAndDataSurviveTheCut) {
  const std::string dir = mount_ + "/d", kept = mount_ + "/d/kept";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  operationfixture::WriteFile(kept, "old\n");
  power_.Sync();
  ASSERT_FALSE(HasFatalFailure());
  auto flush = [](const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  };
  operationfixture::WriteFile(dir + "/named", "never flushed\n");
  flush(dir, O_RDONLY | O_DIRECTORY);  // the name, not the data
  operationfixture::WriteFile(dir + "/new", "new\n");
  flush(dir + "/new", O_RDONLY);  // the data, not the name
  operationfixture::WriteFile(dir + "/renamed.tmp", "renamed\n");
  flush(dir + "/renamed.tmp", O_RDONLY);
  ASSERT_EQ(::rename((dir + "/renamed.tmp").c_str(), kept.c_str()), 0);  // never flushed
  power_.Cut();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(operationfixture::ListDir(dir), (std::vector<std::string>{"kept", "named"}));
  EXPECT_EQ(readFile(kept), "old\n");
  EXPECT_EQ(readFile(dir + "/named"), "");
}

// A file keeps its number across a flush of everything and across a cut, as on a device (the
// install helper tells the bundle it swapped in by it after a restart); a file created after the
// cut meets none of the numbers kept.
MATRIX_TEST(StrictPowerLossCrashMatrix, AFileKeepsItsNumberAcrossTheCut) {
  const std::string kept = mount_ + "/kept", later = mount_ + "/later";
  auto number = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  const ino_t root = number(mount_), dir = number(kept);
  power_.Sync();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(number(mount_), root);
  EXPECT_EQ(number(kept), dir);
  power_.Cut();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(number(mount_), root);
  EXPECT_EQ(number(kept), dir);
  operationfixture::WriteFile(later, "new\n");
  EXPECT_NE(number(later), dir);
  EXPECT_NE(number(later), root);
}

// The install engine's own flushes: an application staged and swapped in is whole after a cut
// on the strict model (everything the extractor wrote was flushed before the swap, the swap
// itself after).
MATRIX_TEST(StrictPowerLossCrashMatrix, SwappedInApplicationSurvivesTheCut) {
  const std::string apps = mount_ + "/apps";
  ASSERT_EQ(::mkdir(apps.c_str(), 0755), 0);
  const bundlearchive::BundleContent content = installhelperfixture::ProductBundle("1.2.8");
  const std::string archive = dir_.Join("target.tar");
  bundlearchive::WriteArchive(archive, bundlearchive::BundleEntries(content), bundlearchive::Compression::kGzip);
  power_.Sync();
  ASSERT_FALSE(HasFatalFailure());
  bundleinstall::Settings settings;
  settings.ExtractorCommand = {FENRA_INSTALL_HELPER, "extract-installer"};
  settings.MarginBytes = 0;
  const bundleinstall::Layout layout{apps, content.bundleName, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"};
  const appbundle::Identity identity{content.bundleName, content.identifier, content.version, content.executable};
  {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    bundleinstall::StageOutcome staged = bundleinstall::Stage(
        base::WithTimeout(base::Context::Background(), std::chrono::minutes(2)), settings, layout,
        bundleinstall::Role::kTarget, {fd.get(), base::Sha256Hex(readFile(archive))},
        {identity, {"macos", content.product, content.edition, content.version, content.providerBundleName}});
    ASSERT_FALSE(staged.Error) << staged.Error.Message() << "\n" << staged.Diagnostics.Output;
  }
  ASSERT_TRUE(bundleinstall::Swap(layout, bundleinstall::Role::kTarget).ok());
  power_.Cut();
  ASSERT_FALSE(HasFatalFailure());
  base::Error whole = appbundle::Verify(apps + "/" + content.bundleName, identity, 0);
  EXPECT_FALSE(whole) << whole.Message();
}

// The application's cache in a fresh data directory: an installer it added is there after a cut
// (the updater's directories it created on the way were flushed into their parents; the operation
// directory is created the same way).
MATRIX_TEST(StrictPowerLossCrashMatrix, CachedInstallerSurvivesTheCut) {
  const std::string userData = mount_ + "/user data", source = dir_.Join("installer.tar.gz");
  ASSERT_EQ(::mkdir(userData.c_str(), 0700), 0);
  operationfixture::WriteFile(source, "an installer");
  power_.Sync();
  ASSERT_FALSE(HasFatalFailure());
  auto added = appupdate::AddCacheEntry(userData, protocol::CacheEntryKindArtifact, "app-1.0.0.tar.gz", source);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  power_.Cut();
  ASSERT_FALSE(HasFatalFailure());
  auto kept = appupdate::DescribeCacheEntry(userData, protocol::CacheEntryKindArtifact, "app-1.0.0.tar.gz");
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->SHA256, added->SHA256);
}

// The install helper's transaction store on a fresh state directory: a record it saved is there
// after a cut (the directories it created on the way were flushed into their parents).
MATRIX_TEST(StrictPowerLossCrashMatrix, SavedTransactionSurvivesTheCut) {
  const std::string state = mount_ + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  power_.Sync();
  ASSERT_FALSE(HasFatalFailure());
  installhelper::TransactionRecord record;
  record.OperationID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  record.State = std::string(installhelper::TransactionOpen);
  {
    auto store = installhelper::TransactionStore::Open(state);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Save(record));
  }
  power_.Cut();
  ASSERT_FALSE(HasFatalFailure());
  auto store = installhelper::TransactionStore::Open(state);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto kept = (*store)->Load(record.OperationID);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, record);
}

MATRIX_TEST(PowerLossCrashMatrix, CoordinatorRunPathSurvivesAPowerCutAtEveryDurableCall) {
  expectHeld("coordinator run path, power cut (ext4)", coordinatorPowerLossRows(kPowerLossPoints));
}
MATRIX_TEST(StrictPowerLossCrashMatrix, CoordinatorRunPathSurvivesAPowerCutAtEveryDurableCall) {
  expectHeld("coordinator run path, power cut (strict)", coordinatorPowerLossRows(kPowerLossPoints));
}

// The install helper's records and the applications directory on a power-cut model: after the
// cut, the restarted daemon finds what it flushed, and the application is whole.
template <class Model>
class HelperPowerLossCrashMatrixOn : public HelperCrashMatrix {
 protected:
  void SetUp() override {
    HelperCrashMatrix::SetUp();
    if (IsSkipped()) return;
    std::string why = power_.Mount(dir_.path());
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // With flushesOnly, only the flushes are points: on the strict model what a cut leaves changes
  // only with a flush, so a kill before each flush (and the clean run) leaves every state a cut
  // can leave.
  std::vector<Row> installPowerLossRows(size_t spread, bool flushesOnly = false,
                                       DaemonRecovery recovery = DaemonRecovery::kCoordinator) {
    const std::string mount = power_.mountPoint();
    Row clean = helperRow(mount + "/clean", std::nullopt, &power_, recovery);
    std::vector<KillPoint> points = crashmatrix::Points(readFile(traceFile(mount + "/clean")), /*filesOnly=*/true);
    if (flushesOnly) {
      std::erase_if(points, [](const KillPoint& p) { return p.call != "fsync" && p.call != "fdatasync"; });
    }
    EXPECT_FALSE(points.empty());
    if (spread != 0) points = crashmatrix::Spread(points, spread);
    std::vector<Row> rows = {clean};
    // A row's tree is of no use once it is judged: removed, so that every point of a full matrix
    // fits on the model (the next row's flush before its update makes the removal durable).
    auto drop = [&](const std::string& label) {
      std::error_code ec;
      std::filesystem::remove_all(mount + "/" + label, ec);
    };
    drop("clean");
    for (const KillPoint& p : points) {
      SCOPED_TRACE(p.Label());
      rows.push_back(helperRow(mount + "/" + p.Label(), p, &power_, recovery));
      drop(p.Label());
      if (HasFatalFailure()) break;
    }
    return rows;
  }

  // Every row held, and the clean run installed the target (the daemon's restore puts back what
  // it replaced). (A mutation of the check may break the clean run: it uses the rows alone.)
  void expectInstallHeld(const std::string& title, DaemonRecovery recovery) {
    std::vector<Row> rows = installPowerLossRows(kPowerLossPoints, /*flushesOnly=*/recovery == DaemonRecovery::kRestore,
                                                 recovery);
    EXPECT_EQ(rows.front().final,
              "install succeeded (" + (recovery == DaemonRecovery::kRestore ? kRollbackVersion : kTargetVersion) + ")");
    expectHeld(title, rows);
  }

  Model power_;
};
using HelperPowerLossCrashMatrix = HelperPowerLossCrashMatrixOn<Ext4Image>;
using StrictHelperPowerLossCrashMatrix = HelperPowerLossCrashMatrixOn<StrictModel>;
#ifdef CRASH_MATRIX_FULL
using FullHelperPowerLossCrashMatrix = HelperPowerLossCrashMatrix;
using FullStrictHelperPowerLossCrashMatrix = StrictHelperPowerLossCrashMatrix;
#endif

MATRIX_TEST(HelperPowerLossCrashMatrix, InstallSurvivesAPowerCutAtEveryDurableCallOfTheDaemon) {
  expectInstallHeld("install helper daemon, install, power cut (ext4)", DaemonRecovery::kCoordinator);
}
MATRIX_TEST(StrictHelperPowerLossCrashMatrix, InstallSurvivesAPowerCutAtEveryDurableCallOfTheDaemon) {
  expectInstallHeld("install helper daemon, install, power cut (strict)", DaemonRecovery::kCoordinator);
}
// The daemon restores on its own what the swap replaced (no coordinator it starts settles the
// transaction): after a cut that left the swap finished, the backup must be there to restore.
MATRIX_TEST(HelperPowerLossCrashMatrix, DaemonRestoreSurvivesAPowerCutAtEveryFlushOfTheDaemon) {
  expectInstallHeld("install helper daemon, install, power cut (ext4), daemon restores", DaemonRecovery::kRestore);
}
MATRIX_TEST(StrictHelperPowerLossCrashMatrix, DaemonRestoreSurvivesAPowerCutAtEveryFlushOfTheDaemon) {
  expectInstallHeld("install helper daemon, install, power cut (strict), daemon restores", DaemonRecovery::kRestore);
}

// ---- a complete update through all the programs ----------------------------------------------
//
// The demo application, installed at its fixed path at 1.0.0 and run as the machine's user, asks
// for an update to 1.1.0 (which acknowledges its health: the update commits) or to 1.2.0 (which
// stays silent: the update rolls back). The real coordinator, install helper daemon, installer
// and relaunched application do everything else; a row kills the coordinator the application
// started, or the daemon, at one durable call, and then lets the system find its way forward.

#ifdef DEMO_ARTIFACT_DIR

using updatemachine::Machine;

const std::string kLastKnownGood = "1.0.0";

struct UpdateKind {
  std::string name;
  std::string target;
  std::string status;  // how it ends without a kill
  std::vector<std::string> extra;
};
const UpdateKind kCommittedUpdate{"committed", "1.1.0", "COMMITTED", {}};
const UpdateKind kRolledBackUpdate{"rolled back", "1.2.0", "ROLLED_BACK", {"--health-timeout-ms=2000"}};

#ifdef CRASH_MATRIX_FULL
constexpr bool kAllUpdatePoints = true;
#else
constexpr bool kAllUpdatePoints = false;
#endif

// Bound of every wait of a row: a whole update takes a few seconds, a rolled-back one the health
// timeout more; recovery adds a coordinator run or two.
constexpr std::chrono::seconds kRowBound(240);

// Reaps a child of this process, waiting at most bound; killed when it has not ended by then.
bool reap(pid_t pid, std::chrono::seconds bound) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended;
}

class UpdateCrashMatrix : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs into /Applications and traces programs of another user; needs root";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the machines' users reach their homes through it
  }
  void TearDown() override { machine_.reset(); }

  updatechecks::UpdateChecks checks() const { return updatechecks::UpdateChecks(*machine_); }
  std::vector<pid_t> coordinators(pid_t tracer = 0) const { return checks().Coordinators(tracer); }

  // Every row starts on a machine of its own (a row that leaves a transaction open must not hold
  // the application for the next one) with 1.0.0 installed and the daemon running (or not, for a
  // row that starts its own).
  void freshMachine(bool daemon) {
    machine_.reset();
    const std::string work = (power_ ? power_->mountPoint() : dir_.path()) + "/machine-" + std::to_string(++machines_);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    machine_ = std::make_unique<Machine>(updatemachine::Options{FENRA_INSTALL_HELPER, DEMO_ARTIFACT_DIR, work});
    ASSERT_EQ(machine_->Refusal(), "");
    ASSERT_TRUE(machine_->Install(kLastKnownGood));
    if (daemon) {
      ASSERT_TRUE(machine_->StartDaemon()) << readFile(machine_->DaemonLog());
    }
  }

  std::optional<PreparedOperation> operationOf(const std::string& out) const { return checks().OperationOf(out); }
  json record(const PreparedOperation& op) const { return checks().Record(op); }
  bool daemonOwes(const PreparedOperation& op) const { return checks().DaemonOwes(op); }
  std::string wayForward(const PreparedOperation& op, size_t logFrom, OperationEvidence& evidence,
                         std::vector<std::string>& broken) {
    return checks().WayForward(op, logFrom, evidence, broken, kRowBound);
  }
  std::vector<std::string> leftovers() const { return checks().Leftovers(); }
  void updateInvariants(const UpdateKind& kind, const PreparedOperation& op, const OperationEvidence& evidence,
                        const std::vector<std::string>& daemonTemporaryAfterKill,
                        const std::vector<std::string>& leftAfterKill, Row& row) {
    updatechecks::Expected expected{kind.target, kLastKnownGood, kind.status};
    expected.powerCut = power_ != nullptr;
    checks().UpdateInvariants(expected, op, evidence, daemonTemporaryAfterKill, leftAfterKill, row.recovery, row.final,
                              row.broken);
  }

  std::string traceFile(const UpdateKind& kind, const std::string& program, const std::string& label) const {
    std::string name = "trace-" + program + "-" + kind.target + "-" + label;
    return dir_.Join(name);
  }

  // A row with the coordinator the application starts killed at point. The daemon checks the
  // coordinator's executable file, so the coordinator cannot be wrapped: the application runs
  // under crash-tracer (ptrace: a traced process keeps its executable), which follows it into the
  // coordinator it starts (the one program started with a readiness pipe) and counts and kills
  // only there. strace would count every thread it follows, and the application's own writes
  // (copying the installers into its cache) come first and outnumber the coordinator's.
  Row coordinatorRow(const UpdateKind& kind, const std::optional<KillPoint>& point) {
    Row row;
    row.point = point ? point->Label() : "clean";
    freshMachine(/*daemon=*/power_ == nullptr);
    if (HasFatalFailure()) return row;
    if (power_) {
      // The application ran before: its own data directory is there. With the installed
      // application and the rest of the machine it is on disk before the update.
      updatemachine::Outcome made =
          updatemachine::RunAs(machine_->User(), machine_->Home(), "/bin/mkdir", {"-p", machine_->UserData()});
      EXPECT_EQ(made.exitCode, 0) << made.err;
      powerSync();
      if (HasFatalFailure()) return row;
      if (!machine_->StartDaemon()) {
        row.broken.push_back("the daemon did not start");
        return row;
      }
    }
    // (After a cut the daemon's log is what the device kept of it: read from its start.)
    const size_t logFrom = power_ ? 0 : readFile(machine_->DaemonLog()).size();
    const std::string trace = traceFile(kind, "coordinator", row.point);
    std::vector<std::string> argv = {CRASH_TRACER, "--argument", "--readiness-fd", "--trace", trace};
    if (point) {
      argv.push_back("--kill");
      argv.push_back(point->call + ":" + std::to_string(point->ordinal));
    }
    for (const std::string& a : {std::string("--"), std::string("/usr/bin/setpriv"),
                                 "--reuid=" + std::to_string(machine_->User()),
                                 "--regid=" + std::to_string(machine_->User()), std::string("--clear-groups"),
                                 Machine::ApplicationExecutable()}) {
      argv.push_back(a);
    }
    for (const std::string& a : machine_->UpdateArguments(kind.target, kLastKnownGood, kind.extra)) argv.push_back(a);
    const std::string out = trace + ".out";
    // A sanitizer build's leak check stops the world with ptrace, which a traced program cannot.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const pid_t tracer = updatemachine::Start(
        argv,
        {"PATH=/usr/bin:/bin", "HOME=" + machine_->Home(),
         std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"},
        out);
    if (tracer < 0) {
      row.broken.push_back("the tracer did not start");
      return row;
    }
    // The application has its answer (or learned that the coordinator stopped), and the traced
    // coordinator has ended: the clean one with the update, a killed one at its point.
    auto answered = [&] {
      const std::string text = readFile(out);
      return text.find("update ready") != std::string::npos || text.find("update rejected") != std::string::npos ||
             text.find("update stopped") != std::string::npos || text.find("zantor-document: ") != std::string::npos;
    };
    if (!eventually([&] { return answered() && coordinators(tracer).empty(); }, kRowBound)) {
      row.broken.push_back("the traced run did not end");
    }
    bool reaped = false;
    std::vector<std::string> daemonTemporaryAfterKill;
    if (power_ && !point) {
      // Without a kill the cut comes once the update is over: everything it did must survive.
      std::optional<PreparedOperation> running = operationOf(readFile(out));
      if (!running || !eventually(
                          [&] {
                            return operationfixture::Exists(running->Path("result.json")) && coordinators().empty() &&
                                   !daemonOwes(*running);
                          },
                          kRowBound)) {
        row.broken.push_back("the update did not end before the cut");
      }
    }
    if (power_) {
      // The power cut: every program ends at once (the daemon too, wherever it is), then only
      // what reached the device is left, and the daemon starts again on it.
      machine_->KillUserProcesses();
      machine_->KillDaemon();
      if (!reap(tracer, kRowBound)) row.broken.push_back("the tracer did not end");
      reaped = true;
      powerCut();
      if (HasFatalFailure()) return row;
      // The cut ended the daemon too, wherever it was: a record it was writing may be left (after a
      // clean run the daemon was idle, and nothing may be).
      if (point) daemonTemporaryAfterKill = temporaryFiles(machine_->Work("state"));
      if (!machine_->StartDaemon()) row.broken.push_back("the daemon did not restart after the cut");
    }
    OperationEvidence evidence;
    evidence.powerCut = power_ != nullptr;
    const std::string said = readFile(out);
    evidence.answered = said.find("update ready") != std::string::npos || said.find("update rejected") != std::string::npos;
    std::optional<PreparedOperation> op = operationOf(said);
    if (!op) {
      row.broken.push_back("no operation prepared: " + said);
      machine_->KillUserProcesses();
      reap(tracer, kRowBound);
      return row;
    }
    auto afterKill = protocol::ParseOperationStateDocument(readFile(op->Path("state.json")));
    evidence.sequenceAfterKill = afterKill.ok() ? afterKill->Sequence : 0;
    evidence.temporaryAfterKill = temporaryFiles(op->userDataPath);
    const std::vector<std::string> leftAfterKill = point ? leftovers() : std::vector<std::string>{};
    row.recovery = std::string(power_ ? "power cut + " : "") + wayForward(*op, logFrom, evidence, row.broken);
    updateInvariants(kind, *op, evidence, daemonTemporaryAfterKill, leftAfterKill, row);
    explain(row, *op);
    // The tracer ends with the last process it follows (the application it follows may still run).
    machine_->KillUserProcesses();
    if (!reaped && !reap(tracer, kRowBound)) row.broken.push_back("the tracer did not end");
    row.hit = crashmatrix::KilledOn(readFile(trace));
    if (point && row.hit.empty()) row.broken.push_back("the kill did not land");
    return row;
  }

  // A row with the daemon killed at point during the update; it is restarted as a service
  // manager would, and recovers what it left open itself.
  Row daemonRow(const UpdateKind& kind, const std::optional<KillPoint>& point) {
    Row row;
    row.point = point ? point->Label() : "clean";
    freshMachine(/*daemon=*/false);
    if (HasFatalFailure()) return row;
    const size_t logFrom = readFile(machine_->DaemonLog()).size();
    const std::string trace = traceFile(kind, "daemon", row.point);
    std::vector<std::string> args = crashmatrix::StraceArgs(trace, point);
    args.erase(args.begin());
    args.insert(args.begin(), "-y");  // descriptors with their paths: what each write fills (see Points)
    args.push_back(FENRA_INSTALL_HELPER);
    for (const std::string& a : machine_->DaemonArguments()) args.push_back(a);
    std::optional<PreparedOperation> op;
    OperationEvidence evidence;
    std::vector<std::string> daemonTemporaryAfterKill;
    {
      installhelperfixture::DaemonProcess daemon("/usr/bin/strace", args, machine_->DaemonLog());
      // (A kill on its first write is a kill before it announced that it is ready.)
      if (!daemon.ready() && !point) row.broken.push_back("the traced daemon did not start");
      const updatemachine::Outcome asked = machine_->RequestUpdate(kind.target, kLastKnownGood, kind.extra);
      evidence.answered = asked.out.find("update ready") != std::string::npos ||
                          asked.out.find("update rejected") != std::string::npos;
      op = operationOf(asked.out);
      if (!op) {
        row.broken.push_back("no operation prepared: " + asked.out + asked.err);
        return row;
      }
      // Until the daemon died at its point, or (clean, or a point this run never reached) the
      // update is over.
      auto daemonEnded = [&] { return Machine::WaitForExit(daemon.pid(), std::chrono::milliseconds(0)); };
      const bool over = eventually(
          [&] {
            return daemonEnded() ||
                   (operationfixture::Exists(op->Path("result.json")) && coordinators().empty() && !daemonOwes(*op) &&
                    record(*op).value("state", "") == "finalized");
          },
          kRowBound);
      if (!over) row.broken.push_back("the update with the traced daemon did not end");
      // strace holds fatal signals while it runs a program: a daemon still running is asked to stop.
      for (pid_t child : crashmatrix::ChildrenOf(daemon.pid())) ::kill(child, SIGTERM);
      daemon.Stop();
    }
    row.hit = crashmatrix::KilledOn(readFile(trace));
    if (point && row.hit.empty()) row.broken.push_back("the kill did not land");
    daemonTemporaryAfterKill = temporaryFiles(machine_->Work("state"));
    auto afterKill = protocol::ParseOperationStateDocument(readFile(op->Path("state.json")));
    evidence.sequenceAfterKill = afterKill.ok() ? afterKill->Sequence : 0;
    // The coordinator may still be running (it outlives the daemon it talks to for a while):
    // its temporary files are not the kill's.
    evidence.temporaryAfterKill = temporaryFiles(op->userDataPath);
    // The killed daemon's own leftovers (the coordinator it talks to was not killed: what it
    // leaves is not the kill's).
    std::vector<std::string> leftAfterKill;
    for (const std::string& left : point ? leftovers() : std::vector<std::string>{}) {
      if (left.rfind("/var/run/", 0) == 0) leftAfterKill.push_back(left);
    }
    if (!machine_->StartDaemon()) row.broken.push_back("the daemon did not restart");
    row.recovery = "restart; " + wayForward(*op, logFrom, evidence, row.broken);
    updateInvariants(kind, *op, evidence, daemonTemporaryAfterKill, leftAfterKill, row);
    explain(row, *op);
    machine_->KillUserProcesses();
    return row;
  }

  // What a broken row needs to be understood: the daemon's lines and the coordinator runs'
  // journal about its operation.
  void explain(const Row& row, const PreparedOperation& op) const {
    if (row.broken.empty()) return;
    std::cerr << row.point << ": daemon about " << op.operationId << ":\n";
    for (const std::string& line : checks().DaemonLines(op, 0)) std::cerr << "  " << line << "\n";
    std::cerr << "coordinator journal:\n" << readFile(op.Path("coordinator.jsonl"));
  }

  // Every row of one program in one kind of update: the clean run first, its trace giving the
  // points.
  void matrix(const UpdateKind& kind, bool daemon, const std::string& model = "") {
    const std::string program = daemon ? "daemon" : "coordinator";
    Row clean = daemon ? daemonRow(kind, std::nullopt) : coordinatorRow(kind, std::nullopt);
    EXPECT_EQ(clean.final.substr(0, kind.status.size()), kind.status) << clean.final;
    ASSERT_TRUE(clean.broken.empty()) << clean.broken.front();
    const std::string trace = readFile(traceFile(kind, program, "clean"));
    std::vector<KillPoint> points = crashmatrix::Points(trace);
    ASSERT_FALSE(points.empty());
    if (!kAllUpdatePoints && power_) {
      // A row costs a machine written to the model twice: the first and last point of each kind
      // of call, and two more.
      points = crashmatrix::Spread(points, 2);
    } else if (!kAllUpdatePoints) {
      // The point in the middle of each kind of call.
      std::vector<KillPoint> few;
      for (size_t from = 0, to = 0; from < points.size(); from = to) {
        while (to < points.size() && points[to].call == points[from].call) ++to;
        few.push_back(points[from + (to - from) / 2]);
      }
      points = few;
    }
    std::vector<Row> rows = {clean};
    for (const KillPoint& p : points) {
      SCOPED_TRACE(p.Label());
      rows.push_back(daemon ? daemonRow(kind, p) : coordinatorRow(kind, p));
      if (HasFatalFailure()) break;
    }
    crashmatrix::PrintTable("full update (" + kind.name + "), " + program + " killed" + (model.empty() ? "" : ", " + model),
                            rows);
    for (const Row& r : rows) EXPECT_TRUE(r.broken.empty()) << r.point << ": " << r.broken.front();
  }

  // A power-cut model holding the machines and (bound there) /Applications, for the rows of
  // UpdatePowerLossCrashMatrixOn; none for the others.
  void powerSync() {
    unbindApplications();
    power_->Sync();
    bindApplications();
  }
  void powerCut() {
    unbindApplications();
    power_->Cut();
    bindApplications();
  }
  void bindApplications() {
    if (HasFatalFailure()) return;
    e2e::ProcessOutcome bound =
        e2e::RunProcess("/bin/mount", {"--bind", power_->mountPoint() + "/Applications", "/Applications"});
    ASSERT_EQ(bound.exitCode, 0) << bound.err;
    applicationsBound_ = true;
  }
  void unbindApplications() {
    if (!applicationsBound_) return;
    e2e::ProcessOutcome unbound = e2e::RunProcess("/bin/umount", {"/Applications"});
    ASSERT_EQ(unbound.exitCode, 0) << unbound.err;
    applicationsBound_ = false;
  }

  TempDir dir_;
  int machines_ = 0;
  std::unique_ptr<Machine> machine_;
  PowerModel* power_ = nullptr;
  bool applicationsBound_ = false;
};
#ifdef CRASH_MATRIX_FULL
using FullUpdateCrashMatrix = UpdateCrashMatrix;
#endif

// The complete update on a power-cut model: the machine (the user's home and data, the daemon's
// state) and /Applications (bound from the model) on one file system, the power cut right after
// the coordinator's kill (the daemon, the application and everything else end with it), the daemon
// started again on what the device kept, then the same way forward and checks.
template <class Model>
class UpdatePowerLossCrashMatrixOn : public UpdateCrashMatrix {
 protected:
  void SetUp() override {
    UpdateCrashMatrix::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dir = dir_.Join("power");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string why = model_.Mount(dir);
    if (!why.empty()) GTEST_SKIP() << why;
    power_ = &model_;
    ASSERT_EQ(::mkdir((model_.mountPoint() + "/Applications").c_str(), 0755), 0);
    if (::mkdir("/Applications", 0755) == 0) createdApplications_ = true;
    bindApplications();
  }
  void TearDown() override {
    UpdateCrashMatrix::TearDown();
    unbindApplications();
    if (createdApplications_) ::rmdir("/Applications");
  }

  Model model_;
  bool createdApplications_ = false;
};
// Room for the installed application, the staged one, the one a swap replaced and the installers
// in the user's cache (the demo's installers unpack to about 110 MB each).
class MachineExt4Image : public Ext4Image {
 public:
  MachineExt4Image() : Ext4Image("2G") {}
};
using UpdatePowerLossCrashMatrix = UpdatePowerLossCrashMatrixOn<MachineExt4Image>;
using StrictUpdatePowerLossCrashMatrix = UpdatePowerLossCrashMatrixOn<StrictModel>;
#ifdef CRASH_MATRIX_FULL
using FullUpdatePowerLossCrashMatrix = UpdatePowerLossCrashMatrix;
using FullStrictUpdatePowerLossCrashMatrix = StrictUpdatePowerLossCrashMatrix;
#endif

// The quick build runs the committed update on the strict model only (nine rows, under a
// minute); the full build both kinds on both models.
MATRIX_TEST(StrictUpdatePowerLossCrashMatrix, CommittedUpdateSurvivesAPowerCutAtAKillOfTheCoordinator) {
  matrix(kCommittedUpdate, /*daemon=*/false, "power cut (strict)");
}
#ifdef CRASH_MATRIX_FULL
MATRIX_TEST(StrictUpdatePowerLossCrashMatrix, RolledBackUpdateSurvivesAPowerCutAtAKillOfTheCoordinator) {
  matrix(kRolledBackUpdate, /*daemon=*/false, "power cut (strict)");
}
MATRIX_TEST(UpdatePowerLossCrashMatrix, CommittedUpdateSurvivesAPowerCutAtAKillOfTheCoordinator) {
  matrix(kCommittedUpdate, /*daemon=*/false, "power cut (ext4)");
}
MATRIX_TEST(UpdatePowerLossCrashMatrix, RolledBackUpdateSurvivesAPowerCutAtAKillOfTheCoordinator) {
  matrix(kRolledBackUpdate, /*daemon=*/false, "power cut (ext4)");
}
#endif

MATRIX_TEST(UpdateCrashMatrix, CommittedUpdateRecoversFromAKillOfTheCoordinator) {
  matrix(kCommittedUpdate, /*daemon=*/false);
}
MATRIX_TEST(UpdateCrashMatrix, RolledBackUpdateRecoversFromAKillOfTheCoordinator) {
  matrix(kRolledBackUpdate, /*daemon=*/false);
}
MATRIX_TEST(UpdateCrashMatrix, CommittedUpdateRecoversFromAKillOfTheDaemon) {
  matrix(kCommittedUpdate, /*daemon=*/true);
}
MATRIX_TEST(UpdateCrashMatrix, RolledBackUpdateRecoversFromAKillOfTheDaemon) {
  matrix(kRolledBackUpdate, /*daemon=*/true);
}

#endif  // DEMO_ARTIFACT_DIR

// ---- the mutation check: the matrix sees each flush taken out -------------------------------
//
// For each flush that the operation store, the result publication and the install helper rely
// on, the scenario that depends on it runs on the strict model with a mutant build of its program
// (testing/flushmutation) that skips just that flush, and must report a broken row. A flush no
// mutation can be seen removing is one the matrix does not prove.

#ifdef CRASH_MATRIX_MUTATION

struct FlushMutation {
  const char* name;
  const char* selector;  // FENRA_FLUSH_MUTATION: "<previous flush> => <this flush>", each "file:PATH" or "dir:PATH"
  // For the install helper: the scenario that relies on it (the daemon's own restore relies on the
  // backup the swap leaves in the work directory).
  bool daemonRestores = false;
};
void PrintTo(const FlushMutation& m, std::ostream* os) { *os << m.name; }

// The operation store: a state replacement (temporary file flushed, renamed over state.json, the
// directory flushed), the journal line after it, the result publication (temporary file flushed,
// linked as result.json, the directory flushed).
const FlushMutation kStoreFlushes[] = {
    {"StateFileBeforeRename", R"(=> file:.*/\.state\.[^/]*\.tmp$)"},
    {"DirectoryAfterStateRename", R"(file:.*/\.state\.[^/]*\.tmp => dir:)"},
    {"JournalLine", R"(=> file:.*/journal\.jsonl$)"},
    {"ResultFileBeforeLink", R"(=> file:.*/\.result\.[^/]*\.tmp$)"},
    {"DirectoryAfterResultLink", R"(file:.*/\.result\.[^/]*\.tmp => dir:)"},
};

// The install helper: the directories of its store, a new transaction's directory, its request and
// coordinator copy, each transaction record, the staged tree, the swap marker, the swap itself
// and the clean-up after it.
const FlushMutation kHelperFlushes[] = {
    {"StateDirectoryAfterTransactionsDirectory", R"(=> dir:.*/state$)"},
    {"TransactionsDirectoryAfterNewTransaction", R"(=> dir:.*/state/transactions$)"},
    {"RequestFileBeforeRename", R"(=> file:.*/\.request-[^/]*\.tmp$)"},
    // (Not here: the directory flush after the request's rename, which also makes the coordinator
    // copy's name durable. The record's own directory flush follows at once and makes every name
    // of the directory durable with it, so no cut on this model can tell it is missing; it is kept
    // so that the request and the copy are on disk before a record that names them on a file
    // system that may keep a later rename of a directory without an earlier one.)
    {"CoordinatorCopy", R"(=> file:.*/transactions/[^/]+/coordinator$)"},
    {"RecordFileBeforeRename", R"(=> file:.*/\.transaction-[^/]*\.tmp$)"},
    {"DirectoryAfterRecordRename", R"(file:.*/\.transaction-[^/]*\.tmp => dir:)"},
    {"StagedFiles", R"(=> file:.*/apps/\.[^/]*/target/)"},
    {"StagedDirectories", R"(=> dir:.*/apps/\.[^/]*/target/)"},
    // (The staging directory is not flushed at the end of staging: see Stage.)
    {"WorkDirectoryAfterSwapMarker", R"(=> dir:.*/apps/\.[^/]*$)", /*daemonRestores=*/true},
    {"ApplicationsDirectoryAfterSwap", R"(dir:.*/apps/\.[^/]* => dir:.*/apps$)"},
    {"StagingDirectoryAfterSwap", R"(dir:.*/apps => dir:.*/apps/\.[^/]*/target$)", /*daemonRestores=*/true},
    {"ApplicationsDirectoryAfterCleanup", R"(dir:.*/transactions/[^/]+ => dir:.*/apps$)"},
};

// Sets an environment variable for the programs the test starts, and removes it again.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnvironment() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The rows that did not hold, with what broke first: the rows that caught the mutation.
std::string brokenRows(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    if (!r.broken.empty()) out += (out.empty() ? "" : ", ") + r.point + " (" + r.broken.front() + ")";
  }
  return out;
}

void reportMutation(const std::string& name, const std::vector<Row>& rows) {
  const std::string caught = brokenRows(rows);
  std::printf("mutation %s: %s\n", name.c_str(), caught.empty() ? "NOT caught" : ("caught by " + caught).c_str());
  std::fflush(stdout);
  EXPECT_FALSE(caught.empty()) << "no row saw the flush taken out: " << name;
}

std::string mutationName(const testing::TestParamInfo<FlushMutation>& info) { return info.param.name; }

class StoreFlushMutation : public StrictPowerLossCrashMatrix, public testing::WithParamInterface<FlushMutation> {};

TEST_P(StoreFlushMutation, TheStrictMatrixSeesTheFlushTakenOut) {
  ravelon_ = RAVELON_FLUSH_MUTANT;
  ScopedEnvironment mutation("FENRA_FLUSH_MUTATION", GetParam().selector);
  std::vector<Row> rows = coordinatorPowerLossRows(0);
  crashmatrix::PrintTable(std::string("coordinator run path, power cut (strict), without ") + GetParam().name, rows);
  reportMutation(GetParam().name, rows);
}
INSTANTIATE_TEST_SUITE_P(Store, StoreFlushMutation, testing::ValuesIn(kStoreFlushes), mutationName);

class HelperFlushMutation : public StrictHelperPowerLossCrashMatrix,
                            public testing::WithParamInterface<FlushMutation> {};

TEST_P(HelperFlushMutation, TheStrictMatrixSeesTheFlushTakenOut) {
  helper_ = FENRA_INSTALL_HELPER_FLUSH_MUTANT;
  ScopedEnvironment mutation("FENRA_FLUSH_MUTATION", GetParam().selector);
  std::vector<Row> rows =
      installPowerLossRows(0, /*flushesOnly=*/true,
                           GetParam().daemonRestores ? DaemonRecovery::kRestore : DaemonRecovery::kCoordinator);
  crashmatrix::PrintTable(std::string("install helper daemon, install, power cut (strict), without ") + GetParam().name,
                          rows);
  reportMutation(GetParam().name, rows);
}
INSTANTIATE_TEST_SUITE_P(Helper, HelperFlushMutation, testing::ValuesIn(kHelperFlushes), mutationName);

#endif  // CRASH_MATRIX_MUTATION

}  // namespace
