#pragma once

// Test-only helpers for the base/rt tests: a fixture that runs every test on a
// one-thread and on a multi-thread runtime, a bounded poll for states that
// other threads reach, a hold on the worker of a one-thread runtime (to queue
// completions in a chosen order), and a recorder of lock-rule breaches (also
// used by the tests of code whose locks are counted mutexes).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"

namespace quillory_base::rt {
}  // namespace quillory_base::rt

namespace quillory_base::rt::test_support {

class RtTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = GetParam(), .blocking_threads = 2, .name = "test"}};

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
};

// Polls `pred` from the test thread until it holds; gives up after a limit far
// beyond any healthy run, so a broken primitive fails instead of hanging.
inline bool eventually(const std::function<bool()>& pred) {
  constexpr auto kLimit = std::chrono::seconds(10);
  constexpr auto kInterval = std::chrono::milliseconds(1);  // the states polled here change within microseconds
  return quillory_testing::eventually(pred, kLimit, kInterval);
}

// Gives a spawned task a moment to reach its wait, so tests exercise waking a
// suspended task. Correctness does not depend on it: a cancellation that
// arrives before the wait is seen at the wait.
inline void let_tasks_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

inline std::string thread_count_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return info.param == 1 ? "OneThread" : std::to_string(info.param) + "Threads";
}

// While alive, lock-rule breaches are counted instead of aborting the program.
// One at a time per program; restores the handler it replaced.
class LockRuleRecorder {
 public:
  LockRuleRecorder() {
    for (auto& c : counts()) c = 0;
    previous_ = set_lock_rule_handler(&LockRuleRecorder::record);
  }
  ~LockRuleRecorder() { set_lock_rule_handler(previous_); }
  LockRuleRecorder(const LockRuleRecorder&) = delete;
  LockRuleRecorder& operator=(const LockRuleRecorder&) = delete;

  int count(LockRuleBreach breach) const { return counts()[static_cast<std::size_t>(breach)].load(); }

 private:
  static std::array<std::atomic<int>, 2>& counts() {
    static std::array<std::atomic<int>, 2> c{};
    return c;
  }
  static void record(LockRuleBreach breach) { counts()[static_cast<std::size_t>(breach)].fetch_add(1); }
  LockRuleHandler previous_ = nullptr;
};

// Holds the only worker of a one-thread runtime, so that completions posted
// meanwhile run afterwards, in the order they were posted.
class HeldWorker {
 public:
  explicit HeldWorker(Runtime& runtime) {
    boost::asio::post(runtime.executor(), [this, release = release_.get_future().share()] {
      held_.set_value();
      release.wait();
    });
    held_.get_future().wait();
  }
  ~HeldWorker() { release_.set_value(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

 private:
  std::promise<void> held_;
  std::promise<void> release_;
};

#define QUILLORY_RT_INSTANTIATE(Fixture)                                                 \
  INSTANTIATE_TEST_SUITE_P(Runtimes, Fixture, ::testing::Values(std::size_t{1}, std::size_t{4}), \
                           ::quillory_base::rt::test_support::thread_count_name)

}  // namespace quillory_base::rt::test_support
