#include "base/rt/select.h"

#include <atomic>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/short_names.h"

namespace quillory_base::rt {

namespace {

// The waiter a select parks in one source's queue. Waking it wakes the
// select's own waiter; it is never awaited itself. Once detached it counts as
// cancelled, so the source's queue passes it over.
class Relay final : public internal::Waiter {
 public:
  explicit Relay(std::shared_ptr<internal::Waiter> target) : target_(std::move(target)) {}

  bool wake() override {
    int parked = kParked;
    if (!state_.compare_exchange_strong(parked, kWoken)) return false;
    target_->wake();
    return true;
  }
  bool cancelled() const override { return state_.load() == kDetached; }
  asio::awaitable<void> wait(bool) override { throw std::logic_error("select relay waiters are not awaited"); }

  // Stops the relay; true if it had been woken before.
  bool detach() {
    int parked = kParked;
    if (state_.compare_exchange_strong(parked, kDetached)) return false;
    return parked == kWoken;
  }

 private:
  static constexpr int kParked = 0;
  static constexpr int kWoken = 1;
  static constexpr int kDetached = 2;
  std::atomic<int> state_{kParked};
  std::shared_ptr<internal::Waiter> target_;
};

std::size_t enabled_count(std::span<const Ready> sources) {
  std::size_t n = 0;
  for (const auto& s : sources) n += s.enabled() ? 1 : 0;
  return n;
}

// A start uniformly random among the enabled sources (0 when none is).
std::size_t random_start(std::span<const Ready> sources) {
  const std::size_t enabled = enabled_count(sources);
  if (enabled <= 1) {
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (sources[i].enabled()) return i;
    return 0;
  }
  std::size_t k = random_index(enabled);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].enabled()) continue;
    if (k-- == 0) return i;
  }
  return 0;
}

// The relays of one parked round; unparks every one of them when it goes.
class Parked {
 public:
  explicit Parked(std::span<const Ready> sources) : sources_(sources), relays_(sources.size()) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked() {
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      if (!relays_[i]) continue;
      // Detached under the source's lock, where wakes happen: either it was
      // woken before (its permit, if any, goes back) or it never will be.
      sources_[i].unpark(relays_[i].get(), [](internal::Waiter* w) { return static_cast<Relay*>(w)->detach(); });
    }
  }

  // Parks a relay in each enabled source from a random start; the index of a
  // source found ready instead (the relays parked so far stay until unparked).
  std::optional<std::size_t> park(const std::shared_ptr<internal::Waiter>& target) {
    const std::size_t n = sources_.size();
    const std::size_t start = random_start(sources_);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (!sources_[i].enabled()) continue;
      auto relay = std::make_shared<Relay>(target);
      std::shared_ptr<internal::Waiter> as_waiter = relay;
      if (sources_[i].poll(&as_waiter)) return i;
      relays_[i] = std::move(relay);
    }
    return std::nullopt;
  }

 private:
  std::span<const Ready> sources_;
  std::vector<std::shared_ptr<Relay>> relays_;
};

// Wakes `w` at `deadline` on `clock` until disarmed (when it goes).
class DeadlineAlarm {
 public:
  DeadlineAlarm(Clock& clock, Clock::time_point deadline, std::shared_ptr<internal::Waiter> w,
                const asio::any_io_executor& ex)
      : timer_(ex) {
    if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
      manual_ = internal::manual_timers(*manual);
      manual_id_ = manual->schedule(deadline, [w] { w->wake(); });
      return;
    }
    timer_.expires_after(deadline - clock.now());
    timer_.async_wait([w = std::move(w)](const boost::system::error_code& ec) {
      if (!ec) w->wake();
    });
  }
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;
  ~DeadlineAlarm() {
    if (manual_id_) internal::cancel_manual_timer(manual_, *manual_id_);
  }

 private:
  asio::steady_timer timer_;  // cancels its wait when destroyed
  std::weak_ptr<internal::ManualTimers> manual_;
  std::optional<ManualClock::TimerId> manual_id_;
};

asio::awaitable<std::optional<std::size_t>> select_impl(std::span<const Ready> sources, Clock* clock,
                                                        std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto hit = poll_ready(sources)) co_return hit;
    if (deadline && clock->now() >= *deadline) co_return std::nullopt;

    auto target = internal::Waiter::make();
    {
      Parked parked(sources);
      if (auto hit = parked.park(target)) co_return hit;
      std::optional<DeadlineAlarm> alarm;
      if (deadline) alarm.emplace(*clock, *deadline, target, co_await asio::this_coro::executor);
      co_await target->wait();
    }
    // Woken by a source or the deadline: the next round looks again.
  }
}

}  // namespace

const Ready::Ops Ready::kNotifyOps{&Ready::poll_notify, &Ready::unpark_notify};

bool Ready::poll_notify(void* obj, const std::shared_ptr<internal::Waiter>* park) {
  auto& n = *static_cast<Notify*>(obj);
  std::lock_guard lock(n.wait_.mu);
  if (n.permit_) {
    n.permit_ = false;
    return true;
  }
  if (park) n.wait_.waiters.push(*park);
  return false;
}

void Ready::unpark_notify(void* obj, internal::Waiter* w, Detach detach) {
  auto& n = *static_cast<Notify*>(obj);
  std::lock_guard lock(n.wait_.mu);
  n.wait_.waiters.remove(w);
  const bool woken = detach(w);
  // A permit handed to this select and not taken goes back: to the next
  // waiter, else it is stored.
  if (woken && w->status == Notify::kPermitHandedOver && !n.wait_.waiters.wake_one(Notify::kPermitHandedOver))
    n.permit_ = true;
}

std::optional<std::size_t> poll_ready(std::span<const Ready> sources) {
  const std::size_t n = sources.size();
  const std::size_t start = random_start(sources);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (sources[i].enabled() && sources[i].poll(nullptr)) return i;
  }
  return std::nullopt;
}

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

asio::awaitable<std::size_t> first_ready(std::span<const Ready> sources) {
  auto hit = co_await select_impl(sources, nullptr, std::nullopt);
  co_return *hit;
}

asio::awaitable<std::optional<std::size_t>> first_ready(std::span<const Ready> sources, Clock& clock,
                                                        Clock::time_point deadline) {
  return select_impl(sources, &clock, deadline);
}

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> ops) {
  auto ex = co_await asio::this_coro::executor;
  if (ops.empty()) {
    auto forever = internal::Waiter::make();
    co_await forever->wait();
  }
  const std::size_t n = ops.size();
  const std::size_t start = random_index(n);
  using Op = decltype(asio::co_spawn(ex, std::move(ops[0]), asio::deferred));
  std::vector<Op> started;
  started.reserve(n);
  for (std::size_t k = 0; k < n; ++k) started.push_back(asio::co_spawn(ex, std::move(ops[(start + k) % n]), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(started))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = order[0];
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return (start + first) % n;
}

}  // namespace quillory_base::rt
