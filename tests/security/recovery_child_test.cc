// A coordinator the daemon starts as root for a kept transaction runs with nothing of the
// daemon's: its own session, /dev/null as descriptors 0 to 2 and nothing else open but the
// daemon's socket as 4, default signals, no way to gain privileges, the user's own groups and a
// fixed environment. The test reads the started child's /proc entries while it waits.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "daemon.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "process_runner.h"
#include "recovery.h"
#include "security_fixture.h"

namespace installhelper {
namespace {

using namespace std::chrono_literals;

// A user with a password entry, its own group and one supplementary group; removed afterwards.
class ThrowawayUser {
 public:
  ThrowawayUser() {
    uid_ = security::UnusedUser(64500);
    for (gid_t g = uid_ + 1; g < 65000 && !extra_; ++g) {
      if (::getgrgid(g) == nullptr && ::getpwuid(g) == nullptr) extra_ = g;
    }
    name_ = "fenra-sec-" + std::to_string(uid_);
    extraName_ = "fenra-sec-g" + std::to_string(extra_);
    ok_ = uid_ != 0 && extra_ != 0 &&
          e2e::RunProcess("/usr/sbin/groupadd", {"-g", std::to_string(uid_), name_}).exitCode == 0 &&
          e2e::RunProcess("/usr/sbin/groupadd", {"-g", std::to_string(extra_), extraName_}).exitCode == 0 &&
          e2e::RunProcess("/usr/sbin/useradd", {"-u", std::to_string(uid_), "-g", std::to_string(uid_), "-G",
                                                extraName_, "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                                                name_}).exitCode == 0;
  }
  ~ThrowawayUser() {
    e2e::RunProcess("/usr/sbin/userdel", {name_});
    e2e::RunProcess("/usr/sbin/groupdel", {extraName_});
    e2e::RunProcess("/usr/sbin/groupdel", {name_});
  }
  bool ok() const { return ok_; }
  uid_t uid() const { return uid_; }
  gid_t extra() const { return extra_; }

 private:
  uid_t uid_ = 0;
  gid_t extra_ = 0;
  std::string name_, extraName_;
  bool ok_ = false;
};

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      return v;
    }
  }
  return "";
}

TEST(RecoveryChildTest, TheStartedCoordinatorHoldsNothingOfTheDaemons) {
  if (::geteuid() != 0) GTEST_SKIP() << "starts coordinators as another user; needs root";
  ThrowawayUser user;
  ASSERT_TRUE(user.ok());
  operationfixture::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto store = TransactionStore::Open(dir.Join("state"));
  ASSERT_TRUE(store.ok());
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  // The stand-in coordinator records how it was started, then waits on descriptor 4.
  operationfixture::WriteFile(op.userDataPath + "/fake-coordinator-hang", "");
  ASSERT_EQ(e2e::RunProcess("/bin/chown", {"-R", std::to_string(user.uid()) + ":" + std::to_string(user.uid()),
                                           op.userDataPath}).exitCode, 0);
  TransactionRecord rec;
  rec.OperationID = op.operationId;
  rec.RequestDigest = op.requestDigest;
  rec.UID = user.uid();
  rec.UserDataPath = op.userDataPath;
  rec.CoordinatorSHA256 = base::Sha256Hex(operationfixture::ReadFile(FAKE_COORDINATOR));
  rec.State = std::string(TransactionOpen);
  rec.Install.Progress = std::string(StepFinished);
  base::UniqueFd coordinator(::open(FAKE_COORDINATOR, O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE((*store)->KeepSources(op.operationId, op.requestBytes, coordinator.get()));
  ASSERT_FALSE((*store)->Save(rec));

  std::mutex mu;
  std::string log;
  DaemonConfig config;
  config.SocketPath = dir.Join("helper.sock");
  config.ApplicationsDir = dir.Join("apps");
  config.BundleName = "Zantor Document.app";
  config.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    log += line + "\n";
  };
  auto daemon = Daemon::Start(config, std::move(*store), NewBundleEngine({}), OpenChecker(nullptr, {}));
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  RecoveryConfig rc;
  rc.SocketDirectory = dir.path();
  rc.SocketPrefix = "test";
  rc.MaxLaunches = 1;
  rc.LockWait = 200ms;
  // The coordinator never connects: stopping the recovery must end that wait (an hour otherwise).
  rc.ConnectTimeout = 1h;
  Recovery recovery(**daemon, rc);
  recovery.ScheduleKept();

  // The child's first line names its process; it then waits until the recovery ends.
  const std::string record = op.userDataPath + "/fake-coordinator.jsonl";
  auto until = std::chrono::steady_clock::now() + 60s;
  while (security::ReadFile(record).find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::string first = security::ReadFile(record);
  ASSERT_NE(first.find('\n'), std::string::npos) << log;
  const nlohmann::json started = nlohmann::json::parse(first.substr(0, first.find('\n')));
  const int pid = started.at("pid").get<int>();
  const std::string proc = "/proc/" + std::to_string(pid);

  const std::string status = security::ReadFile(proc + "/status");
  SCOPED_TRACE(status);
  EXPECT_EQ(statusField(status, "NSsid"), std::to_string(pid));  // a session of its own
  EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(status, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusField(status, "NoNewPrivs"), "1");
  const std::string id = std::to_string(user.uid());
  EXPECT_EQ(statusField(status, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(statusField(status, "Gid"), id + "\t" + id + "\t" + id + "\t" + id);
  std::istringstream groupsText(statusField(status, "Groups"));
  std::set<std::string> groups;
  for (std::string g; groupsText >> g;) groups.insert(g);
  EXPECT_EQ(groups, (std::set<std::string>{id, std::to_string(user.extra())}));
  // No controlling terminal (field 7 of stat).
  std::string stat = security::ReadFile(proc + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 7; ++i) rest >> field;
  EXPECT_EQ(field, "0");

  // Descriptors: 0 to 2 on /dev/null, 4 a socket, nothing else.
  std::map<int, std::string> fds;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof(target) - 1);
      fds[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    ::closedir(d);
  }
  ASSERT_EQ(fds.size(), 4u) << testing::PrintToString(fds);
  for (int fd : {0, 1, 2}) EXPECT_EQ(fds[fd], "/dev/null") << fd;
  EXPECT_EQ(fds[4].rfind("socket:", 0), 0u) << fds[4];

  // The environment is the fixed one.
  std::string environ = security::ReadFile(proc + "/environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_EQ(environ, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");

  recovery.Stop();
  (*daemon)->Stop();
}

}  // namespace
}  // namespace installhelper
