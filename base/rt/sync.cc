#include "base/rt/sync.h"

#include <vector>

namespace quillory_base::rt {

const char* to_string(OneshotError e) {
  switch (e) {
    case OneshotError::Closed:
      return "oneshot channel closed";
    case OneshotError::Empty:
      return "oneshot channel empty";
  }
  return "unknown oneshot error";
}

// ---------------------------------------------------------------- Notify

void Notify::notify_one() {
  std::lock_guard lock(wait_.mu);
  if (!wait_.waiters.wake_one(kPermitHandedOver)) permit_ = true;
}

void Notify::notify_all() {
  std::lock_guard lock(wait_.mu);
  wait_.waiters.wake_all();
}

boost::asio::awaitable<void> Notify::notified() {
  std::shared_ptr<internal::Waiter> w;
  {
    std::lock_guard lock(wait_.mu);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    w = wait_.waiters.add();
  }
  co_await wait_.wait_queued(*w);
}

// ---------------------------------------------------------------- Semaphore

namespace internal {

// mu guards everything below; Waiter::want is the number of permits asked for.
struct SemaphoreState : WaitList {
  static constexpr int kGranted = 1;
  static constexpr int kClosed = 2;

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::size_t permits;
  bool closed = false;

  // Hands permits to waiters in arrival order while the oldest one fits. Holds mu.
  void grant_locked() {
    while (auto w = waiters.front()) {
      if (w->want > permits) return;
      waiters.pop_front();
      w->status = kGranted;
      if (w->wake()) permits -= w->want;
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    permits += n;
    grant_locked();
  }

  static Permit make_permit(std::shared_ptr<SemaphoreState> st, std::size_t n) { return Permit(std::move(st), n); }

  static boost::asio::awaitable<std::optional<Permit>> acquire(std::shared_ptr<SemaphoreState> st, std::size_t n) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return std::nullopt;
      if (st->waiters.front() == nullptr && st->permits >= n) {
        st->permits -= n;
        co_return make_permit(st, n);
      }
      w = st->waiters.add();
      w->want = n;
    }
    // A cancelled head may have held back waiters that fit now.
    const auto serve_held_back = [&st] { st->grant_locked(); };
    co_await st->wait_queued(*w, serve_held_back);
    std::lock_guard lock(st->mu);
    if (w->status != kGranted) co_return std::nullopt;
    co_return make_permit(st, n);
  }
};

}  // namespace internal

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release_all();
    st_ = std::move(o.st_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void Permit::release(std::size_t n) {
  if (!st_) return;
  if (n > count_) n = count_;
  count_ -= n;
  st_->give_back(n);
  if (count_ == 0) st_.reset();
}

void Permit::release_all() {
  if (!st_) return;
  st_->give_back(count_);
  count_ = 0;
  st_.reset();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<internal::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire(std::size_t n) {
  return internal::SemaphoreState::acquire(st_, n);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(st_->mu);
  if (st_->closed || st_->waiters.front() != nullptr || st_->permits < n) return std::nullopt;
  st_->permits -= n;
  return internal::SemaphoreState::make_permit(st_, n);
}

void Semaphore::add_permits(std::size_t n) { st_->give_back(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

void Semaphore::close() {
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  st_->waiters.wake_all(internal::SemaphoreState::kClosed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

}  // namespace quillory_base::rt
