#include "base/rt/broadcast.h"

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/rt/test_support.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;
using Err = BroadcastRecvError;

class BroadcastTest : public RtTest {};

// What try_recv() gives, flattened for comparisons: the value, or the
// error's kind and count, or "empty" when it would have to wait.
template <class T>
std::string taken(BroadcastReceiver<T>& rx) {
  auto v = rx.try_recv();
  if (!v) return "empty";
  if (!*v) return std::string(to_string(v->error().kind)) + " " + std::to_string(v->error().lost);
  if constexpr (std::is_same_v<T, int>) {
    return std::to_string(**v);
  } else {
    return "value";
  }
}

TEST_P(BroadcastTest, EveryReceiverSeesEveryValueInOrder) {
  auto [tx, a] = Broadcast<int>::make(8);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(run(rx->recv()), 1);
    EXPECT_EQ(run(rx->recv()), 2);
    EXPECT_EQ(taken(*rx), "empty");
  }
}

TEST_P(BroadcastTest, LateSubscriberGetsNothingOlderAndNoReceiverDropsTheValue) {
  auto [tx, rx] = Broadcast<int>::make(8);
  rx = BroadcastReceiver<int>();
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto first = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(run(first.recv()), 2);
  EXPECT_EQ(run(first.recv()), 3);
  EXPECT_EQ(run(second.recv()), 3);
  EXPECT_EQ(taken(second), "empty");
}

struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t lost;  // 0: no lag reported
  int first_after;
};

TEST_P(BroadcastTest, LaggingReceiverIsToldHowManyItLostThenGoesOnWithTheOldestHeld) {
  const std::vector<LagCase> cases{
      {8, 8, 0, 0},             // exactly full: nothing lost
      {8, 9, 1, 1},             // one over
      {8192, 9000, 808, 808},   // a page 9000 behind on the relay's channel
      {1, 5, 4, 4},
  };
  for (const auto& c : cases) {
    auto [tx, slow] = Broadcast<int>::make(c.capacity);
    auto fast = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      tx.send(i);
      ASSERT_EQ(taken(fast), std::to_string(i));  // a receiver that keeps up never lags
    }
    if (c.lost != 0) {
      EXPECT_EQ(run(slow.recv()), std::unexpected(Err{Err::Lagged, c.lost})) << c.sent;
    }
    for (int want = c.first_after; want < c.sent; ++want) ASSERT_EQ(taken(slow), std::to_string(want)) << c.sent;
    EXPECT_EQ(taken(slow), "empty");
  }
}

TEST_P(BroadcastTest, ClosedOnceTheLastSenderGoesAfterWhatIsHeld) {
  auto [tx, rx] = Broadcast<std::string>::make(4);
  auto tx2 = tx;
  tx.send("a");
  tx = BroadcastSender<std::string>();
  auto waiting = spawn(runtime, [](BroadcastReceiver<std::string>* rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto v = co_await rx->recv();
      if (!v) {
        EXPECT_EQ(v.error(), (Err{Err::Closed, 0}));
        break;
      }
      got.push_back(*v);
    }
    co_return got;
  }(&rx));
  tx2.send("b");
  test_support::let_tasks_settle();
  EXPECT_FALSE(waiting.is_finished());  // a sender is left
  tx2 = BroadcastSender<std::string>();
  EXPECT_EQ(run(waiting.join()), (std::vector<std::string>{"a", "b"}));
}

TEST_P(BroadcastTest, WaitingReceiverWakesOnSendAndCancelTakesNothing) {
  auto [tx, rx] = Broadcast<int>::make(4);
  auto waiter = spawn(runtime, [](BroadcastReceiver<int>* rx) -> asio::awaitable<int> {
    co_return *(co_await rx->recv());
  }(&rx));
  test_support::let_tasks_settle();
  tx.send(7);
  EXPECT_EQ(run(waiter.join()), 7);

  auto other = tx.subscribe();
  auto cancelled = spawn(runtime, [](BroadcastReceiver<int>* rx) -> asio::awaitable<void> {
    (void)co_await rx->recv();
  }(&other));
  test_support::let_tasks_settle();
  EXPECT_EQ(run(cancelled.stop()), std::unexpected(TaskError::Cancelled));
  tx.send(8);
  EXPECT_EQ(taken(other), "8");  // the cancelled wait took nothing
}

TEST_P(BroadcastTest, ValuesAreReleasedOnceEveryReceiverTookSkippedOrDroppedThem) {
  auto [tx, a] = Broadcast<std::shared_ptr<int>>::make(4);
  auto b = tx.subscribe();
  auto v = std::make_shared<int>(1);
  std::weak_ptr<int> watch = v;
  tx.send(std::move(v));
  ASSERT_EQ(taken(a), "value");
  EXPECT_FALSE(watch.expired());  // b has not taken it
  b = BroadcastReceiver<std::shared_ptr<int>>();
  EXPECT_TRUE(watch.expired());   // b's share went with b

  auto c = tx.subscribe();
  auto w = std::make_shared<int>(2);
  std::weak_ptr<int> watch2 = w;
  tx.send(std::move(w));
  for (int i = 0; i < 4; ++i) tx.send(std::make_shared<int>(3));  // overwrites the slot
  EXPECT_TRUE(watch2.expired());
  EXPECT_EQ(taken(c), "receiver lagged 1");
}

TEST_P(BroadcastTest, ManyProducersAndConsumersOnThreadsLoseNothingWithinCapacity) {
  constexpr int kPerSender = 2000;
  auto [tx, rx0] = Broadcast<int>::make(4 * kPerSender);
  std::vector<BroadcastReceiver<int>> rxs;
  rxs.push_back(std::move(rx0));
  rxs.push_back(tx.subscribe());
  std::vector<Task<long>> readers;
  for (auto& rx : rxs) {
    readers.push_back(spawn(runtime, [](BroadcastReceiver<int>* rx) -> asio::awaitable<long> {
      long sum = 0;
      for (;;) {
        auto v = co_await rx->recv();
        if (!v) {
          EXPECT_EQ(v.error().kind, Err::Closed);
          co_return sum;
        }
        sum += *v;
      }
    }(&rx)));
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
      senders.emplace_back([tx = tx]() mutable {
        for (int i = 1; i <= kPerSender; ++i) tx.send(i);
      });
    }
    for (auto& t : senders) t.join();
  }
  tx = BroadcastSender<int>();
  const long want = 3L * kPerSender * (kPerSender + 1) / 2;
  for (auto& r : readers) EXPECT_EQ(run(r.join()), want);
}

QUILLORY_RT_INSTANTIATE(BroadcastTest);

}  // namespace
}  // namespace quillory_base::rt
