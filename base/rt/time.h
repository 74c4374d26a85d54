#pragma once

// Sleeping and deadlines on an injected Clock. With the real clock these use
// OS timers; with a ManualClock a sleeper wakes when ManualClock::advance()
// moves time past its deadline, so tests of timer-driven code never sleep.
//
//   co_await rt::sleep_for(clock_, kHeartbeatInterval);
//   auto reply = co_await rt::timeout(clock_, std::chrono::seconds(5), rx.recv());
//   if (!reply) …  // rt::TimeoutError::Elapsed; the inner operation was cancelled
//
//   // test:
//   rt::ManualClock clock;
//   auto t = rt::spawn(runtime, heartbeat_loop(clock));
//   clock.wait_for_timers(1);                 // the loop is asleep
//   clock.advance(std::chrono::seconds(30));  // …and wakes now
//
// Sleeps and timeouts are cancellable like every other wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"

namespace quillory_base::rt {

// Completes once `clock.now() >= deadline` (at once if it already is).
boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

// Completes once `d` has passed on `clock`. A zero or negative `d` completes at once.
boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);

// The same on the real clock.
boost::asio::awaitable<void> sleep_for(Clock::duration d);

// Blocks the calling plain thread (never a runtime worker) until
// `clock.now() >= deadline`: an OS sleep on a real clock, a timer of a
// ManualClock otherwise. Not cancellable: a ManualClock must be advanced past
// the deadline (or outlive the sleeper) before it is destroyed.
void block_until(Clock& clock, Clock::time_point deadline);
void block_for(Clock& clock, Clock::duration d);

// The same, ended early by `stop` (a thread's own token, see rt::Thread):
// true once the deadline has come, false when stop was requested first
// (also when it already was at the call).
bool block_until(Clock& clock, Clock::time_point deadline, std::stop_token stop);
bool block_for(Clock& clock, Clock::duration d, std::stop_token stop);

enum class TimeoutError : std::uint8_t { Elapsed };
const char* to_string(TimeoutError e);

namespace internal {
// Runs `op` with a deadline. Returns true if it finished in time (rethrowing
// what it threw), false if the deadline came first; `op` has ended in both cases.
boost::asio::awaitable<bool> run_with_timeout(Clock& clock, Clock::duration d, boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace internal

// Runs `op`, cancelling it if it has not finished after `d` on `clock`.
// Returns its result, or TimeoutError::Elapsed. An exception thrown by `op` is
// rethrown. The awaiting task stays cancellable.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout(Clock& clock, Clock::duration d,
                                                               boost::asio::awaitable<T> op) {
  std::optional<T> out;
  auto storing = internal::store_into<T>(std::move(op), &out);
  const bool in_time = co_await internal::run_with_timeout(clock, d, std::move(storing));
  if (!in_time) co_return std::unexpected(TimeoutError::Elapsed);
  co_return std::move(*out);
}
boost::asio::awaitable<std::expected<void, TimeoutError>> timeout(Clock& clock, Clock::duration d,
                                                                  boost::asio::awaitable<void> op);

// The same on the real clock.
template <class T>
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout(Clock::duration d, boost::asio::awaitable<T> op) {
  return timeout(system_clock(), d, std::move(op));
}

}  // namespace quillory_base::rt
