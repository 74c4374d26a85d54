#include "base/rt/time.h"

#include <exception>
#include <future>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/internal/waiter.h"
#include "base/rt/recv_within.h"
#include "base/short_names.h"

namespace quillory_base::rt {

const char* to_string(TimeoutError e) {
  switch (e) {
    case TimeoutError::Elapsed:
      return "timed out";
  }
  return "unknown timeout error";
}

namespace {

asio::awaitable<void> sleep_manual(ManualClock& clock, Clock::time_point deadline) {
  auto w = internal::Waiter::make();
  auto timers = internal::manual_timers(clock);
  const auto id = clock.schedule(deadline, [w] { w->wake(); });
  try {
    co_await w->wait();
  } catch (...) {
    // Not through `clock`: it may be gone by the time a cancelled task unwinds.
    internal::cancel_manual_timer(timers, id);
    throw;
  }
}

}  // namespace

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) {
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    co_await sleep_manual(*manual, deadline);
    co_return;
  }
  // Any other clock follows real time (possibly offset): wait out the
  // remaining interval on an OS timer.
  const auto left = deadline - clock.now();
  if (left <= Clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, left);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  if (d <= Clock::duration::zero()) co_return;
  co_await sleep_until(clock, clock.now() + d);
}

asio::awaitable<void> sleep_for(Clock::duration d) { return sleep_for(system_clock(), d); }

void block_until(Clock& clock, Clock::time_point deadline) {
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    auto fired = std::make_shared<std::promise<void>>();
    auto done = fired->get_future();
    manual->schedule(deadline, [fired] { fired->set_value(); });
    done.wait();
    return;
  }
  const auto left = deadline - clock.now();
  if (left > Clock::duration::zero()) std::this_thread::sleep_for(left);
}

void block_for(Clock& clock, Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  block_until(clock, clock.now() + d);
}

bool block_until(Clock& clock, Clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  bool fired = false;  // guarded by mu
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    auto timers = internal::manual_timers(*manual);
    const auto id = manual->schedule(deadline, [&] {
      std::lock_guard lock(mu);
      fired = true;
      woken.notify_all();
    });
    std::unique_lock lock(mu);
    if (woken.wait(lock, stop, [&] { return fired; })) return true;
    lock.unlock();
    // A timer that could not be dropped was already taken by an advance(),
    // which runs it soon if it has not yet: wait for that, as it refers to
    // this frame. A clock that is gone has run or dropped its timers.
    if (!internal::cancel_manual_timer(timers, id) && !timers.expired()) {
      lock.lock();
      woken.wait(lock, [&] { return fired; });
    }
    return false;
  }
  const auto left = deadline - clock.now();
  std::unique_lock lock(mu);
  (void)woken.wait_for(lock, stop, left, [] { return false; });
  return !stop.stop_requested();
}

bool block_for(Clock& clock, Clock::duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Clock::duration::zero()) return true;
  return block_until(clock, clock.now() + d, std::move(stop));
}

namespace internal {

asio::awaitable<bool> run_with_timeout(Clock& clock, Clock::duration d, asio::awaitable<void> op) {
  return run_until(clock, clock.now() + d, std::move(op));
}

asio::awaitable<bool> run_until(Clock& clock, Clock::time_point deadline, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  // Both run on this task's strand; the first to end cancels the other and
  // the group completes only when both have ended.
  auto timer = sleep_until(clock, deadline);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(timer), asio::deferred));
  auto [order, op_error, timer_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (timer_error) std::rethrow_exception(timer_error);
  co_return false;
}

}  // namespace internal

asio::awaitable<std::expected<void, TimeoutError>> timeout(Clock& clock, Clock::duration d, asio::awaitable<void> op) {
  const bool in_time = co_await internal::run_with_timeout(clock, d, std::move(op));
  if (!in_time) co_return std::unexpected(TimeoutError::Elapsed);
  co_return std::expected<void, TimeoutError>{};
}

}  // namespace quillory_base::rt
