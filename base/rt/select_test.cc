#include "base/rt/select.h"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/rt/test_support.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;
using namespace std::chrono_literals;

class SelectTest : public RtTest {};

// Picks among `sources` `rounds` times without taking anything; counts per index.
asio::awaitable<std::vector<int>> pick_counts(std::vector<Ready> sources, int rounds) {
  std::vector<int> counts(sources.size());
  for (int r = 0; r < rounds; ++r) ++counts[co_await first_ready(sources)];
  co_return counts;
}

TEST_P(SelectTest, BusySourcesShareThePicksAndDisabledOnesAreNeverPicked) {
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  auto [tx_c, rx_c] = Channel<int>::unbounded();
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(1));
  ASSERT_TRUE(tx_c.try_send(1));
  Receiver<int> absent;
  // Always ready: a fixed order would pick the same one every time.
  const auto counts = run(pick_counts({Ready(), Ready(rx_a), Ready(absent), Ready(rx_b), Ready(rx_c)}, 3000));
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[2], 0);
  for (int i : {1, 3, 4}) EXPECT_GT(counts[i], 700) << "source " << i;  // ~1000 each
}

TEST_P(SelectTest, WakesOnTheSourceThatBecomesReadyAndTakesNothing) {
  auto [tx_a, rx_a] = Channel<std::string>::bounded(4);
  auto [tx_b, rx_b] = Channel<std::string>::bounded(4);
  auto waiting = spawn(runtime, [](Receiver<std::string>* a, Receiver<std::string>* b) -> asio::awaitable<std::size_t> {
    std::array<Ready, 2> sources{Ready(*a), Ready(*b)};
    co_return co_await first_ready(sources);
  }(&rx_a, &rx_b));
  test_support::let_tasks_settle();
  ASSERT_TRUE(tx_b.try_send("hello"));
  EXPECT_EQ(run(waiting.join()), 1u);
  EXPECT_EQ(rx_b.try_recv(), "hello");
  EXPECT_EQ(rx_a.try_recv(), std::unexpected(TryRecvError::Empty));
  // Nothing of the wait stays parked in either channel.
  ASSERT_TRUE(tx_a.try_send("next"));
  EXPECT_EQ(run(rx_a.recv()), "next");
}

TEST_P(SelectTest, EveryKindOfSourceReportsReadyAndClosed) {
  // (what makes it ready, index it must come back as)
  auto [o_tx, o_rx] = Oneshot<int>::make();
  auto [w_tx, w_rx] = Watch<int>::make(0);
  auto [c_tx, c_rx] = Channel<int>::bounded(1);
  Notify notify;
  auto pick = [&]() {
    std::array<Ready, 4> sources{Ready(o_rx), Ready(w_rx), Ready(c_rx), Ready(notify)};
    ManualClock clock;
    return run(first_ready(sources, clock, clock.now()));  // deadline already passed
  };
  EXPECT_EQ(pick(), std::nullopt);
  w_tx.send(5);
  EXPECT_EQ(pick(), 1u);
  EXPECT_EQ(w_rx.borrow_and_update(), 5);
  notify.notify_one();
  EXPECT_EQ(pick(), 3u);
  EXPECT_EQ(pick(), std::nullopt);  // the permit was taken
  c_tx = Sender<int>();
  EXPECT_EQ(pick(), 2u);  // closed counts as ready
  EXPECT_EQ(c_rx.try_recv(), std::unexpected(TryRecvError::Closed));
  c_rx = Receiver<int>();  // dropped: no longer takes part
  EXPECT_EQ(pick(), std::nullopt);
  o_tx = OneshotSender<int>();
  EXPECT_EQ(pick(), 0u);
}

TEST_P(SelectTest, DeadlineOnTheManualClockEndsTheWaitUnlessASourceIsReady) {
  ManualClock clock;
  auto [tx, rx] = Channel<int>::unbounded();
  auto waiting = spawn(runtime, [](Receiver<int>* rx, ManualClock* clock) -> asio::awaitable<std::optional<std::size_t>> {
    std::array<Ready, 1> sources{Ready(*rx)};
    co_return co_await first_ready(sources, *clock, clock->now() + 6s);
  }(&rx, &clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(5999ms);
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(run(waiting.join()), std::optional<std::optional<std::size_t>>(std::nullopt));
  EXPECT_EQ(clock.pending_timers(), 0u);

  // Ready at the deadline: the source wins.
  ASSERT_TRUE(tx.try_send(1));
  std::array<Ready, 1> sources{Ready(rx)};
  EXPECT_EQ(run(first_ready(sources, clock, clock.now() - 1s)), 0u);
}

TEST_P(SelectTest, RealClockDeadlineEnds) {
  auto [tx, rx] = Channel<int>::unbounded();
  std::array<Ready, 1> sources{Ready(rx)};
  EXPECT_EQ(run(first_ready(sources, system_clock(), system_clock().now() + 20ms)), std::nullopt);
}

TEST_P(SelectTest, APermitHandedToTheWaitAndNotPickedStaysStored) {
  for (int round = 0; round < 50; ++round) {
    Notify notify;
    auto [tx, rx] = Channel<int>::unbounded();
    auto waiting = spawn(runtime, [](Notify* n, Receiver<int>* rx) -> asio::awaitable<std::size_t> {
      std::array<Ready, 2> sources{Ready(*n), Ready(*rx)};
      co_return co_await first_ready(sources);
    }(&notify, &rx));
    if (round % 2 == 0) test_support::let_tasks_settle();  // half the rounds wake a parked wait
    notify.notify_one();
    ASSERT_TRUE(tx.try_send(7));
    const auto picked = run(waiting.join()).value();
    ManualClock clock;
    std::array<Ready, 2> rest{picked == 0 ? Ready() : Ready(notify), picked == 1 ? Ready() : Ready(rx)};
    EXPECT_EQ(run(first_ready(rest, clock, clock.now())), picked == 0 ? 1u : 0u) << "round " << round;
  }
}

TEST_P(SelectTest, ACancelledWaitTakesNothing) {
  Notify notify;
  auto [tx, rx] = Channel<int>::unbounded();
  auto waiting = spawn(runtime, [](Notify* n, Receiver<int>* rx) -> asio::awaitable<void> {
    std::array<Ready, 2> sources{Ready(*n), Ready(*rx)};
    (void)co_await first_ready(sources);
  }(&notify, &rx));
  test_support::let_tasks_settle();
  waiting.cancel();
  EXPECT_EQ(run(waiting.join()), std::unexpected(TaskError::Cancelled));
  notify.notify_one();
  ASSERT_TRUE(tx.try_send(3));
  run(notify.notified());  // the permit was stored for the next waiter
  EXPECT_EQ(run(rx.recv()), 3);
}

TEST_P(SelectTest, FirstOfReturnsTheFirstToEndAndCancelsTheRest) {
  std::atomic<int> cancelled{0};
  auto [tx, rx] = Channel<int>::unbounded();
  auto waits_forever = [](std::atomic<int>* cancelled) -> asio::awaitable<void> {
    try {
      co_await sleep_for(1h);
    } catch (...) {
      cancelled->fetch_add(1);
      throw;
    }
  };
  auto ends_on_item = [](Receiver<int>* rx) -> asio::awaitable<void> { (void)co_await rx->recv(); };
  auto running = spawn(runtime, [](auto forever, auto on_item, std::atomic<int>* c, Receiver<int>* rx) -> asio::awaitable<std::size_t> {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(forever(c));
    ops.push_back(on_item(rx));
    ops.push_back(forever(c));
    co_return co_await first_of(std::move(ops));
  }(waits_forever, ends_on_item, &cancelled, &rx));
  test_support::let_tasks_settle();
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(run(running.join()), 1u);
  EXPECT_EQ(cancelled.load(), 2);  // both ended before first_of returned
}

TEST_P(SelectTest, FirstOfStartsAtARandomOperation) {
  std::array<int, 3> wins{};
  for (int r = 0; r < 300; ++r) {
    const auto first = run([]() -> asio::awaitable<std::size_t> {
      std::vector<asio::awaitable<void>> ops;
      for (int i = 0; i < 3; ++i) ops.push_back([]() -> asio::awaitable<void> { co_return; }());
      co_return co_await first_of(std::move(ops));
    }());
    ++wins.at(first);
  }
  for (int w : wins) EXPECT_GT(w, 40);  // ~100 each
}

QUILLORY_RT_INSTANTIATE(SelectTest);

}  // namespace
}  // namespace quillory_base::rt
