// Real updates of the demo application as root: the application installed at its fixed path
// under /Applications, run as an unprivileged user, asks for an update; the real coordinator has
// the real install helper daemon install the signed artifact, relaunches the application and
// waits for its acknowledgement. Every case checks the result, the installed version, the
// processes alive afterwards, the journal and that nothing is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "httpserver/httpserver.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "updatemachine/updatemachine.h"

namespace {

using nlohmann::json;
using updatemachine::Machine;

const std::string A = "1.0.0";  // acknowledges
const std::string B = "1.1.0";  // acknowledges
const std::string C = "1.2.0";  // never acknowledges

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "operation ID DIGEST USERDATA" from the application's output.
struct Operation {
  std::string id, digest;
};
Operation operationOf(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    Operation op;
    if (words >> first >> op.id >> op.digest && first == "operation") return op;
  }
  return {};
}

// Every path under root (links not followed) whose name ends with one of the suffixes, or is a socket.
void leftoversUnder(const std::string& root, std::vector<std::string>& found) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      leftoversUnder(path, found);
    } else if (S_ISSOCK(st.st_mode) || name.find(".tmp") != std::string::npos) {
      found.push_back(path);
    }
  }
  ::closedir(dir);
}

class UpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs into /Applications and runs the install helper daemon; needs root";
    machine_ = std::make_unique<Machine>(updatemachine::Options{FENRA_INSTALL_HELPER, DEMO_ARTIFACT_DIR, dir_.path()});
    ASSERT_EQ(machine_->Refusal(), "");
    ASSERT_TRUE(machine_->Install(A));
    ASSERT_EQ(machine_->InstalledVersion(), A);
  }

  void TearDown() override {
    if (!machine_) return;
    if (HasFailure()) {
      std::cerr << "daemon log:\n" << readFile(machine_->DaemonLog());
      std::cerr << "application log:\n" << readFile(machine_->UserData() + "/zantor-document.log");
      for (const std::string& id : operations_) std::cerr << "journal " << id << ":\n" << readFile(dir(id) + "/coordinator.jsonl");
    }
    machine_.reset();
    struct stat st {};
    EXPECT_NE(::lstat(Machine::ApplicationPath().c_str(), &st), 0) << "the bundle was not removed";
    EXPECT_NE(::lstat(Machine::HelperSocketPath().c_str(), &st), 0) << "the helper socket is left";
  }

  std::string dir(const std::string& id) const { return machine_->UserData() + "/updater/operations/" + id; }

  // The update from the installed application; the operation it prepared.
  Operation request(const std::string& target, const std::string& rollback, int expectedExit,
                    const std::string& expectedLine, const std::vector<std::string>& extra = {}) {
    const updatemachine::Outcome out = machine_->RequestUpdate(target, rollback, extra);
    EXPECT_EQ(out.exitCode, expectedExit) << out.out << out.err;
    EXPECT_NE(out.out.find(expectedLine + "\n"), std::string::npos) << out.out << out.err;
    Operation op = operationOf(out.out);
    EXPECT_FALSE(op.id.empty()) << out.out << out.err;
    operations_.push_back(op.id);
    return op;
  }

  // Waits (bounded) for the published result.
  json result(const Operation& op, std::chrono::seconds bound = std::chrono::seconds(300)) {
    const std::string path = dir(op.id) + "/result.json";
    const auto until = std::chrono::steady_clock::now() + bound;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > until) return json();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return json::parse(readFile(path));
  }

  // Waits for every coordinator run of the operation to end.
  void coordinatorsEnded(const Operation& op) {
    for (const json& e : journal(op)) {
      if (e.value("event", "") == "process.started") {
        EXPECT_TRUE(Machine::WaitForExit(e.value("processId", 0), std::chrono::seconds(60)));
      }
    }
  }

  // The user's processes as "pid command line".
  std::vector<std::string> running() const {
    std::vector<std::string> out;
    for (pid_t pid : machine_->UserProcesses()) {
      std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out.push_back(std::to_string(pid) + " " + cmd);
    }
    return out;
  }

  // The coordinator's runtime actions in order, as "ACTION:EVENT" (event empty when it failed).
  std::vector<std::string> actions(const Operation& op) {
    std::vector<std::string> out;
    for (const json& e : journal(op)) {
      if (e.value("event", "") == "action.completed" && e.value("component", "") == "coordinator") {
        out.push_back(e["details"].value("action", "") + ":" + e["details"].value("event", ""));
      }
    }
    return out;
  }
  // The install helper's actions as the coordinator journaled them: "VERB ROLE STATUS".
  std::vector<std::string> helperActions(const Operation& op) {
    std::vector<std::string> out;
    for (const json& e : journal(op)) {
      if (e.value("event", "") == "action.completed" && e.value("component", "") == "helper") {
        const json& d = e["details"];
        out.push_back(d.value("verb", "") + " " + d.value("artifactRole", "") + " " + d.value("status", ""));
      }
    }
    return out;
  }

  // The events the application logged, for one pid: "version event".
  std::vector<std::string> applicationLog(pid_t pid) {
    std::vector<std::string> out;
    std::istringstream in(readFile(machine_->UserData() + "/zantor-document.log"));
    const std::string prefix = "pid=" + std::to_string(pid) + " version=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  // The one application process left running and what it logged; fails when there is not exactly one.
  std::vector<std::string> runningApplication() {
    std::vector<pid_t> apps = machine_->ApplicationProcesses();
    EXPECT_EQ(apps.size(), 1u) << testing::PrintToString(running());
    if (apps.size() != 1) return {};
    return applicationLog(apps[0]);
  }

  // Has the relaunched application hold its acknowledgement back (see the demo application).
  void hold(const std::string& mode) {
    ASSERT_EQ(updatemachine::RunAs(machine_->User(), machine_->Home(), "/bin/mkdir", {"-p", machine_->UserData()}).exitCode, 0);
    operationfixture::WriteFile(machine_->UserData() + "/hold-health", mode + "\n", 0644);
  }

  updatemachine::Outcome inspect(const Operation& op) {
    return updatemachine::RunAs(machine_->User(), machine_->Home(), Machine::ApplicationPath() + "/Contents/Resources/updater/ravelon",
                                {"inspect-operation", machine_->UserData(), op.id, op.digest});
  }

  // After a finished run: every coordinator ended, nothing but the application left running,
  // no socket or temporary file left.
  // known: what was there before and is not this run's to remove (a killed process's residue).
  void expectSettled(const Operation& op, bool preserved = false, const std::vector<std::string>& known = {}) {
    coordinatorsEnded(op);
    EXPECT_EQ(machine_->UserProcesses().size(), machine_->ApplicationProcesses().size()) << testing::PrintToString(running());
    std::vector<std::string> left = leftovers(preserved ? op.id : "");
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](const std::string& p) { return std::find(known.begin(), known.end(), p) != known.end(); }),
               left.end());
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  // (A coordinator may be writing the last line while a test polls: JsonLines leaves it.)
  std::vector<json> journal(const Operation& op) {
    return installhelperfixture::JsonLines(readFile(dir(op.id) + "/coordinator.jsonl"));
  }
  std::vector<std::string> events(const Operation& op) {
    std::vector<std::string> names;
    for (const json& e : journal(op)) names.push_back(e.value("event", ""));
    return names;
  }
  json firstEvent(const Operation& op, const std::string& name) {
    for (const json& e : journal(op)) {
      if (e.value("event", "") == name) return e;
    }
    return json();
  }

  // Sockets and temporary files under the user's data and /Applications, and the daemon's or a
  // health endpoint's working directories that outlived the run.
  // The bundle a transaction replaced stays beside the installed one when it was finalized to be
  // preserved (preservedBy: that operation).
  std::vector<std::string> leftovers(const std::string& preservedBy = "") {
    std::vector<std::string> found;
    leftoversUnder(machine_->UserData(), found);
    const std::string bundle = Machine::ApplicationPath().substr(std::string("/Applications/").size());
    for (const std::string& name : operationfixture::ListDir("/Applications")) {
      if (name != bundle && (preservedBy.empty() || name != "." + bundle + "." + preservedBy)) {
        found.push_back("/Applications/" + name);
      }
    }
    for (const std::string& name : operationfixture::ListDir("/tmp")) {
      struct stat st {};
      if (name.rfind("fenra-health-", 0) == 0 && ::lstat(("/tmp/" + name).c_str(), &st) == 0 &&
          st.st_uid == machine_->User()) {
        found.push_back("/tmp/" + name);
      }
    }
    return found;
  }

  operationfixture::TempDir dir_;
  std::unique_ptr<Machine> machine_;
  std::vector<std::string> operations_;
};

// Without an install helper the coordinator cannot even dial it: no helper took charge of the
// operation, so the run publishes RETRY_READY and writes the rejected readiness byte; nothing is
// installed and nothing is left running.
TEST_F(UpdateTest, HelperNotRunningIsRejectedWithTheOwnerAbsent) {
  const Operation op = request(B, A, 65, "update rejected RETRY_READY");
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "RETRY_READY");
  EXPECT_EQ(r["failure"].value("code", ""), "INTERNAL_FAILURE");
  EXPECT_EQ(r["failure"].value("phase", ""), "PREPARE_TO_QUIT");
  coordinatorsEnded(op);
  const json created = firstEvent(op, "runtime.created");
  ASSERT_TRUE(created.is_object());
  EXPECT_NE(created["details"].value("errorMessage", "").find("dial"), std::string::npos) << created.dump();
  const json handled = firstEvent(op, "runtime.failureHandled");
  ASSERT_TRUE(handled.is_object());
  EXPECT_EQ(handled["details"].value("ownerAbsent", false), true);
  const json signalled = firstEvent(op, "readiness.signalled");
  ASSERT_TRUE(signalled.is_object());
  EXPECT_EQ(signalled["details"].value("signal", ""), "rejected");
  const std::vector<std::string> expected = {"process.started", "operation.loaded", "runtime.created",
                                             "runtime.failureHandled", "readiness.signalled"};
  EXPECT_EQ(events(op), expected);
  EXPECT_EQ(machine_->InstalledVersion(), A);
  EXPECT_EQ(running(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A test process killed outright leaves its machine behind: the bundle under /Applications and
// its users. The next machine removes exactly what that claim names and starts clean, where it
// would otherwise refuse to touch the bundle for good.
TEST(MachineLeftoversTest, WhatAKilledTestLeftIsRemovedByTheNextMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs into /Applications; needs root";
  operationfixture::TempDir killedDir, dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Machine machine(updatemachine::Options{FENRA_INSTALL_HELPER, DEMO_ARTIFACT_DIR, killedDir.path()});
    if (machine.Refusal().empty() && machine.Install(A)) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the killed machine did not install";
  struct stat st {};
  ASSERT_EQ(::lstat(Machine::ApplicationPath().c_str(), &st), 0);
  std::string claimPath;
  for (const std::string& name : operationfixture::ListDir("/run")) {
    if (name.rfind("fenra-test-machine." + std::to_string(child) + ".", 0) == 0) claimPath = "/run/" + name;
  }
  ASSERT_NE(claimPath, "") << "the killed machine left no claim";
  const std::string claim = readFile(claimPath);
  ASSERT_NE(claim.find("installed"), std::string::npos) << claim;
  std::istringstream words(claim);
  std::string word, user;
  while (words >> word) {
    if (word == "user") words >> user;
  }
  ASSERT_NE(::getpwnam(user.c_str()), nullptr) << claim;

  Machine next(updatemachine::Options{FENRA_INSTALL_HELPER, DEMO_ARTIFACT_DIR, dir.path()});
  EXPECT_EQ(next.Refusal(), "");
  EXPECT_EQ(::getpwnam(user.c_str()), nullptr) << "the killed machine's user is left";
  EXPECT_NE(::lstat(claimPath.c_str(), &st), 0) << "the claim is left";
  ASSERT_TRUE(next.Install(A));
  EXPECT_EQ(next.InstalledVersion(), A);
}

// Waits (bounded) until the application's log has the line (after "pid=P version=").
bool logged(const std::string& userData, const std::string& line, std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::istringstream in(readFile(userData + "/zantor-document.log"));
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find(" version=");
      if (at != std::string::npos && l.substr(l.find(' ', at + 1) + 1) == line) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With the install helper daemon running.
class RealUpdateTest : public UpdateTest {
 protected:
  // The operation's only coordinator so far, once it journaled the start of the health wait, is
  // killed; started holds its pid.
  void killInTheHealthWait(const Operation& op, std::vector<pid_t>& started) {
    for (const json& e : journal(op)) {
      if (e.value("event", "") == "process.started") started.push_back(e.value("processId", 0));
    }
    ASSERT_EQ(started.size(), 1u);
    bool waiting = false;
    for (int i = 0; i < 12000 && !waiting; ++i) {
      for (const json& e : journal(op)) {
        if (e.value("event", "") == "action.started" && e["details"].value("action", "") == "WAIT_FOR_HEALTH") waiting = true;
      }
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);
    ASSERT_EQ(::kill(started[0], SIGKILL), 0);
    ASSERT_TRUE(Machine::WaitForExit(started[0], std::chrono::seconds(30)));
  }

  // The coordinator started after the killed one, once it waits for health again (0: none).
  pid_t rerunInTheHealthWait(const Operation& op, pid_t killed) {
    pid_t rerun = 0;
    for (int i = 0; i < 12000 && rerun == 0; ++i) {
      bool seen = false;
      for (const json& e : journal(op)) {
        if (e.value("event", "") == "process.started" && e.value("processId", 0) != killed) seen = true;
        if (seen && e.value("event", "") == "action.started" && e["details"].value("action", "") == "WAIT_FOR_HEALTH") {
          rerun = e.value("processId", 0);
        }
      }
      if (rerun == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rerun;
  }

  void SetUp() override {
    UpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(machine_->StartDaemon()) << readFile(machine_->DaemonLog());
  }
};

// A acknowledges nothing itself: it asks for B and quits; B is installed, relaunched, acknowledges
// and is answered ACCEPTED; the operation commits and B runs on.
TEST_F(RealUpdateTest, CommittedUpdate) {
  const Operation op = request(B, A, 0, "update ready");
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "COMMITTED") << r.dump();
  EXPECT_EQ(machine_->InstalledVersion(), B);
  const std::vector<std::string> expected = {
      "WAIT_FOR_PROCESSES:PROCESSES_EXITED", "PREPARE_INSTALL:INSTALL_PREPARED",
      "INSTALL:INSTALL_SUCCEEDED",           "VERIFY_INSTALLED_VERSION:TARGET_VERIFIED",
      "LAUNCH_TARGET:TARGET_LAUNCHED",       "WAIT_FOR_HEALTH:HEALTH_ACKNOWLEDGED"};
  coordinatorsEnded(op);
  EXPECT_EQ(actions(op), expected);
  EXPECT_EQ(helperActions(op), (std::vector<std::string>{"prepare  succeeded", "install target succeeded",
                                                         "finalize  succeeded"}));
  const std::vector<std::string> events = this->events(op);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "process.started");
  EXPECT_EQ(events.back(), "process.completed");
  EXPECT_EQ(firstEvent(op, "process.completed")["details"].value("outcome", ""), "committed");
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), B + " health ACCEPTED"), log.end()) << testing::PrintToString(log);
  expectSettled(op);
  const updatemachine::Outcome after = inspect(op);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, "{\"status\":\"COMPLETED\"}\n");
}

// C never acknowledges: the coordinator waits out the health timeout, terminates C, rolls back to
// A and relaunches it. While it waits, inspect-operation sees the operation LIVE.
TEST_F(RealUpdateTest, SilentTargetIsTerminatedAndRolledBack) {
  const Operation op = request(C, A, 0, "update ready", {"--health-timeout-ms=4000"});
  // The silent target is running once it logged that it stays silent; the coordinator holds the
  // operation until the timeout.
  std::vector<std::string> silent;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    const std::string log = readFile(machine_->UserData() + "/zantor-document.log");
    if (log.find("version=" + C + " health silent") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const updatemachine::Outcome during = inspect(op);
  EXPECT_EQ(during.exitCode, 0) << during.err;
  const json live = json::parse(during.out, nullptr, false);
  EXPECT_EQ(live.value("status", ""), "LIVE") << during.out;
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "ROLLED_BACK") << r.dump();
  EXPECT_EQ(machine_->InstalledVersion(), A);
  const std::vector<std::string> expected = {
      "WAIT_FOR_PROCESSES:PROCESSES_EXITED", "PREPARE_INSTALL:INSTALL_PREPARED",
      "INSTALL:INSTALL_SUCCEEDED",           "VERIFY_INSTALLED_VERSION:TARGET_VERIFIED",
      "LAUNCH_TARGET:TARGET_LAUNCHED",       "WAIT_FOR_HEALTH:TARGET_FAILED",
      "ROLLBACK:ROLLBACK_SUCCEEDED",         "VERIFY_ROLLBACK:ROLLBACK_VERIFIED",
      "LAUNCH_LKG:LKG_LAUNCHED"};
  coordinatorsEnded(op);
  EXPECT_EQ(actions(op), expected);
  EXPECT_EQ(helperActions(op), (std::vector<std::string>{"prepare  succeeded", "install target succeeded",
                                                         "rollback rollback succeeded", "finalize  succeeded"}));
  EXPECT_EQ(firstEvent(op, "process.completed")["details"].value("outcome", ""), "nonCommitted");
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), A + " running"), log.end()) << testing::PrintToString(log);
  // The silent target was terminated: no process of it is left.
  for (pid_t pid : machine_->UserProcesses()) {
    for (const std::string& line : applicationLog(pid)) EXPECT_EQ(line.rfind(C, 0), std::string::npos) << pid << " " << line;
  }
  expectSettled(op, true);
  EXPECT_EQ(inspect(op).out, "{\"status\":\"COMPLETED\"}\n");
}

// An artifact that is not the signed one is refused when the install helper opens the operation:
// the run ends RETRY_READY and nothing is installed. The helper was reached, so the run does not
// claim that no helper took charge: the readiness pipe ends without a byte.
TEST_F(RealUpdateTest, CorruptArtifactIsRefusedAtOpen) {
  std::string bytes = readFile(machine_->Artifact(B));
  ASSERT_GT(bytes.size(), 100u);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  const std::string corrupt = machine_->Work("corrupt.tar.gz");
  operationfixture::WriteFile(corrupt, bytes, 0644);
  const Operation op = request(B, A, 70, "update stopped 70", {"--target-installer=" + corrupt});
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "RETRY_READY") << r.dump();
  EXPECT_EQ(machine_->InstalledVersion(), A);
  coordinatorsEnded(op);
  EXPECT_FALSE(firstEvent(op, "readiness.signalled").is_object());
  ASSERT_TRUE(firstEvent(op, "runtime.failureHandled").is_object());
  EXPECT_EQ(actions(op), std::vector<std::string>{});
  EXPECT_NE(readFile(machine_->DaemonLog()).find("refused at releaseAuthorization"), std::string::npos);
  expectSettled(op);
  EXPECT_EQ(machine_->UserProcesses(), std::vector<pid_t>{});
}

// The relaunched target holds its acknowledgement back; meanwhile an acknowledgement with a wrong
// nonce (from the target) and one from another process of the user (with the target's launch
// arguments) are both refused. Released, the target's own acknowledgement commits the operation.
TEST_F(RealUpdateTest, WrongNonceAndWrongProcessAreRejected) {
  hold("wrong-nonce");
  const Operation op = request(B, A, 0, "update ready");
  ASSERT_TRUE(logged(machine_->UserData(), "health held"));
  EXPECT_TRUE(logged(machine_->UserData(), "health wrong-nonce REJECTED", std::chrono::seconds(0)));
  const std::vector<pid_t> targets = machine_->ApplicationProcesses();
  ASSERT_EQ(targets.size(), 1u);
  // Another process with the target's launch arguments and its own copy of the request.
  std::string cmdline = readFile("/proc/" + std::to_string(targets[0]) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  args.erase(args.begin());
  const std::string other = machine_->Home() + "/other";
  const std::string otherOperation = other + "/updater/operations/" + op.id;
  ASSERT_EQ(updatemachine::RunAs(machine_->User(), machine_->Home(), "/bin/mkdir", {"-p", otherOperation}).exitCode, 0);
  ASSERT_EQ(updatemachine::RunAs(machine_->User(), machine_->Home(), "/bin/cp",
                                 {dir(op.id) + "/request.json", otherOperation + "/request.json"})
                .exitCode,
            0);
  args.push_back("--user-data=" + other);
  const updatemachine::Outcome impostor =
      updatemachine::RunAs(machine_->User(), machine_->Home(), Machine::ApplicationExecutable(), args);
  EXPECT_EQ(impostor.exitCode, 65) << impostor.out << impostor.err;
  EXPECT_NE(impostor.out.find("health REJECTED\n"), std::string::npos) << impostor.out << impostor.err;
  ASSERT_EQ(updatemachine::Run("/bin/rm", {"-rf", other}).exitCode, 0);

  ::unlink((machine_->UserData() + "/hold-health").c_str());
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "COMMITTED") << r.dump();
  EXPECT_EQ(r["targetProcess"].value("pid", 0), targets[0]);
  EXPECT_EQ(machine_->InstalledVersion(), B);
  coordinatorsEnded(op);
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), B + " health ACCEPTED"), log.end()) << testing::PrintToString(log);
  EXPECT_EQ(firstEvent(op, "process.completed")["details"].value("outcome", ""), "committed");
  expectSettled(op);
}

// The coordinator is killed while it waits for the target's health. The install helper, as the
// recovery authority, starts it again for the same operation (as the user, from root); the rerun
// creates the health endpoint anew, the held target acknowledges to it and the operation commits.
TEST_F(RealUpdateTest, CoordinatorKilledInTheHealthWaitIsRerunAndCommits) {
  hold("hold");
  const Operation op = request(B, A, 0, "update ready");
  ASSERT_TRUE(logged(machine_->UserData(), "health held"));
  std::vector<pid_t> started;
  ASSERT_NO_FATAL_FAILURE(killInTheHealthWait(op, started));

  // The rerun waits for health again before the target is released.
  const pid_t rerun = rerunInTheHealthWait(op, started[0]);
  ASSERT_NE(rerun, 0) << readFile(machine_->DaemonLog());
  ::unlink((machine_->UserData() + "/hold-health").c_str());
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "COMMITTED") << r.dump();
  EXPECT_EQ(machine_->InstalledVersion(), B);
  coordinatorsEnded(op);
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), B + " health ACCEPTED"), log.end()) << testing::PrintToString(log);
  const std::vector<std::string> helper = helperActions(op);
  ASSERT_FALSE(helper.empty());
  EXPECT_EQ(helper.back(), "finalize  succeeded");
  EXPECT_EQ(events(op).back(), "process.completed");
  expectSettled(op);
}

// C never acknowledges; the coordinator is killed once it has started the rollback. The install
// helper finishes the rollback it was asked for and, as the root recovery authority, starts the
// coordinator again for the operation; that run finishes the pending rollback, relaunches A and
// publishes ROLLED_BACK.
TEST_F(RealUpdateTest, RecoveryByTheInstallHelperFinishesAPendingRollback) {
  const Operation op = request(C, A, 0, "update ready", {"--health-timeout-ms=2000"});
  pid_t first = 0;
  for (int i = 0; i < 12000 && first == 0; ++i) {
    for (const json& e : journal(op)) {
      if (e.value("event", "") == "action.started" && e["details"].value("action", "") == "ROLLBACK") {
        first = e.value("processId", 0);
      }
    }
    if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Machine::WaitForExit(first, std::chrono::seconds(30)));

  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "ROLLED_BACK") << r.dump();
  EXPECT_EQ(r.value("restoredVersion", ""), A);
  EXPECT_EQ(machine_->InstalledVersion(), A);
  coordinatorsEnded(op);
  std::vector<pid_t> runs;
  for (const json& e : journal(op)) {
    if (e.value("event", "") == "process.started") runs.push_back(e.value("processId", 0));
  }
  ASSERT_EQ(runs.size(), 2u);
  // The second run is the recovery run: it was started with the install helper's private socket.
  bool recovered = false;
  for (const json& e : journal(op)) {
    if (e.value("processId", 0) == runs[1] && e.value("event", "") == "process.completed") {
      recovered = e["details"].value("outcome", "") == "nonCommitted";
    }
  }
  EXPECT_TRUE(recovered);
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), A + " running"), log.end()) << testing::PrintToString(log);
  expectSettled(op, true);
}

// The pids of the children of parent (from /proc).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const std::string& name : operationfixture::ListDir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream in(readFile("/proc/" + name + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PPid:", 0) == 0 && std::atoi(line.c_str() + 5) == parent) out.push_back(std::atoi(name.c_str()));
    }
  }
  return out;
}

// The install helper and the coordinator die while the install is in flight; the helper's record
// is left saying the staged bundle was being swapped into place, so which bundle is installed is
// not known to it. Restarted, the helper starts the coordinator for the operation again; asked to
// install once more it answers MUTATION_OUTCOME_UNKNOWN and the coordinator reconciles from the
// bundle it finds: the last known good (the swap never happened) or the target (it did), which it
// then launches and commits.
TEST_F(RealUpdateTest, MutationOutcomeUnknownIsReconciledFromTheInstalledBundle) {
  struct Case {
    std::string name;
    bool swapped;
    std::string reconciled;
  } cases[] = {
      {"the swap never happened", false, "RECONCILE_INSTALL:RECONCILED_LKG_INSTALLED"},
      {"the swap happened", true, "RECONCILE_INSTALL:RECONCILED_TARGET_INSTALLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!machine_->DaemonRunning()) {
      ASSERT_TRUE(machine_->StartDaemon());
    }
    ASSERT_TRUE(machine_->Install(A));
    const Operation op = request(B, A, 0, "update ready");
    pid_t coordinator = 0;
    for (int i = 0; i < 60000 && coordinator == 0; ++i) {
      for (const json& e : journal(op)) {
        if (e.value("event", "") == "action.started" && e["details"].value("action", "") == "INSTALL") {
          coordinator = e.value("processId", 0);
        }
      }
      if (coordinator == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(coordinator, 0);
    // Frozen first, so that none of them acts on another's end: the coordinator must not see the
    // helper go away (and carry the operation on), nor the helper the coordinator.
    ::kill(coordinator, SIGSTOP);
    const pid_t daemon = machine_->DaemonPid();
    ::kill(daemon, SIGSTOP);
    const std::vector<pid_t> unpacking = childrenOf(daemon);
    for (pid_t pid : unpacking) ::kill(pid, SIGSTOP);
    machine_->KillDaemon();
    for (pid_t pid : unpacking) ::kill(pid, SIGKILL);
    ::kill(coordinator, SIGKILL);
    ASSERT_TRUE(Machine::WaitForExit(coordinator, std::chrono::seconds(30)));
    for (pid_t pid : unpacking) ASSERT_TRUE(Machine::WaitForExit(pid, std::chrono::seconds(30)));
    // What the killed processes left (a temporary file of a write they were in) and the bundle an
    // earlier case preserved are theirs; the rerun must leave nothing further.
    const std::vector<std::string> residue = leftovers(op.id);

    json record = json::parse(readFile(machine_->TransactionRecordPath(op.id)));
    record["install"]["progress"] = "swapping";
    record["install"]["answer"] = nullptr;
    operationfixture::WriteFile(machine_->TransactionRecordPath(op.id), record.dump(), 0600);
    if (c.swapped) {
      ASSERT_TRUE(machine_->Install(B));
    }

    ASSERT_TRUE(machine_->StartDaemon());
    const json r = result(op);
    coordinatorsEnded(op);
    const std::vector<std::string> acts = actions(op);
    EXPECT_NE(std::find(acts.begin(), acts.end(), "INSTALL:MUTATION_OUTCOME_UNKNOWN"), acts.end())
        << testing::PrintToString(acts);
    EXPECT_NE(std::find(acts.begin(), acts.end(), c.reconciled), acts.end()) << testing::PrintToString(acts);
    if (c.swapped) {
      EXPECT_EQ(r.value("status", ""), "COMMITTED") << r.dump();
      EXPECT_EQ(machine_->InstalledVersion(), B);
      const std::vector<std::string> log = runningApplication();
      EXPECT_NE(std::find(log.begin(), log.end(), B + " health ACCEPTED"), log.end()) << testing::PrintToString(log);
    } else {
      // Nothing changed: the operation may be tried again.
      EXPECT_EQ(r.value("status", ""), "RETRY_READY") << r.dump();
      EXPECT_EQ(machine_->InstalledVersion(), A);
    }
    expectSettled(op, true, residue);
    machine_->KillUserProcesses();
  }
}

}  // namespace

namespace {

// The operation id from the Updater-based application's "operation ID" line.
std::string updaterOperation(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("operation ", 0) == 0 && line.find(' ', 10) == std::string::npos) return line.substr(10);
  }
  return "";
}

}  // namespace

// Through the Updater, from a served feed: A checks, downloads and installs B and quits; the
// coordinator is killed while it waits for B's health. The user's next start of the application
// finds the operation in its user data (the coordinator is started again: by the install helper,
// the recovery authority once a bundle was swapped, or by that start when it comes first) and
// waits for it; released, B acknowledges, and the commit is reported once: by that start or by
// the relaunched B, whichever asks first. A start after it reports nothing.
TEST_F(RealUpdateTest, UpdaterFindsTheOperationAfterItsCoordinatorWasKilledInTheHealthWait) {
  const std::string site = machine_->Work("site");
  ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
  for (const std::string& v : {A, B}) {
    const updatemachine::Outcome published =
        updatemachine::Run(FENRA_RELEASE, {"publish", "--key", machine_->ReleaseKey(), "--feed", site, "--artifact",
                                           machine_->Artifact(v), "--version", v, "--channel", "stable"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }
  testhttp::Server server(site);
  const std::vector<std::string> update = {"--update", "--feed=" + server.URL("feed.json"),
                                           "--trusted-key=" + machine_->TrustedKey()};
  hold("hold");
  const updatemachine::Outcome asked =
      updatemachine::RunAs(machine_->User(), machine_->Home(), Machine::ApplicationExecutable(), update);
  ASSERT_EQ(asked.exitCode, 0) << asked.out << asked.err;
  ASSERT_NE(asked.out.find("update ready\n"), std::string::npos) << asked.out << asked.err;
  Operation op;
  op.id = updaterOperation(asked.out);
  ASSERT_FALSE(op.id.empty()) << asked.out;
  operations_.push_back(op.id);
  op.digest = base::Sha256Hex(readFile(dir(op.id) + "/request.json"));
  ASSERT_TRUE(logged(machine_->UserData(), "health held"));

  std::vector<pid_t> started;
  ASSERT_NO_FATAL_FAILURE(killInTheHealthWait(op, started));

  // The user starts the application again (it then asks the feed, which has nothing newer).
  updatemachine::Outcome next;
  std::thread user([&] {
    next = updatemachine::RunAs(machine_->User(), machine_->Home(), Machine::ApplicationExecutable(), update);
  });
  // A coordinator runs the operation again and waits for health before the target is released.
  const pid_t rerun = rerunInTheHealthWait(op, started[0]);
  ::unlink((machine_->UserData() + "/hold-health").c_str());
  user.join();
  ASSERT_NE(rerun, 0) << readFile(machine_->DaemonLog());
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("no update\n"), std::string::npos) << next.out << next.err;
  EXPECT_TRUE(logged(machine_->UserData(), "last update: committed " + B));
  const json r = result(op);
  EXPECT_EQ(r.value("status", ""), "COMMITTED") << r.dump();
  EXPECT_EQ(machine_->InstalledVersion(), B);
  struct stat st {};
  EXPECT_NE(::lstat((machine_->UserData() + "/updater/pending.json").c_str(), &st), 0);

  // Reported once: the start after it has nothing to report.
  const updatemachine::Outcome after =
      updatemachine::RunAs(machine_->User(), machine_->Home(), Machine::ApplicationExecutable(), update);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out.find("last update:"), std::string::npos) << after.out;
  const std::string all = readFile(machine_->UserData() + "/zantor-document.log");
  size_t reports = 0;
  for (size_t at = all.find("last update:"); at != std::string::npos; at = all.find("last update:", at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << all;
  coordinatorsEnded(op);
  const std::vector<std::string> log = runningApplication();
  EXPECT_NE(std::find(log.begin(), log.end(), B + " health ACCEPTED"), log.end()) << testing::PrintToString(log);
  expectSettled(op);
}
