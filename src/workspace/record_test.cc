/*
 * Exercises the launch record, the role lock, the construction of the controller and the boot
 * session command against real files and processes. Most tests build a prepared operation in a
 * temporary directory, change one thing on disk, in the controller's file calls or in its effects,
 * and check the error and what is left on disk. Faults are injected by swapping the controller's
 * files pointer or one of its effects, so the swapped object must outlive the calls that use it.
 * Refusals are mostly checked against the shared ambiguous error. Cases that change a file's owner
 * run only as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bundlefixture/bundlefixture.h"
#include "operationfixture/fault_calls.h"
#include "operationfixture/lock_holder.h"
#include "workspace/controller.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using operationfixture::Exists;
using operationfixture::ReadFile;
using operationfixture::WriteFile;

// A snapshot that fits the record's limits. The record tests only store and compare it, so no such
// process has to run.
const ProcessSnapshot kProcess{4242, "linux:17:000042"};

// Gives the same bytes as writeRecord, including the final newline, so a test can place a record
// without going through the writer.
std::string encoded(const macosWorkspaceRecord& r) { return strictjson::Encode(r) + "\n"; }

// Reads the entry itself and not a link's target, and keeps the setuid, setgid and sticky bits in
// view.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each case puts one unfit entry at the record's path. The read must give the ambiguous outcome
// and must neither repair nor remove what it found.
TEST(WorkspaceRecord, ReadRefusesFilesAndRecordsThatDoNotFit) {
  testOperation op;
  const macosWorkspaceController& c = op.controller;
  const std::string path = c.recordPath("target");
  const std::string valid = encoded(op.record("target", "launched", 0, kProcess));
  std::string valid_body = valid.substr(0, valid.size() - 2);  // without "}\n"

  struct Case {
    std::string name;
    std::function<void()> make;
    // Only root may give a file to another user, so cases marked with this are passed over in an
    // ordinary run.
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"empty file", [&] { WriteFile(path, ""); }},
      {"8193 bytes", [&] { WriteFile(path, std::string(8193, ' ')); }},
      {"mode 0644", [&] { WriteFile(path, valid, 0644); }},
      {"group-writable", [&] { WriteFile(path, valid, 0620); }},
      {"truncated", [&] { WriteFile(path, valid.substr(0, valid.size() / 2)); }},
      {"other owner",
       [&] {
         WriteFile(path, valid);
         // The content and mode stay fit, which leaves the owner as the only ground for the
         // refusal.
         bundlefixture::Chown(path, bundlefixture::kForeignUID);
       },
       true},
      {"symbolic link",
       [&] {
         // The link leads to a record that would pass by itself, so the refusal has to come from
         // the link.
         WriteFile(path + ".real", valid);
         bundlefixture::Symlink(path + ".real", path);
       }},
      {"directory", [&] { bundlefixture::MakeDirs(path, 0700); }},
      {"extra key", [&] { WriteFile(path, valid_body + "},\"extra\":1}\n"); }},
      {"duplicate key", [&] { WriteFile(path, valid_body + "},\"phase\":\"launched\"}\n"); }},
      {"trailing text", [&] { WriteFile(path, valid_body + "}}x\n"); }},
      {"two objects", [&] { WriteFile(path, valid + valid); }},
      {"target with sequence 1", [&] { WriteFile(path, encoded(op.record("target", "launched", 1, kProcess))); }},
      {"intent with process", [&] { WriteFile(path, encoded(op.record("target", "intent", 0, kProcess))); }},
      {"launched without process", [&] { WriteFile(path, encoded(op.record("target", "launched"))); }},
      {"unknown phase", [&] { WriteFile(path, encoded(op.record("target", "started", 0, kProcess))); }},
      {"record of the other role", [&] { WriteFile(path, encoded(op.record("lkg", "intent", 0))); }},
      {"other operation",
       [&] {
         // Starts from a record that fits and changes only the operation ID; the cases below do
         // the same with one other field each.
         macosWorkspaceRecord r = op.record("target", "intent");
         r.OperationID = "00000000-0000-4000-8000-000000000000";
         WriteFile(path, encoded(r));
       }},
      {"other principal",
       [&] {
         macosWorkspaceRecord r = op.record("target", "intent");
         r.PrincipalUserID += 1;
         WriteFile(path, encoded(r));
       }},
      {"upper-case boot session",
       [&] {
         macosWorkspaceRecord r = op.record("target", "intent");
         // Letter case counts: a boot session in upper case is refused instead of being lowered on
         // reading.
         r.BootSession = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
         WriteFile(path, encoded(r));
       }},
      {"schema version 2",
       [&] {
         macosWorkspaceRecord r = op.record("target", "intent");
         // The writer produces version 1, and a record of another version is not interpreted.
         r.SchemaVersion = 2;
         WriteFile(path, encoded(r));
       }},
      {"start identity of 257 bytes",
       [&] { WriteFile(path, encoded(op.record("target", "launched", 0, ProcessSnapshot{7, std::string(257, 'x')}))); }},
      {"pid 0", [&] { WriteFile(path, encoded(op.record("target", "launched", 0, ProcessSnapshot{0, "linux:1:000000"}))); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.root_only && !bundlefixture::RunningAsRoot()) continue;
    // Earlier cases leave a directory or a link at this path, which would get in the way of the
    // next case's file.
    tempdir::RemoveTree(path);
    tempdir::RemoveTree(path + ".real");
    tc.make();
    // Taken after the case has set up its files, so the comparison below shows only what the read
    // itself changed.
    const std::string before = operationfixture::DescribeTree(c.operationDirectory());
    auto read = c.readRecord("target");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(base::Is(read.error(), errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_EQ(operationfixture::DescribeTree(c.operationDirectory()), before) << "a refused record is left alone";
  }
}

// File calls that let a test change the record at one point of a read.
class racingCalls : public operation::FileCalls {
 public:
  // Each hook runs at most once. An empty one does nothing, so a case sets only the one it needs.
  std::function<void()> afterLstat;
  std::function<void()> atEndOfFile;
  int Lstat(const std::string& path, struct stat* st) override {
    // The real call comes first, so readRecord holds the details of the old file when the hook
    // replaces it.
    const int r = operation::FileCalls::Lstat(path, st);
    // std::exchange clears the member before the hook runs, which prevents a second run and lets
    // the test see afterwards that the race took place.
    if (afterLstat) std::exchange(afterLstat, nullptr)();
    return r;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    const ssize_t r = operation::FileCalls::Read(fd, buf, n);
    // A result of 0 is the end of the file: the content has been read in full, but the closing
    // Fstat in readRecord is still to come.
    if (r == 0 && atEndOfFile) std::exchange(atEndOfFile, nullptr)();
    return r;
  }
};

// Both races leave a valid record on disk, so checking the content alone would accept them. Only
// the comparisons of file identity and size in readRecord can refuse.
TEST(WorkspaceRecord, ReadRefusesARecordChangedWhileItIsRead) {
  testOperation op;
  const std::string path = op.controller.recordPath("target");
  const std::string valid = encoded(op.record("target", "launched", 0, kProcess));
  struct Case {
    std::string name;
    std::function<void(racingCalls&)> race;
  };
  const std::vector<Case> cases = {
      {"swapped between look and open",
       [&](racingCalls& calls) {
         // The replacement has the same bytes but another inode, so the file opened differs from
         // the one that was looked at.
         calls.afterLstat = [&] {
           WriteFile(path + ".other", valid);
           ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
         };
       }},
      {"grown after it was read",
       [&](racingCalls& calls) {
         // Appends one byte after the last read: N bytes were read while the file now has N + 1.
         // The file stays valid with its second newline, as the plain read at the end of the loop
         // shows.
         calls.atEndOfFile = [&] {
           std::ofstream out(path, std::ios::app);
           out << "\n";
         };
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(path, valid);
    racingCalls calls;
    tc.race(calls);
    // A copy gets the racing calls, so op.controller keeps its own and can read the same file
    // without a race below.
    macosWorkspaceController c = op.controller;
    c.files = &calls;
    auto read = c.readRecord("target");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(base::Is(read.error(), errMacosWorkspaceLaunchAmbiguous()));
    // A cleared hook proves that it ran. Without this check, a refusal for another reason could
    // pass as the expected one.
    EXPECT_FALSE(calls.afterLstat || calls.atEndOfFile) << "the race was run";
    // The same file read without a race is accepted.
    EXPECT_TRUE(op.controller.readRecord("target").ok());
  }
}

// An absent file is a successful read with Found false, which launch takes as leave to start. It
// must not be confused with a file that cannot be read.
TEST(WorkspaceRecord, MissingRecordIsNoRecordAndValidRecordsRoundTrip) {
  testOperation op;
  const macosWorkspaceController& c = op.controller;
  auto none = c.readRecord("target");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->Found);

  struct Case {
    std::string name;
    macosWorkspaceRecord record;
  };
  // Covers the three phases for the target and numbers above 0 for the LKG role. Later cases of a
  // role overwrite the record of the earlier ones, so replacing is tested too.
  const std::vector<Case> cases = {
      {"target intent", op.record("target", "intent")},
      {"target launched", op.record("target", "launched", 0, kProcess)},
      {"target terminated", op.record("target", "terminated", 0, kProcess)},
      {"lkg intent with sequence 1", op.record("lkg", "intent", 1)},
      {"lkg launched with sequence 3", op.record("lkg", "launched", 3, kProcess)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An error converts to true, so ASSERT_FALSE means that the write succeeded. The boundary is
    // only handed to the hook and does not affect the bytes written.
    ASSERT_FALSE(c.writeRecord(macosWorkspaceBoundaryIntentPersisted, tc.record));
    auto read = c.readRecord(tc.record.Role);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_TRUE(read->Found);
    EXPECT_EQ(read->Record, tc.record);
  }
}

// Pins the exact bytes on disk, key order included. A change to the encoding shows up here even if
// the reader still accepts it.
TEST(WorkspaceRecord, WrittenFormIsCompactWithOneNewlineAndPrivate) {
  testOperation op;
  const macosWorkspaceController& c = op.controller;
  ASSERT_FALSE(c.writeRecord(macosWorkspaceBoundarySnapshotPersisted, op.record("target", "launched", 0, kProcess)));
  const std::string expected = "{\"schemaVersion\":1,\"operationId\":\"" + op.prepared.operationId +
                               "\",\"requestDigest\":\"" + op.prepared.requestDigest +
                               "\",\"principalUserId\":" + std::to_string(::geteuid()) +
                               ",\"role\":\"target\",\"bootSession\":\"" + kTestBootSession +
                               "\",\"authorizationSequence\":0,\"phase\":\"launched\","
                               "\"process\":{\"pid\":4242,\"startIdentity\":\"linux:17:000042\"}}\n";
  EXPECT_EQ(ReadFile(c.recordPath("target")), expected);
  EXPECT_EQ(modeOf(c.recordPath("target")), 0600u);
  EXPECT_EQ(c.recordPath("target"), op.prepared.Path("workspace-launch-target.json"));

  ASSERT_FALSE(c.writeRecord(macosWorkspaceBoundaryIntentPersisted, op.record("lkg", "intent", 2)));
  const std::string lkg = ReadFile(op.prepared.Path("workspace-launch-lkg.json"));
  // An intent has no process, and the key is left out altogether instead of being written as null.
  EXPECT_EQ(lkg.find("process"), std::string::npos) << lkg;
  EXPECT_EQ(lkg.find(' '), std::string::npos) << lkg;
  ASSERT_FALSE(lkg.empty());
  EXPECT_EQ(lkg.back(), '\n');
  // Together with the check above, this shows one newline at the end and not two.
  EXPECT_NE(lkg[lkg.size() - 2], '\n');
}

// The record is checked before a file is touched, so a refused write leaves neither a record nor a
// temporary file and does not reach the hook.
TEST(WorkspaceRecord, WriteRefusesInvalidRecordsAndWritesNothing) {
  testOperation op;
  // The unknown role matters because writeRecord compares the record's role with itself; only the
  // list of allowed roles can refuse it.
  const std::vector<std::pair<std::string, macosWorkspaceRecord>> cases = {
      {"intent with process", op.record("target", "intent", 0, kProcess)},
      {"launched without process", op.record("target", "launched")},
      {"target with sequence 1", op.record("target", "intent", 1)},
      {"lkg with negative sequence", op.record("lkg", "intent", -1)},
      {"unknown role", op.record("other", "intent")},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> boundaries;
    // The hook refers to this round's vector and is therefore set anew in each round.
    op.controller.effects.after = [&](std::string_view b) {
      boundaries.emplace_back(b);
      return base::Error();
    };
    base::Error err = op.controller.writeRecord(macosWorkspaceBoundaryIntentPersisted, record);
    EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_TRUE(boundaries.empty());
    EXPECT_FALSE(Exists(op.controller.recordPath(record.Role)));
    EXPECT_FALSE(Exists(op.controller.recordPath(record.Role) + ".tmp"));
  }
}

// The leftover has other content and mode 0644. Had it been reused and not removed, the record
// would have ended up with a mode that the reader refuses.
TEST(WorkspaceRecord, StaleTemporaryFileDoesNotBlockTheNextWrite) {
  testOperation op;
  const std::string tmp = op.controller.recordPath("target") + ".tmp";
  WriteFile(tmp, "left by a crash", 0644);
  std::vector<std::string> boundaries;
  op.controller.effects.after = [&](std::string_view b) {
    boundaries.emplace_back(b);
    return base::Error();
  };
  ASSERT_FALSE(op.controller.writeRecord(macosWorkspaceBoundaryIntentPersisted, op.record("target", "intent")));
  EXPECT_FALSE(Exists(tmp));
  // The hook ran exactly once and with the name of the boundary that was passed in.
  EXPECT_EQ(boundaries, std::vector<std::string>{"intentPersisted"});
  auto read = op.controller.readRecord("target");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->Found);
}

// Lets each step up to the rename fail in turn. The earlier record must stay byte for byte, since
// a resume after the failure depends on it.
TEST(WorkspaceRecord, FailedWriteKeepsThePreviousRecordAndNoTemporaryFile) {
  using operationfixture::FaultStep;
  const base::Error renameFailure = base::NewError("rename failed");
  struct Case {
    std::string name;
    // Empty for the rename case, because renaming goes through the effects and not through the
    // file calls.
    std::optional<FaultStep> step;
    bool failRename = false;
  };
  const std::vector<Case> cases = {
      {"create", FaultStep::CreateTemp}, {"write", FaultStep::WriteTemp}, {"flush", FaultStep::SyncTemp},
      {"close", FaultStep::CloseTemp},   {"rename", std::nullopt, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testOperation op;
    const macosWorkspaceRecord previous = op.record("target", "intent");
    // Written with working file calls, before the fault is put in place, so there is a record to
    // lose.
    ASSERT_FALSE(op.controller.writeRecord(macosWorkspaceBoundaryIntentPersisted, previous));
    const std::string before = ReadFile(op.controller.recordPath("target"));

    operationfixture::FaultCalls faults(tc.step);
    op.controller.files = &faults;
    if (tc.failRename) op.controller.effects.rename = [&](const std::string&, const std::string&) { return renameFailure; };
    bool after_called = false;
    op.controller.effects.after = [&](std::string_view) {
      after_called = true;
      return base::Error();
    };
    base::Error err =
        op.controller.writeRecord(macosWorkspaceBoundarySnapshotPersisted, op.record("target", "launched", 0, kProcess));
    EXPECT_TRUE(err);
    if (tc.step) {
      // Shows that the planned fault was really hit; an unrelated error would otherwise satisfy
      // the check above.
      EXPECT_TRUE(faults.fired());
    }
    if (tc.failRename) {
      EXPECT_TRUE(base::Is(err, renameFailure));
    }
    // The hook stands for a finished write, so it must stay silent when the record was not
    // replaced.
    EXPECT_FALSE(after_called);
    EXPECT_EQ(ReadFile(op.controller.recordPath("target")), before);
    EXPECT_FALSE(Exists(op.controller.recordPath("target") + ".tmp"));
  }
}

// Both errors come after the rename: the new record is in place by then, and the caller still
// learns that the write did not finish.
TEST(WorkspaceRecord, DirectoryFlushAndAfterHookErrorsAreReturned) {
  testOperation op;
  const base::Error flushFailure = base::NewError("flush failed");
  const base::Error hookFailure = base::NewError("stopped here");
  op.controller.effects.syncDir = [&](const std::string& dir) {
    // The directory to flush is the one holding the record, as that is where the rename took
    // effect.
    EXPECT_EQ(dir, op.prepared.directory);
    return flushFailure;
  };
  EXPECT_TRUE(base::Is(op.controller.writeRecord(macosWorkspaceBoundaryIntentPersisted, op.record("target", "intent")),
                       flushFailure));
  // The flush must succeed again, because the hook runs only after it.
  op.controller.effects.syncDir = [](const std::string&) { return base::Error(); };
  std::string seen;
  op.controller.effects.after = [&](std::string_view b) {
    seen = b;
    return hookFailure;
  };
  EXPECT_TRUE(base::Is(op.controller.writeRecord(macosWorkspaceBoundaryTerminationPersisted,
                                                 op.record("target", "terminated", 0, kProcess)),
                       hookFailure));
  EXPECT_EQ(seen, "terminationPersisted");
}

// An acquire does not wait for the holder but fails at once, both inside one process and against a
// separate holder.
TEST(WorkspaceLock, SecondAcquireFailsAtOnceWhileAnotherProcessHoldsTheLock) {
  testOperation op;
  const macosWorkspaceController& c = op.controller;
  EXPECT_EQ(c.lockPath("target"), op.prepared.Path("workspace-launch-target.lock"));
  {
    auto first = c.acquire("target");
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(modeOf(c.lockPath("target")), 0600u);
    // The first lock is still held here. The refusal carries both the ambiguous outcome and the
    // system's EWOULDBLOCK.
    auto second = c.acquire("target");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(base::Is(second.error(), errMacosWorkspaceLaunchAmbiguous()));
    EXPECT_TRUE(base::IsErrno(second.error(), EWOULDBLOCK));
    auto other_role = c.acquire("lkg");
    EXPECT_TRUE(other_role.ok()) << "roles have separate locks";
    // The explicit close reports its error, unlike the destructor, which drops it.
    EXPECT_FALSE(closeMacosWorkspaceLock(*first));
  }
  // Removing the file would break the lock: one process could hold the deleted file while another
  // creates and locks a new one under the same name.
  EXPECT_TRUE(Exists(c.lockPath("target"))) << "the lock file is never removed";

  operationfixture::LockHolder holder(c.lockPath("target"));
  ASSERT_TRUE(holder.holding());
  auto blocked = c.acquire("target");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(base::Is(blocked.error(), errMacosWorkspaceLaunchAmbiguous()));
  // The same acquire succeeds once the holder lets go, so the refusal before came from the lock
  // and not from the file.
  holder.Release();
  auto freed = c.acquire("target");
  EXPECT_TRUE(freed.ok());
}

// The lock file must meet the same rules as a record: regular, mode 0600 and owned by the
// principal. The files are created before the first acquire, which then finds them instead of
// making its own.
TEST(WorkspaceLock, ForeignOrLinkedLockFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"mode 0644", [](const std::string& p) { WriteFile(p, "", 0644); }},
      {"symbolic link",
       [](const std::string& p) {
         // The target itself has a fitting mode and owner, so only the link can be the reason for
         // the refusal.
         WriteFile(p + ".real", "", 0600);
         bundlefixture::Symlink(p + ".real", p);
       }},
      {"other owner",
       [](const std::string& p) {
         WriteFile(p, "", 0600);
         bundlefixture::Chown(p, bundlefixture::kForeignUID);
       },
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.root_only && !bundlefixture::RunningAsRoot()) continue;
    // A new operation for each case, so no lock file is carried over from the one before.
    testOperation op;
    tc.make(op.controller.lockPath("lkg"));
    auto lock = op.controller.acquire("lkg");
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(base::Is(lock.error(), errMacosWorkspaceLaunchAmbiguous()));
  }
}

// ---- Construction ----

// An operation whose directories belong to the request's principal.
struct constructionCase {
  // Declared first because the other members are built from paths inside it; it is also destroyed
  // last.
  operationfixture::TempDir temp;
  operationfixture::PreparedOperation prepared;
  uint32_t uid = 0;
  std::string app;

  constructionCase() {
    // A run as root uses 501 in place of 0, so the principal is an ordinary user there too.
    // Otherwise it is the user running the test.
    uid = ::geteuid() == 0 ? 501u : ::geteuid();
    prepared = operationfixture::PrepareOperation(temp.Join("data"), {.editRequest = [&](auto& r) {
                                                                         r.SourceApplication.Principal.UID = uid;
                                                                       }});
    if (::geteuid() == 0) {
      // These are the four directories that validateMacosWorkspaceOperationPath checks; root
      // created them, so they must be handed to the chosen user.
      for (const std::string& d : {prepared.userDataPath, prepared.userDataPath + "/updater",
                                   prepared.userDataPath + "/updater/operations", prepared.directory}) {
        bundlefixture::Chown(d, uid);
      }
    }
    // Only a name: construction checks the form of the path and does not need a bundle on disk.
    app = temp.Join("Document.app");
  }
  operation::Reference reference() const { return {prepared.operationId, prepared.requestDigest}; }
};

TEST(WorkspaceController, ConstructionFillsTheFields) {
  constructionCase k;
  // Uses the overload with an explicit user, since under root the principal is 501 and not the
  // effective user.
  auto c = newMacosWorkspaceController(k.prepared.userDataPath, k.app, "Document", k.reference(),
                                       k.prepared.RequestDocument(), k.uid);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->executablePath, k.app + "/Contents/MacOS/Document");
  EXPECT_EQ(c->principalUserID, k.uid);
  EXPECT_EQ(c->reference, k.reference());
  // Worked out again from the digest, which shows that the controller's endpoint depends on
  // nothing else.
  auto endpoint = health::RestartUnixEndpointAddress(k.prepared.requestDigest);
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(c->healthEndpoint, *endpoint);
  EXPECT_EQ(c->operationDirectory(), k.prepared.directory);
  EXPECT_TRUE(c->effects.launch && c->effects.after && c->effects.bootSession && c->effects.terminate);
}

// Each case starts from arguments that would be accepted and spoils one thing, either an argument
// or a directory on disk.
TEST(WorkspaceController, ConstructionRefusals) {
  struct Case {
    std::string name;
    std::function<void(constructionCase&, std::string& userData, std::string& app, std::string& exe,
                       operation::Reference& ref, protocol::OperationRequestDocument& request, uint32_t& uid)>
        edit;
  };
  const std::vector<Case> cases = {
      {"operation directory group-writable",
       [](auto& k, auto&, auto&, auto&, auto&, auto&, auto&) { bundlefixture::Chmod(k.prepared.directory, 0770); }},
      {"operations directory writable by others",
       [](auto& k, auto&, auto&, auto&, auto&, auto&, auto&) {
         // 0703 gives nothing to the group but lets others write, so it tests the other half of
         // the mask 0022 than the case above with 0770.
         bundlefixture::Chmod(k.prepared.userDataPath + "/updater/operations", 0703);
       }},
      {"updater directory is a symbolic link",
       [](auto& k, auto&, auto&, auto&, auto&, auto&, auto&) {
         const std::string updater = k.prepared.userDataPath + "/updater";
         // The real directory stays usable behind the link, so a check that followed links would
         // let this pass.
         bundlefixture::Rename(updater, updater + "-real");
         bundlefixture::Symlink(updater + "-real", updater);
       }},
      {"operation directory missing",
       [](auto&, auto&, auto&, auto&, auto& ref, auto& request, auto&) {
         // The reference and the request get the same new ID; if only one changed, the comparison
         // of the two would refuse before the missing directory was noticed.
         ref.OperationID = "00000000-0000-4000-8000-000000000000";
         request.Request.OperationID = ref.OperationID;
       }},
      {"executable name with a separator", [](auto&, auto&, auto&, auto& exe, auto&, auto&, auto&) { exe = "a/b"; }},
      {"executable name with a zero", [](auto&, auto&, auto&, auto& exe, auto&, auto&, auto&) {
         // The length 5 keeps the zero byte and the "x" after it. Without it the string would end
         // at "Doc", a valid name.
         exe = std::string("Doc\0x", 5);
       }},
      {"empty executable name", [](auto&, auto&, auto&, auto& exe, auto&, auto&, auto&) { exe.clear(); }},
      {"application path not ending in .app",
       [](auto& k, auto&, auto& app, auto&, auto&, auto&, auto&) { app = k.temp.Join("Document"); }},
      {"relative application path", [](auto&, auto&, auto& app, auto&, auto&, auto&, auto&) { app = "Document.app"; }},
      {"unclean application path",
       [](auto& k, auto&, auto& app, auto&, auto&, auto&, auto&) { app = k.temp.path() + "/./Document.app"; }},
      {"relative user data path", [](auto&, auto& ud, auto&, auto&, auto&, auto&, auto&) { ud = "data"; }},
      {"unclean user data path", [](auto&, auto& ud, auto&, auto&, auto&, auto&, auto&) { ud += "/"; }},
      {"digest differs from the reference",
       [](auto&, auto&, auto&, auto&, auto& ref, auto&, auto&) { ref.RequestDigest = std::string(64, 'a'); }},
      {"invalid request",
       [](auto&, auto&, auto&, auto&, auto&, auto& request, auto&) { request.Request.SchemaVersion = 9; }},
      {"principal is not the effective user", [](auto&, auto&, auto&, auto&, auto&, auto&, auto& uid) { uid += 1; }},
      {"principal kind windows",
       [](auto&, auto&, auto&, auto&, auto&, auto& request, auto&) {
         // The UID still matches the effective user, so only the kind differs.
         request.Request.SourceApplication.Principal.Kind = "windows";
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    constructionCase k;
    std::string userData = k.prepared.userDataPath;
    std::string app = k.app;
    std::string exe = "Document";
    operation::Reference ref = k.reference();
    protocol::OperationRequestDocument request = k.prepared.RequestDocument();
    uint32_t uid = k.uid;
    // Edits to the arguments change this round's copies, while edits through k change directories
    // that belong to this round alone.
    tc.edit(k, userData, app, exe, ref, request, uid);
    auto c = newMacosWorkspaceController(userData, app, exe, ref, request, uid);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), errMacosWorkspaceLaunchAmbiguous()));
  }
}

// Calls the path check directly and changes the owner of a directory in the middle, which shows
// that more than the innermost one is examined.
TEST(WorkspaceController, OperationPathOwnedByAnotherUserIsRefused) {
  if (!bundlefixture::RunningAsRoot()) GTEST_SKIP() << "needs root to give a directory to another user";
  constructionCase k;
  bundlefixture::Chown(k.prepared.userDataPath + "/updater", bundlefixture::kForeignUID);
  base::Error err = validateMacosWorkspaceOperationPath(k.prepared.userDataPath, k.prepared.operationId,
                                                        k.prepared.requestDigest, k.uid);
  EXPECT_TRUE(base::Is(err, errMacosWorkspaceLaunchAmbiguous()));
}

// ---- Boot session ----

TEST(WorkspaceBootSession, DefaultReadsTheRunningSystemsSession) {
  // Linux gives the current boot's ID in this file. getline drops the newline, so the whole value
  // can be compared.
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string expected;
  std::getline(in, expected);
  // The limit of 30 seconds only keeps a hanging command from blocking the run; the result does
  // not depend on it.
  auto session = defaultMacosBootSession(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_EQ(*session, expected);
  EXPECT_TRUE(validBootSession(*session));
}

// The command's exit awaited through a process handle, and as on a kernel without pidfd_open.
std::vector<std::pair<std::string, processHandleOpener>> exitWaits() {
  return {{"process handle", openProcessHandle}, {"no process handle", [](pid_t) {
             // Sets errno and returns -1, as a failing system call does, so the command's exit has
             // to be awaited in the other way.
             errno = ENOSYS;
             return -1;
           }}};
}

// Runs real commands through both ways of awaiting the exit. The result must be a UUID, trimmed
// and in lower case; each failure must be the ambiguous outcome.
TEST(WorkspaceBootSession, CommandOutcomes) {
  const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    // Left empty when the command must be refused.
    std::optional<std::string> want;
  };
  // The failing command prints a proper UUID before it exits with 3, so output alone is not
  // enough. The environment case prints a UUID only if HOME is unset and PATH has the expected
  // value.
  const std::vector<Case> cases = {
      {"trimmed and lowered", {"/bin/sh", "-c", "printf '  " + uuid + " \\n\\n'"}, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"environment holds only PATH",
       {"/bin/sh", "-c",
        "[ -z \"$HOME\" ] && [ \"$PATH\" = /usr/bin:/bin:/usr/sbin:/sbin ] && echo " + uuid + " || echo wrong"},
       "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"not a UUID", {"/bin/echo", "not-a-uuid"}, std::nullopt},
      {"command fails", {"/bin/sh", "-c", "echo " + uuid + "; exit 3"}, std::nullopt},
      {"missing program", {"/nonexistent/sysctl", "-n", "x"}, std::nullopt},
  };
  for (const auto& [handles, opener] : exitWaits()) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + ", " + handles);
      auto got = runBootSessionCommand(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)),
                                       tc.argv, opener);
      if (tc.want) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(*got, *tc.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
      }
    }
  }
}

// The commands would run for 1000 seconds and the context ends after 100 milliseconds, so a prompt
// return shows that the wait was cut short.
TEST(WorkspaceBootSession, ContextEndKillsTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
  };
  // One keeps its output open, the other closes it and keeps running.
  const std::vector<Case> cases = {
      {"output open", {"/bin/sleep", "1000"}},
      {"output closed", {"/bin/sh", "-c", "exec >/dev/null; exec /bin/sleep 1000"}},
  };
  // The second command ends its output at once. A wait that watched only the output would be over
  // while the process still ran, so the deadline must also cover the wait for the exit.
  for (const auto& [handles, opener] : exitWaits()) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + ", " + handles);
      auto got = runBootSessionCommand(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100)),
                                       tc.argv, opener);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), errMacosWorkspaceLaunchAmbiguous()));
      // The deadline stays visible inside the ambiguous error, so a caller can tell a timeout from
      // a command that failed.
      EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded()));
    }
  }
}

}  // namespace
}  // namespace workspace
