/*
 * Drives macosWorkspaceController through launching, resuming, retrying and terminating, first on
 * an in-memory process table and then on real bundles and processes. Cases typically prepare a
 * role's record and some processes, make one controller call, and compare its verdict with the
 * launch count, the signalled pids and the record on disk. fakeTable replaces the process-facing
 * effects but not the record and lock files, so persistence is exercised even with invented
 * processes. A crash is imitated by letting one effect or boundary hook fail and then calling
 * again, which must carry on from whatever the record says. In the cases with real processes, each
 * start is followed by reading the application's report, because that gives the pid to compare and
 * to clean up.
 */
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appupdate/test_user.h"
#include "bundlefixture/bundlefixture.h"
#include "process/process.h"
#include "testchild/testchild.h"
#include "workspace/controller.h"
#include "workspace/launch.h"
#include "workspace/test_support.h"
#include "workspaceapp/workspaceapp.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using operationfixture::Exists;
using operationfixture::ReadFile;

// The time counts from this call, so a context belongs directly in the call it bounds. Long values
// such as 30s only keep a broken test from hanging, while 150ms and 200ms are meant to expire and
// produce the deadline error.
base::Context within(base::Duration d) { return base::WithTimeout(base::Context::Background(), d); }

// ---- An in-memory process table behind the controller's process effects ----

struct fakeProcess {
  // Pid and start identity together. Comparing the whole snapshot is what tells a process apart
  // from a later one under the same pid.
  ProcessSnapshot snapshot;
  std::string path;
  // A dead process keeps its entry, so a test can still read its snapshot and record it. Capture,
  // path lookup and the sameness check then answer as if it were absent.
  bool alive = true;
};

struct fakeTable {
  // Look up only pids that Start has handed out: operator[] on an unknown pid would insert a
  // default entry that counts as alive.
  std::map<int64_t, fakeProcess> processes;
  // Some cases name the first pid literally, as in the scan list {1000} or the expected PID 1000,
  // so changing this start value breaks them.
  int64_t nextPID = 1000;
  int launches = 0;
  // Every snapshot passed to the terminate effect, in call order, including one that matches no
  // live process.
  std::vector<int64_t> terminated;
  int scans = 0;
  // When set, replaces the scan result of pass n (0-based) with these pids.
  std::function<std::optional<std::vector<int64_t>>(int pass)> scanOverride;
  // A process that comes back under a new pid whenever it is terminated.
  bool restarting = false;

  // Pids are never handed out twice, and the identity is built from the pid, so the first process
  // is 1000 with "linux:1000:000001" and no two entries share a snapshot.
  int64_t Start(const std::string& path) {
    const int64_t pid = nextPID++;
    processes[pid] = {{pid, "linux:" + std::to_string(pid) + ":000001"}, path, true};
    return pid;
  }

  // The closures keep the addresses of this table and of c, so both must outlive the effects and
  // stay where they are. A copied controller shares the table, which lets a second controller see
  // the processes of the first, but its closures still read the paths and user id of the original
  // c.
  void Install(macosWorkspaceController& c) {
    c.effects.bootSession = [](const base::Context&) { return base::Result<std::string>(std::string(kTestBootSession)); };
    c.effects.launch = [this, &c](const base::Context&, std::string_view, const std::string&, const std::string&,
                                  const operation::Reference&) -> base::Result<int64_t> {
      // The count goes up on each call whatever the role or endpoint, so zero proves that the
      // controller never reached the launch effect. The new process runs the main executable and
      // can be confirmed by the first scan.
      ++launches;
      return Start(c.executablePath);
    };
    c.effects.capture = [this](int64_t pid) -> base::Result<ProcessSnapshot> {
      auto it = processes.find(pid);
      if (it == processes.end() || !it->second.alive) return process::ErrNotFound();
      return it->second.snapshot;
    };
    c.effects.same = [this](const ProcessSnapshot& s) -> base::Result<bool> {
      auto it = processes.find(s.PID);
      // A live process with the right pid but another start identity is not the same one.
      return it != processes.end() && it->second.alive && it->second.snapshot == s;
    };
    c.effects.executablePath = [this](int64_t pid) -> base::Result<std::string> {
      auto it = processes.find(pid);
      if (it == processes.end() || !it->second.alive) return process::ErrNotFound();
      return it->second.path;
    };
    c.effects.appProcesses = [this, &c](uint32_t uid, const std::string& root) -> base::Result<std::vector<ProcessSnapshot>> {
      EXPECT_EQ(uid, c.principalUserID);
      EXPECT_EQ(root, c.applicationPath);
      // The first scan is pass 0. Overridden scans are counted too, so the total is the number of
      // times the controller looked.
      const int pass = scans++;
      std::vector<ProcessSnapshot> out;
      if (scanOverride) {
        // An empty optional falls through to the real table, whereas an empty list means that this
        // pass sees nothing. Listed pids are returned without regard to alive, so an override can
        // also show a process that has already ended.
        if (auto pids = scanOverride(pass)) {
          for (int64_t pid : *pids) out.push_back(processes[pid].snapshot);
          return out;
        }
      }
      for (const auto& [pid, p] : processes) {
        // The added slash keeps a neighbour out: with root "/a/Document.app", a path below
        // "/a/Document.app2" does not match.
        if (p.alive && p.path.rfind(root + "/", 0) == 0) out.push_back(p.snapshot);
      }
      return out;
    };
    c.effects.terminate = [this, &c](const base::Context&, const ProcessSnapshot& s, base::Duration) -> base::Error {
      terminated.push_back(s.PID);
      auto it = processes.find(s.PID);
      if (it != processes.end() && it->second.snapshot == s) it->second.alive = false;
      // The replacement exists before the call returns, so ending 1000 leaves 1001 for the next
      // scan. Success is still reported, and only another scan can reveal the newcomer.
      if (restarting) Start(c.applicationPath + "/Contents/Helpers/helper");
      return base::Error();
    };
  }
};

struct fakeOperation : testOperation {
  fakeTable table;
  // Only the process effects are replaced here. A case that needs a different effect assigns it
  // afterwards, on top of these.
  fakeOperation() { table.Install(controller); }

  void Put(const macosWorkspaceRecord& r) {
    // The boundary is the same whatever phase r has; it only selects what the after hook is told.
    // Call Put before installing a failing hook or rename, since this write passes through them.
    // The assertion leaves only Put, not the calling test.
    ASSERT_FALSE(controller.writeRecord(macosWorkspaceBoundaryIntentPersisted, r));
  }
  // An empty result means either no record or a failed read, and the failed read also fails the
  // test.
  std::optional<macosWorkspaceRecord> Stored(std::string_view role) {
    auto read = controller.readRecord(role);
    EXPECT_TRUE(read.ok());
    if (!read.ok() || !read->Found) return std::nullopt;
    return read->Record;
  }
};

// Each refusal must come from the arguments alone. Closing a lock leaves its file in place, so a
// missing lock file shows that the role was never locked, not merely that it was released again.
TEST(WorkspaceLaunch, RefusalsComeBeforeTheLock) {
  fakeOperation op;
  struct Case {
    std::string name;
    std::string role;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"target with another endpoint", "target", "/tmp/other.sock"},
      {"target without an endpoint", "target", ""},
      {"lkg with an endpoint", "lkg", op.controller.healthEndpoint},
      {"unknown role", "helper", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = op.controller.launch(within(30s), tc.role, tc.endpoint);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_FALSE(Exists(op.controller.lockPath(tc.role)));
  }
  EXPECT_EQ(op.table.launches, 0);
  auto retry = op.controller.retryLKG(within(30s), 0);
  EXPECT_TRUE(base::Is(retry.error(), errMacosWorkspaceLaunchAmbiguous()));
  EXPECT_FALSE(Exists(op.controller.lockPath("lkg")));
}

// Within one boot the record decides. An intent is matched against the running main process, a
// launched record only against the process it names, and a terminated one is over. Only a missing
// record or one from another boot allows a new launch. In "another main process runs" the record
// names pid 77 while pid 1000 runs the same executable: the answer is "exited", and 1000 is not
// adopted.
TEST(WorkspaceLaunch, ResumeRulesForTheRolesRecord) {
  const ProcessSnapshot gone{77, "linux:77:000001"};
  struct Case {
    std::string name;
    std::string role;
    std::function<void(fakeOperation&)> setup;
    int launches;
    const base::Error* want;  // null: a snapshot
  };
  const std::vector<Case> cases = {
      {"no record", "target", [](fakeOperation&) {}, 1, nullptr},
      {"record of an earlier boot",
       "target",
       [](fakeOperation& op) {
         // In the current boot this terminated record would give "exited". The differing boot
         // session makes it void, so one launch is expected.
         macosWorkspaceRecord r = op.record("target", "terminated", 0, ProcessSnapshot{5, "linux:5:000001"});
         r.BootSession = "11111111-2222-3333-4444-555555555555";
         op.Put(r);
       },
       1, nullptr},
      {"intent, main process running",
       "target",
       [](fakeOperation& op) {
         op.table.Start(op.controller.executablePath);
         op.Put(op.record("target", "intent"));
       },
       0, nullptr},
      {"intent, nothing running", "target", [](fakeOperation& op) { op.Put(op.record("target", "intent")); }, 0,
       &errMacosWorkspaceLaunchExited()},
      {"launched, still the main process",
       "target",
       [](fakeOperation& op) {
         const int64_t pid = op.table.Start(op.controller.executablePath);
         op.Put(op.record("target", "launched", 0, op.table.processes[pid].snapshot));
       },
       0, nullptr},
      {"launched, process gone", "target", [&](fakeOperation& op) { op.Put(op.record("target", "launched", 0, gone)); },
       0, &errMacosWorkspaceLaunchExited()},
      {"launched, another main process runs",
       "target",
       [&](fakeOperation& op) {
         op.table.Start(op.controller.executablePath);
         op.Put(op.record("target", "launched", 0, gone));
       },
       0, &errMacosWorkspaceLaunchExited()},
      {"terminated", "target", [&](fakeOperation& op) { op.Put(op.record("target", "terminated", 0, gone)); }, 0,
       &errMacosWorkspaceLaunchExited()},
      {"lkg record with a sequence", "lkg", [](fakeOperation& op) { op.Put(op.record("lkg", "intent", 1)); }, 0,
       &errMacosWorkspaceLaunchAmbiguous()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeOperation op;
    tc.setup(op);
    // The endpoint has to suit the role. Otherwise the lkg case would be refused for its
    // arguments, with the same ambiguous error, and its record would never be consulted.
    const std::string endpoint = tc.role == "target" ? op.controller.healthEndpoint : "";
    auto got = op.controller.launch(within(5s), tc.role, endpoint);
    // Checked before the error branch, so the failing cases also prove that nothing was started.
    EXPECT_EQ(op.table.launches, tc.launches);
    if (tc.want != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *tc.want)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto stored = op.Stored(tc.role);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Phase, "launched");
    // An empty optional compares unequal to a snapshot, so this also proves that a process was
    // stored.
    EXPECT_EQ(stored->Process, *got);
    EXPECT_EQ(stored->BootSession, kTestBootSession);
  }
}

// The requested sequence is weighed against the recorded one: an equal one resumes, a higher
// recorded one refuses, and a lower one permits a launch only when the recorded instance is known
// to be gone. In "previous instance gone" the record holds sequence 1 and dead pid 1000; retrying
// with 2 starts 1001 and stores sequence 2. A bare intent names no process whose absence could be
// shown, so it is refused.
TEST(WorkspaceLaunch, RetryLKGSequences) {
  struct Case {
    std::string name;
    int64_t n;
    std::function<void(fakeOperation&)> setup;
    int launches;
    bool ok;
    int64_t stored_sequence;
  };
  const auto launchedBy = [](int64_t seq, bool alive) {
    return [seq, alive](fakeOperation& op) {
      // The process is started even when it should be dead, so that the record names a snapshot
      // the table knows and the sameness check can answer for it.
      const int64_t pid = op.table.Start(op.controller.executablePath);
      op.table.processes[pid].alive = alive;
      op.Put(op.record("lkg", "launched", seq, op.table.processes[pid].snapshot));
    };
  };
  const std::vector<Case> cases = {
      {"no record", 1, [](fakeOperation&) {}, 1, true, 1},
      {"same sequence resumes", 1, launchedBy(1, true), 0, true, 1},
      {"same sequence, instance gone", 1, launchedBy(1, false), 0, false, 1},
      {"higher recorded sequence", 1, launchedBy(2, false), 0, false, 2},
      {"previous instance still running", 2, launchedBy(1, true), 0, false, 1},
      {"previous instance gone", 2, launchedBy(1, false), 1, true, 2},
      {"previous attempt only intended", 2, [](fakeOperation& op) { op.Put(op.record("lkg", "intent", 1)); }, 0, false,
       1},
      {"previous attempt terminated", 2,
       [](fakeOperation& op) { op.Put(op.record("lkg", "terminated", 1, ProcessSnapshot{9, "linux:9:000001"})); }, 0,
       false, 1},
      {"record of an earlier boot", 1,
       [](fakeOperation& op) {
         // In this boot sequence 7 would outrank the requested 1 and be refused. Coming from
         // another boot it does not count, and the stored sequence becomes 1.
         macosWorkspaceRecord r = op.record("lkg", "intent", 7);
         r.BootSession = "11111111-2222-3333-4444-555555555555";
         op.Put(r);
       },
       1, true, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeOperation op;
    tc.setup(op);
    auto got = op.controller.retryLKG(within(5s), tc.n);
    EXPECT_EQ(op.table.launches, tc.launches);
    EXPECT_EQ(got.ok(), tc.ok) << (got.ok() ? "" : got.error().Message());
    auto stored = op.Stored("lkg");
    ASSERT_TRUE(stored.has_value());
    // For the refused calls this shows that the old record was not replaced by a new intent before
    // the refusal.
    EXPECT_EQ(stored->Authorization, tc.stored_sequence);
    if (got.ok()) {
      EXPECT_EQ(stored->Phase, "launched");
      EXPECT_EQ(stored->Process, *got);
    }
  }
}

// Covers the stretch between the launch call and the confirmed main process. A process that is not
// found, or not yet confirmed, may still change, so the controller keeps looking until the context
// ends, and the error then carries the deadline as well. Other failures, or a different
// executable, end the wait at once without it. The verdict is "exited" only where the evidence
// says the process is gone; otherwise it is ambiguous.
TEST(WorkspaceLaunch, CaptureVerdicts) {
  struct Case {
    std::string name;
    std::function<void(fakeOperation&)> setup;
    const base::Error* want;  // null: success
    bool deadline;
  };
  const std::vector<Case> cases = {
      {"becomes the main process", [](fakeOperation&) {}, nullptr, false},
      {"vanishes before capture",
       [](fakeOperation& op) {
         op.controller.effects.capture = [](int64_t) -> base::Result<ProcessSnapshot> { return process::ErrNotFound(); };
       },
       &errMacosWorkspaceLaunchExited(), true},
      {"right executable, never confirmed as main",
       [](fakeOperation& op) {
         // Capture, path and sameness all succeed here and only the scan never lists the process.
         // Since it is evidently still running, the deadline must not turn into "exited".
         op.table.scanOverride = [](int) { return std::optional<std::vector<int64_t>>(std::vector<int64_t>{}); };
       },
       &errMacosWorkspaceLaunchAmbiguous(), true},
      {"path unreadable, never confirmed",
       [](fakeOperation& op) {
         op.controller.effects.executablePath = [](int64_t) -> base::Result<std::string> { return process::ErrNotFound(); };
       },
       &errMacosWorkspaceLaunchExited(), true},
      {"path refused while the process stays the same (not dumpable)",
       [](fakeOperation& op) {
         // A refused path differs from a missing one: the process exists but may not be inspected.
         // Compare the case above, where not-found leads to "exited".
         op.controller.effects.executablePath = [](int64_t) -> base::Result<std::string> {
           return process::unreadableExecutablePath(EACCES);
         };
       },
       &errMacosWorkspaceLaunchAmbiguous(), true},
      {"path unreadable for another reason",
       [](fakeOperation& op) {
         op.controller.effects.executablePath = [](int64_t) -> base::Result<std::string> { return base::Errno(EIO); };
       },
       &errMacosWorkspaceLaunchAmbiguous(), false},
      {"replaced right after the capture, never confirmed",
       [](fakeOperation& op) {
         // With sameness denied, the captured process counts as replaced, so the same empty scans
         // that gave an ambiguous outcome above now give "exited".
         op.controller.effects.same = [](const ProcessSnapshot&) -> base::Result<bool> { return false; };
         op.table.scanOverride = [](int) { return std::optional<std::vector<int64_t>>(std::vector<int64_t>{}); };
       },
       &errMacosWorkspaceLaunchExited(), true},
      {"sameness check fails",
       [](fakeOperation& op) {
         op.controller.effects.same = [](const ProcessSnapshot&) -> base::Result<bool> { return base::Errno(EIO); };
       },
       &errMacosWorkspaceLaunchAmbiguous(), false},
      {"service started something else",
       [](fakeOperation& op) {
         op.controller.effects.executablePath = [](int64_t) -> base::Result<std::string> { return std::string("/bin/sh"); };
       },
       &errMacosWorkspaceLaunchAmbiguous(), false},
      {"capture fails otherwise",
       [](fakeOperation& op) {
         op.controller.effects.capture = [](int64_t) -> base::Result<ProcessSnapshot> { return base::Errno(EPERM); };
       },
       &errMacosWorkspaceLaunchAmbiguous(), false},
      {"launch rejected",
       [](fakeOperation& op) {
         op.controller.effects.launch = [](auto&&...) -> base::Result<int64_t> { return errLaunchRejected(); };
       },
       &errLaunchRejected(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeOperation op;
    tc.setup(op);
    // Short enough for the waiting cases to run into the deadline, which the deadline column then
    // expects to find in the error.
    auto got = op.controller.launch(within(200ms), "target", op.controller.healthEndpoint);
    auto stored = op.Stored("target");
    ASSERT_TRUE(stored.has_value()) << "the intent is on disk before the launch";
    if (tc.want == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(stored->Phase, "launched");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *tc.want)) << got.error().Message();
    // A joined error could match both verdicts. That must not happen, because "exited" claims the
    // process is gone and a caller may act on it.
    if (tc.want == &errMacosWorkspaceLaunchAmbiguous()) {
      EXPECT_FALSE(base::Is(got.error(), errMacosWorkspaceLaunchExited())) << got.error().Message();
    }
    EXPECT_EQ(base::Is(got.error(), base::ErrDeadlineExceeded()), tc.deadline) << got.error().Message();
    // A rejected launch keeps its own error and is ambiguous as well, so callers that know only
    // the general verdict still recognise it.
    if (tc.want == &errLaunchRejected()) {
      EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
    }
    EXPECT_EQ(stored->Phase, "intent") << "nothing unconfirmed is recorded as launched";
  }
}

// ---- The role's lock ----

TEST(WorkspaceLaunch, HeldRoleLockExcludesLaunchRetryAndTermination) {
  struct Case {
    std::string name;
    std::string role;
    // The snapshot matters only to terminateTarget, which accepts nothing but the process named in
    // the record.
    std::function<base::Error(fakeOperation&, const ProcessSnapshot&)> call;
  };
  const std::vector<Case> cases = {
      {"launch", "target",
       [](fakeOperation& op, const ProcessSnapshot&) {
         auto got = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
         return got.ok() ? base::Error() : got.error();
       }},
      {"retryLKG", "lkg",
       [](fakeOperation& op, const ProcessSnapshot&) {
         auto got = op.controller.retryLKG(within(30s), 2);
         return got.ok() ? base::Error() : got.error();
       }},
      {"terminateTarget", "target",
       [](fakeOperation& op, const ProcessSnapshot& running) {
         return op.controller.terminateTarget(within(30s), running, 30s);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeOperation op;
    // A previous attempt whose process is gone, so that only the lock stands in the way.
    const int64_t pid = op.table.Start(op.controller.executablePath);
    const ProcessSnapshot running = op.table.processes[pid].snapshot;
    // A retry with sequence 2 goes ahead only if the instance of sequence 1 is gone. The target
    // stays alive instead, so that its launch can resume and its termination has something to end.
    if (tc.role == "lkg") op.table.processes[pid].alive = false;
    op.Put(op.record(tc.role, "launched", tc.role == "lkg" ? 1 : 0, running));
    const std::string before = ReadFile(op.controller.recordPath(tc.role));

    // Holder and caller are the same process, so the lock has to conflict between two separate
    // opens, as flock does. A POSIX record lock taken with fcntl would not exclude its own
    // process.
    auto held = op.controller.acquire(tc.role);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    const base::Error err = tc.call(op, running);
    EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous())) << err.Message();
    // EWOULDBLOCK, rather than a deadline error after 30s, shows that the lock is tried once and
    // not waited for.
    EXPECT_TRUE(base::IsErrno(err, EWOULDBLOCK)) << "refused at once: " << err.Message();
    EXPECT_EQ(op.table.launches, 0);
    EXPECT_TRUE(op.table.terminated.empty());
    EXPECT_EQ(ReadFile(op.controller.recordPath(tc.role)), before);
    // Must come before the repeated call below, which would otherwise meet the same held lock.
    EXPECT_FALSE(closeMacosWorkspaceLock(*held));

    // Once the lock is free the same call goes ahead.
    EXPECT_FALSE(tc.call(op, running));
  }
}

// When it cannot be determined whether the instance of sequence 1 still runs, sequence 2 must not
// start another. The cause stays in the error, and the byte-for-byte comparison shows that no new
// intent was written.
TEST(WorkspaceLaunch, RetryLKGWhenTheSamenessCheckFails) {
  fakeOperation op;
  const int64_t pid = op.table.Start(op.controller.executablePath);
  op.Put(op.record("lkg", "launched", 1, op.table.processes[pid].snapshot));
  const std::string before = ReadFile(op.controller.recordPath("lkg"));
  const base::Error broke = base::Errno(EIO);
  op.controller.effects.same = [&](const ProcessSnapshot&) -> base::Result<bool> { return broke; };
  auto got = op.controller.retryLKG(within(30s), 2);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
  EXPECT_TRUE(base::IsErrno(got.error(), EIO));
  EXPECT_EQ(op.table.launches, 0);
  EXPECT_EQ(ReadFile(op.controller.recordPath("lkg")), before);
}

TEST(WorkspaceTerminate, FailedTerminationIsAmbiguousAndKeepsTheRecord) {
  fakeOperation op;
  const int64_t pid = op.table.Start(op.controller.executablePath);
  const ProcessSnapshot snapshot = op.table.processes[pid].snapshot;
  op.Put(op.record("target", "launched", 0, snapshot));
  const base::Error broke = base::Errno(EPERM);
  int attempts = 0;
  // Fails without marking the process dead, so the target is still running afterwards. One attempt
  // is expected: the failure is reported, not retried.
  op.controller.effects.terminate = [&](const base::Context&, const ProcessSnapshot&, base::Duration) {
    ++attempts;
    return broke;
  };
  base::Error err = op.controller.terminateTarget(within(30s), snapshot, 30s);
  EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous())) << err.Message();
  EXPECT_TRUE(base::IsErrno(err, EPERM));
  EXPECT_EQ(attempts, 1);
  // The record must keep naming the live process, or a later call could no longer find out what is
  // left to terminate.
  EXPECT_EQ(op.Stored("target")->Phase, "launched");
}

// ---- Crash between the steps: stop at each boundary, then a new controller resumes ----

TEST(WorkspaceLaunch, NewControllerResumesAfterAStopAtEachBoundary) {
  struct Case {
    std::string boundary;
    bool resumed;  // the second controller returns the launched process
  };
  // After "intentPersisted" nothing was started, but the record cannot tell that from a process
  // that has already ended, so the second call answers "exited" and does not launch. After
  // "launchReturned" pid 1000 runs while the record still says intent, and the scan finds it.
  // After "snapshotPersisted" the record names it directly.
  const std::vector<Case> cases = {
      {"intentPersisted", false}, {"launchReturned", true}, {"snapshotPersisted", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.boundary);
    fakeOperation op;
    const base::Error stop = base::NewError("coordinator stopped");
    // An error from the hook counts as a failure of the step just made durable, so launch returns
    // there and leaves the disk as a crash at that point would.
    op.controller.effects.after = [&](std::string_view b) { return b == tc.boundary ? stop : base::Error(); };
    auto first = op.controller.launch(within(5s), "target", op.controller.healthEndpoint);
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(base::Is(first.error(), stop));
    EXPECT_EQ(op.table.launches, tc.boundary == "intentPersisted" ? 0 : 1);

    // The copy's effects still point at op.table, so it sees the process started by the first
    // call. Its hook has to be replaced before launching, or it would stop at the same boundary
    // again.
    macosWorkspaceController restarted = op.controller;  // same operation, default hook
    restarted.effects.after = [](std::string_view) { return base::Error(); };
    auto second = restarted.launch(within(5s), "target", restarted.healthEndpoint);
    EXPECT_EQ(op.table.launches, tc.boundary == "intentPersisted" ? 0 : 1) << "never a second instance";
    if (!tc.resumed) {
      ASSERT_FALSE(second.ok());
      EXPECT_TRUE(base::Is(second.error(), errMacosWorkspaceLaunchExited()));
      continue;
    }
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_EQ(second->PID, 1000);
    auto stored = op.Stored("target");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Phase, "launched");
    EXPECT_EQ(stored->Process, *second);
  }
}

TEST(WorkspaceLaunch, BoundariesOfALaunchInOrder) {
  fakeOperation op;
  std::vector<std::string> boundaries;
  op.controller.effects.after = [&](std::string_view b) {
    // Makes an owned string, because the view passed in need not outlive the call.
    boundaries.emplace_back(b);
    return base::Error();
  };
  auto got = op.controller.launch(within(5s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(boundaries, (std::vector<std::string>{"intentPersisted", "launchReturned", "snapshotPersisted"}));
}

// ---- Real bundles, real launches ----

struct realOperation : testOperation {
  std::unique_ptr<workspaceapp::ReportFifo> fifo;
  std::string bundle;
  // Holds only pids that were reported, so a process whose report is not read is not cleaned up by
  // the destructor.
  std::vector<pid_t> started;

  explicit realOperation(workspaceapp::Behavior behavior = {}) {
    // The pipe comes first because its path is built into the bundle's behaviour. The bundle must
    // then land exactly at the controller's applicationPath, or the launches would look for
    // something else.
    fifo = std::make_unique<workspaceapp::ReportFifo>(temp.Join("report"));
    behavior.reportFifo = fifo->path();
    bundle = workspaceapp::BuildAppBundle(temp.path(), "Document.app", behavior);
    EXPECT_EQ(bundle, controller.applicationPath);
  }
  ~realOperation() {
    // The body runs before the members and the base are destroyed, so the processes are killed
    // while their bundle and pipe are still there. An error for a process that has already ended
    // is ignored.
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }
  // Waits up to 30 seconds for one report and returns -1 if none comes. Call it once per started
  // instance; with nothing new started it would sit out the whole wait. The last* members describe
  // only the latest report.
  pid_t Report() {
    auto r = fifo->Read(30000);
    EXPECT_TRUE(r.has_value());
    if (!r) return -1;
    started.push_back(r->pid);
    if (r->helper) started.push_back(*r->helper);
    lastArguments = r->arguments;
    lastHelper = r->helper;
    return r->pid;
  }
  std::vector<std::string> lastArguments;
  std::optional<pid_t> lastHelper;
};

// Any capture error counts as not alive.
bool alive(pid_t pid) {
  auto s = process::Capture(pid);
  return s.ok();
}

// Kills the process and waits (bounded) until it has ended; a zombie counts as ended.
void killAndAwait(pid_t pid) {
  // Opened before the signal, so the handle refers to this very process even if it ends at once
  // and its pid is reused.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGKILL);
  // Without a handle there is nothing to wait on, and the signal has already been sent.
  if (fd < 0) return;
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1) << "process " << pid << " did not end";
  ::close(fd);
}

TEST(WorkspaceLaunchReal, TargetGetsThreeArgumentsAndLKGNone) {
  realOperation op;
  auto target = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  // The snapshot must belong to the application itself, which reports its own pid, not to some
  // intermediate process of the launch.
  EXPECT_EQ(op.Report(), target->PID);
  EXPECT_EQ(op.lastArguments, (std::vector<std::string>{
                                  "--fenra-updater-health-endpoint=" + op.controller.healthEndpoint,
                                  "--fenra-updater-operation-id=" + op.prepared.operationId,
                                  "--fenra-updater-request-digest=" + op.prepared.requestDigest}));
  auto stored = op.controller.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Process, *target);
  auto boot = defaultMacosBootSession(within(30s));
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(stored->Record.BootSession, *boot);

  // Relaunching the same role resumes: the same process, nothing new started.
  auto again = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Equality covers the start identity too. No report is read here, because a resumed launch
  // starts nothing that could send one.
  EXPECT_EQ(*again, *target);

  // Both roles run the same bundle, so a live target would keep the lkg launch waiting until its
  // deadline. The target's own record is left as it is, since each role has a record of its own.
  killAndAwait(static_cast<pid_t>(target->PID));
  // The old instance must be gone before the last-known-good one starts; the launch waits for it.
  auto lkg = op.controller.launch(within(30s), "lkg", "");
  ASSERT_TRUE(lkg.ok()) << lkg.error().Message();
  EXPECT_EQ(op.Report(), lkg->PID);
  EXPECT_TRUE(op.lastArguments.empty());
  EXPECT_FALSE(alive(static_cast<pid_t>(target->PID)));
}

TEST(WorkspaceLaunchReal, RestartedCoordinatorAdoptsTheLaunchedProcess) {
  realOperation op;
  const base::Error stop = base::NewError("coordinator stopped");
  // Stops with the real application running and only the intent on disk, which is the gap in which
  // a second instance could be started by mistake.
  op.controller.effects.after = [&](std::string_view b) {
    return b == macosWorkspaceBoundaryLaunchReturned ? stop : base::Error();
  };
  auto first = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_FALSE(first.ok());
  const pid_t launched = op.Report();
  ASSERT_GT(launched, 0);

  macosWorkspaceController restarted = op.controller;
  // Replacing all effects also drops the stopping hook. The wrapper set afterwards counts launches
  // without changing what they do.
  restarted.effects = defaultMacosWorkspaceEffects();
  int launches = 0;
  restarted.effects.launch = [&](auto&&... args) {
    ++launches;
    return defaultMacosWorkspaceLaunch(args...);
  };
  auto adopted = restarted.launch(within(30s), "target", restarted.healthEndpoint);
  ASSERT_TRUE(adopted.ok()) << adopted.error().Message();
  EXPECT_EQ(adopted->PID, launched);
  auto stored = restarted.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Phase, "launched");
  EXPECT_EQ(stored->Record.Process, *adopted);
  EXPECT_EQ(launches, 0) << "no second instance was started";
}

TEST(WorkspaceLaunchReal, WaitsForTheOldInstanceAndGivesUpAtTheDeadline) {
  realOperation op;
  // Started outside the controller, so no record mentions it and only the scan can reveal it.
  auto old = testchild::Spawn({op.controller.executablePath});
  ASSERT_TRUE(old.ok());
  // The report proves that the child already runs the bundle's executable; before that, a scan
  // would not count it as the bundle's process.
  ASSERT_EQ(op.Report(), old->pid());

  // Deadline while the old instance runs: ambiguous, no record, nothing launched.
  int launches = 0;
  auto realLaunch = op.controller.effects.launch;
  op.controller.effects.launch = [&](auto&&... args) {
    ++launches;
    EXPECT_FALSE(alive(old->pid())) << "launched while the old instance ran";
    return realLaunch(args...);
  };
  // Giving up must leave no record behind: an intent on disk with nothing started would make the
  // next launch resume and answer "exited" instead of launching.
  auto blocked = op.controller.launch(within(150ms), "target", op.controller.healthEndpoint);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(base::Is(blocked.error(), errMacosWorkspaceLaunchAmbiguous()));
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(Exists(op.controller.recordPath("target")));

  // The old instance goes while the launch waits: the scan that still sees it ends it.
  int scans = 0;
  auto realScan = op.controller.effects.appProcesses;
  op.controller.effects.appProcesses = [&](uint32_t uid, const std::string& root) {
    auto found = realScan(uid, root);
    // The scan result is taken first, so the third pass still lists the old instance although it
    // has just ended. The launch wrapper above checks that it really is gone when the new one
    // starts.
    if (++scans == 3) old->KillAndReap();
    return found;
  };
  auto launched = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  EXPECT_EQ(launches, 1);
  EXPECT_GE(scans, 3);
  EXPECT_EQ(op.Report(), launched->PID);
}

// Neither process can be singled out, so the controller must not choose one, either before
// launching or when adopting after a stored intent. Both reports are read before the loop, so both
// are certain to be running the bundle's executable.
TEST(WorkspaceLaunchReal, TwoMainProcessesAreAmbiguous) {
  realOperation op;
  auto a = testchild::Spawn({op.controller.executablePath});
  ASSERT_TRUE(a.ok());
  op.Report();
  auto b = testchild::Spawn({op.controller.executablePath});
  ASSERT_TRUE(b.ok());
  op.Report();
  // Before a launch (nothing recorded) and when adopting after a crash (intent recorded).
  for (const bool intent : {false, true}) {
    SCOPED_TRACE(intent ? "intent recorded" : "no record");
    if (intent) {
      // The record needs the real boot session. With any other it would count as left from an
      // earlier boot, and the second round would repeat the first.
      auto boot = defaultMacosBootSession(within(30s));
      ASSERT_TRUE(boot.ok());
      ASSERT_FALSE(op.controller.writeRecord(macosWorkspaceBoundaryIntentPersisted,
                                             op.controller.newRecord("target", *boot, 0)));
    }
    auto got = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_FALSE(base::Is(got.error(), errMacosWorkspaceLaunchExited()));
  }
}

// The launching user cannot read the executable path of an application that made itself not
// dumpable (root could): run as an unprivileged user, as the coordinator is.
class WorkspaceLaunchAsUser : public appupdate::testing::ApplicationUserTest {};

TEST_F(WorkspaceLaunchAsUser, NotDumpableApplicationIsAmbiguousNeverExited) {
  realOperation op({.notDumpable = true});
  pid_t reported = -1;
  base::Context parent = within(30s);
  auto [ctx, cancel] = base::WithCancel(parent);
  // Once the launched application has reported (it is not dumpable by then), the capture gets one
  // look before its context ends.
  op.controller.effects.after = [&, cancel = cancel](std::string_view b) {
    if (b == macosWorkspaceBoundaryLaunchReturned) {
      // Reading the report before cancelling fixes the order: the application is already not
      // dumpable when the capture looks at it, and the ended context then stops further waiting.
      reported = op.Report();
      cancel();
    }
    return base::Error();
  };
  auto got = op.controller.launch(ctx, "target", op.controller.healthEndpoint);
  ASSERT_GT(reported, 0);
  ASSERT_TRUE(alive(reported)) << "the application runs";
  // Confirms the premise of the test. If the path were readable, or the process had gone, the
  // verdict below would come from a different cause.
  auto path = process::ExecutablePath(reported);
  ASSERT_FALSE(path.ok()) << "the path was readable: " << *path;
  ASSERT_TRUE(process::executablePathRefused(path.error())) << path.error().Message();

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous())) << got.error().Message();
  EXPECT_FALSE(base::Is(got.error(), errMacosWorkspaceLaunchExited())) << got.error().Message();
  auto stored = op.controller.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Phase, "intent");
}

// ---- Termination ----

TEST(WorkspaceTerminateReal, TargetAndBundleHelperGoAndTheRecordSaysTerminated) {
  realOperation op({.ignoreTerm = true, .helper = true});
  auto target = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  op.Report();
  ASSERT_TRUE(op.lastHelper.has_value());
  // The helper has to be alive beforehand, or finding it gone later would prove nothing.
  ASSERT_TRUE(alive(*op.lastHelper));

  std::vector<std::string> boundaries;
  // Installed after the launch, so the list holds only the boundaries of the termination.
  op.controller.effects.after = [&](std::string_view b) {
    boundaries.emplace_back(b);
    return base::Error();
  };
  ASSERT_FALSE(op.controller.terminateTarget(within(60s), *target, 4s));
  EXPECT_FALSE(alive(static_cast<pid_t>(target->PID)));
  EXPECT_FALSE(alive(*op.lastHelper));
  EXPECT_EQ(boundaries, std::vector<std::string>{"terminationPersisted"});
  auto stored = op.controller.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Phase, "terminated");
  EXPECT_EQ(stored->Record.Process, *target);

  // A repeat is harmless and does nothing, even with a process of the bundle running.
  auto other = testchild::Spawn({op.controller.executablePath});
  // Started once the record says "terminated". The repeated call must succeed on the strength of
  // that record alone, without sweeping the bundle again, so this process survives.
  ASSERT_TRUE(other.ok());
  op.Report();
  EXPECT_FALSE(op.controller.terminateTarget(within(60s), *target, 4s));
  EXPECT_TRUE(alive(other->pid()));
}

// A request has to match the recorded pid, its start identity and the expected executable. Each
// attempt below spoils one of the three and must leave the process running and the record at
// "launched", which is why a single launch can serve them all.
TEST(WorkspaceTerminateReal, RefusesSnapshotsTheRecordDoesNotName) {
  realOperation op;
  auto target = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  op.Report();
  struct Case {
    std::string name;
    ProcessSnapshot snapshot;
  };
  const std::vector<Case> cases = {
      {"other pid", {target->PID + 1, target->StartIdentity}},
      {"other start identity", {target->PID, target->StartIdentity + "1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = op.controller.terminateTarget(within(30s), tc.snapshot, 4s);
    EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_TRUE(alive(static_cast<pid_t>(target->PID))) << "nothing was signalled";
  }
  // Another executable at the recorded pid (same start identity): refused as well.
  op.controller.effects.executablePath = [](int64_t) -> base::Result<std::string> { return std::string("/usr/bin/other"); };
  EXPECT_TRUE(base::Is(op.controller.terminateTarget(within(30s), *target, 4s), errMacosWorkspaceLaunchAmbiguous()));
  EXPECT_TRUE(alive(static_cast<pid_t>(target->PID)));
  auto stored = op.controller.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Phase, "launched");

  // Bad timeouts are refused before anything else.
  EXPECT_TRUE(base::Is(op.controller.terminateTarget(within(30s), *target, 0s), errMacosWorkspaceLaunchAmbiguous()));
}

TEST(WorkspaceTerminateReal, TargetAlreadyGoneStillSweepsTheBundle) {
  realOperation op({.helper = true});
  auto target = op.controller.launch(within(30s), "target", op.controller.healthEndpoint);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  op.Report();
  ASSERT_TRUE(op.lastHelper.has_value());
  // Waits for the end, so that terminateTarget really finds its target gone and has only the
  // helper left to deal with.
  killAndAwait(static_cast<pid_t>(target->PID));

  ASSERT_FALSE(op.controller.terminateTarget(within(60s), *target, 10s));
  EXPECT_FALSE(alive(*op.lastHelper));
  auto stored = op.controller.readRecord("target");
  ASSERT_TRUE(stored.ok() && stored->Found);
  EXPECT_EQ(stored->Record.Phase, "terminated");
}

TEST(WorkspaceTerminate, SweepNeedsTwoEmptyScansInARow) {
  struct Case {
    std::string name;
    std::vector<std::vector<int64_t>> scans;  // what each pass sees (pids started below)
    int wantScans;
    int wantTerminated;
  };
  // In the second case pass 0 is empty, pass 1 finds 1000, which is terminated and resets the
  // count of empty passes, and passes 2 and 3 are empty: four scans and one termination. It stands
  // for a process that one scan misses and the next one sees.
  const std::vector<Case> cases = {
      {"empty twice", {{}, {}}, 2, 0},
      {"one empty scan is not enough", {{}, {1000}, {}, {}}, 4, 1},
      {"found, then empty twice", {{1000}, {}, {}}, 3, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeOperation op;
    // Receives pid 1000, the one named in the lists above.
    op.table.Start(op.controller.applicationPath + "/Contents/Helpers/helper");
    op.table.scanOverride = [&](int pass) -> std::optional<std::vector<int64_t>> {
      // Passes beyond the list see nothing, so a sweep that looks too often still ends and shows
      // up in the scan count.
      if (pass < static_cast<int>(tc.scans.size())) return tc.scans[static_cast<size_t>(pass)];
      return std::vector<int64_t>{};
    };
    EXPECT_FALSE(op.controller.terminateBundleProcesses(within(30s)));
    EXPECT_EQ(op.table.scans, tc.wantScans);
    EXPECT_EQ(static_cast<int>(op.table.terminated.size()), tc.wantTerminated);
  }
}

TEST(WorkspaceTerminate, RestartingBundleProcessEndsAmbiguousAtTheDeadline) {
  fakeOperation op;
  op.table.restarting = true;
  op.table.Start(op.controller.applicationPath + "/Contents/Helpers/helper");
  base::Error err = op.controller.terminateBundleProcesses(within(200ms));
  EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous()));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  // At least two terminations show that the sweep went on after the first replacement appeared:
  // 1000 is ended, 1001 takes its place, and two empty scans in a row never come.
  EXPECT_GE(op.table.terminated.size(), 2u);

  // Through terminateTarget: the record stays "launched".
  fakeOperation target_op;
  target_op.table.restarting = true;
  const int64_t pid = target_op.table.Start(target_op.controller.executablePath);
  const ProcessSnapshot snapshot = target_op.table.processes[pid].snapshot;
  target_op.Put(target_op.record("target", "launched", 0, snapshot));
  // The context still has 30s, so it is the 200ms timeout argument that ends this sweep.
  EXPECT_TRUE(base::Is(target_op.controller.terminateTarget(within(30s), snapshot, 200ms),
                       errMacosWorkspaceLaunchAmbiguous()));
  auto stored = target_op.Stored("target");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Phase, "launched");
}

TEST(WorkspaceTerminate, CrashBeforeTheRecordIsRepairedByARepeat) {
  fakeOperation op;
  const int64_t pid = op.table.Start(op.controller.executablePath);
  const ProcessSnapshot snapshot = op.table.processes[pid].snapshot;
  op.Put(op.record("target", "launched", 0, snapshot));
  const base::Error stop = base::NewError("coordinator stopped");
  // The process is ended before the record is replaced, so a failing rename leaves a dead target
  // under a record that still says "launched".
  op.controller.effects.rename = [&](const std::string&, const std::string&) { return stop; };
  EXPECT_TRUE(base::Is(op.controller.terminateTarget(within(30s), snapshot, 30s), stop));
  EXPECT_EQ(op.table.terminated, std::vector<int64_t>{pid});
  EXPECT_EQ(op.Stored("target")->Phase, "launched");

  // Restores the real rename, so that the repeat can finish the step that failed.
  op.controller.effects.rename = defaultMacosWorkspaceEffects().rename;
  // The repeat sees that the recorded process is gone, skips the signal, sweeps the bundle and
  // writes the missing "terminated". That is why the list of signalled pids still has one entry.
  EXPECT_FALSE(op.controller.terminateTarget(within(30s), snapshot, 30s));
  EXPECT_EQ(op.table.terminated, std::vector<int64_t>{pid}) << "the gone target is not signalled again";
  EXPECT_EQ(op.Stored("target")->Phase, "terminated");
}

}  // namespace
}  // namespace workspace
