#include "base/rt/sync.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/rt/test_support.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;

class SyncTest : public RtTest {};

// ---------------------------------------------------------------- Oneshot

TEST_P(SyncTest, OneshotDeliversToAWaitingReceiver) {
  auto [tx, rx] = Oneshot<std::string>::make();
  EXPECT_EQ(rx.try_recv(), std::unexpected(OneshotError::Empty));
  auto waiting = spawn(runtime, [](OneshotReceiver<std::string> rx) -> asio::awaitable<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  test_support::let_tasks_settle();
  EXPECT_TRUE(tx.send("done"));
  EXPECT_EQ(run(waiting.join()), "done");
}

TEST_P(SyncTest, OneshotSenderDroppedIsAnError) {
  auto [tx, rx] = Oneshot<int>::make();
  auto waiting = spawn(runtime, [](OneshotReceiver<int> rx) -> asio::awaitable<std::expected<int, OneshotError>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  test_support::let_tasks_settle();
  tx = OneshotSender<int>();
  EXPECT_EQ(run(waiting.join()).value(), std::unexpected(OneshotError::Closed));
}

TEST_P(SyncTest, OneshotSendFailsWithoutReceiverAndOnlyOnce) {
  auto [tx, rx] = Oneshot<int>::make();
  EXPECT_FALSE(tx.is_closed());
  rx = OneshotReceiver<int>();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(1), std::unexpected(OneshotError::Closed));

  auto [tx2, rx2] = Oneshot<int>::make();
  EXPECT_TRUE(tx2.send(1));
  EXPECT_EQ(tx2.send(2), std::unexpected(OneshotError::Closed));
  EXPECT_EQ(run(rx2.recv()), 1);
  EXPECT_EQ(rx2.try_recv(), std::unexpected(OneshotError::Closed));
}

TEST_P(SyncTest, OneshotCancelledReceiverUnwinds) {
  auto [tx, rx] = Oneshot<int>::make();
  auto waiting = spawn(runtime, [](OneshotReceiver<int>* rx) -> asio::awaitable<void> {
    (void)co_await rx->recv();
  }(&rx));
  test_support::let_tasks_settle();
  waiting.cancel();
  EXPECT_EQ(run(waiting.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

// ---------------------------------------------------------------- Watch

TEST_P(SyncTest, WatchCoalescesChangesAndShowsTheLatest) {
  auto [tx, rx] = Watch<int>::make(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.modify([](int& v) { v += 1; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());  // three sends, one change

  auto second = tx.subscribe();
  EXPECT_FALSE(second.has_changed());
  EXPECT_EQ(second.read([](const int& v) { return v * 2; }), 6);
}

TEST_P(SyncTest, WatchWakesAWaitingReceiverAndEndsWithTheSender) {
  auto [tx, rx] = Watch<int>::make(0);
  auto watcher = spawn(runtime, [](WatchReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
  }(rx));
  test_support::let_tasks_settle();
  tx.send(7);
  test_support::let_tasks_settle();
  tx = WatchSender<int>();
  auto seen = run(watcher.join()).value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 7);
}

TEST_P(SyncTest, WatchValueSentBeforeTheSenderGoesIsStillSeen) {
  auto [tx, rx] = Watch<int>::make(0);
  tx.send(4);
  tx = WatchSender<int>();
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 4);
  EXPECT_FALSE(run(rx.changed()));
}

// ---------------------------------------------------------------- Notify

TEST_P(SyncTest, NotifyStoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  run(n.notified());
  auto waiting = spawn(runtime, [](Notify* n) -> asio::awaitable<void> { co_await n->notified(); }(&n));
  test_support::let_tasks_settle();
  EXPECT_FALSE(waiting.is_finished());
  n.notify_one();
  EXPECT_TRUE(run(waiting.join()));
}

TEST_P(SyncTest, NotifyAllWakesEveryWaiterAndStoresNothing) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(runtime, [](Notify* n, std::atomic<int>* woken) -> asio::awaitable<void> {
      co_await n->notified();
      ++*woken;
    }(&n, &woken)));
  }
  test_support::let_tasks_settle();
  n.notify_all();
  for (auto& w : waiters) EXPECT_TRUE(run(w.join()));
  EXPECT_EQ(woken.load(), 3);

  auto later = spawn(runtime, [](Notify* n) -> asio::awaitable<void> { co_await n->notified(); }(&n));
  test_support::let_tasks_settle();
  EXPECT_FALSE(later.is_finished());  // notify_all left no permit
  n.notify_one();
  EXPECT_TRUE(run(later.join()));
}

TEST_P(SyncTest, CancelledNotifyWaiterDoesNotSwallowTheNotification) {
  Notify n;
  auto cancelled = spawn(runtime, [](Notify* n) -> asio::awaitable<void> { co_await n->notified(); }(&n));
  test_support::let_tasks_settle();
  cancelled.cancel();
  EXPECT_EQ(run(cancelled.join()), std::unexpected(TaskError::Cancelled));
  n.notify_one();
  run(n.notified());  // the permit was stored, not given to the cancelled task
}

// ---------------------------------------------------------------- Semaphore

// Takes `n` permits and keeps them spent, so each grant is visible on its own.
asio::awaitable<void> acquire_and_keep(Semaphore* sem, std::size_t n) {
  auto permit = co_await sem->acquire(n);
  EXPECT_TRUE(permit);
  if (permit) permit->forget();
}

TEST_P(SyncTest, SemaphoreServesInArrivalOrderWithoutBarging) {
  Semaphore sem(0);
  std::vector<Task<void>> tasks;
  const std::size_t wants[] = {2, 1, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    tasks.push_back(spawn(runtime, acquire_and_keep(&sem, wants[i])));
    ASSERT_TRUE(test_support::eventually([&] { return sem.waiting() == i + 1; }));
  }
  sem.add_permits(1);
  EXPECT_EQ(sem.available(), 1u);  // the head wants 2: the others wait behind it
  EXPECT_FALSE(sem.try_acquire(1));
  EXPECT_EQ(sem.waiting(), 3u);

  sem.add_permits(1);  // the head is served first
  EXPECT_TRUE(run(tasks[0].join()));
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_FALSE(tasks[2].is_finished());

  sem.add_permits(1);  // then the second, not the third
  EXPECT_TRUE(run(tasks[1].join()));
  EXPECT_EQ(sem.waiting(), 1u);
  EXPECT_FALSE(tasks[2].is_finished());

  sem.add_permits(1);
  EXPECT_TRUE(run(tasks[2].join()));
  EXPECT_EQ(sem.available(), 0u);
}

TEST_P(SyncTest, SemaphoreCancelledHeadLetsTheNextOneThrough) {
  Semaphore sem(1);
  auto head = spawn(runtime, [](Semaphore* s) -> asio::awaitable<void> { (void)co_await s->acquire(5); }(&sem));
  ASSERT_TRUE(test_support::eventually([&] { return sem.waiting() == 1; }));
  auto next = spawn(runtime, [](Semaphore* s) -> asio::awaitable<std::size_t> {
    auto p = co_await s->acquire(1);
    co_return p ? p->count() : 0;
  }(&sem));
  ASSERT_TRUE(test_support::eventually([&] { return sem.waiting() == 2; }));
  head.cancel();
  EXPECT_EQ(run(head.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_EQ(run(next.join()), 1u);
}

TEST_P(SyncTest, SemaphoreCloseFailsWaitersAndPermitsComeBack) {
  Semaphore sem(2);
  auto held = sem.try_acquire(2);
  ASSERT_TRUE(held);
  EXPECT_EQ(sem.available(), 0u);
  auto waiting = spawn(runtime, [](Semaphore* s) -> asio::awaitable<bool> {
    co_return (co_await s->acquire(1)).has_value();
  }(&sem));
  ASSERT_TRUE(test_support::eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  EXPECT_EQ(run(waiting.join()), false);
  held->release(1);
  EXPECT_EQ(sem.available(), 1u);
  held.reset();
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_FALSE(sem.try_acquire(1));  // closed
}

TEST_P(SyncTest, ForgottenPermitsStaySpent) {
  Semaphore sem(3);
  {
    auto p = sem.try_acquire(2);
    ASSERT_TRUE(p);
    p->forget();
  }
  EXPECT_EQ(sem.available(), 1u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available(), 3u);
}

TEST_P(SyncTest, SemaphoreBoundsConcurrency) {
  Semaphore sem(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(spawn(runtime, [](Semaphore* s, std::atomic<int>* inside, std::atomic<int>* most) -> asio::awaitable<void> {
      auto p = co_await s->acquire();
      int now = ++*inside;
      int seen = most->load();
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(std::chrono::milliseconds(1));
      --*inside;
    }(&sem, &inside, &most)));
  }
  for (auto& t : tasks) EXPECT_TRUE(run(t.join()));
  EXPECT_LE(most.load(), 2);
}

QUILLORY_RT_INSTANTIATE(SyncTest);

}  // namespace
}  // namespace quillory_base::rt
