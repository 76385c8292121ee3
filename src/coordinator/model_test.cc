// Random walks through the state machine from the first state of an operation. At every step the
// walk offers one event, shaped as the runtime could report it (now and then malformed, or with a
// clock gone backwards), and checks the invariants of the state machine on what comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

#include "coordinator/action.h"
#include "coordinator/terminal.h"
#include "coordinator/test_matchers.h"
#include "coordinator/test_support.h"
#include "coordinator/transition.h"

#ifndef COORDINATOR_MODEL_WALKS
#define COORDINATOR_MODEL_WALKS 10000
#endif

namespace coordinator {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace): the vocabularies

constexpr int kWalks = COORDINATOR_MODEL_WALKS;
constexpr int kMaxOffersPerWalk = 600;
constexpr uint64_t kSeed = 0x5eed'c0de'2024'0611;

class EventSource {
 public:
  explicit EventSource(uint64_t seed) : rng_(seed) {}

  // One event for `state`: a random kind in its runtime shape, a random failure code of the
  // current phase, a random process, a time that does not go backwards. A few events break one
  // of these on purpose.
  Event next(const OperationStateDocument& state) {
    Event event;
    event.Kind = std::string(pick(allEventKinds));
    testing::Shape shape = testing::shapeOf(event.Kind);
    if (chance(3)) shape = static_cast<testing::Shape>(below(3));  // sometimes the wrong shape
    if (shape == testing::Shape::Process || chance(1)) event.Process = process();
    if (shape == testing::Shape::Failure || chance(1)) {
      std::string_view phase = chance(4) ? pick(Phases) : std::string_view(state.Phase);
      event.Failure = testing::failure(pick(FailureCodes), phase);
    }
    event.OccurredAt = chance(3) ? state.UpdatedAt - 1 - static_cast<int64_t>(below(1000))
                                 : state.UpdatedAt + static_cast<int64_t>(below(5000));
    return event;
  }

 private:
  uint64_t below(uint64_t n) { return rng_() % n; }
  bool chance(uint64_t percent) { return below(100) < percent; }
  template <typename C>
  std::string_view pick(const C& values) {
    return values[below(std::size(values))];
  }
  ProcessSnapshot process() {
    const int64_t pid = 1 + static_cast<int64_t>(below(maxProcessID));
    std::string micros = std::to_string(below(1000000));
    return ProcessSnapshot{pid, "linux:" + std::to_string(1700000000 + below(100000)) + ":" +
                                    std::string(6 - micros.size(), '0') + micros};
  }

  std::mt19937_64 rng_;
};

TEST(ModelTest, RandomWalksKeepTheInvariants) {
  const OperationRequestDocument request = testing::validRequest();
  ASSERT_TRUE(IsValidOperationRequestDocument(request));
  EventSource events(kSeed);
  std::set<std::string> acceptedKinds;
  std::map<std::string, int> terminalsReached;
  int refused = 0;

  for (int walk = 0; walk < kWalks; ++walk) {
    OperationStateDocument state = testing::S(PhasePrepareToQuit).sequence(0);
    for (int offer = 0; offer < kMaxOffersPerWalk; ++offer) {
      if (terminalPhase(state.Phase)) {
        base::Result<OperationResultDocument> result = TerminalResult(request, state);
        ASSERT_TRUE(result.ok()) << "walk " << walk << ": no result for " << testing::canonical(state);
        ASSERT_TRUE(testing::passesResultRules(*result)) << testing::canonical(state);
        ++terminalsReached[state.Phase];
        break;
      }
      base::Result<Action> action = NextAction(state);
      ASSERT_TRUE(action.ok()) << "walk " << walk << ": no action for " << testing::canonical(state);

      const Event event = events.next(state);
      TransitionResult got = Transition(state, event);
      if (got.Err) {
        ASSERT_TRUE(base::Is(got.Err, errTransitionRejected()));
        // Member-wise equality: the tables check the byte-identical encoding; here it would
        // only slow the walks down.
        ASSERT_TRUE(got.State == state) << testing::canonical(state) << " refusing " << event.Kind;
        ++refused;
        continue;
      }
      const OperationStateDocument& next = got.State;
      // Evaluated only when an assertion fails.
      const auto step = [&] {
        return testing::canonical(state) + "\n  --" + event.Kind + "-->\n" + testing::canonical(next);
      };
      ASSERT_EQ(next.Sequence, state.Sequence + 1) << step();
      ASSERT_EQ(next.UpdatedAt, event.OccurredAt) << step();
      ASSERT_GE(event.OccurredAt, state.UpdatedAt) << step();
      ASSERT_GE(next.InstallAttempts, state.InstallAttempts) << step();
      ASSERT_GE(next.RollbackAttempts, state.RollbackAttempts) << step();
      ASSERT_LE(next.InstallAttempts, 1) << step();
      ASSERT_LE(next.RollbackAttempts, next.InstallAttempts) << step();
      ASSERT_EQ(next.SchemaVersion, state.SchemaVersion) << step();
      ASSERT_EQ(next.OperationID, state.OperationID) << step();
      ASSERT_EQ(next.RequestDigest, state.RequestDigest) << step();
      acceptedKinds.insert(event.Kind);
      state = next;
    }
  }

  // The walks cover the machine: every event kind is accepted somewhere and every terminal
  // phase is reached.
  for (std::string_view kind : allEventKinds) EXPECT_TRUE(acceptedKinds.count(std::string(kind))) << kind;
  for (std::string_view phase : TerminalPhases) EXPECT_GT(terminalsReached[std::string(phase)], 0) << phase;
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace coordinator
