/*
 * Tests the operation journal, coordinator.jsonl, and the per-role installer logs by writing them
 * through operationDiagnostics and reading the files back from a temporary directory. A test
 * prepares an operation, opens its store, creates a writer on that store, records, closes, and
 * then compares exact bytes or parsed JSON. A fixed clock and an explicit time zone make
 * timestamps reproducible; the zone is process-wide state, so tests that compare timestamps set it
 * themselves. Other cases cover the byte caps, an unusable journal path and failing writes, after
 * which later entries must be dropped.
 */
#include "ravelon/diagnostics.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace ravelon {
namespace {

using operationfixture::Exists;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using operationfixture::WriteFile;

// Returns one fixed instant, so that timestamps written through it can be compared as exact text.
// Milliseconds are cut, not rounded: 1999999 nanoseconds give 1. SteadyNow stays at the steady
// clock's epoch, so an interval measured with it is zero.
class fixedClock final : public base::Clock {
 public:
  explicit fixedClock(int64_t nanos) : nanos_(nanos) {}
  int64_t NowMillis() const override { return nanos_ / 1000000; }
  int64_t NowNanos() const override { return nanos_; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }

 private:
  int64_t nanos_;
};

// Changes the zone for the whole process, and the setting outlasts the test that made it. tzset is
// called because localtime_r need not look at TZ again by itself.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2024-02-29T13:14:15Z
constexpr int64_t kInstant = 1709212455LL * 1000000000LL;

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded by
// EXPECT and null is returned; the calling test runs on with that null.
std::shared_ptr<operation::Store> openStore(const PreparedOperation& op,
                                            operation::FileCalls& calls = operation::SystemFileCalls()) {
  auto store = operation::Open(op.userDataPath, op.operationId, op.requestDigest, calls);
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? std::move(*store) : nullptr;
}

// Splits at line feeds. A final line feed adds no empty element, so a text of two finished lines
// gives two elements, and a last line without one is still returned. The number of elements can
// therefore stand for the number of journal entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(DiagnosticTimestampTest, LocalRFC3339WithTrimmedFraction) {
  struct Case {
    const char* zone;
    int64_t nanos;
    const char* want;
  };
  // The fraction loses its trailing zeros and vanishes when zero: 500000000 nanoseconds print as
  // .5, and 10000000 as .01 with the leading zero kept. POSIX zone offsets count westwards, so
  // <+0530>-5:30 lies east of UTC and 13:14:15 becomes 18:44:15, while <-03>3 gives 10:14:15.
  const std::vector<Case> cases = {
      {"UTC", kInstant, "2024-02-29T13:14:15Z"},
      {"UTC", kInstant + 500000000, "2024-02-29T13:14:15.5Z"},
      {"UTC", kInstant + 123456789, "2024-02-29T13:14:15.123456789Z"},
      {"UTC", kInstant + 1, "2024-02-29T13:14:15.000000001Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"<+0530>-5:30", kInstant + 10000000, "2024-02-29T18:44:15.01+05:30"},
      {"<-03>3", kInstant, "2024-02-29T10:14:15-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.nanos));
    setZone(c.zone);
    EXPECT_EQ(diagnosticTimestamp(c.nanos), c.want);
  }
}

// Compares the journal byte for byte, which pins key order, escaping and line ends as well as the
// values.
TEST(OperationDiagnosticsTest, EntryFormatAndSequence) {
  setZone("UTC");
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = openStore(op);
  auto clock = std::make_shared<fixedClock>(kInstant + 250000000);
  // The clock is 250000000 nanoseconds past the second, which prints as .25. The prefix stops
  // before the sequence number because that is where the two entries first differ.
  const std::string prefix = "{\"schemaVersion\":1,\"timestamp\":\"2024-02-29T13:14:15.25Z\",\"sequence\":";
  const std::string ids = ",\"processId\":" + std::to_string(::getpid()) + ",\"operationId\":\"" + op.operationId + "\"";
  {
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId, clock);
    d->record("coordinator", "process.started");
    // Keys come out in ascending byte order whatever order they were added in.
    diagnosticDetails details;
    details["readinessTarget"] = std::string("none<&>");
    details["operatingSystem"] = std::string("darwin");
    details["resumeAfterRestart"] = false;
    // An upper-case Z (0x5A) sorts below the lower-case letters (0x61 and up), so this key, added
    // last, is expected first.
    details["Zeta"] = int64_t{-7};
    d->record("funnel", "stage", details);
    d->close();
    // A second close must do no harm, and an entry recorded after the close must leave no line;
    // the comparison below would show an extra one.
    d->close();
    d->record("coordinator", "after.close");
  }
  EXPECT_EQ(ReadFile(op.Path("coordinator.jsonl")),
            prefix + "1" + ids + ",\"component\":\"coordinator\",\"event\":\"process.started\"}\n" +  //
                prefix + "2" + ids +
                ",\"component\":\"funnel\",\"event\":\"stage\",\"details\":{\"Zeta\":-7,\"operatingSystem\":"
                "\"darwin\",\"readinessTarget\":\"none\\u003c\\u0026\\u003e\",\"resumeAfterRestart\":false}}\n");

  // A second writer (another run) appends and starts again at 1.
  auto again = operationDiagnostics::newOperationDiagnostics(store, op.operationId, clock);
  again->record("coordinator", "process.started");
  again->close();
  // Two lines come from the first writer and one from the second, so index 2 is the second
  // writer's first entry.
  auto all = lines(ReadFile(op.Path("coordinator.jsonl")));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(all[2])["sequence"], 1);
}

// Passes the store and the clock as temporaries, so that the writer's shared pointers are what
// keeps them alive once the call returns. Both the journal and the installer log are then written
// through them.
TEST(OperationDiagnosticsTest, WriterHoldsItsStoreAndClock) {
  setZone("UTC");
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  // Neither the store nor the clock is kept by anyone but the writer.
  auto d = operationDiagnostics::newOperationDiagnostics(openStore(op), op.operationId,
                                                         std::make_shared<fixedClock>(kInstant));
  d->record("coordinator", "process.started");
  helperwire::ActionResponse response;
  response.ArtifactRole = "rollback";
  response.Diagnostics = helperwire::InstallerDiagnostics{1, true, 0, false, "exited", "out\n", false};
  d->writeInstaller(response);
  d->close();
  EXPECT_EQ(nlohmann::json::parse(ReadFile(op.Path("coordinator.jsonl")))["timestamp"], "2024-02-29T13:14:15Z");
  // The bracketed timestamp is 22 characters long, 20 for the time and 2 for the brackets.
  EXPECT_EQ(ReadFile(op.Path("rollback-installer.log")).substr(0, 22), "[2024-02-29T13:14:15Z]");
}

// Flattens one error with three branches into details. The chain is walked depth first, a parent
// before its cause and one branch to its end before the next, which gives eight items: the join,
// three for the wrapped rename, two for the sync and two for the flock.
TEST(OperationDiagnosticsTest, ErrorDetailsFollowTheChain) {
  base::Error err = base::Join({
      base::Wrap("replace updater operation state", base::LinkErr("rename", "/d/.state.1.tmp", "/d/state.json", EXDEV)),
      base::PathErr("sync", "/d", EIO),
      base::SyscallErr("flock", EBADF),
  });
  diagnosticDetails details;
  addDiagnosticError(details, err);
  std::string line;
  {
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    auto store = openStore(op);
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId);
    d->record("coordinator", "runtime.closed", details);
    d->close();
    line = ReadFile(op.Path("coordinator.jsonl"));
  }
  nlohmann::json got = nlohmann::json::parse(line)["details"];
  // The top-level fields each take the first match of their own kind in that walk. systemCode is
  // EXDEV because the rename's errno comes before EIO and EBADF, while systemOperation and
  // systemPath come from the sync: the rename is a link error, whose two paths appear only inside
  // errorChain.
  nlohmann::json want = {
      {"errorType", "errors.joinError"},
      {"errorMessage", err.Message()},
      {"systemOperation", "sync"},
      {"systemPath", "/d"},
      {"systemCall", "flock"},
      {"systemCode", EXDEV},
      {"errorChain",
       {
           {{"type", "errors.joinError"}, {"message", err.Message()}},
           {{"type", "fmt.wrapError"}, {"message", "replace updater operation state: rename /d/.state.1.tmp /d/state.json: invalid cross-device link"}},
           {{"type", "os.LinkError"}, {"message", "rename /d/.state.1.tmp /d/state.json: invalid cross-device link"},
            {"operation", "rename"}, {"oldPath", "/d/.state.1.tmp"}, {"newPath", "/d/state.json"}},
           {{"type", "syscall.Errno"}, {"message", "invalid cross-device link"}, {"systemCode", EXDEV}},
           {{"type", "fs.PathError"}, {"message", "sync /d: input/output error"}, {"operation", "sync"}, {"path", "/d"}},
           {{"type", "syscall.Errno"}, {"message", "input/output error"}, {"systemCode", EIO}},
           {{"type", "os.SyscallError"}, {"message", "flock: bad file descriptor"}, {"systemCall", "flock"}},
           {{"type", "syscall.Errno"}, {"message", "bad file descriptor"}, {"systemCode", EBADF}},
       }},
  };
  EXPECT_EQ(got, want);
  diagnosticDetails none;
  // An empty error must add no keys at all.
  addDiagnosticError(none, base::Error());
  EXPECT_TRUE(none.empty());
}

// Measures one entry, then prefills journals so that a known number of entries fits under the cap.
// Clock, zone, process and details are the same in both parts, so the measured length holds for
// the later entries too.
TEST(OperationDiagnosticsTest, JournalNeverExceedsItsCap) {
  setZone("UTC");
  auto clock = std::make_shared<fixedClock>(kInstant);
  const diagnosticDetails details{{"padding", std::string(100, 'p')}};
  // The length of one entry (sequence numbers stay single-digit below).
  size_t entry = 0;
  {
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    auto store = openStore(op);
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId, clock);
    d->record("coordinator", "e", details);
    d->close();
    entry = ReadFile(op.Path("coordinator.jsonl")).size();
  }
  ASSERT_GT(entry, 100u);
  struct Case {
    const char* name;
    int64_t prefilled;
    int written;  // entries that fit
  };
  // With an entry of 300 bytes the last case prefills the cap less 750: two entries use 600, and
  // the 150 left cannot hold the third. Entries are written whole or not at all, so the expected
  // size counts whole entries.
  const std::vector<Case> cases = {
      {"full", maximumCoordinatorDiagnosticBytes, 0},
      {"room for exactly two", maximumCoordinatorDiagnosticBytes - 2 * static_cast<int64_t>(entry), 2},
      {"room for two and a half", maximumCoordinatorDiagnosticBytes - 2 * static_cast<int64_t>(entry) - static_cast<int64_t>(entry / 2), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    // Bytes already in the file count towards the cap, whichever writer put them there.
    WriteFile(op.Path("coordinator.jsonl"), std::string(static_cast<size_t>(c.prefilled), '\n'));
    auto store = openStore(op);
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId, clock);
    for (int i = 0; i < 4; ++i) d->record("coordinator", "e", details);
    d->record("coordinator", "e");  // smaller, but the journal stays cut off
    d->close();
    const std::string text = ReadFile(op.Path("coordinator.jsonl"));
    // Equality shows more than the cap check after it: no entry was refused too early, and no part
    // of a refused entry was written.
    EXPECT_EQ(static_cast<int64_t>(text.size()), c.prefilled + c.written * static_cast<int64_t>(entry));
    EXPECT_LE(static_cast<int64_t>(text.size()), maximumCoordinatorDiagnosticBytes);
    EXPECT_EQ(text.find("\"sequence\":3"), std::string::npos);
  }
}

// FileCalls whose first write fails, or (short) takes only the first half of its bytes.
class faultyFirstWrite final : public operation::FileCalls {
 public:
  explicit faultyFirstWrite(bool shortWrite) : short_(shortWrite) {}
  // Spends the fault on the first call and passes later ones through. The tests need the first
  // journal entry to be that call, so a store that wrote through this object while opening would
  // use the fault up too soon.
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (!done_) {
      done_ = true;
      if (short_) return FileCalls::Write(fd, buf, n / 2);
      // A caller that gets -1 reads the reason from errno, as with the system call.
      errno = ENOSPC;
      return -1;
    }
    return FileCalls::Write(fd, buf, n);
  }

 private:
  bool short_;
  bool done_ = false;
};

// Covers a symbolic link in the journal's place, a first write that fails and a first write that
// is cut short.
TEST(OperationDiagnosticsTest, UnusableJournalTurnsJournalingOff) {
  {
    SCOPED_TRACE("journal behind a symbolic link");
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    // The link's target exists and is empty, so text found in it afterwards would prove that the
    // link was followed.
    WriteFile(dir.Join("elsewhere"), "");
    ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), op.Path("coordinator.jsonl").c_str()), 0);
    auto store = openStore(op);
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId);
    d->record("coordinator", "process.started");
    d->close();
    EXPECT_EQ(ReadFile(dir.Join("elsewhere")), "");
  }
  for (bool shortWrite : {false, true}) {
    SCOPED_TRACE(shortWrite ? "short write" : "failed write");
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    // Declared before the store and the writer, so it is destroyed after both.
    faultyFirstWrite calls(shortWrite);
    auto store = openStore(op, calls);
    auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId);
    d->record("coordinator", "first");
    d->record("coordinator", "second");  // the write would succeed now, but journaling is off
    d->close();
    const std::string text = ReadFile(op.Path("coordinator.jsonl"));
    EXPECT_EQ(text.find("second"), std::string::npos) << text;
    // The line feed comes last in an entry, so half an entry cannot contain it. A second entry
    // appended here would run on from the broken half and make one unreadable line.
    if (shortWrite) {
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // only the half line is there
      EXPECT_FALSE(text.empty());
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

// Builds a failed installer response for the given role. A role other than rollback, the empty one
// included, gets the verb install. The signaled flag is left at its default, which the tests
// expect to read as false.
helperwire::ActionResponse installResponse(std::string role, std::string output) {
  helperwire::ActionResponse r;
  r.SchemaVersion = 1;
  // The role must be compared before the next statement moves from it.
  r.Verb = role == "rollback" ? "rollback" : "install";
  r.ArtifactRole = std::move(role);
  r.Status = "failed";
  r.FailureCode = "INSTALLER_FAILED";
  helperwire::InstallerDiagnostics d;
  d.DurationMs = 1234;
  d.Started = true;
  d.ExitCode = 3;
  d.NativeOutcome = "exited";
  d.Output = std::move(output);
  d.OutputTruncated = true;
  r.Diagnostics = d;
  return r;
}

// Makes five calls that leave four journal entries, since writeInstaller on its own adds none.
TEST(RecordHelperResponseTest, RecordsTheExchangeAndTheInstallerOutput) {
  setZone("UTC");
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = openStore(op);
  auto clock = std::make_shared<fixedClock>(kInstant);
  auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId, clock);

  // 2999 microseconds are recorded as 2 milliseconds, cut and not rounded. The output is 8 + 1 + 8
  // = 17 bytes, the outputBytes expected below.
  d->recordHelperResponse("install", base::Error(), std::chrono::microseconds(2999), installResponse("target", "line one\nline two"));
  d->recordHelperResponse("rollback", base::Error(), std::chrono::milliseconds(5), installResponse("rollback", "done\n"));
  // The transport failed, so the response is left out although it is filled in: the entry carries
  // the error's details and no status, and the output must not reach the target log.
  d->recordHelperResponse("install", base::SyscallErr("read", ECONNRESET), std::chrono::milliseconds(7),
                          installResponse("target", "never written"));
  helperwire::ActionResponse prepare;
  prepare.SchemaVersion = 1;
  prepare.Verb = "prepare";
  prepare.Status = "failed";
  prepare.FailureCode = "INSUFFICIENT_DISK_SPACE";
  prepare.DiskSpace = protocol::DiskSpaceOutcome{"staging", 100, 7};
  d->recordHelperResponse("prepare", base::Error(), std::chrono::milliseconds(1), prepare);
  // An empty role selects no log file, so writeInstaller drops this output.
  auto oddRole = installResponse("", "no log for this");
  d->writeInstaller(oddRole);
  d->close();

  auto entries = lines(ReadFile(op.Path("coordinator.jsonl")));
  ASSERT_EQ(entries.size(), 4u);
  nlohmann::json first = nlohmann::json::parse(entries[0]);
  EXPECT_EQ(first["component"], "helper");
  EXPECT_EQ(first["event"], "action.completed");
  EXPECT_EQ(first["details"], (nlohmann::json{{"verb", "install"},
                                             {"durationMs", 2},
                                             {"transport", "success"},
                                             {"status", "failed"},
                                             {"artifactRole", "target"},
                                             {"failureCode", "INSTALLER_FAILED"},
                                             {"nativeOutcome", "exited"},
                                             {"nativeDurationMs", 1234},
                                             {"exitCode", 3},
                                             {"signaled", false},
                                             {"outputBytes", 17},
                                             {"outputTruncated", true}}));
  nlohmann::json failed = nlohmann::json::parse(entries[2])["details"];
  EXPECT_EQ(failed["transport"], "failed");
  EXPECT_EQ(failed["errorMessage"], "read: connection reset by peer");
  EXPECT_EQ(failed["systemCall"], "read");
  EXPECT_FALSE(failed.contains("status"));
  nlohmann::json disk = nlohmann::json::parse(entries[3])["details"];
  EXPECT_EQ(disk["diskSpaceVolume"], "staging");
  EXPECT_EQ(disk["requiredBytes"], 100);
  EXPECT_EQ(disk["availableBytes"], 7);
  // The role is written even when empty, whereas nativeOutcome is absent because this response
  // carries no installer diagnostics.
  EXPECT_EQ(disk["artifactRole"], "");
  EXPECT_FALSE(disk.contains("nativeOutcome"));

  const std::string header =
      "[2024-02-29T13:14:15Z] verb=install status=failed nativeOutcome=exited durationMs=1234 exitCode=3 "
      "signaled=false truncated=true\n";
  // This output had no final line feed, so one is added; the rollback output already ends in one
  // and gets no second.
  EXPECT_EQ(ReadFile(op.Path("target-installer.log")), header + "line one\nline two\n");
  EXPECT_EQ(ReadFile(op.Path("rollback-installer.log")),
            "[2024-02-29T13:14:15Z] verb=rollback status=failed nativeOutcome=exited durationMs=1234 exitCode=3 "
            "signaled=false truncated=true\ndone\n");
  struct stat st;
  ASSERT_EQ(::stat(op.Path("target-installer.log").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and write for
  // the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Three outputs of 100000 bytes are more than the cap allows, so the log must end at the cap to
// the byte, and a further write must change nothing.
TEST(RecordHelperResponseTest, InstallerLogIsCutAtExactlyItsCap) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = openStore(op);
  auto d = operationDiagnostics::newOperationDiagnostics(store, op.operationId);
  const std::string output(100000, 'o');
  for (int i = 0; i < 3; ++i) d->writeInstaller(installResponse("target", output));
  EXPECT_EQ(ReadFile(op.Path("target-installer.log")).size(), static_cast<size_t>(maximumInstallerDiagnosticBytes));
  d->writeInstaller(installResponse("target", "more"));
  const std::string log = ReadFile(op.Path("target-installer.log"));
  EXPECT_EQ(log.size(), static_cast<size_t>(maximumInstallerDiagnosticBytes));
  EXPECT_EQ(log.back(), 'o');  // cut mid-output
  d->close();
  // A role's log file is not created until something is written for that role.
  EXPECT_FALSE(Exists(op.Path("rollback-installer.log")));
}

}  // namespace
}  // namespace ravelon
