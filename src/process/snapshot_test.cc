/*
 * Exercises process capture, sameness, path reading, pid listing and the directory scan, with
 * scripted answers and with real child processes. FakeTable sits behind nativeProcessAPI and
 * counts the reads of each pid, so its answer can change between a first and a second look; other
 * tests replace single functions of the seam. BundleScanTest copies /bin/sleep into a temporary
 * tree and scans the processes started from it. The race scripts depend on the order in which the
 * scan reads path and start time, so a change to that order calls for new scripts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "native/fenra_native.h"
#include "process/process.h"
#include "testchild/testchild.h"

namespace process {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// A scripted process table behind the native seam. Each pid answers its start-time and path
// reads from a script whose last entry repeats, so races can be staged read by read.
struct FakeTable {
  // An entry left at its defaults has a start time of 100 s on every read and no path at all.
  struct Entry {
    std::vector<int> start_rc = {0};
    std::vector<uint64_t> start_seconds = {100};
    std::vector<std::string> paths;  // "" = no path
  };
  std::map<int, Entry> entries;
  std::vector<int32_t> listing;
  // Start and path reads are counted apart, so one kind of read does not advance the script of the
  // other.
  std::map<int, size_t> start_reads;
  std::map<int, size_t> path_reads;
  // Counts calls to all three functions; a total of 0 proves that input was refused before any of
  // them ran.
  int calls = 0;

  template <typename T>
  static const T& pick(const std::vector<T>& script, size_t n) {
    // Past its end a script repeats the last value: {100, 200} answers 100, 200, 200. The script
    // must not be empty, as size() - 1 would wrap and the index would fall out of range.
    return script[std::min(n, script.size() - 1)];
  }

  // The functions capture this, so the table must outlive any call made through them.
  nativeProcessAPI api() {
    nativeProcessAPI a;
    a.readStartTime = [this](int pid, uint64_t* s, uint64_t* us) {
      ++calls;
      auto it = entries.find(pid);
      if (it == entries.end()) return ESRCH;
      // The count advances on scripted failures too, so start_rc and start_seconds stay aligned by
      // read number.
      const size_t n = start_reads[pid]++;
      const int rc = pick(it->second.start_rc, n);
      if (rc != 0) return rc;
      *s = pick(it->second.start_seconds, n);
      *us = 7;
      return 0;
    };
    a.executablePath = [this](int pid, char* buf) {
      ++calls;
      auto it = entries.find(pid);
      // errno is left alone here. ExecutablePath has cleared it beforehand, so this failure reads
      // as a plain ErrNotFound.
      if (it == entries.end() || it->second.paths.empty()) return false;
      const std::string& p = pick(it->second.paths, path_reads[pid]++);
      if (p.empty()) return false;
      // No terminator is copied; the end of the string comes from the caller's zeroed buffer, and
      // a scripted path must fit into it.
      std::memcpy(buf, p.data(), p.size());
      return true;
    };
    a.listUserProcesses = [this](unsigned, int32_t* buf, int size) {
      ++calls;
      const size_t room = static_cast<size_t>(size) / sizeof(int32_t);
      // A listing longer than the room is cut to fit. The returned byte count then equals the
      // buffer size, which is the caller's sign to retry with more room.
      const size_t n = std::min(room, listing.size());
      std::copy(listing.begin(), listing.begin() + static_cast<ptrdiff_t>(n), buf);
      return static_cast<int>(n * sizeof(int32_t));
    };
    return a;
  }
};

TEST(SnapshotTest, CaptureOfLiveProcessesIsStable) {
  auto child = testchild::SpawnSleeper();
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Covers both the calling process and another one, since the two could be read differently.
  for (int64_t pid : {static_cast<int64_t>(getpid()), static_cast<int64_t>(child->pid())}) {
    SCOPED_TRACE(pid);
    auto first = Capture(pid);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->PID, pid);
    // Seconds carry no leading zeros and microseconds are exactly six digits, so equal start times
    // have one spelling.
    EXPECT_THAT(first->StartIdentity, MatchesRegex("linux:(0|[1-9][0-9]*):[0-9]{6}"));
    auto second = Capture(pid);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    auto same = IsSame(*first);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(*same);
  }
}

TEST(SnapshotTest, IdentityFormatAndReadFailures) {
  struct Case {
    const char* name;
    int rc;
    uint64_t seconds;
    uint64_t micros;
    std::string identity;  // empty: an error is expected
  };
  // The padding goes on the left: 10000 us must read "010000", since "10000" or "100000" would be
  // a different text for the same start.
  const std::vector<Case> cases = {
      {"whole second", 0, 1700000000, 0, "linux:1700000000:000000"},
      {"six digits", 0, 1700000000, 42, "linux:1700000000:000042"},
      {"large micros", 0, 5, 999999, "linux:5:999999"},
      {"zero seconds", 0, 0, 10000, "linux:0:010000"},
      {"gone", ESRCH, 0, 0, ""},
      {"unparsable", EPROTO, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeProcessAPI api;
    api.readStartTime = [&](int, uint64_t* s, uint64_t* us) {
      *s = c.seconds;
      *us = c.micros;
      // The outputs are filled in whatever the return code is, so the code alone has to decide
      // between success and failure.
      return c.rc;
    };
    auto snap = Capture(api, 42);
    if (!c.identity.empty()) {
      ASSERT_TRUE(snap.ok());
      EXPECT_EQ(snap->StartIdentity, c.identity);
      continue;
    }
    ASSERT_FALSE(snap.ok());
    // Only ESRCH may count as not found. EPROTO has to keep its own error number, or an unreadable
    // process would pass for an exited one.
    EXPECT_EQ(base::Is(snap.error(), ErrNotFound()), c.rc == ESRCH);
    if (c.rc == ESRCH) {
      EXPECT_EQ(snap.error().Message(), "updater process not found: pid 42");
    } else {
      EXPECT_TRUE(base::IsErrno(snap.error(), c.rc));
      EXPECT_EQ(snap.error().Message(), "read Darwin process start time: " + base::Errno(c.rc).Message());
    }
  }
}

TEST(SnapshotTest, InvalidInputIsRefusedBeforeTheSystemIsTouched) {
  FakeTable table;
  const nativeProcessAPI api = table.api();
  // 2147483648 is one above maxProcessID and would not survive the cast to int, so it has to be
  // stopped before the cast.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{2147483648}}) {
    SCOPED_TRACE(pid);
    auto snap = Capture(api, pid);
    ASSERT_FALSE(snap.ok());
    EXPECT_TRUE(base::Is(snap.error(), errInvalidSnapshot()));
    auto path = ExecutablePath(api, pid);
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(base::Is(path.error(), errInvalidSnapshot()));
  }
  // One broken rule each: pid too small, pid too large, identity empty, and identity one byte over
  // the limit of 256.
  const std::vector<ProcessSnapshot> bad = {
      {0, "linux:1:000000"}, {2147483648, "linux:1:000000"}, {1, ""}, {1, std::string(257, 'a')}};
  for (const ProcessSnapshot& s : bad) {
    SCOPED_TRACE(s.PID);
    auto same = IsSame(api, s);
    ASSERT_FALSE(same.ok());
    EXPECT_TRUE(base::Is(same.error(), errInvalidSnapshot()));
  }
  EXPECT_EQ(table.calls, 0);
  // Pid 1 has no entry, so the start read gives ESRCH and IsSame answers false. Only the absence
  // of an error matters here.
  EXPECT_TRUE(IsSame(api, {1, std::string(256, 'a')}).ok()) << "256 bytes is the limit";
}

TEST(SnapshotTest, IsSameAfterExitZombieAndReuse) {
  auto child = testchild::SpawnSleeper();
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto snap = Capture(child->pid());
  ASSERT_TRUE(snap.ok());

  // The pid now names a process with another start: as after reuse.
  ProcessSnapshot reused = *snap;
  // Only the identity is changed. The child still runs under this pid, so the false below must
  // come from comparing start times.
  reused.StartIdentity = "linux:1:000000";
  auto same = IsSame(reused);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);

  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  // An unreaped zombie still holds its pid, so the pid cannot have been reused and false can only
  // mean that the exit was recognized.
  child->AwaitZombie();
  same = IsSame(*snap);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_FALSE(*same) << "a zombie is gone";
  auto zombie = Capture(child->pid());
  ASSERT_FALSE(zombie.ok());
  EXPECT_TRUE(base::Is(zombie.error(), ErrNotFound()));

  (void)child->Reap();
  same = IsSame(*snap);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);

  // Failures other than "gone" are not turned into false.
  nativeProcessAPI failing;
  // EIO says nothing about whether the process exited, so IsSame must return the error and not an
  // answer.
  failing.readStartTime = [](int, uint64_t*, uint64_t*) { return EIO; };
  same = IsSame(failing, *snap);
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(base::IsErrno(same.error(), EIO));
}

TEST(SnapshotTest, PrincipalIsTheEffectiveNonRootUser) {
  struct Case {
    uint64_t uid;
    bool ok;
  };
  // 4294967295 is the largest id that fits 32 bits. 4294967296 is the first that does not, and
  // narrowing it would give 0.
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {1000, true}, {4294967295u, true}, {4294967296u, false}}) {
    SCOPED_TRACE(c.uid);
    auto p = posixPrincipal(c.uid);
    ASSERT_EQ(p.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p->Kind, "posix");
      EXPECT_EQ(p->UID, static_cast<uint32_t>(c.uid));
      EXPECT_EQ(p->SID, "");
    } else {
      EXPECT_TRUE(base::Is(p.error(), errInvalidCurrentUser()));
      EXPECT_EQ(p.error().Message(), "current POSIX user is invalid");
    }
  }
  auto current = CurrentPrincipal();
  // The result depends on who runs the tests, so both outcomes are checked: root is refused,
  // anyone else gets their own effective id.
  if (::geteuid() == 0) {
    ASSERT_FALSE(current.ok());
    EXPECT_TRUE(base::Is(current.error(), errInvalidCurrentUser()));
  } else {
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current->UID, ::geteuid());
  }
}

TEST(SnapshotTest, ExecutablePathMustBeAbsoluteAndClean) {
  auto own = ExecutablePath(getpid());
  ASSERT_TRUE(own.ok()) << own.error().Message();
  // The kernel's own link serves as an independent source for the expected path.
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe").string());

  struct Case {
    std::string path;  // "" = the native call reports no path
    bool ok;
    bool not_found;
  };
  // The bare "/" passes because it is already clean, while "/a/b/" fails because cleaning would
  // drop its last slash. An empty path means a failed read and so is not found, not invalid.
  const std::vector<Case> cases = {
      {"/Apps/Foo.app/Contents/MacOS/Foo", true, false},
      {"/", true, false},
      {"", false, true},
      {"relative/bin", false, false},
      {"/a//b", false, false},
      {"/a/./b", false, false},
      {"/a/../b", false, false},
      {"/a/b/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeTable table;
    table.entries[9].paths = {c.path};
    auto got = ExecutablePath(table.api(), 9);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.path);
    } else {
      EXPECT_TRUE(base::Is(got.error(), c.not_found ? ErrNotFound() : errInvalidSnapshot()));
    }
  }
}

// A path the system refuses to show still counts as not found, but says why.
TEST(SnapshotTest, ExecutablePathFailureKeepsARefusalApartFromGone) {
  struct Case {
    int err;  // errno left by the native call
    bool plain;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {ENOENT, true}, {ESRCH, true}, {EACCES, false}, {ENAMETOOLONG, false}}) {
    SCOPED_TRACE(c.err);
    // ExecutablePath calls only the function replaced below, so the temporary table need not
    // outlive this line.
    nativeProcessAPI api = FakeTable().api();
    api.executablePath = [&](int, char*) {
      errno = c.err;
      return false;
    };
    auto got = ExecutablePath(api, 9);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
    if (c.plain) {
      // Equality is stricter than base::Is: a process that is gone must yield ErrNotFound itself,
      // with no error number attached.
      EXPECT_EQ(got.error(), ErrNotFound());
    } else {
      // A refusal must match its error number as well as ErrNotFound, which was checked above for
      // both kinds.
      EXPECT_TRUE(base::IsErrno(got.error(), c.err));
      EXPECT_EQ(got.error().Message(), "updater process not found: " + base::Errno(c.err).Message());
    }
  }
}

TEST(SnapshotTest, UserProcessListingDoublesItsBuffer) {
  struct Case {
    size_t processes;
    std::vector<int> sizes_tried;  // in pids
    bool ok;
  };
  // A buffer filled to the last entry counts as possibly cut short, so 256 pids need a second
  // round although they fit the first. For the same reason 65535 is the largest count accepted and
  // 65536 is refused.
  const std::vector<Case> cases = {
      {0, {256}, true},
      {255, {256}, true},
      {256, {256, 512}, true},
      {300, {256, 512}, true},
      {65535, {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}, true},
      {65536, {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    std::vector<int> tried;
    nativeProcessAPI api;
    api.listUserProcesses = [&](unsigned uid, int32_t* buf, int size) {
      EXPECT_EQ(uid, 501u);
      // The size arrives in bytes, four to a pid, so 1024 is recorded as 256.
      tried.push_back(size / 4);
      const size_t n = std::min(c.processes, static_cast<size_t>(size / 4));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<int32_t>(i + 1);
      return static_cast<int>(n * 4);
    };
    auto pids = darwinUserProcessIDs(api, 501);
    EXPECT_EQ(tried, c.sizes_tried);
    ASSERT_EQ(pids.ok(), c.ok);
    if (c.ok) {
      ASSERT_EQ(pids->size(), c.processes);
    } else {
      EXPECT_TRUE(base::Is(pids.error(), ErrContainerUnverified()));
      // The other two functions are empty here and would throw if called, so this also shows that
      // the scan stops at the failed listing.
      auto within = ExecutableProcessesWithin(api, 501, "/Apps/Foo.app");
      ASSERT_FALSE(within.ok());
      EXPECT_TRUE(base::Is(within.error(), ErrContainerUnverified()));
    }
  }
}

TEST(SnapshotTest, UserProcessListingResults) {
  struct Case {
    const char* name;
    int bytes;  // what the call returns
    std::vector<int32_t> written;
    std::vector<int32_t> want;  // empty with ok=false: an error
    bool ok;
  };
  // Twenty bytes are five entries, of which 0 and -4 are dropped, leaving three in their listed
  // order. Six bytes are one and a half entries, so the count cannot be believed.
  const std::vector<Case> cases = {
      {"order kept, non-positive entries skipped", 20, {30, 0, 10, -4, 20}, {30, 10, 20}, true},
      {"failure", -1, {}, {}, false},
      {"not a multiple of an entry", 6, {1, 2}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeProcessAPI api;
    api.listUserProcesses = [&](unsigned, int32_t* buf, int) {
      std::copy(c.written.begin(), c.written.end(), buf);
      return c.bytes;
    };
    auto pids = darwinUserProcessIDs(api, 501);
    ASSERT_EQ(pids.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*pids, c.want);
    } else {
      EXPECT_TRUE(base::Is(pids.error(), ErrContainerUnverified()));
    }
  }
}

TEST(SnapshotTest, ExecutableWithinRoot) {
  struct Case {
    const char* root;
    const char* exe;
    bool within;
  };
  // "Foo.app.old" and "Foo.appx" begin with the root's text but are different path components.
  // "Foo.app/../Bar/x" leaves the root once cleaned, whereas "..x" is an ordinary name that only
  // starts with two dots.
  const std::vector<Case> cases = {
      {"/Apps/Foo.app", "/Apps/Foo.app/Contents/MacOS/Foo", true},
      {"/Apps/Foo.app", "/Apps/Foo.app", true},
      {"/Apps/Foo.app", "/Apps/Foo.app.old/x", false},
      {"/Apps/Foo.app", "/Apps/Foo.appx/bin", false},
      {"/Apps/Foo.app", "/Apps/Other.app/Foo.app/x", false},
      {"/Apps/Foo.app", "/Apps", false},
      {"/Apps/Foo.app", "/Apps/Foo.app/../Bar/x", false},
      {"/Apps/Foo.app", "/Apps/Foo.app/..x/y", true},
      {"/", "/usr/bin/x", true},
      {"/Apps/Foo.app", "relative/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.exe);
    EXPECT_EQ(executableWithinRoot(c.root, c.exe), c.within);
  }
}

TEST(SnapshotTest, UncleanRootsAreRefused) {
  FakeTable table;
  for (const char* root : {"", "Apps/Foo.app", "/Apps/Foo.app/", "/Apps/./Foo.app", "/Apps//Foo.app", "/Apps/../Foo.app"}) {
    SCOPED_TRACE(root);
    auto got = ExecutableProcessesWithin(table.api(), 501, root);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrContainerUnverified()));
  }
  // No call at all means that each root was refused before the user's processes were listed.
  EXPECT_EQ(table.calls, 0);
}

TEST(SnapshotTest, ScanHandlesRacesAndSortsByPid) {
  const std::string root = "/Apps/Foo.app";
  const std::string inside = root + "/Contents/MacOS/Foo";
  FakeTable table;
  // Deliberately out of order, so that the ascending result cannot come from the listing itself.
  table.listing = {30, 12, 20, 40, 50, 60, 70, 80};
  table.entries[30].paths = {inside};
  table.entries[12].paths = {inside + " Helper"};
  table.entries[20].paths = {inside};
  table.entries[40].paths = {"/Apps/Foo.app.old/x"};                 // outside
  // The first path read passes the containment check and the second one fails it, so the process
  // is dropped at the last step.
  table.entries[50].paths = {inside, "/tmp/moved"};                  // moved out between reads
  table.entries[60].paths = {inside};                                // pid reused between reads
  // The scan's capture reads 100 and its closing IsSame reads 200, so the path cannot be credited
  // to one process.
  table.entries[60].start_seconds = {100, 200};
  // The failed first read leads to a capture and a second path read, which succeeds. The pid then
  // goes through the normal check and is kept.
  table.entries[70].paths = {"", inside};                            // path appeared on the re-read
  // Both path reads fail as not found, which skips the pid although its start time never changes.
  table.entries[80].paths = {""};                                    // path unreadable, same process
  // pid 90 is listed nowhere else: it exited between the listing and the first read.
  table.listing.push_back(90);

  auto got = ExecutableProcessesWithin(table.api(), 501, root);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<int64_t> pids;
  for (const ProcessSnapshot& s : *got) {
    pids.push_back(s.PID);
    // 100 is the default start second of an entry and 7 the fixed microseconds of the fake; pid
    // 60, the one with a changing start, must not appear.
    EXPECT_EQ(s.StartIdentity, "linux:100:000007");
  }
  EXPECT_THAT(pids, ElementsAre(12, 20, 30, 70));
}

TEST(SnapshotTest, ScanErrorEndsTheWholeCall) {
  FakeTable table;
  table.listing = {10, 11};
  table.entries[10].paths = {"/Apps/Foo.app/x"};
  table.entries[11].paths = {"/Apps/Foo.app/y"};
  // Pid 11 has a path inside the root, so the scan goes on to capture it and meets EIO. Pid 10 has
  // matched by then, yet no partial list may come back.
  table.entries[11].start_rc = {EIO};
  auto got = ExecutableProcessesWithin(table.api(), 501, "/Apps/Foo.app");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrContainerUnverified()));
  EXPECT_TRUE(base::IsErrno(got.error(), EIO));
  // The joined message holds one error per line, in the order in which they were joined.
  EXPECT_EQ(got.error().Message(),
            "updater process container could not be verified\nread Darwin process start time: " +
                base::Errno(EIO).Message());

  // An unusable path of a process that is still the same one is an error too.
  FakeTable bad_path;
  bad_path.listing = {10};
  // The start time stays the same and the second path read is just as unusable, so the failure
  // cannot be put down to a race.
  bad_path.entries[10].paths = {"relative/x"};
  got = ExecutableProcessesWithin(bad_path.api(), 501, "/Apps/Foo.app");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), errInvalidSnapshot()));
}

// A directory with copies of /bin/sleep inside and beside a bundle-like root.
class BundleScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/process-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/Foo.app";
    std::filesystem::create_directories(root_ + "/Contents/MacOS");
    std::filesystem::create_directories(dir_ + "/Foo.app.old");
    std::filesystem::copy_file("/bin/sleep", root_ + "/Contents/MacOS/Foo");
    // Shares the root's text prefix, so a scan that compared plain strings would wrongly include
    // it.
    std::filesystem::copy_file("/bin/sleep", dir_ + "/Foo.app.old/Foo");
    // A plain file despite its suffix, which lets a test use an executable itself as the root.
    std::filesystem::copy_file("/bin/sleep", dir_ + "/Bar.app");
    // An orphaned grandchild then passes to the test process, which can wait for it by pid.
    testchild::BecomeSubreaper();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string root_;
};

TEST_F(BundleScanTest, FindsOnlyProcessesInsideTheRoot) {
  const std::string exe = root_ + "/Contents/MacOS/Foo";
  auto a = testchild::Spawn({exe, "1000"});
  auto old = testchild::Spawn({dir_ + "/Foo.app.old/Foo", "1000"});
  auto bar = testchild::Spawn({dir_ + "/Bar.app", "1000"});
  ASSERT_TRUE(a.ok() && old.ok() && bar.ok());
  // A grandchild whose parent exits at once: it is reparented, and still found. The middle
  // process reports the grandchild's pid only after the grandchild's exec has succeeded.
  int fds[2];
  // O_CLOEXEC keeps the write end out of the long-lived grandchild after its exec. Held open
  // there, it would leave the read below waiting forever if the middle process ended without
  // writing.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    auto child = testchild::Spawn({exe, "1000"});
    // A failed spawn is reported as -1, which the parent's check for a positive pid catches.
    int64_t pid = child.ok() ? child->pid() : -1;
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    ::_exit(0);  // no destructors: the grandchild outlives its parent
  }
  ::close(fds[1]);
  int64_t reported = -1;
  // The parent has closed its own write end, so a middle process that dies early gives a read of 0
  // bytes, not a hang.
  ssize_t n = base::RetryEintr([&] { return ::read(fds[0], &reported, sizeof reported); });
  ::close(fds[0]);
  int middle_status = 0;
  // Waiting comes before the checks on the read, so a failed check leaves no zombie behind. It
  // also makes sure that the grandchild has lost its parent before the scan starts.
  ASSERT_EQ(base::RetryEintr([&] { return ::waitpid(middle, &middle_status, 0); }), middle);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof reported));
  ASSERT_GT(reported, 0);
  const std::optional<int64_t> grandchild = reported;
  // The test holds no child object for the grandchild, so this guard ends it on every way out,
  // including a failed assertion below.
  base::ScopeGuard reap([&] { testchild::KillAndReapPid(static_cast<pid_t>(*grandchild)); });

  auto got = ExecutableProcessesWithin(::geteuid(), root_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<int64_t> want = {a->pid(), *grandchild};
  // Pids need not rise in the order of spawning, while the scan returns them in ascending order.
  std::sort(want.begin(), want.end());
  std::vector<int64_t> pids;
  for (const ProcessSnapshot& s : *got) {
    pids.push_back(s.PID);
    auto same = IsSame(s);
    EXPECT_TRUE(same.ok() && *same);
  }
  EXPECT_THAT(pids, ElementsAreArray(want));

  // The executable itself as the root.
  got = ExecutableProcessesWithin(::geteuid(), dir_ + "/Bar.app");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // The root counts as within itself, so a root that is a file matches the process running it.
  EXPECT_EQ((*got)[0].PID, bar->pid());
}

TEST_F(BundleScanTest, ProcessExitingMidScanIsSkipped) {
  const std::string exe = root_ + "/Contents/MacOS/Foo";
  auto stays = testchild::Spawn({exe, "1000"});
  auto leaves = testchild::Spawn({exe, "1000"});
  ASSERT_TRUE(stays.ok() && leaves.ok());
  const int victim = leaves->pid();
  // The real native layer, except that the victim is killed and reaped right before its first
  // path read, after the listing has named it.
  nativeProcessAPI api = nativeProcesses();
  auto real_path = api.executablePath;
  bool killed = false;
  api.executablePath = [&](int pid, char* buf) {
    // The flag limits the kill to the first path read; the scan may ask for the victim's path
    // again.
    if (pid == victim && !killed) {
      killed = true;
      // Reaping frees the pid, so the path read and the capture that follows both find nothing and
      // the scan skips the victim.
      leaves->KillAndReap();
    }
    return real_path(pid, buf);
  };
  auto got = ExecutableProcessesWithin(api, ::geteuid(), root_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Without this check the test could pass even if the victim never appeared in the listing and no
  // race took place.
  EXPECT_TRUE(killed);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].PID, stays->pid());
}

}  // namespace
}  // namespace process
