// The crash matrix: each program is killed at every durable system call of a clean run (see
// crashmatrix.h), the way forward the system defines is taken, and the invariants that make a
// crash harmless are checked on what is left. Each scenario prints its table. The quick build of
// this suite runs a spread subset of the install helper's points; the full build runs them all.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appbundle/appbundle.h"
#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "bundlearchive/bundlearchive.h"
#include "crashmatrix.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "process_runner.h"
#include "protocol/protocol.h"

namespace {

using crashmatrix::KillPoint;
using crashmatrix::Row;
using nlohmann::json;
using operationfixture::PreparedOperation;
using operationfixture::TempDir;
namespace settings = builddescription::settings;

#ifdef CRASH_MATRIX_FULL
constexpr size_t kHelperPoints = 0;  // all
#else
constexpr size_t kHelperPoints = 8;
#endif

const std::string kRavelon = RAVELON_BINARY;
constexpr int64_t kCoordinatorLogCap = 1048576;
constexpr int64_t kInstallerLogCap = 262144;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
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
    if (::getpwuid(uid) == nullptr && crashmatrix::ProcessesOf(uid).empty()) return uid;
  }
  return 0;
}

std::vector<std::string> asUser(uid_t user, std::vector<std::string> command) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                   "--clear-groups", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Temporary files left under root (the store writes "<prefix><random>.tmp").
std::vector<std::string> temporaryFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(entry.path());
  }
  return out;
}

// The invariants of an operation directory once the way forward has ended: one result bound to
// the terminal state, states never behind what the kill left, every journal line a state in
// order, no temporary files, diagnostics within their caps, the application answered.
struct OperationEvidence {
  int64_t sequenceAfterKill = 0;
  // Temporary files the killed process left: a process that dies mid-write leaves its temporary
  // file (dot-named, never read by the store); every later run must leave none of its own.
  std::vector<std::string> temporaryAfterKill;
  bool answered = false;  // a readiness byte reached the application in some run
};

std::vector<std::string> operationInvariants(const PreparedOperation& op, const OperationEvidence& evidence,
                                             std::string& final) {
  std::vector<std::string> broken;
  auto state = protocol::ParseOperationStateDocument(readFile(op.Path("state.json")));
  if (!state.ok()) {
    broken.push_back("state.json unreadable");
    return broken;
  }
  if (state->Sequence < evidence.sequenceAfterKill) broken.push_back("state went backwards");
  const bool terminal = std::find(protocol::TerminalPhases.begin(), protocol::TerminalPhases.end(), state->Phase) !=
                        protocol::TerminalPhases.end();
  if (!operationfixture::Exists(op.Path("result.json"))) {
    broken.push_back("no result");
    final = "(none) " + state->Phase;
  } else {
    auto result = protocol::ParseOperationResultDocument(readFile(op.Path("result.json")));
    if (!result.ok()) {
      broken.push_back("result unreadable");
    } else {
      final = result->Status;
      if (!terminal || result->Status != state->Phase) broken.push_back("result not bound to the terminal state");
    }
  }
  int results = 0;
  for (const std::string& name : operationfixture::ListDir(op.directory)) {
    const bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (name.find("result") != std::string::npos && !temporary) ++results;
  }
  if (results != 1) broken.push_back("result files: " + std::to_string(results));
  // Every journal line a state, in increasing sequence, none past state.json.
  std::istringstream journal(readFile(op.Path("journal.jsonl")));
  int64_t last = -1;
  for (std::string line; std::getline(journal, line);) {
    auto entry = protocol::ParseOperationStateDocument(line);
    if (!entry.ok()) {
      broken.push_back("journal line not a state");
      break;
    }
    if (entry->Sequence <= last || entry->Sequence > state->Sequence) broken.push_back("journal out of order");
    last = entry->Sequence;
  }
  for (const std::string& t : temporaryFiles(op.userDataPath)) {
    if (std::find(evidence.temporaryAfterKill.begin(), evidence.temporaryAfterKill.end(), t) ==
        evidence.temporaryAfterKill.end()) {
      broken.push_back("temporary file left by a run that was not killed");
    }
  }
  if (fileSize(op.Path("coordinator.jsonl")) > kCoordinatorLogCap) broken.push_back("coordinator log over cap");
  for (const char* log : {"target-installer.log", "rollback-installer.log"}) {
    if (fileSize(op.Path(log)) > kInstallerLogCap) broken.push_back(std::string(log) + " over cap");
  }
  if (!evidence.answered && !operationfixture::Exists(op.Path("result.json"))) {
    broken.push_back("application got neither answer nor result");
  }
  return broken;
}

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
    std::vector<std::string> command = {"/usr/bin/setpriv"};
    std::vector<std::string> coordinator = asUser(
        user_, {kRavelon, op.userDataPath, op.operationId, op.requestDigest, "--readiness-fd", "3"});
    command.insert(command.end(), coordinator.begin(), coordinator.end());
    if (!traceFile.empty()) {
      std::vector<std::string> strace = crashmatrix::StraceArgs(traceFile, point);
      command.insert(command.begin(), strace.begin(), strace.end());
    }
    std::vector<std::string> args(command.begin() + 1, command.end());
    e2e::ProcessOutcome out = e2e::RunProcess(command[0], args, /*withDescriptor3=*/true);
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
    if (!crashmatrix::ProcessesOf(user_).empty()) broken.push_back("stray process of the user");
  }

  Row ravelonRow(const std::string& root, const std::optional<KillPoint>& point) {
    Row row;
    row.point = point ? point->Label() : "clean";
    PreparedOperation op = operationfixture::PrepareOperation(root, {.journal = true});
    chownTree(root, user_);
    openToUser(root);
    OperationEvidence evidence;
    Run killed = runCoordinator(op, root + "/../trace", point);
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
};

TEST_F(CrashMatrix, CoordinatorRunPathRecoversFromAKillAtEveryDurableCall) {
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

}  // namespace
