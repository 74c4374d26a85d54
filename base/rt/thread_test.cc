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

TEST(ThreadSet, DropStopsEveryThreadThenJoinsThemAll) {
  std::atomic<int> ended{0};
  {
    ThreadSet set;
    for (int i = 0; i < 3; ++i) {
      set.start("member", [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
        ++ended;
      });
    }
    EXPECT_EQ(set.running(), 3u);
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(ThreadSet, StopAndJoinEndsTheThreadsSoFarAndTheSetGoesOn) {
  ThreadSet set;
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i) {
    set.start("member", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      ++ended;
    });
  }
  set.stop_and_join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(set.running(), 0u);
  std::atomic<bool> ran{false};
  set.start("later", [&] { ran = true; });
  set.stop_and_join();
  EXPECT_TRUE(ran.load());
}

TEST(ThreadSet, EndedThreadsAreNotCountedAndAThrowingOneEndsToo) {
  ThreadSet set;
  std::atomic<bool> release{false};
  set.start("quick", [] {});
  set.start("thrower", [] { throw std::runtime_error("boom"); });
  set.start("waiter", [&](std::stop_token stop) {
    while (!release.load() && !stop.stop_requested()) std::this_thread::yield();
  });
  while (set.running() > 1) std::this_thread::yield();  // the quick and the throwing one end on their own
  EXPECT_EQ(set.running(), 1u);
  release = true;
  while (set.running() > 0) std::this_thread::yield();
  set.start("named", [&] { EXPECT_EQ(current_name(), "named"); });
}

}  // namespace
}  // namespace quillory_base::rt
