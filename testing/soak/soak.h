// The soak: update after update on one machine (updatemachine: a fresh user, the demo application
// under /Applications, the real install helper daemon), as root. Round N makes version 1.N.0 of
// the demo application on the fly (examples/make-bundle, the demo built for every version),
// publishes it with `fenra-release publish`, and has the installed version ask for it with the
// published manifest and artifact; every third version never acknowledges its health, so its
// round rolls back to the version before. In a share of the rounds one program is killed at a
// time drawn from the seed (the coordinator, the daemon, which is restarted as a service manager
// would, or the application), the system takes its own way forward and the update checks
// (testing/updatechecks) run. Under load, 16 other users each keep their share of the daemon's
// connections busy with probes and garbage frames while a round installs (such a round has no kill).
//
// Every round is measured (time, the daemon's resident set and descriptors, the daemon's state
// directory, leftovers) and printed as a table with a summary; Flatness() says what grew.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace soak {

struct Programs {
  std::string helper;          // fenra-install-helper
  std::string coordinator;     // ravelon
  std::string provider;        // brenvik (the provider's program)
  std::string releaseTool;     // fenra-release
  std::string makeBundle;      // examples/make-bundle
  std::string application;     // the demo built for every version
};

struct Options {
  Programs programs;
  std::string workDir;   // an existing root-owned directory the soak may fill
  int rounds = 1000;
  double killShare = 0.10;  // of the rounds, one program killed at a random time
  uint64_t seed = 0;
  int loadEvery = 0;         // every Nth round runs under load (0: none)
  int loadUsers = 16;
  int connectionsPerUser = 8;  // the daemon's --max-connections-per-user
  std::ostream* out = nullptr;  // the table and the summary (none when null)
};

struct RoundStats {
  int round = 0;
  std::string from, target;
  std::string kill = "-";      // "ravelon@1234ms", "daemon@...", "application@...", "-"; "(missed)" when nothing ran
  std::string recovery;        // the way forward taken
  std::string final;           // the result's status and what runs
  double publishMs = 0;        // making and publishing the version
  double updateMs = 0;         // from the request to the checks' start
  int64_t daemonRssKiB = 0;
  int daemonFds = 0;
  int daemonPid = 0;
  std::string daemonDescriptors;  // what each descriptor refers to
  int64_t stateBytes = 0;
  int stateEntries = 0;
  int transactions = 0;        // records under <state>/transactions
  int leftovers = 0;           // what killed processes left (health endpoints, sockets, temporary files)
  int64_t userDataBytes = 0;
  std::vector<std::string> broken;
};

struct LoadStats {
  int rounds = 0;
  int probes = 0, answered = 0;      // probes sent, answered within the probe's 3 s bound
  int garbage = 0, hungUp = 0;       // garbage frames sent, connections the daemon closed on them
  double medianMs = 0, worstMs = 0;  // probe latency, connect to echo
  int restingFds = 0, afterFds = 0;  // the daemon's descriptors before the load and once it ended
  int restingSockets = 0, afterSockets = 0;
  std::vector<std::string> broken;
};

struct Report {
  uint64_t seed = 0;
  std::string refusal;  // set when the machine could not be set up
  std::vector<RoundStats> rounds;
  LoadStats load;
};

// Runs the soak. Prints the seed first, then a line per round, then the summary.
Report Run(const Options& options);

// What did not stay flat: the daemon's resident set (or the application's user data) after the
// last round more than 1 MiB above that after the reference round (below), other open descriptors, the state directory past its retention bound, or
// leftovers that no kill explains. Empty when flat.
std::vector<std::string> Flatness(const Report& report);
// The round the last one is compared with: round 10 when the last daemon process served it, else
// that process's third round (its first two warm its worker threads up); null when there is none.
const RoundStats* Reference(const Report& report);

// A random seed (printed by Run).
uint64_t RandomSeed();

}  // namespace soak
