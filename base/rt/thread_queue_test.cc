#include "base/rt/thread_queue.h"

#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/thread.h"

namespace quillory_base::rt {
namespace {

TEST(ThreadQueue, TrySendRefusesWhenFullOrClosed) {
  ThreadQueue<int> q(2);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(3));  // full
  EXPECT_EQ(q.size(), 2u);
  q.close_sending();
  EXPECT_FALSE(q.try_send(4));  // closed
}

TEST(ThreadQueue, AThreadDrainsWhatIsQueuedThenSeesTheEnd) {
  ThreadQueue<int> q(8);
  std::vector<int> got;
  {
    Thread reader("tq-reader", [&](std::stop_token stop) {
      while (auto v = q.recv_wait(stop)) got.push_back(*v);
    });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.try_send(int{i}));
    q.close_sending();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadQueue, AStopWakesAWaitingReceiver) {
  ThreadQueue<int> q(8);
  bool woke_empty = false;
  {
    Thread reader("tq-stop", [&](std::stop_token stop) { woke_empty = !q.recv_wait(stop).has_value(); });
  }  // the drop requests stop: the wait ends without an item
  EXPECT_TRUE(woke_empty);
}

TEST(ThreadQueue, ClosingTheReceivingSideDropsWhatIsQueued) {
  ThreadQueue<int> q(8);
  ASSERT_TRUE(q.try_send(1));
  q.close_receiving();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.try_send(2));
  std::stop_source never;
  EXPECT_FALSE(q.recv_wait(never.get_token()).has_value());
}

TEST(ThreadQueue, BoundedWaitGivesTheItemOrSaysEmptyOrClosed) {
  ThreadQueue<int> q(8);
  EXPECT_EQ(q.recv_wait_for(std::chrono::milliseconds(1)), std::unexpected(TryRecvError::Empty));
  ASSERT_TRUE(q.try_send(7));
  EXPECT_EQ(q.recv_wait_for(std::chrono::hours(1)), 7);
  ASSERT_TRUE(q.try_send(8));
  q.close_sending();
  EXPECT_EQ(q.recv_wait_for(std::chrono::hours(1)), 8);  // drained first
  EXPECT_EQ(q.recv_wait_for(std::chrono::hours(1)), std::unexpected(TryRecvError::Closed));
}

}  // namespace
}  // namespace quillory_base::rt
