// The crash matrix's own machinery: counting durable calls per thread from a trace, the points
// they give, the spread subset, and which call a kill landed on.
#include "crashmatrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "updatechecks/updatechecks.h"

namespace {

using crashmatrix::KillPoint;

// Gives each point as text such as "fsync#2", so that a comparison checks call, ordinal and order
// together and a failure prints readably; KillPoint itself has no equality operator.
std::vector<std::string> labels(const std::vector<KillPoint>& points) {
  std::vector<std::string> out;
  for (const KillPoint& p : points) out.push_back(p.Label());
  return out;
}

// Thread 100 makes two fsync calls and thread 101 three: the unfinished one counts when it starts,
// its resumed line is skipped, and two more follow. The result is therefore 3, the larger, not the
// sum of 5.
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
  // The order is that of kDurableCalls, where write comes last, and neither the trace's order nor
  // the map's alphabetical one.
  EXPECT_EQ(labels(crashmatrix::Enumerate(counts)),
            (std::vector<std::string>{"rename#1", "fsync#1", "fsync#2", "fsync#3", "write#1"}));
  EXPECT_TRUE(crashmatrix::Enumerate({}).empty());
}

// Thread 5 makes six writes, the most, so its ordinals decide. Writes 2 and 3 have the same call
// and file on both sides and drop out; write 4 stays because an fsync follows it, and writes 5 and
// 6 because each has only one such neighbour.
TEST(CrashMatrixTrace, PointsLeaveOutWritesInsideARunToOneFile) {
  const std::string trace =
      "5 write(3</d/a.tmp>, \"x\"..., 65536) = 65536\n"
      "5 write(3</d/a.tmp>, \"x\"..., 65536) = 65536\n"
      "5 write(3</d/a.tmp>, \"x\"..., 65536) = 65536\n"
      "5 write(3</d/a.tmp>, \"x\"..., 10) = 10\n"
      "5 fsync(3</d/a.tmp>) = 0\n"
      "5 write(4</d/journal>, \"{\"..., 9) = 9\n"
      "5 write(4</d/journal>, \"{\"..., 9) = 9\n"
      "6 write(\"/d/b\") = 0\n"  // as crash-tracer writes it: fewer writes, not the reference
      "6 write(\"/d/b\") = 0\n"
      "6 write(\"/d/b\") = 0\n";
  EXPECT_EQ(labels(crashmatrix::Points(trace)),
            (std::vector<std::string>{"fsync#1", "write#1", "write#4", "write#5", "write#6"}));
  // One thread's run as crash-tracer writes it.
  EXPECT_EQ(labels(crashmatrix::Points("6 write(\"/d/b\") = 0\n6 write(\"/d/b\") = 0\n6 write(\"/d/b\") = 0\n"
                                       "6 rename(\"/d/b\") = 0\n")),
            (std::vector<std::string>{"rename#1", "write#1", "write#3"}));
}

// A write counts as one to a file when its first argument contains "</". The journal write keeps
// ordinal 2 although write 1 is left out, since the kill is injected by counting every write of
// the thread.
TEST(CrashMatrixTrace, FilesOnlyLeavesOutWakeUpWrites) {
  const std::string trace =
      "5 write(7<pipe:[4242]>, \"\\0\"..., 16) = 16\n"
      "5 write(4</d/journal>, \"{\"..., 9) = 9\n"
      "5 fsync(4</d/journal>) = 0\n"
      "5 write(8<anon_inode:[eventfd]>, \"\\1\"..., 8) = 8\n";
  EXPECT_EQ(labels(crashmatrix::Points(trace, /*filesOnly=*/true)), (std::vector<std::string>{"fsync#1", "write#2"}));
  EXPECT_EQ(labels(crashmatrix::Points(trace)), (std::vector<std::string>{"fsync#1", "write#1", "write#2", "write#3"}));
}

// With n = 3 over twelve points, i * 3 / 12 steps up after indices 3, 7 and 11, which are write#2,
// write#6 and write#10. An n of 0, or one no smaller than the list, returns the list unchanged.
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

// Only a line ending in " = ?" matches, so calls that returned are passed over. The padding after
// the thread id is dropped, and paths are cut to their last name both in quotes and in angle
// brackets.
TEST(CrashMatrixTrace, KilledOnNamesTheCallThatNeverReturned) {
  struct Case {
    std::string trace;
    std::string want;
  } cases[] = {
      {"7 fsync(6) = 0\n7 rename(\"/a/b/.state.1.tmp\", \"/a/b/state.json\") = ?\n7 +++ killed by SIGKILL +++\n",
       "rename(\".state.1.tmp\", \"state.json\")"},
      {"8  write(3, \"\\2\", 1) = ?\n", "write(3, \"\\2\", 1)"},
      {"9 fsync(5</a/b/state/.transaction-1.tmp>) = ?\n", "fsync(5<.transaction-1.tmp>)"},
      {"7 fsync(6) = 0\n7 +++ exited with 0 +++\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(crashmatrix::KilledOn(c.trace), c.want);
  }
}

TEST(CrashMatrixTrace, StraceKillsOnlyWithAPoint) {
  std::vector<std::string> clean = crashmatrix::StraceArgs("/t", std::nullopt);
  // A result of 0 from rfind with position 0 means the word starts with the prefix.
  for (const std::string& a : clean) EXPECT_EQ(a.rfind("--inject", 0), std::string::npos) << a;
  std::vector<std::string> killed = crashmatrix::StraceArgs("/t", KillPoint{"fsync", 3});
  // The injection is appended after all the other words, so it is found at the back.
  EXPECT_EQ(killed.back(), "--inject=fsync:signal=SIGKILL:when=3");
}

// The journal check of an operation directory: a line of zeros (what ext4 may keep of an appended
// line whose flush never came, once another flush committed the file's size) is accepted after a
// power cut and nowhere else; any other line that is not a state breaks the row either way.
TEST(CrashMatrixChecks, OnlyAPowerCutMayLeaveAJournalLineOfZeros) {
  struct Case {
    std::string name;
    std::string tail;
    bool powerCut;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"zeros after a kill", std::string(40, '\0') + "\n", false, true},
      {"zeros after a cut", std::string(40, '\0') + "\n", true, false},
      {"zeros without a newline after a cut", std::string(40, '\0'), true, false},
      {"a torn state after a cut", "{\"operationId\":\n", true, true},
      {"zeros inside a line after a cut", "{\"op" + std::string(8, '\0') + "\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operationfixture::TempDir dir;
    operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.Join("user"), {.journal = true});
    {
      std::ofstream journal(op.Path("journal.jsonl"), std::ios::binary | std::ios::app);
      journal << operationfixture::StateJSON(op.initialState) << "\n" << c.tail;
    }
    updatechecks::OperationEvidence evidence;
    evidence.powerCut = c.powerCut;
    std::string final;
    const std::vector<std::string> broken = updatechecks::OperationInvariants(op, evidence, final);
    const bool journalBroken = std::any_of(broken.begin(), broken.end(), [](const std::string& b) {
      return b.rfind("journal line not a state", 0) == 0;
    });
    EXPECT_EQ(journalBroken, c.broken);
  }
}

}  // namespace
