#include "base/rt/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace quillory_base::rt {
namespace {

std::string current_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, SetsTheOsNameCutToTheLimit) {
  std::string seen;
  {
    Thread t("a-rather-long-thread-name", [&] { seen = current_name(); });
  }
  EXPECT_EQ(seen, std::string("a-rather-long-thread-name").substr(0, Thread::kMaxNameLength));
}

TEST(Thread, DropRequestsStopAndJoins) {
  std::atomic<bool> finished{false};
  {
    Thread t("stopper", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      finished = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(finished.load());  // joined before the destructor returned
}

TEST(Thread, JoinWaitsAndLeavesItUnjoinable) {
  std::atomic<int> v{0};
  Thread t("joiner", [&] { v = 1; });
  t.join();
  EXPECT_EQ(v.load(), 1);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.name(), "joiner");
}

TEST(Thread, MoveAssignmentJoinsTheOldThread) {
  std::atomic<bool> first_done{false};
  Thread t("first", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    first_done = true;
  });
  t = Thread("second", [] {});
  EXPECT_TRUE(first_done.load());
}

TEST(Thread, EscapingExceptionDoesNotTerminate) {
  Thread t("thrower", [] { throw std::runtime_error("boom"); });
  t.join();
  SUCCEED();
}

}  // namespace
}  // namespace quillory_base::rt
