#include "base/rt/channel.h"

#include <memory>
#include <string>
#include <vector>

#include "base/rt/test_support.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;

class ChannelTest : public RtTest {};

TEST_P(ChannelTest, BoundedSendWaitsForSpaceAndKeepsOrder) {
  auto [tx, rx] = Channel<int>::bounded(2);
  run([](Sender<int>* tx) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx->send(1));
    EXPECT_TRUE(co_await tx->send(2));
  }(&tx));
  int third = 3;
  EXPECT_EQ(tx.try_send(std::move(third)), std::unexpected(TrySendError::Full));
  EXPECT_EQ(third, 3);  // left untouched on failure

  auto blocked = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<bool> {
    co_return (co_await tx.send(3)).has_value();
  }(tx));
  test_support::let_tasks_settle();
  EXPECT_FALSE(blocked.is_finished());  // no space until a receive
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(blocked.join()), true);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), 3);
}

TEST_P(ChannelTest, ClosedByItsLastSenderAfterDraining) {
  auto [tx, rx] = Channel<std::string>::unbounded();
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(std::string("a")));
  tx = Sender<std::string>();
  EXPECT_FALSE(tx2.is_closed());  // one sender left
  ASSERT_TRUE(tx2.try_send(std::string("b")));

  auto reader = spawn(runtime, [](Receiver<std::string>* rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto s = co_await rx->recv()) got.push_back(*s);
    co_return got;
  }(&rx));
  test_support::let_tasks_settle();
  EXPECT_FALSE(reader.is_finished());
  tx2 = Sender<std::string>();  // the last sender goes
  EXPECT_EQ(run(reader.join()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST_P(ChannelTest, DroppedReceiverFailsSends) {
  auto [tx, rx] = Channel<int>::bounded(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(1), std::unexpected(TrySendError::Closed));
  EXPECT_EQ(run(tx.send(1)), std::unexpected(SendError::Closed));
}

TEST_P(ChannelTest, ClosedReceiverStillDrains) {
  auto [tx, rx] = Channel<int>::unbounded();
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2), std::unexpected(TrySendError::Closed));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_P(ChannelTest, SenderWaitingForSpaceFailsWhenTheReceiverGoes) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1));
  auto blocked = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<std::expected<void, SendError>> {
    co_return co_await tx.send(2);
  }(tx));
  test_support::let_tasks_settle();
  rx = Receiver<int>();
  EXPECT_EQ(run(blocked.join()).value(), std::unexpected(SendError::Closed));
}

TEST_P(ChannelTest, WeakSenderDoesNotKeepItOpenAndFailsToUpgradeAfterClose) {
  auto [tx, rx] = Channel<int>::unbounded();
  WeakSender<int> weak = tx.downgrade();
  {
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong);
    ASSERT_TRUE(strong->try_send(1));
  }
  EXPECT_FALSE(tx.is_closed());
  tx = Sender<int>();  // the only strong sender: the channel closes
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));

  auto [tx2, rx2] = Channel<int>::unbounded();
  auto weak2 = tx2.downgrade();
  rx2.close();
  EXPECT_FALSE(weak2.upgrade());  // closed by the receiver
}

TEST_P(ChannelTest, SendersAreEqualWhenTheyFeedTheSameChannel) {
  auto [tx, rx] = Channel<int>::unbounded();
  auto [other, other_rx] = Channel<int>::unbounded();
  const Sender<int> copy = tx;
  EXPECT_TRUE(copy == tx);
  EXPECT_TRUE(*tx.downgrade().upgrade() == tx);
  EXPECT_FALSE(other == tx);
  EXPECT_FALSE(Sender<int>() == tx);
}

TEST_P(ChannelTest, CancelledRecvTakesNothing) {
  auto [tx, rx] = Channel<int>::unbounded();
  auto waiting = spawn(runtime, [](Receiver<int>* rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx->recv();
  }(&rx));
  test_support::let_tasks_settle();
  waiting.cancel();
  EXPECT_EQ(run(waiting.join()), std::unexpected(TaskError::Cancelled));
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST_P(ChannelTest, CancelledSendDoesNotEnqueueAndFreesItsTurn) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.try_send(1));
  auto first = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(2); }(tx));
  test_support::let_tasks_settle();
  auto second = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(3); }(tx));
  test_support::let_tasks_settle();
  first.cancel();
  EXPECT_EQ(run(first.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_TRUE(run(second.join()));
  EXPECT_EQ(run(rx.recv()), 3);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
}

TEST_P(ChannelTest, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  auto [tx, rx] = Channel<std::pair<int, int>>::bounded(8);
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(runtime, [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }(tx, p)));
  }
  tx = {};
  auto last = run([](Receiver<std::pair<int, int>>* rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx->recv()) {
      EXPECT_EQ(item->second, next[item->first]);
      ++next[item->first];
    }
    co_return next;
  }(&rx));
  EXPECT_EQ(last, std::vector<int>(kProducers, kItems));
}

TEST_P(ChannelTest, MoveOnlyItems) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(9)));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 9);
}

QUILLORY_RT_INSTANTIATE(ChannelTest);

}  // namespace
}  // namespace quillory_base::rt
