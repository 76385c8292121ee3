// The soak as a test (as root): twenty updates in a row on one install helper daemon, with kills
// drawn from a printed seed (FENRA_SOAK_SEED repeats a run), every round's checks holding and
// the daemon flat; and rounds that install while sixteen other users keep their share of the
// daemon's connections busy.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "base/sanitizer.h"
#include "operationfixture/tempdir.h"
#include "soak/soak.h"

namespace {

class SoakTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs into /Applications and runs users of its own; needs root";
    options_.programs = {FENRA_INSTALL_HELPER, RAVELON, BRENVIK, FENRA_RELEASE, MAKE_BUNDLE, DEMO_ANY_VERSION};
    options_.workDir = dir_.path();
    options_.out = &std::cout;
    const char* seed = std::getenv("FENRA_SOAK_SEED");
    options_.seed = seed && *seed ? std::strtoull(seed, nullptr, 10) : soak::RandomSeed();
  }

  static void expectHeld(const soak::Report& report, int rounds) {
    ASSERT_EQ(report.refusal, "");
    ASSERT_EQ(static_cast<int>(report.rounds.size()), rounds) << "seed " << report.seed;
    for (const soak::RoundStats& r : report.rounds) {
      EXPECT_TRUE(r.broken.empty()) << "seed " << report.seed << ", round " << r.round << ": " << r.broken.front();
    }
  }

  operationfixture::TempDir dir_;
  soak::Options options_;
};

TEST_F(SoakTest, TwentyUpdatesWithKillsHoldAndStayFlat) {
  options_.rounds = 20;
  options_.killShare = 0.25;
  const soak::Report report = soak::Run(options_);
  expectHeld(report, 20);
  const std::vector<std::string> grown = soak::Flatness(report);
  EXPECT_TRUE(grown.empty()) << "seed " << report.seed << ": " << grown.front();
  // Every third version never acknowledges: its round rolls back (or, after a kill, ends in a
  // state the checks allow), so the installed version is not simply the last one.
  int rolledBack = 0;
  for (const soak::RoundStats& r : report.rounds) rolledBack += r.final.rfind("ROLLED_BACK", 0) == 0;
  EXPECT_GT(rolledBack, 0);
}

TEST_F(SoakTest, ProbesOfSixteenUsersAreAnsweredWhileRoundsInstall) {
  options_.rounds = 2;
  options_.killShare = 0;
  options_.loadEvery = 1;
  const soak::Report report = soak::Run(options_);
  expectHeld(report, 2);
  for (const soak::RoundStats& r : report.rounds) EXPECT_EQ(r.final.substr(0, 9), "COMMITTED") << r.final;
  const soak::LoadStats& load = report.load;
  EXPECT_EQ(load.rounds, 2);
  EXPECT_GE(load.probes, 16 * options_.connectionsPerUser / 2 * 2);  // at least one wave per round
  EXPECT_EQ(load.answered, load.probes);
  EXPECT_GT(load.hungUp, 0);
  for (const std::string& b : load.broken) ADD_FAILURE() << b;
  EXPECT_EQ(load.afterFds, load.restingFds);
}

// What the flatness judgement flags, on made-up reports: a table of cases, each changing one
// measure of an otherwise flat run of 30 rounds.
TEST(SoakFlatnessTest, FlagsWhatGrewAndAllowsWhatKillsExplain) {
  struct Case {
    const char* name;
    std::function<void(std::vector<soak::RoundStats>&)> change;
    const char* flagged;  // a part of the one complaint expected, "" for none
  };
  const std::vector<Case> cases = {
      {"flat", [](auto&) {}, ""},
      {"resident set grown by more than 1 MiB", [](auto& r) { r.back().daemonRssKiB += 1025; },
       base::kSanitizerBuild ? "" : "resident set"},
      {"resident set grown by 1 MiB", [](auto& r) { r.back().daemonRssKiB += 1024; }, ""},
      {"one more descriptor", [](auto& r) { r.back().daemonFds += 1; }, "descriptors"},
      {"user data grown by more than 1 MiB", [](auto& r) { r.back().userDataBytes += 1024 * 1024 + 1; }, "user data"},
      {"a transaction more than retained, no kill", [](auto& r) { r[20].transactions = 258; }, "258 transactions"},
      {"two kills in a row leave two unsettled",
       [](auto& r) {
         r[19].kill = "daemon@404ms";
         r[19].transactions = 257;
         r[20].kill = "daemon@536ms";
         r[20].transactions = 258;
       },
       ""},
      {"the round after the kills must have pruned",
       [](auto& r) {
         r[19].kill = "daemon@404ms";
         r[20].transactions = 258;
       },
       "258 transactions"},
      {"a round without a kill leaves something", [](auto& r) { r[25].leftovers = r[26].leftovers = 1; }, "more behind"},
      {"a killed round leaves something", [](auto& r) {
         r[25].kill = "ravelon@12ms";
         for (size_t i = 25; i < r.size(); ++i) r[i].leftovers = 1;
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soak::Report report;
    for (int n = 1; n <= 30; ++n) {
      soak::RoundStats r;
      r.round = n;
      r.daemonPid = 100;
      r.daemonRssKiB = 20000;
      r.daemonFds = 9;
      r.transactions = std::min(n, 256);
      r.stateBytes = 1000 * r.transactions;
      r.userDataBytes = 9000000;
      report.rounds.push_back(r);
    }
    c.change(report.rounds);
    const std::vector<std::string> grown = soak::Flatness(report);
    if (std::string(c.flagged).empty()) {
      EXPECT_TRUE(grown.empty()) << grown.front();
    } else {
      ASSERT_EQ(grown.size(), 1u);
      EXPECT_NE(grown.front().find(c.flagged), std::string::npos) << grown.front();
    }
  }
}

}  // namespace
