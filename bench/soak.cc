// The soak as a benchmark (as root): update after update of the demo application through the
// real programs on one install helper daemon, kills in a share of the rounds, load from other
// users every few rounds; prints the seed, a line per round and the summary (testing/soak).
//
//   soak [--rounds N] [--kill-share PERCENT] [--seed S] [--load-every N]
//        defaults: 1000 rounds, 10 % of them with a kill, a random seed, every 10th round under load
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "operationfixture/tempdir.h"
#include "soak/soak.h"

int main(int argc, char** argv) {
  soak::Options options;
  options.seed = soak::RandomSeed();
  options.loadEvery = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "usage: soak [--rounds N] [--kill-share PERCENT] [--seed S] [--load-every N]\n";
      return 64;
    }
    const char* value = argv[++i];
    if (flag == "--rounds") {
      options.rounds = std::atoi(value);
    } else if (flag == "--kill-share") {
      options.killShare = std::atof(value) / 100;
    } else if (flag == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--load-every") {
      options.loadEvery = std::atoi(value);
    } else {
      std::cerr << "soak: unknown flag " << flag << "\n";
      return 64;
    }
  }
  // The feed holds at most 1,024 releases: 1.0.0 and one per round.
  if (options.rounds < 1 || options.rounds > 1023 || options.killShare < 0 || options.killShare > 1) {
    std::cerr << "soak: rounds 1 to 1023, kill share 0 to 100\n";
    return 64;
  }
  if (::geteuid() != 0) {
    std::cerr << "soak: installs into /Applications and runs users of its own; run as root\n";
    return 65;
  }
  options.programs = {FENRA_INSTALL_HELPER, RAVELON, BRENVIK, FENRA_RELEASE, MAKE_BUNDLE, DEMO_ANY_VERSION};
  operationfixture::TempDir dir;
  options.workDir = dir.path();
  options.out = &std::cout;
  const soak::Report report = soak::Run(options);
  if (!report.refusal.empty()) return 70;
  bool broken = !soak::Flatness(report).empty() || !report.load.broken.empty();
  for (const soak::RoundStats& r : report.rounds) broken = broken || !r.broken.empty();
  return broken ? 1 : 0;
}
