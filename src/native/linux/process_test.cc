/*
 * Checks the procfs functions at two levels. The record parser runs on strings built in memory,
 * while the process and boot-time functions run against the live /proc, using this process and
 * children started through testchild or fork. A typical live test starts a child, reads it, then
 * ends it and expects the same call to report it gone. Tests that need another user's process run
 * only as root and otherwise skip.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "native/fenra_native.h"
#include "native/linux/proc_stat.h"
#include "testchild/testchild.h"

namespace {

// A record of 52 fields as the kernel writes it, with `comm` and `state` substituted.
std::string statRecord(const std::string& comm, char state, const std::string& start) {
  // `start` lands in the 20th field after the name, counting the state as the first: 15 fields end
  // at the last zero before "20", then "20 0 1 0" makes 19. Shifting any field would make the
  // parser read a different one.
  return "4242 (" + comm + ") " + std::string(1, state) +
         " 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + start +
         " 5677056 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ProcStatTest, ParsesRecords) {
  struct Case {
    const char* name;
    std::string record;
    int want;
    char state;
    uint64_t ticks;
  };
  // The names with parentheses fail if the parser stops at an early ')': for ") Z 1 2 3" it would
  // read state Z instead of S. "too few fields" ends after 18 of the fields that follow the state,
  // so the search for the 18th separator fails. 18446744073709551616 is 2^64: its 20 digits pass
  // the length check and the last one trips the overflow check.
  const std::vector<Case> cases = {
      {"plain", statRecord("sleep", 'S', "123456"), 0, 'S', 123456},
      {"spaces in name", statRecord("a b  c", 'R', "7"), 0, 'R', 7},
      {"parentheses in name", statRecord("x) (y", 'S', "99"), 0, 'S', 99},
      {"name that looks like fields", statRecord(") Z 1 2 3", 'S', "5"), 0, 'S', 5},
      {"empty name", statRecord("", 'S', "0"), 0, 'S', 0},
      {"zombie", statRecord("z", 'Z', "10"), 0, 'Z', 10},
      {"no newline", "1 (a) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", 0, 'S', 77},
      {"empty", "", EPROTO, 0, 0},
      {"no pid", "(a) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", EPROTO, 0, 0},
      {"no closing parenthesis", "1 (a S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", EPROTO, 0, 0},
      {"too few fields", "1 (a) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", EPROTO, 0, 0},
      {"start time not a number", statRecord("a", 'S', "12x"), EPROTO, 0, 0},
      {"negative start time", statRecord("a", 'S', "-1"), EPROTO, 0, 0},
      {"start time too large", statRecord("a", 'S', "18446744073709551616"), EPROTO, 0, 0},
      {"state missing", "1 (a)  0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", EPROTO, 0, 0},
      {"truncated after name", "1 (a)", EPROTO, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native::ProcStat st;
    ASSERT_EQ(native::ParseProcStat(c.record, &st), c.want);
    // The parser writes its output only on success, so rejected rows have no values to compare.
    if (c.want == 0) {
      EXPECT_EQ(st.state, c.state);
      EXPECT_EQ(st.start_ticks, c.ticks);
    }
  }
  EXPECT_TRUE(native::ProcStateEnded('Z'));
  EXPECT_TRUE(native::ProcStateEnded('X'));
  EXPECT_FALSE(native::ProcStateEnded('S'));
  EXPECT_FALSE(native::ProcStateEnded('D'));
}

TEST(NativeProcessTest, StartTimeIsStableAndGoneProcessesAreMissing) {
  uint64_t s1 = 0, us1 = 0, s2 = 0, us2 = 0;
  ASSERT_EQ(FenraReadProcessStartTime(getpid(), &s1, &us1), 0);
  ASSERT_EQ(FenraReadProcessStartTime(getpid(), &s2, &us2), 0);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(us1, us2);
  // The fraction comes from the remainder of a division by the tick rate, so it stays below one
  // second: at 100 ticks per second the largest is 99 * 1000000 / 100 = 990000.
  EXPECT_LT(us1, 1000000u);

  auto child = testchild::SpawnSleeper();
  ASSERT_TRUE(child.ok()) << child.error().Message();
  uint64_t cs = 0, cus = 0;
  // Equal times are accepted below because both processes can start within the same clock tick.
  ASSERT_EQ(FenraReadProcessStartTime(child->pid(), &cs, &cus), 0);
  // The child started after this process.
  EXPECT_GE(cs * 1000000 + cus, s1 * 1000000 + us1);

  const pid_t pid = child->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // kill returns before the child has necessarily died, so without this wait the next read could
  // still find it running.
  child->AwaitZombie();
  // The stat record of an unreaped child is still readable; ESRCH comes from its state. After the
  // reap the file itself is missing, which maps to the same code.
  EXPECT_EQ(FenraReadProcessStartTime(pid, &cs, &cus), ESRCH) << "a zombie counts as gone";
  (void)child->Reap();
  EXPECT_EQ(FenraReadProcessStartTime(pid, &cs, &cus), ESRCH);
  EXPECT_EQ(FenraReadProcessStartTime(0, &cs, &cus), ESRCH);
  EXPECT_EQ(FenraReadProcessStartTime(-1, &cs, &cus), ESRCH);
}

TEST(NativeProcessTest, ExecutablePathDropsDeletedMarker) {
  char buf[FENRA_PROCESS_PATH_MAX_SIZE];
  ASSERT_TRUE(FenraProcessExecutablePath(getpid(), buf));
  EXPECT_EQ(std::string(buf), std::filesystem::read_symlink("/proc/self/exe").string());

  // A binary copied under a temporary directory, started and then removed.
  char tmpl[] = "/tmp/native-exe-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exe = dir + "/copied sleep";
  std::filesystem::copy_file("/bin/sleep", exe);
  auto child = testchild::Spawn({exe, "1000"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(FenraProcessExecutablePath(child->pid(), buf));
  EXPECT_EQ(std::string(buf), exe);
  std::filesystem::remove_all(dir);
  // With the file unlinked, the kernel appends " (deleted)" to the link target, and the function
  // has to cut it off again.
  ASSERT_TRUE(FenraProcessExecutablePath(child->pid(), buf));
  EXPECT_EQ(std::string(buf), exe);

  const pid_t pid = child->pid();
  child->KillAndReap();
  errno = 0;
  EXPECT_FALSE(FenraProcessExecutablePath(pid, buf));
  EXPECT_TRUE(errno == ENOENT || errno == ESRCH) << errno;
  errno = 0;
  EXPECT_FALSE(FenraProcessExecutablePath(0, buf));
  EXPECT_EQ(errno, ESRCH);
}

// The path of another user's process is refused, not reported as gone.
TEST(NativeProcessTest, ExecutablePathOfAnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs a privileged test";
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first, since a process that has given up root can no longer change its
    // group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    char path[FENRA_PROCESS_PATH_MAX_SIZE];
    errno = 0;
    const bool found = FenraProcessExecutablePath(self, path);
    ::_exit(found ? 101 : (errno > 0 && errno < 100 ? errno : 102));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child reports through its exit code: an errno below 100 as itself, 100 for a failed user
  // switch, 101 if the path was readable, 102 for any other errno.
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
}

std::vector<int32_t> listAll(unsigned uid) {
  std::vector<int32_t> pids(65536);
  const int n = FenraListUserProcesses(uid, pids.data(), static_cast<int>(pids.size() * sizeof(int32_t)));
  EXPECT_GE(n, 0);
  // A completely full buffer could mean a truncated list, so the result must stay below the
  // capacity. Sizes and results are in bytes, not entries.
  EXPECT_LT(n, static_cast<int>(pids.size() * sizeof(int32_t)));
  // EXPECT does not stop the function, so a result of -1 is clamped to zero before it becomes an
  // unsigned size.
  pids.resize(static_cast<size_t>(std::max(n, 0)) / sizeof(int32_t));
  return pids;
}

bool contains(const std::vector<int32_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), static_cast<int32_t>(pid)) != pids.end();
}

TEST(NativeProcessTest, ListsProcessesByEffectiveUser) {
  auto mine = testchild::SpawnSleeper();
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  const std::vector<int32_t> own = listAll(::geteuid());
  EXPECT_TRUE(contains(own, getpid()));
  EXPECT_TRUE(contains(own, mine->pid()));

  // A buffer too small for the list is filled completely.
  int32_t one[1] = {0};
  EXPECT_EQ(FenraListUserProcesses(::geteuid(), one, sizeof one), static_cast<int>(sizeof one));
  EXPECT_GT(one[0], 0);
  EXPECT_EQ(FenraListUserProcesses(::geteuid(), one, -4), -1);
  EXPECT_EQ(errno, EINVAL);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs a privileged test";
  const uid_t other = 65534;
  auto theirs = testchild::SpawnSleeper({.uid = other, .gid = 65534});
  ASSERT_TRUE(theirs.ok()) << theirs.error().Message();
  const std::vector<int32_t> listed = listAll(other);
  EXPECT_TRUE(contains(listed, theirs->pid()));
  EXPECT_FALSE(contains(listed, mine->pid()));
  EXPECT_FALSE(contains(listAll(::geteuid()), theirs->pid()));
}

TEST(NativeBootTimeTest, BootTimePlusStartTimeIsNearNow) {
  uint64_t boot = 0;
  ASSERT_EQ(FenraReadBootTime(&boot), 0);
  auto child = testchild::SpawnSleeper();
  ASSERT_TRUE(child.ok());
  uint64_t s = 0, us = 0;
  ASSERT_EQ(FenraReadProcessStartTime(child->pid(), &s, &us), 0);
  // Both values are signed so that a start slightly ahead of the clock gives a small negative
  // difference instead of wrapping around.
  const int64_t started = static_cast<int64_t>(boot + s);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // The origin is whole seconds and may lag the wall clock by a second or two; far more would
  // mean the wrong origin.
  EXPECT_LE(std::llabs(now - started), 5);
}

}  // namespace
