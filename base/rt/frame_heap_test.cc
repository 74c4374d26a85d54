// Coroutine frames come from the global heap, not from Asio's per-thread
// recycling cache: the cache is reached through a thread-local pointer that
// clang 16 keeps across a suspension, so a coroutine resumed on another worker
// would take and give back blocks of the first worker's cache while that
// worker does too (CMakeLists.txt). This program counts the frames that go
// through the global operator new (testing/alloc_count.h).

#include <gtest/gtest.h>

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/alloc_count.h"

namespace {

boost::asio::awaitable<std::size_t> child(std::size_t i) { co_return i; }

boost::asio::awaitable<void> parent(std::size_t rounds, std::size_t& sum) {
  quillory_testing::count_allocations(true);
  for (std::size_t i = 0; i < rounds; ++i) sum += co_await child(i);
  quillory_testing::count_allocations(false);
}

TEST(CoroutineFrames, EachFrameComesFromTheGlobalHeap) {
  constexpr std::size_t kRounds = 1000;
  boost::asio::io_context io;
  std::size_t sum = 0;
  boost::asio::co_spawn(io, parent(kRounds, sum), boost::asio::detached);
  io.run();
  EXPECT_EQ(sum, kRounds * (kRounds - 1) / 2);
  // A per-thread cache would hand the first child's block back every round.
  EXPECT_GE(quillory_testing::allocations(), kRounds);
}

}  // namespace
