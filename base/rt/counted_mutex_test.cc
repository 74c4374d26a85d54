#include "base/rt/counted_mutex.h"

#include <mutex>

#include "base/rt/test_support.h"

namespace quillory_base::rt {
namespace {

using test_support::LockRuleRecorder;

TEST(CountedMutex, CountsWhatTheThreadHoldsAndReportsASecondLock) {
  ASSERT_TRUE(lock_check_enabled());  // every test program turns it on
  LockRuleRecorder breaches;
  CountedMutex a, b, c;
  EXPECT_EQ(counted_locks_held(), 0);
  {
    std::lock_guard one(a);
    EXPECT_EQ(counted_locks_held(), 1);
    EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
    std::lock_guard two(b);  // reported, then taken all the same
    EXPECT_EQ(counted_locks_held(), 2);
    EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 1);
    EXPECT_TRUE(c.try_lock());
    EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 2);
    c.unlock();
  }
  EXPECT_EQ(counted_locks_held(), 0);
  // One at a time, one after the other, is the rule kept.
  for (CountedMutex* m : {&a, &b, &c}) std::lock_guard lock(*m);
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 2);
}

TEST(CountedMutex, FailedTryLockCountsNothing) {
  LockRuleRecorder breaches;
  CountedMutex m;
  std::lock_guard held(m);
  bool taken = true;
  std::thread other([&] {
    taken = m.try_lock();
    EXPECT_EQ(counted_locks_held(), 0);
  });
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
}

TEST(CountedMutexDeathTest, ABreachAbortsByDefault) {
  ASSERT_TRUE(lock_check_enabled());
  const auto two_locks = [] {
    CountedMutex a, b;
    std::lock_guard one(a);
    std::lock_guard two(b);
  };
  EXPECT_DEATH(two_locks(), "lock rule: a second counted lock taken on one thread");
}

asio::awaitable<void> copy_then_wait(CountedMutex* mu, int* value, Semaphore* go) {
  int copy = 0;
  {
    std::lock_guard lock(*mu);
    copy = *value;
  }
  auto permit = co_await go->acquire();
  permit->forget();  // the next task waits again
  std::lock_guard lock(*mu);
  *value = copy + 1;
}

asio::awaitable<void> hold_across_wait(CountedMutex* mu, Semaphore* go) {
  std::lock_guard lock(*mu);
  auto permit = co_await go->acquire();
  permit->forget();
}

TEST(CountedMutex, WorkerReportsALockHeldAcrossASuspensionOnly) {
  ASSERT_TRUE(lock_check_enabled());
  LockRuleRecorder breaches;
  // One worker: the task resumes, and unlocks, on the thread that locked.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "lock"});
  CountedMutex mu;
  int value = 1;
  Semaphore go(0);
  auto kept = spawn(runtime, copy_then_wait(&mu, &value, &go), "kept");
  ASSERT_TRUE(test_support::eventually([&] { return go.waiting() == 1; }));
  go.add_permits(1);
  runtime.block_on(kept.join()).value();
  EXPECT_EQ(value, 2);
  EXPECT_EQ(breaches.count(LockRuleBreach::HeldAfterHandler), 0);

  auto broken = spawn(runtime, hold_across_wait(&mu, &go), "broken");
  ASSERT_TRUE(test_support::eventually([&] { return go.waiting() == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return breaches.count(LockRuleBreach::HeldAfterHandler) > 0; }));
  go.add_permits(1);
  runtime.block_on(broken.join()).value();
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
}

}  // namespace
}  // namespace quillory_base::rt
