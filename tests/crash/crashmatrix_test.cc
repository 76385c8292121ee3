// The crash matrix's own machinery: counting durable calls per thread from a trace, the points
// they give, the spread subset, and which call a kill landed on.
#include "crashmatrix.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using crashmatrix::KillPoint;

std::vector<std::string> labels(const std::vector<KillPoint>& points) {
  std::vector<std::string> out;
  for (const KillPoint& p : points) out.push_back(p.Label());
  return out;
}

TEST(CrashMatrixTrace, CountsEachCallPerThreadAndTakesTheLargest) {
  const std::string trace =
      "100 write(5, \"{\"..., 301) = 301\n"
      "100 rename(\"/d/.state.x.tmp\", \"/d/state.json\") = 0\n"
      "100 fsync(6)                          = 0\n"
      "101 fsync(7 <unfinished ...>\n"
      "100 fsync(6)                          = 0\n"
      "101 <... fsync resumed>)              = 0\n"
      "101 fsync(7)                          = 0\n"
      "101 fsync(7)                          = 0\n"
      "100 +++ exited with 0 +++\n"
      "100 read(3, \"\", 1) = 0\n";  // not a durable call
  std::map<std::string, int> counts = crashmatrix::MaxCallsPerThread(trace);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"write", 1}, {"rename", 1}, {"fsync", 3}}));
  EXPECT_EQ(labels(crashmatrix::Enumerate(counts)),
            (std::vector<std::string>{"rename#1", "fsync#1", "fsync#2", "fsync#3", "write#1"}));
  EXPECT_TRUE(crashmatrix::Enumerate({}).empty());
}

TEST(CrashMatrixTrace, SpreadKeepsEachCallsFirstAndLastPoint) {
  std::vector<KillPoint> points = crashmatrix::Enumerate({{"rename", 2}, {"write", 10}});
  struct Case {
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {0, labels(points)},
      {20, labels(points)},
      // Edges of each call, plus one point from each third of the twelve (indices 3, 7, 11).
      {3, {"rename#1", "rename#2", "write#1", "write#2", "write#6", "write#10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(labels(crashmatrix::Spread(points, c.n)), c.want);
  }
}

TEST(CrashMatrixTrace, KilledOnNamesTheCallThatNeverReturned) {
  struct Case {
    std::string trace;
    std::string want;
  } cases[] = {
      {"7 fsync(6) = 0\n7 rename(\"/a/b/.state.1.tmp\", \"/a/b/state.json\") = ?\n7 +++ killed by SIGKILL +++\n",
       "rename(\".state.1.tmp\", \"state.json\")"},
      {"8  write(3, \"\\2\", 1) = ?\n", "write(3, \"\\2\", 1)"},
      {"7 fsync(6) = 0\n7 +++ exited with 0 +++\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(crashmatrix::KilledOn(c.trace), c.want);
  }
}

// A run traced through the programs it starts: the application (100) starts a program (101, by a
// vfork child) which starts two threads (102 finished at once, 103 resumed later) and forks a
// process (104) that is not one of its threads; 105 is a thread of the application.
const std::string kTreeTrace =
    "100 write(1, \"operation\", 9) = 9\n"
    "100 clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD} => {}, 88) = 101\n"
    "101 execve(\"/Applications/Z.app/Con\"..., [\"/Applications/Z.app/Con\"..., \"/home/u\", "
    "\"op\", \"ab\", \"--readiness-fd\", \"3\"], 0x7ffd /* 3 vars */) = 0\n"
    "100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM} => {}, 88) = 105\n"
    "101 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM} => {}, 88) = 102\n"
    "101 rename(\"/d/.s.tmp\", \"/d/state.json\") = 0\n"
    "101 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM} <unfinished ...>\n"
    "105 write(2, \"x\", 1) = 1\n"
    "101 <... clone3 resumed> => {}, 88) = 103\n"
    "102 fsync(4) = 0\n"
    "103 fsync(5) = 0\n"
    "103 fsync(5) = 0\n"
    "103 fsync(5) = 0\n"
    "101 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD) = 104\n"
    "104 write(7, \"\\1\", 1) = 1\n"
    "100 fsync(3) = 0\n"
    "101 write(3, \"\\1\", 1) = 1\n"
    "101 write(3, \"\\1\", 1) = ?\n"
    "101 +++ killed by SIGKILL +++\n";

TEST(CrashMatrixTrace, ThreadsOfAProgramAreItsProcessAndTheThreadsItStarted) {
  auto run = [](const std::string& line) { return line.find("\"--readiness-fd\"") != std::string::npos; };
  EXPECT_EQ(crashmatrix::ThreadsOf(kTreeTrace, run), (std::set<std::string>{"101", "102", "103"}));
  EXPECT_TRUE(crashmatrix::ThreadsOf(kTreeTrace, [](const std::string&) { return false; }).empty());
  // A failed execve does not make the process the program.
  EXPECT_TRUE(crashmatrix::ThreadsOf("9 execve(\"/x\", [\"--readiness-fd\"], 0x1 /* 1 var */) = -1 ENOENT (No such file)\n", run)
                  .empty());
}

TEST(CrashMatrixTrace, PointsOnlyOfAProgramLieBeyondWhatOtherThreadsReach) {
  auto run = [](const std::string& line) { return line.find("\"--readiness-fd\"") != std::string::npos; };
  const std::set<std::string> threads = crashmatrix::ThreadsOf(kTreeTrace, run);
  auto mine = crashmatrix::MaxCallsPerThread(kTreeTrace, [&](const std::string& t) { return threads.count(t) > 0; });
  auto others = crashmatrix::MaxCallsPerThread(kTreeTrace, [&](const std::string& t) { return threads.count(t) == 0; });
  EXPECT_EQ(mine, (std::map<std::string, int>{{"rename", 1}, {"fsync", 3}, {"write", 2}}));
  EXPECT_EQ(others, (std::map<std::string, int>{{"fsync", 1}, {"write", 1}}));
  EXPECT_EQ(labels(crashmatrix::PointsOnlyOf(mine, others)),
            (std::vector<std::string>{"rename#1", "fsync#2", "fsync#3", "write#2"}));
  EXPECT_EQ(crashmatrix::KilledThread(kTreeTrace), "101");
  EXPECT_EQ(crashmatrix::KilledThread("7 fsync(6) = 0\n"), "");
}

TEST(CrashMatrixTrace, TreeTracingFollowsProgramsAndTracesTheirStarts) {
  std::vector<std::string> args = crashmatrix::StraceTreeArgs("/t", KillPoint{"rename", 2});
  EXPECT_EQ(std::find(args.begin(), args.end(), "-b"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "-f"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "trace=rename,renameat,renameat2,link,linkat,fsync,fdatasync,write,"
                                                    "execve,clone,clone3,fork,vfork"),
            args.end());
  EXPECT_EQ(args.back(), "--inject=rename:signal=SIGKILL:when=2");
}

TEST(CrashMatrixTrace, StraceKillsOnlyWithAPoint) {
  std::vector<std::string> clean = crashmatrix::StraceArgs("/t", std::nullopt);
  for (const std::string& a : clean) EXPECT_EQ(a.rfind("--inject", 0), std::string::npos) << a;
  std::vector<std::string> killed = crashmatrix::StraceArgs("/t", KillPoint{"fsync", 3});
  EXPECT_EQ(killed.back(), "--inject=fsync:signal=SIGKILL:when=3");
}

}  // namespace
