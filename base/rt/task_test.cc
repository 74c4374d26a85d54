#include "base/rt/task.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/rt/shared_task_set.h"
#include "base/rt/task_set.h"
#include "base/rt/test_support.h"
#include "testing/log_capture.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;

// Fulfils a promise when destroyed: shows that a coroutine frame unwound.
struct UnwindSignal {
  std::promise<void>* done;
  ~UnwindSignal() { done->set_value(); }
};

bool unwound(std::future<void>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> answer_void() { co_return; }

asio::awaitable<void> sleep_forever(std::promise<void>* done) {
  UnwindSignal guard{done};
  co_await sleep_for(std::chrono::hours(1));
}

asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

class TaskTest : public RtTest {};

TEST_P(TaskTest, JoinGivesTheValueOnceThenTaken) {
  auto t = spawn(runtime, answer(), "answer");
  EXPECT_EQ(run(t.join()), 42);
  EXPECT_EQ(run(t.join()), std::unexpected(TaskError::Taken));
  EXPECT_TRUE(t.is_finished());
}

TEST_P(TaskTest, BlockOnReturnsTheValue) { EXPECT_EQ(runtime.block_on(answer()), 42); }

TEST_P(TaskTest, DroppingTheTaskCancelsItWhileItSleeps) {
  std::promise<void> done;
  auto f = done.get_future();
  {
    auto t = spawn(runtime, sleep_forever(&done), "sleeper");
    test_support::let_tasks_settle();
  }
  EXPECT_TRUE(unwound(f));
}

TEST_P(TaskTest, CancelledTaskJoinsAsCancelled) {
  std::promise<void> done;
  auto t = spawn(runtime, sleep_forever(&done), "sleeper");
  test_support::let_tasks_settle();
  t.cancel();
  EXPECT_EQ(run(t.join()), std::unexpected(TaskError::Cancelled));
}

// A cancel that comes while the spawning thread is still starting the task
// ends it as cancelled, as one that comes later does, and never runs beside
// that start.
TEST_P(TaskTest, CancelRightAfterTheSpawnEndsTheTaskAsCancelled) {
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    auto t = spawn(runtime, sleep_forever(&done), "sleeper");
    t.cancel();
    EXPECT_EQ(run(t.join()), std::unexpected(TaskError::Cancelled)) << i;
  }
}

TEST_P(TaskTest, StopCancelsAndJoins) {
  std::promise<void> done;
  auto t = spawn(runtime, sleep_forever(&done), "sleeper");
  EXPECT_EQ(run(t.stop()), std::unexpected(TaskError::Cancelled));
  EXPECT_TRUE(t.is_finished());
}

TEST_P(TaskTest, DetachedTaskRunsToItsEnd) {
  auto [tx, rx] = Channel<int>::unbounded();
  spawn(runtime,
        [](Sender<int> tx) -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::milliseconds(5));
          co_await tx.send(7);
        }(std::move(tx)),
        "detached")
      .detach();
  EXPECT_EQ(run(rx.recv()), 7);
}

TEST_P(TaskTest, EscapingExceptionIsCaughtAtTheBoundary) {
  auto t = spawn(runtime, throws(), "thrower");
  EXPECT_EQ(run(t.join()), std::unexpected(TaskError::Panicked));
  EXPECT_THROW(spawn(runtime, throws(), "thrower").block(), std::runtime_error);
}

TEST_P(TaskTest, JoinerIsCancellableWhileTheTaskRuns) {
  std::promise<void> done;
  auto sleeper = std::make_shared<Task<void>>(spawn(runtime, sleep_forever(&done), "sleeper"));
  auto joiner = spawn(
      runtime, [](std::shared_ptr<Task<void>> t) -> asio::awaitable<void> { (void)co_await t->join(); }(sleeper),
      "joiner");
  test_support::let_tasks_settle();
  joiner.cancel();
  EXPECT_EQ(run(joiner.join()), std::unexpected(TaskError::Cancelled));
  EXPECT_FALSE(sleeper->is_finished());
  EXPECT_EQ(run(sleeper->stop()), std::unexpected(TaskError::Cancelled));  // before `done` goes
}

TEST_P(TaskTest, SpawnFromATaskUsesTheRuntime) {
  int v = run([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn(ex, answer(), "child");
    auto r = co_await child.join();
    co_return r.value();
  }());
  EXPECT_EQ(v, 42);
}

TEST_P(TaskTest, SpawnBlockingRunsOffTheWorkersAndReturns) {
  const auto caller = std::this_thread::get_id();
  auto [value, where] = run([]() -> asio::awaitable<std::pair<int, std::thread::id>> {
    co_return co_await spawn_blocking([] { return std::make_pair(5, std::this_thread::get_id()); });
  }());
  EXPECT_EQ(value, 5);
  EXPECT_NE(where, caller);
}

TEST_P(TaskTest, SpawnBlockingRethrowsInTheTask) {
  EXPECT_THROW(run([]() -> asio::awaitable<void> {
                 co_await spawn_blocking([] { throw std::logic_error("bad"); });
               }()),
               std::logic_error);
}

TEST_P(TaskTest, ManyTasksRunAndJoin) {
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(spawn(runtime, [](int i) -> asio::awaitable<int> { co_return i; }(i)));
  int sum = run([](std::vector<Task<int>>* ts) -> asio::awaitable<int> {
    int s = 0;
    for (auto& t : *ts) s += (co_await t.join()).value();
    co_return s;
  }(&tasks));
  EXPECT_EQ(sum, 199 * 200 / 2);
}

TEST_P(TaskTest, TaskSetReapsEndedTasksAndCancelsTheRestWhenDropped) {
  std::promise<void> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  auto set = std::make_unique<TaskSet>(runtime.executor());
  set->spawn(answer_void(), "quick");
  set->spawn(sleep_forever(&a), "sleeper a");
  set->spawn(sleep_forever(&b), "sleeper b");
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(test_support::eventually([&] { return set->reap() == 1; }));
  EXPECT_EQ(set->size(), 2u);
  set.reset();
  EXPECT_TRUE(unwound(fa));
  EXPECT_TRUE(unwound(fb));
}

// Both stops leave no frame of the set's tasks behind when they return, and
// a set that was stopped is empty and usable again.
TEST_P(TaskTest, TaskSetStopCancelsAndWaitsUntilEveryTaskHasUnwound) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "stop_and_wait" : "stop");
    std::promise<void> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    TaskSet set(runtime.executor());
    set.spawn(answer_void(), "quick");
    set.spawn(sleep_forever(&a), "sleeper a");
    set.spawn(sleep_forever(&b), "sleeper b");
    test_support::let_tasks_settle();
    if (blocking) {
      set.stop_and_wait();
    } else {
      run(set.stop());
    }
    EXPECT_EQ(fa.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(fb.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(set.size(), 0u);
    set.spawn(answer_void(), "after");
    EXPECT_EQ(set.size(), 1u);
  }
}

// A task spawned into a shared set may spawn into it again as it starts (it
// runs without the set's lock); both stops wait for every frame; once
// stopped, nothing new is kept and a handed-over task is cancelled.
TEST_P(TaskTest, ASharedTaskSetKeepsTasksFromItsOwnTasksAndItsStopWaitsForThemAll) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "stop_and_wait" : "stop");
    std::promise<void> outer, inner, late;
    auto fo = outer.get_future(), fi = inner.get_future(), fl = late.get_future();
    SharedTaskSet set(runtime.executor());
    set.spawn(
        [](SharedTaskSet* s, std::promise<void>* o, std::promise<void>* i) -> asio::awaitable<void> {
          s->spawn(sleep_forever(i), "inner");
          co_await sleep_forever(o);
        }(&set, &outer, &inner),
        "outer");
    test_support::let_tasks_settle();
    EXPECT_FALSE(set.stopped());
    if (blocking) {
      set.stop_and_wait();
    } else {
      run(set.stop());
    }
    EXPECT_EQ(fo.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(fi.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(set.stopped());
    EXPECT_FALSE(set.adopt(spawn(runtime, sleep_forever(&late), "late")));
    EXPECT_TRUE(unwound(fl));
  }
}

QUILLORY_RT_INSTANTIATE(TaskTest);

TEST(RuntimeShutdown, DestructorCancelsRunningTasks) {
  std::promise<void> done;
  auto f = done.get_future();
  {
    Runtime runtime({.worker_threads = 2});
    spawn(runtime, sleep_forever(&done), "sleeper").detach();
    test_support::let_tasks_settle();
  }
  EXPECT_TRUE(unwound(f));
}

// A handle may outlive its runtime: the owners of task sets that outlive the
// runtime by design drop tasks that ended (or that the shutdown cancelled)
// after it has gone. Dropping them touches nothing of the gone runtime, as
// the address-sanitized build checks.
TEST(RuntimeShutdown, TasksKeptPastTheirRuntimeAreDroppedSafely) {
  Task<int> ended;
  Task<void> cancelled;
  TaskSet set{asio::any_io_executor{}};
  std::promise<void> done;
  auto f = done.get_future();
  {
    Runtime runtime({.worker_threads = 2});
    ended = spawn(runtime, answer(), "ended");
    cancelled = spawn(runtime, sleep_forever(&done), "cancelled");
    (void)set.adopt(spawn(runtime, answer_void(), "kept"));
    ASSERT_EQ(runtime.block_on(ended.join()), 42);
  }
  EXPECT_TRUE(unwound(f));
  cancelled.cancel();
  ended = {};
  cancelled = {};
}

// Counts the frames of sleepers that started and that unwound.
struct Tally {
  std::atomic<int> started{0}, unwound{0};
};

asio::awaitable<void> counted_sleeper(Tally* tally) {
  struct Count {
    Tally* t;
    ~Count() { ++t->unwound; }
  } count{tally};
  ++tally->started;
  co_await sleep_for(std::chrono::hours(1));
}

// Starts a sleeper every few microseconds until cancelled.
asio::awaitable<void> sleeper_starter(Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    spawn(ex, counted_sleeper(tally), "sleeper").detach();
    co_await sleep_for(std::chrono::microseconds(50));
  }
}

// At shutdown the runtime cancels every task, also the ones other tasks are
// starting on the workers at that moment: none of them is missed (the
// runtime would then wait out its grace and say so), and every sleeper that
// started unwinds.
TEST(RuntimeShutdown, TasksStartedWhileItShutsDownAreCancelledToo) {
  auto logs = quillory_testing::capture_logs("quillory_base::rt");
  for (int round = 0; round < 20; ++round) {
    logs->take();
    Tally tally;
    {
      Runtime runtime({.worker_threads = 4});
      for (int i = 0; i < 4; ++i) spawn(runtime, sleeper_starter(&tally), "starter").detach();
      test_support::let_tasks_settle();
    }
    EXPECT_GT(tally.started.load(), 0);
    EXPECT_EQ(tally.started.load(), tally.unwound.load()) << round;
    EXPECT_EQ(logs->take(), std::vector<std::string>{}) << round;
  }
}

TEST(RuntimeShutdown, WorkerThreadsAreNamed) {
  Runtime runtime({.worker_threads = 1, .name = "tst"});
  std::string name = runtime.block_on([]() -> asio::awaitable<std::string> {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  EXPECT_EQ(name, "tst-w0");
}


TEST(WorkerCheck, KnowsTheWorkersFromOtherThreads) {
  Runtime runtime({.worker_threads = 1});
  EXPECT_FALSE(on_runtime_worker());
  const bool on_worker = runtime.block_on([]() -> asio::awaitable<bool> { co_return on_runtime_worker(); }());
  EXPECT_TRUE(on_worker);
  const bool on_blocking = runtime.block_on([]() -> asio::awaitable<bool> {
    auto job = [] { return on_runtime_worker(); };
    co_return co_await spawn_blocking(std::move(job));
  }());
  EXPECT_FALSE(on_blocking);
  assert_off_runtime_worker("a call off the workers");  // returns
}

TEST(WorkerCheckDeathTest, ABlockingCallOnAWorkerAborts) {
  ASSERT_TRUE(worker_check_enabled());
  EXPECT_DEATH(
      {
        Runtime runtime({.worker_threads = 1});
        runtime.block_on([]() -> asio::awaitable<void> {
          assert_off_runtime_worker("the probe");
          co_return;
        }());
      },
      "blocking call on a runtime worker: the probe");
}

}  // namespace
}  // namespace quillory_base::rt
