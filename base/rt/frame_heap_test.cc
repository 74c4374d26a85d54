// Coroutine frames come from the global heap, not from Asio's per-thread
// recycling cache: the cache is reached through a thread-local pointer that
// clang 16 keeps across a suspension, so a coroutine resumed on another worker
// would take and give back blocks of the first worker's cache while that
// worker does too (CMakeLists.txt). This program replaces the global
// operator new to count the frames that go through it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// g++ cannot see that these two are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

boost::asio::awaitable<std::size_t> child(std::size_t i) { co_return i; }

boost::asio::awaitable<void> parent(std::size_t rounds, std::size_t& sum) {
  g_counting = true;
  for (std::size_t i = 0; i < rounds; ++i) sum += co_await child(i);
  g_counting = false;
}

TEST(CoroutineFrames, EachFrameComesFromTheGlobalHeap) {
  constexpr std::size_t kRounds = 1000;
  boost::asio::io_context io;
  std::size_t sum = 0;
  boost::asio::co_spawn(io, parent(kRounds, sum), boost::asio::detached);
  io.run();
  EXPECT_EQ(sum, kRounds * (kRounds - 1) / 2);
  // A per-thread cache would hand the first child's block back every round.
  EXPECT_GE(g_allocations.load(), kRounds);
}

}  // namespace
