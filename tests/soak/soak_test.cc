// The soak as a test (as root): twenty updates in a row on one install helper daemon, with kills
// drawn from a printed seed (FENRA_SOAK_SEED repeats a run), every round's checks holding and
// the daemon flat; and rounds that install while sixteen other users keep their share of the
// daemon's connections busy.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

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

}  // namespace
