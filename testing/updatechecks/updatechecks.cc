/*
 * Judges an update by what it left behind: the operation's directory, the daemon's log and
 * transaction record, /Applications and the running processes. The checks append a sentence to a
 * list for what they find wrong and mostly carry on, so one run can report several faults. After a
 * kill, WayForward waits for the daemon and reruns the coordinator until a result exists, noting
 * in the evidence whether a rerun signalled readiness. UpdateInvariants then takes that evidence
 * and the text WayForward returned, in which it looks for the word "settle". It starts with
 * OperationInvariants, which needs only the operation's files, goes on to the whole machine, and
 * ends by starting the coordinator once more.
 */
#include "updatechecks/updatechecks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "appbundle/appbundle.h"
#include "builddescription/build_settings.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"

namespace updatechecks {
namespace {

namespace settings = builddescription::settings;
using updatemachine::Machine;

// Caps are in bytes, 1 MiB here and 256 KiB below. A log of exactly the cap passes; one byte more
// is reported.
constexpr int64_t kCoordinatorLogCap = 1048576;
constexpr int64_t kInstallerLogCap = 262144;
// How long a process of the user that is still there after the update may take to end.
constexpr std::chrono::seconds kStrayBound{10};
const std::string kBundle(settings::kApplicationBundleName);

// Gives -1 when the path cannot be examined, so a log that was not written counts as below its
// cap. A symbolic link is measured itself, not what it points to.
int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Value of one line of /proc/<pid>/status. The colon is part of the match, so a field whose name
// merely begins the same is not taken. For "TracerPid:\t42" the search for the value starts at
// index 10, skips the tab and returns "42". A process that has gone reads as an empty file and
// gives "".
std::string procField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      const size_t from = line.find_first_not_of(" \t", field.size() + 1);
      return from == std::string::npos ? "" : line.substr(from);
    }
  }
  return "";
}

// The exit code stays -1 when the pipe or the spawn failed, and also when a signal ended the
// program, so -1 means that no exit code was obtained.
struct Rerun {
  int exitCode = -1;
  bool answered = false;  // a readiness byte arrived on descriptor 3
};

// argv run to its end with the write end of a pipe as descriptor 3, standard streams on /dev/null.
Rerun runWithReadiness(const std::vector<std::string>& argv) {
  Rerun rerun;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the copy made as
  // descriptor 3 does not carry the flag and stays open there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return rerun;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc == 0) {
    char buf[64];
    // Reads until end of stream, which comes only when no process holds the write end any more.
    // The parent's own copy therefore has to be closed first, or this would block for ever. A
    // descendant that inherited descriptor 3 also keeps the loop going. An interrupted read is
    // retried.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) rerun.answered = true;
      if (n < 0 && errno != EINTR) break;
    }
    int status = 0;
    // Reaped only after the pipe has ended; an interrupted wait is repeated so that no zombie
    // stays behind and the status is the real one.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) rerun.exitCode = WEXITSTATUS(status);
  }
  ::close(pipeFds[0]);
  return rerun;
}

}  // namespace

// A missing or unreadable file gives an empty string, not an error. Callers rely on this: a
// process that vanished has an empty comm, and an absent document shows up as one that does not
// parse.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths of the files below root whose name ends in ".tmp". A root that does not exist gives an
// empty list, since the error code takes the failure in place of an exception.
std::vector<std::string> TemporaryFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    const std::string name = entry.path().filename();
    // The length test leaves out a file called just ".tmp"; something has to stand before the
    // suffix.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(entry.path());
  }
  return out;
}

// Checks that hold for an operation however it ended. An unreadable state.json ends the checks at
// once, because the phase and sequence comparisons below need it. The final text gets the result's
// status, or "(none)" and the phase when there is no result; it is left as it was when either
// document cannot be parsed.
std::vector<std::string> OperationInvariants(const PreparedOperation& op, const OperationEvidence& evidence,
                                             std::string& final) {
  std::vector<std::string> broken;
  auto state = protocol::ParseOperationStateDocument(ReadFile(op.Path("state.json")));
  if (!state.ok()) {
    broken.push_back("state.json unreadable");
    return broken;
  }
  // An equal sequence is accepted: nothing need have been written since the kill.
  if (state->Sequence < evidence.sequenceAfterKill) broken.push_back("state went backwards");
  const bool terminal = std::find(protocol::TerminalPhases.begin(), protocol::TerminalPhases.end(), state->Phase) !=
                        protocol::TerminalPhases.end();
  if (!operationfixture::Exists(op.Path("result.json"))) {
    broken.push_back("no result");
    final = "(none) " + state->Phase;
  } else {
    auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
    if (!result.ok()) {
      broken.push_back("result unreadable");
    } else {
      final = result->Status;
      // The state has to be in a terminal phase and the result has to name that very phase. A
      // result beside a state still under way fails, even when its status is a valid one.
      if (!terminal || result->Status != state->Phase) broken.push_back("result not bound to the terminal state");
    }
  }
  int results = 0;
  // Counts every name containing "result", so a second result under another name is noticed too.
  // With result.json and result.json.tmp the count is 1, because temporary files are judged
  // separately below.
  for (const std::string& name : operationfixture::ListDir(op.directory)) {
    const bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (name.find("result") != std::string::npos && !temporary) ++results;
  }
  if (results != 1) broken.push_back("result files: " + std::to_string(results));
  // Every journal line a state, in increasing sequence, none past state.json (after a power cut a
  // line of zeros is what the device kept of an entry that was never flushed).
  std::istringstream journal(ReadFile(op.Path("journal.jsonl")));
  int64_t last = -1;
  for (std::string line; std::getline(journal, line);) {
    // Only a line made wholly of zero bytes is passed over, and only after a power cut. An empty
    // line still goes to the parser.
    if (evidence.powerCut && !line.empty() && line.find_first_not_of('\0') == std::string::npos) continue;
    auto entry = protocol::ParseOperationStateDocument(line);
    if (!entry.ok()) {
      std::string shown;
      // The bytes are taken as unsigned so that those from 0x80 up print as two hex digits and are
      // not sign-extended. A zero byte shows as \x00, and at most 48 bytes of the line are shown.
      for (unsigned char c : line.substr(0, 48)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        shown += hex;
      }
      broken.push_back("journal line not a state: " + shown);
      break;
    }
    if (entry->Sequence <= last || entry->Sequence > state->Sequence) broken.push_back("journal out of order");
    last = entry->Sequence;
  }
  // Files already there right after the kill are excused as the killed run's own; one that
  // appeared later comes from a run that was allowed to finish and should have cleaned up.
  for (const std::string& t : TemporaryFiles(op.userDataPath)) {
    if (!contains(evidence.temporaryAfterKill, t)) broken.push_back("temporary file left by a run that was not killed: " + t);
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

// Running coordinators of the machine's user, found by process name. With a tracer other than 0,
// only those traced by that process count.
std::vector<pid_t> UpdateChecks::Coordinators(pid_t tracer) const {
  std::vector<pid_t> out;
  for (pid_t pid : machine_.UserProcesses()) {
    std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    // The kernel ends comm with a newline, hence the one in the comparison. A process that ended
    // since the listing reads as empty and is skipped.
    if (comm != "ravelon\n") continue;
    if (tracer != 0 && procField(pid, "TracerPid") != std::to_string(tracer)) continue;
    out.push_back(pid);
  }
  return out;
}

// Finds the operation in a program's output by the first line of the form "operation <id>
// <digest>"; further words on that line are ignored. The paths are derived from the id and the
// machine's user data, without checking that the directory exists.
std::optional<PreparedOperation> UpdateChecks::OperationOf(const std::string& out) const {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    PreparedOperation op;
    if (words >> first >> op.operationId >> op.requestDigest && first == "operation") {
      op.userDataPath = machine_.UserData();
      op.directory = op.userDataPath + "/updater/operations/" + op.operationId;
      return op;
    }
  }
  return std::nullopt;
}

// Parsing with exceptions turned off yields a discarded value for bad or empty text. That becomes
// an empty object, so callers can look up keys without asking first whether a record exists.
nlohmann::json UpdateChecks::Record(const PreparedOperation& op) const {
  nlohmann::json j = nlohmann::json::parse(ReadFile(machine_.TransactionRecordPath(op.operationId)), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// True while the transaction is open and its install or rollback step has at least begun to swap
// bundles. An open record whose steps have not got that far owes nothing, and neither does a
// missing one, whose state reads as "".
bool UpdateChecks::DaemonOwes(const PreparedOperation& op) const {
  nlohmann::json r = Record(op);
  auto changed = [&](const char* step) {
    if (!r.contains(step) || !r[step].is_object()) return false;
    const std::string progress = r[step].value("progress", "");
    return progress == "swapping" || progress == "finished";
  };
  return r.value("state", "") == "open" && (changed("install") || changed("rollback"));
}

// The operation's lines in the daemon's log from a byte offset on, so that a caller can leave out
// what was logged before its round.
std::vector<std::string> UpdateChecks::DaemonLines(const PreparedOperation& op, size_t offset) const {
  std::vector<std::string> out;
  const std::string log = ReadFile(machine_.DaemonLog());
  // An offset at or past the end gives no lines; substr would throw for one beyond the end.
  std::istringstream in(offset < log.size() ? log.substr(offset) : "");
  for (std::string line; std::getline(in, line);) {
    // The colon after the id keeps an operation whose id merely begins with this one from
    // matching.
    if (line.find("operation " + op.operationId + ":") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Recognises by the daemon's own wording that it will do no more for this operation. The phrases
// must match its log messages: if one is reworded there, WayForward waits out its whole bound.
bool UpdateChecks::DaemonGaveUp(const PreparedOperation& op, size_t offset) const {
  for (const std::string& line : DaemonLines(op, offset)) {
    for (const char* end : {"left open for repair", "recovery coordinators; left for repair",
                            "coordinator is missing or altered", "no coordinator to start"}) {
      if (line.find(end) != std::string::npos) return true;
    }
  }
  return false;
}

// Returns a text of the steps taken, such as "rerun(exit 0); daemon settle+finalize", or "none".
// The word "settle" in it has meaning for UpdateInvariants, which then accepts an operation left
// for repair.
std::string UpdateChecks::WayForward(const PreparedOperation& op, size_t logFrom, OperationEvidence& evidence,
                                     std::vector<std::string>& broken, std::chrono::seconds bound) const {
  std::string path;
  int refusedWhileServed = 0;
  // Four reruns count. A rerun refused because the daemon was still serving the operation is given
  // back, at most eight times, so twelve are started at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Waits until no coordinator runs and the daemon either owes nothing or has given up.
    // Rerunning earlier would compete with the daemon's own recovery.
    const bool settled = installhelperfixture::Eventually(
        [&] { return Coordinators().empty() && (!DaemonOwes(op) || DaemonGaveUp(op, logFrom)); }, bound);
    if (!settled) {
      broken.push_back("the daemon's recovery did not end");
      break;
    }
    if (operationfixture::Exists(op.Path("result.json"))) break;
    // The wait above succeeded, so a daemon that still owes something here has given up; a rerun
    // is not attempted.
    if (DaemonOwes(op)) {
      broken.push_back("the daemon left the operation for repair");
      break;
    }
    // In the user's environment, as the application would start it.
    const Rerun again = runWithReadiness(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(machine_.User()), "--regid=" + std::to_string(machine_.User()),
         "--clear-groups", "--", "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + machine_.Home(),
         Machine::ApplicationPath() + "/Contents/Resources/updater/ravelon", op.userDataPath, op.operationId,
         op.requestDigest, "--readiness-fd", "3"});
    // Only ever set, not cleared: one answer from any rerun satisfies the check in
    // OperationInvariants that the application got an answer or a result.
    if (again.answered) evidence.answered = true;
    path += std::string(path.empty() ? "" : "+") + "rerun(exit " + std::to_string(again.exitCode) + ")";
    const std::vector<std::string> said = DaemonLines(op, logFrom);
    if (refusedWhileServed < 8 && !said.empty() && said.back().find("already being served") != std::string::npos) {
      ++refusedWhileServed;
      --attempt;
      // Holds the next attempt until the daemon logs something more about this operation. When the
      // bound passes first the loop goes on all the same.
      installhelperfixture::Eventually([&] { return DaemonLines(op, logFrom).size() > said.size(); }, bound);
    }
  }
  std::string daemon;
  for (const std::string& line : DaemonLines(op, logFrom)) {
    // Reduces the daemon's log lines to short step names, in the order logged; lines matching none
    // of the phrases are dropped.
    const char* step = line.find(" to settle") != std::string::npos                ? "settle"
                       : line.find(" to recover on ") != std::string::npos         ? "recover"
                       : line.find("result found, finalized") != std::string::npos ? "finalize"
                                                                                    : nullptr;
    if (step) daemon += std::string(daemon.empty() ? "" : "+") + step;
  }
  if (!daemon.empty()) path += std::string(path.empty() ? "" : "; ") + "daemon " + daemon;
  return path.empty() ? "none" : path;
}

// The version that the application logged at its start under this process id, or "" when it logged
// none. The prefix runs up to "version=", so process 4 does not match a line of process 42.
std::string UpdateChecks::VersionOf(pid_t pid) const {
  std::istringstream in(ReadFile(machine_.UserData() + "/zantor-document.log"));
  const std::string prefix = "pid=" + std::to_string(pid) + " version=";
  std::string version;
  // The last start of that process id: ids come round again over many updates.
  for (std::string line; std::getline(in, line);) {
    // The version ends at the next space. Without one the count becomes very large and substr
    // stops at the end of the line.
    if (line.rfind(prefix, 0) == 0) version = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  }
  return version;
}

// Gathers what processes may leave in three places: sockets and temporary files in the user data,
// health endpoints in /tmp, and recovery entries in /var/run. Callers subtract what was there
// right after a kill.
std::vector<std::string> UpdateChecks::Leftovers() const {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.UserData(), ec)) {
    const std::string name = entry.path().filename();
    if (entry.is_socket() || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)) {
      found.push_back(entry.path());
    }
  }
  for (const std::string& name : operationfixture::ListDir("/tmp")) {
    struct stat st {};
    // /tmp is shared, so only entries owned by the machine's user count; one that disappears
    // between the listing and the lstat is skipped.
    if (name.rfind("fenra-health-", 0) == 0 && ::lstat(("/tmp/" + name).c_str(), &st) == 0 &&
        st.st_uid == machine_.User()) {
      found.push_back("/tmp/" + name);
    }
  }
  const std::string recoveryPrefix = std::string(settings::kHelperDaemonLabel) + ".recovery-";
  for (const std::string& name : operationfixture::ListDir("/var/run")) {
    if (name.rfind(recoveryPrefix, 0) == 0) found.push_back("/var/run/" + name);
  }
  return found;
}

// Run this once recovery is over. It appends to the broken list and extends the final text with
// what runs. The two lists taken after the kill excuse only what they name.
void UpdateChecks::UpdateInvariants(const Expected& expected, const PreparedOperation& op,
                                    const OperationEvidence& evidence,
                                    const std::vector<std::string>& daemonTemporaryAfterKill,
                                    const std::vector<std::string>& leftAfterKill, const std::string& recovery,
                                    std::string& final, std::vector<std::string>& broken) const {
  std::vector<std::string> operation = OperationInvariants(op, evidence, final);
  broken.insert(broken.end(), operation.begin(), operation.end());
  auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
  // Nothing below can be judged without a result; OperationInvariants has already reported why
  // there is none.
  if (!result.ok()) return;
  // How it may end: as without a kill; ready to be tried again when the update never took
  // effect; or, when the coordinator died launching an application and the daemon settled the
  // operation (a launch is never repeated: it could start a second instance), for repair.
  const bool settled = recovery.find("settle") != std::string::npos;
  // A power cut also permits a rollback where a commit was expected. REPAIR_REQUIRED without
  // "settle" in the recovery text is reported, unless it was the expected status.
  if (result->Status != expected.status && result->Status != "RETRY_READY" &&
      !(result->Status == "REPAIR_REQUIRED" && settled) && !(result->Status == "ROLLED_BACK" && expected.powerCut)) {
    broken.push_back("ended " + result->Status);
  }
  const bool committed = result->Status == "COMMITTED";
  const bool repair = result->Status == "REPAIR_REQUIRED";
  // The installed application is whole and is the version the result names.
  std::string version = committed ? expected.target : expected.lastKnownGood;
  if (committed && result->InstalledVersion != expected.target) broken.push_back("result names " + result->InstalledVersion);
  if (result->Status == "ROLLED_BACK" && result->RestoredVersion != expected.lastKnownGood) {
    broken.push_back("result names " + result->RestoredVersion);
  }
  if (repair) {
    // Either version may be installed (the launch of either was abandoned), whole.
    version = machine_.InstalledVersion();
    if (version != expected.target && version != expected.lastKnownGood) {
      broken.push_back("installed application answers " + version);
    }
    // The result may leave the installed version empty in the repair case; only a name that
    // contradicts the disk is reported.
    if (!result->InstalledVersion.empty() && result->InstalledVersion != version) {
      broken.push_back("result names " + result->InstalledVersion + " but " + version + " is installed");
    }
  }
  if (appbundle::Verify(Machine::ApplicationPath(), {kBundle, std::string(settings::kApplicationIdentifier), version,
                                                     std::string(settings::kExecutableName)},
                        0)) {
    broken.push_back("installed application is not a whole " + version);
  }
  // In the repair case the version came from this same question a moment ago, so a difference
  // means the answer has changed since.
  if (machine_.InstalledVersion() != version) broken.push_back("installed application answers another version");
  // At most one instance runs, of the installed version, the one the result names.
  const std::vector<pid_t> apps = machine_.ApplicationProcesses();
  if (apps.size() > 1) broken.push_back(std::to_string(apps.size()) + " instances of the application run");
  // No running instance is not a fault here; it is only noted in the final text.
  if (apps.size() == 1) {
    if (VersionOf(apps[0]) != version) broken.push_back("the running instance is " + VersionOf(apps[0]));
    // A committed update names the process of the target, any other ending that of the rollback.
    // Without a named process the ids are not compared.
    const std::optional<protocol::ProcessSnapshot>& process = committed ? result->TargetProcess : result->RollbackProcess;
    if (process && process->PID != apps[0]) broken.push_back("the running instance is not the one the result names");
  }
  final += apps.empty() ? ", none running" : ", " + VersionOf(apps[0]) + " running";
  // Any other process of the user is a stray, unless it is on its way out (a program that has
  // written its last line may not have exited yet): it gets a short bound to end.
  auto others = [&] {
    std::vector<pid_t> out;
    for (pid_t pid : machine_.UserProcesses()) {
      if (std::find(apps.begin(), apps.end(), pid) == apps.end()) out.push_back(pid);
    }
    return out;
  };
  // The application's processes were listed once above, so an instance started since then counts
  // among the others.
  const std::vector<pid_t> seen = others();
  for (pid_t pid : seen) std::cerr << "waiting for a process of the user to end: " << Machine::DescribeProcess(pid) << "\n";
  if (!seen.empty() && !installhelperfixture::Eventually([&] { return others().empty(); }, kStrayBound)) {
    for (pid_t pid : others()) broken.push_back("stray process of the user: " + Machine::DescribeProcess(pid));
  }
  // The daemon's side: the transaction finalized, nothing beside the application but the
  // bundle a non-committed transaction preserves, no temporary record but a killed one's.
  // (A transaction that changed nothing holds nothing: it may stay open, as the coordinator
  // that captured its failure could not finalize it with the daemon gone.)
  if (DaemonOwes(op)) broken.push_back("transaction left open after a possible change");
  int earlierKept = 0;
  for (const std::string& name : operationfixture::ListDir("/Applications")) {
    // A transaction that did not commit may keep its own bundle, hidden under the operation's id;
    // after a commit the same name is reported.
    if (name == kBundle || (!committed && name == "." + kBundle + "." + op.operationId)) continue;
    const bool earlier = std::any_of(expected.earlierOperations.begin(), expected.earlierOperations.end(),
                                     [&](const std::string& id) { return name == "." + kBundle + "." + id; });
    // One bundle kept by an earlier operation is tolerated. With two of them, the second in
    // listing order is reported.
    if (earlier && ++earlierKept == 1) continue;
    broken.push_back("left in /Applications: " + name);
  }
  for (const std::string& t : TemporaryFiles(machine_.Work("state"))) {
    if (!contains(daemonTemporaryAfterKill, t)) broken.push_back("temporary record left by a run that was not killed: " + t);
  }
  // The daemon removes a recovery coordinator's socket once that coordinator has ended, which may
  // come just after the result it published: what is left is judged once that had time to happen.
  std::vector<std::string> left;
  // Looks at least once, then again every 20 ms for up to 10 seconds. The list is rebuilt on each
  // pass, so what remains afterwards is only what the last look found.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    left.clear();
    for (const std::string& l : Leftovers()) {
      if (!contains(leftAfterKill, l)) left.push_back(l);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const std::string& l : left) broken.push_back("left behind: " + l);
  // A finished operation is refused by a further coordinator run and left as it is.
  const std::string before = operationfixture::DescribeTree(op.directory);
  // Same id and digest as WayForward passes, so this is the identical request made again. It comes
  // last because it starts another process of the user, which the stray check above would
  // otherwise see.
  updatemachine::Outcome again =
      updatemachine::RunAs(machine_.User(), machine_.Home(), Machine::ApplicationPath() + "/Contents/Resources/updater/ravelon",
                           {op.userDataPath, op.operationId, op.requestDigest});
  // Exit code 0 is a fault even when the directory is unchanged: the run has to refuse, not merely
  // do nothing.
  if (again.exitCode == 0 || operationfixture::DescribeTree(op.directory) != before) {
    broken.push_back("finished operation changed by another run");
  }
}

}  // namespace updatechecks
