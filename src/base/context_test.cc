/*
 * Checks that deadlines and cancellations end sleeps, waits and polls with the right error and
 * reach derived contexts. Where a second thread cancels, it first awaits the start of the wait, so
 * the blocked path is the one tested.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/fd.h"
#include "testio/wait_started.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value("missing"), nullptr);
}

TEST(ContextTest, PassedDeadlineEndsWaits) {
  // The deadline lies one second back, so the hour-long sleep below returns at once: Sleep stops
  // at the earlier of the two times.
  Context ctx = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(ctx.Sleep(1h), ErrDeadlineExceeded()));
  EXPECT_EQ(*ctx.Remaining(), Duration::zero());
  // A child can only shorten the deadline.
  Context child = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelReachesDescendantsAndWakesWaiters) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context mid = WithValue(root, "role", std::string("target"));
  // Its own deadline is an hour away, so the ErrCancelled below must come from root, across the
  // value context.
  Context leaf = WithTimeout(mid, 1h);
  testio::WaitStarted waiting;
  std::thread canceller([&waiting, c = cancel] {
    EXPECT_TRUE(waiting.Await());
    c();
  });
  EXPECT_TRUE(Is(leaf.Wait(), ErrCancelled()));
  // The thread holds a reference to waiting, so it must be joined before the test leaves this
  // scope.
  canceller.join();
  EXPECT_TRUE(Is(root.Err(), ErrCancelled()));
  EXPECT_TRUE(Is(mid.Err(), ErrCancelled()));
  ASSERT_NE(leaf.Value("role"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*leaf.Value("role")), "target");
  // Contexts derived after the cancellation start out cancelled.
  Context late = WithTimeout(mid, 1h);
  EXPECT_TRUE(Is(late.Err(), ErrCancelled()));
  cancel();  // harmless again
}

TEST(ContextTest, PollEndsOnCancelAndReportsReadiness) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto [ctx, cancel] = WithCancel(Context::Background());
  testio::WaitStarted waiting;
  std::thread canceller([&waiting, c = cancel] {
    EXPECT_TRUE(waiting.Await());
    c();
  });
  // Nothing has been written to b yet, so only the cancellation can end this poll.
  PollResult r = PollFd(ctx, a.get(), POLLIN);
  canceller.join();
  EXPECT_TRUE(Is(r.err, ErrCancelled()));

  ASSERT_EQ(write(b.get(), "x", 1), 1);
  PollResult ready = PollFd(Context::Background(), a.get(), POLLIN);
  EXPECT_FALSE(ready.err);
  EXPECT_TRUE(ready.revents & POLLIN);

  // The extra deadline has been reached by the time it is checked, so the error comes back without
  // polling.
  PollResult expired = PollFdUntil(Context::Background(), b.get(), POLLIN, std::chrono::steady_clock::now());
  EXPECT_TRUE(Is(expired.err, ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace base
