#include "base/rt/time.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/rt/channel.h"
#include "base/rt/recv_within.h"
#include "base/rt/sync.h"
#include "base/rt/test_support.h"
#include "base/rt/task.h"

namespace quillory_base::rt {
namespace {

using namespace std::chrono_literals;
using test_support::HeldWorker;
using test_support::RtTest;

class TimeTest : public RtTest {};

TEST_P(TimeTest, ManualClockDrivesSleepWithoutRealTime) {
  ManualClock clock;
  const auto start = clock.now();
  auto sleeper = spawn(runtime, [](ManualClock* c) -> asio::awaitable<Clock::time_point> {
    co_await sleep_for(*c, 30s);
    co_return c->now();
  }(&clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(clock.next_deadline(), start + 30s);
  clock.advance(29s);
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_FALSE(sleeper.is_finished());
  clock.advance(1s);
  EXPECT_EQ(run(sleeper.join()), start + 30s);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_P(TimeTest, ManualClockWakesSleepersInDeadlineOrder) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  std::vector<Task<void>> sleepers;
  for (int s : {3, 1, 2}) {
    sleepers.push_back(spawn(runtime, [](ManualClock* c, Sender<int> tx, int s) -> asio::awaitable<void> {
      co_await sleep_for(*c, std::chrono::seconds(s));
      (void)co_await tx.send(s);
    }(&clock, tx, s)));
  }
  ASSERT_TRUE(clock.wait_for_timers(3));
  for (int step = 1; step <= 3; ++step) {
    clock.advance(1s);
    EXPECT_EQ(run(rx.recv()), step);
  }
  for (auto& t : sleepers) EXPECT_TRUE(run(t.join()));
}

TEST_P(TimeTest, SleepUntilAPassedDeadlineReturnsAtOnce) {
  ManualClock clock;
  run(sleep_until(clock, clock.now() - 1s));
  run(sleep_for(clock, 0s));
  run(sleep_for(1ms));  // real clock
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_P(TimeTest, CancelledSleeperDropsItsTimer) {
  ManualClock clock;
  auto sleeper = spawn(runtime, [](ManualClock* c) -> asio::awaitable<void> { co_await sleep_for(*c, 1h); }(&clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  sleeper.cancel();
  EXPECT_EQ(run(sleeper.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_P(TimeTest, TimeoutFiresAndCancelsTheOperation) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  auto waiting = spawn(runtime, [](ManualClock* c, Receiver<int>* rx) -> asio::awaitable<bool> {
    auto r = co_await timeout(*c, 5s, rx->recv());
    co_return !r && r.error() == TimeoutError::Elapsed;
  }(&clock, &rx));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(5s);
  EXPECT_EQ(run(waiting.join()), true);
  // The cancelled receive took nothing.
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rx.try_recv(), 8);
}

TEST_P(TimeTest, TimeoutDoesNotFireWhenTheOperationIsInTime) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  ASSERT_TRUE(tx.try_send(4));
  auto r = run([](ManualClock* c, Receiver<int>* rx) -> asio::awaitable<std::expected<std::optional<int>, TimeoutError>> {
    co_return co_await timeout(*c, 5s, rx->recv());
  }(&clock, &rx));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the timer was cancelled
}

TEST_P(TimeTest, TimeoutOnTheRealClock) {
  auto r = run([]() -> asio::awaitable<std::expected<void, TimeoutError>> {
    co_return co_await timeout(5ms, sleep_for(1h));
  }());
  EXPECT_EQ(r, std::unexpected(TimeoutError::Elapsed));
  auto ok = run([]() -> asio::awaitable<std::expected<void, TimeoutError>> {
    co_return co_await timeout(1h, sleep_for(1ms));
  }());
  EXPECT_TRUE(ok);
}

TEST_P(TimeTest, TimeoutRethrowsWhatTheOperationThrows) {
  EXPECT_THROW(run([]() -> asio::awaitable<void> {
                 (void)co_await timeout(1h, []() -> asio::awaitable<int> {
                   throw std::runtime_error("inner");
                   co_return 1;
                 }());
               }()),
               std::runtime_error);
}

TEST_P(TimeTest, CancellingTheOuterTaskCancelsTheTimedOperation) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  auto waiting = spawn(runtime, [](ManualClock* c, Receiver<int>* rx) -> asio::awaitable<void> {
    (void)co_await timeout(*c, 1h, rx->recv());
  }(&clock, &rx));
  ASSERT_TRUE(clock.wait_for_timers(1));
  waiting.cancel();
  EXPECT_EQ(run(waiting.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_P(TimeTest, SleeperMayUnwindAfterItsClockIsGone) {
  Task<void> sleeper;
  {
    ManualClock clock;
    sleeper = spawn(runtime, [](ManualClock* c) -> asio::awaitable<void> { co_await sleep_for(*c, 1h); }(&clock));
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
  EXPECT_EQ(run(sleeper.stop()), std::unexpected(TaskError::Cancelled));
}

// An operation that answers its cancellation with a value (as an asio
// operation with as_tuple does with operation_aborted) has still run out of
// time: that value is not its result.
TEST_P(TimeTest, AValueMadeOfTheCancellationIsATimeout) {
  ManualClock clock;
  auto waiting = spawn(runtime, [](ManualClock* c) -> asio::awaitable<std::expected<int, TimeoutError>> {
    auto answering = [](ManualClock* c) -> asio::awaitable<int> {
      try {
        co_await sleep_for(*c, 1h);
        co_return 1;
      } catch (const boost::system::system_error&) {
        co_return -1;
      }
    };
    co_return co_await timeout(*c, 5s, answering(c));
  }(&clock));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(5s);
  auto got = run(waiting.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(TimeoutError::Elapsed));
}

// Whatever the order in which the deadline and the item arrive, the item ends
// up either with the receive or still in the channel.
TEST_P(TimeTest, AnItemSentAtTheDeadlineIsNeverLost) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ManualClock clock;
    auto [tx, rx] = Channel<int>::unbounded();
    auto waiting = spawn(runtime, [](ManualClock* c, Receiver<int>* rx) -> asio::awaitable<std::optional<int>> {
      auto got = co_await recv_within(*c, 5s, *rx);
      co_return got ? *got : std::nullopt;
    }(&clock, &rx));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(5s);
    ASSERT_TRUE(tx.try_send(round));
    auto got = run(waiting.join());
    ASSERT_TRUE(got);
    if (*got) {
      EXPECT_EQ(**got, round);
      EXPECT_FALSE(rx.try_recv());
    } else {
      ASSERT_EQ(rx.try_recv(), round) << "round " << round;
    }
  }
}

QUILLORY_RT_INSTANTIATE(TimeTest);

// The deadline's wake-up runs first and cancels the receive, which has been
// handed its value already: the value is the result.
TEST(RecvWithin, AReceiveHandedItsValueAsTheDeadlinePassedKeepsIt) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"});
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  auto [one_tx, one_rx] = Oneshot<int>::make();
  auto from_channel = spawn(runtime, [](ManualClock* c, Receiver<int>* rx) -> asio::awaitable<std::optional<int>> {
    auto got = co_await recv_within(*c, 5s, *rx);
    co_return got ? *got : std::nullopt;
  }(&clock, &rx));
  auto from_oneshot = spawn(runtime, [](ManualClock* c, OneshotReceiver<int>* rx) -> asio::awaitable<std::optional<int>> {
    auto got = co_await recv_within(*c, 5s, *rx);
    if (!got || !*got) co_return std::nullopt;
    co_return **got;
  }(&clock, &one_rx));
  ASSERT_TRUE(clock.wait_for_timers(2));
  {
    HeldWorker held(runtime);
    clock.advance(5s);
    ASSERT_TRUE(tx.try_send(7));
    ASSERT_TRUE(one_tx.send(9));
  }
  auto channel_got = runtime.block_on(from_channel.join());
  auto oneshot_got = runtime.block_on(from_oneshot.join());
  ASSERT_TRUE(channel_got);
  ASSERT_TRUE(oneshot_got);
  EXPECT_EQ(*channel_got, 7);
  EXPECT_EQ(*oneshot_got, 9);
}

// A wait given a point in time ends there, however late it began.
TEST(RecvWithin, AWaitUpToADeadlineEndsThereWhenItBeganLate) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"});
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  const auto deadline = clock.now() + 5s;
  clock.advance(3s);
  auto waiting = spawn(runtime, [](ManualClock* c, Clock::time_point d, Receiver<int>* rx) -> asio::awaitable<bool> {
    auto got = co_await recv_within(*c, d, *rx);
    co_return got.has_value();
  }(&clock, deadline, &rx));
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(clock.next_deadline(), deadline);
  clock.advance(2s);
  EXPECT_EQ(runtime.block_on(waiting.join()), false);
  EXPECT_TRUE(tx.try_send(1));  // the channel is still open: nothing was taken
}

// The same for a notification: its permit, handed over as the deadline
// passed, counts as a wake-up rather than vanishing.
TEST(NotifiedWithin, ANotificationHandedOverAsTheDeadlinePassedCounts) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"});
  ManualClock clock;
  Notify wake;
  auto waiting = spawn(runtime, notified_within(clock, 5s, wake));
  ASSERT_TRUE(clock.wait_for_timers(1));
  {
    HeldWorker held(runtime);
    clock.advance(5s);
    wake.notify_one();
  }
  EXPECT_EQ(runtime.block_on(waiting.join()), true);
}

TEST(NotifiedWithin, APermitStoredBeforeCountsAndSilenceTimesOut) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"});
  ManualClock clock;
  Notify wake;
  wake.notify_one();
  EXPECT_TRUE(runtime.block_on(notified_within(clock, 5s, wake)));
  auto silent = spawn(runtime, notified_within(clock, 5s, wake));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(5s);
  EXPECT_EQ(runtime.block_on(silent.join()), false);
  // The wait that timed out left nothing behind: a later notification is stored for the next one.
  wake.notify_one();
  EXPECT_TRUE(runtime.block_on(notified_within(clock, 5s, wake)));
}

TEST(ManualClock, ScheduleInThePastRunsAtOnceAndCancelWorks) {
  ManualClock clock;
  int fired = 0;
  EXPECT_EQ(clock.schedule(clock.now(), [&] { ++fired; }), 0u);
  EXPECT_EQ(fired, 1);
  auto id = clock.schedule(clock.now() + 1s, [&] { ++fired; });
  EXPECT_TRUE(clock.cancel(id));
  EXPECT_FALSE(clock.cancel(id));
  clock.advance(2s);
  EXPECT_EQ(fired, 1);
  const auto wall = clock.wall_now();
  clock.advance(3s);
  EXPECT_EQ(clock.wall_now() - wall, 3s);
}

// A loop that keeps dropping its timer and setting it again at the same
// deadline, as a read under a timeout does for each message: stepping to the
// next deadline always fires it, however the step falls between the two.
TEST(ManualClock, AdvancingToTheNextDeadlineWaitsForATimerAndFiresOnlyTheEarliest) {
  ManualClock clock;
  const auto start = clock.now();
  EXPECT_FALSE(clock.advance_to_next_deadline(20ms));
  EXPECT_EQ(clock.now(), start);

  std::atomic<int> rearmed{0};
  std::atomic<bool> fired{false};
  std::thread rearming([&] {
    while (!fired.load()) {
      const auto id = clock.schedule(start + 5s, [&] { fired = true; });
      if (!fired.load() && clock.cancel(id)) ++rearmed;
    }
  });
  while (rearmed.load() < 1000) std::this_thread::yield();
  EXPECT_TRUE(clock.advance_to_next_deadline());
  rearming.join();
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(clock.now(), start + 5s);

  int later = 0;
  clock.schedule(start + 7s, [&] { later |= 1; });
  clock.schedule(start + 9s, [&] { later |= 2; });
  EXPECT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(later, 1);
  EXPECT_EQ(clock.now(), start + 7s);
  EXPECT_EQ(clock.pending_timers(), 1u);
}

TEST(BlockUntil, AThreadSleepsOnTheManualClockUntilItIsAdvanced) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  const auto start = clock.now();
  std::thread sleeper([&] {
    block_for(clock, 2s);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  EXPECT_FALSE(woke.load());  // its timer is still pending, so it cannot have returned
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 2s);
  block_until(clock, start);  // a passed deadline returns at once
  block_for(system_clock(), 0s);
}

TEST(BlockUntil, AStopEndsTheSleepEarlyAndALateStopDoesNot) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<int> answer{-1};
  std::jthread stopped([&](std::stop_token stop) { answer = block_for(clock, 2s, stop) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_timers(1));
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(clock.pending_timers(), 0u);  // its timer was dropped
  EXPECT_EQ(clock.now(), start);

  std::jthread woken([&](std::stop_token stop) { answer = block_for(clock, 2s, stop) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(2s);
  woken.join();
  EXPECT_EQ(answer.load(), 1);

  std::stop_source asked;
  asked.request_stop();
  EXPECT_FALSE(block_for(clock, 2s, asked.get_token()));  // already stopped: no wait at all
  EXPECT_FALSE(block_for(system_clock(), std::chrono::hours(1), asked.get_token()));
  EXPECT_TRUE(block_until(clock, start, std::stop_token()));  // a passed deadline
}

TEST(BlockUntil, AStopWakesASleepOnTheRealClock) {
  std::atomic<int> answer{-1};
  std::jthread sleeper([&](std::stop_token stop) { answer = block_for(system_clock(), std::chrono::hours(1), stop) ? 1 : 0; });
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(answer.load(), 0);
}

}  // namespace
}  // namespace quillory_base::rt
