#include "base/rt/internal/waiter.h"

#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/short_names.h"

namespace quillory_base::rt::internal {
namespace {

using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// Completes `h` on `ex` (its own executor), never inline: the caller may hold
// locks or run inside a cancellation signal.
void post_completion(const asio::any_io_executor& ex, Handler h, error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

class WaiterImpl final : public Waiter, public std::enable_shared_from_this<WaiterImpl> {
 public:
  bool wake() override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Idle) {
        state_ = State::Woken;
        return true;
      }
      if (state_ != State::Waiting) return false;
      state_ = State::Woken;
      h.swap(handler_);
    }
    post_completion(ex_, std::move(h), {});
    return true;
  }

  bool cancelled() const override {
    std::lock_guard lock(mu_);
    return state_ == State::Cancelled;
  }

  asio::awaitable<void> wait(bool cancellable) override {
    // `self` keeps this waiter alive across the suspension. The initiation is
    // a named local: g++ 12 destroys a closure temporary inside a co_await
    // expression twice.
    auto self = shared_from_this();
    auto initiation = [raw = this, cancellable](auto handler) {
      // Taken before type erasure: Asio 1.81 cannot post to the erased executor.
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      raw->start(std::move(ex), Handler(std::move(handler)), cancellable);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                     asio::use_awaitable);
  }

 private:
  enum class State { Idle, Waiting, Woken, Cancelled };

  // Runs inside the awaiting task (on its strand), as does any emission of
  // its cancellation signal, so assigning the slot here is race-free.
  void start(asio::any_io_executor ex, Handler h, bool cancellable) {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::unique_lock lock(mu_);
    ex_ = std::move(ex);
    if (state_ == State::Woken) {
      lock.unlock();
      post_completion(ex_, std::move(h), {});
      return;
    }
    state_ = State::Waiting;
    handler_.swap(h);  // not operator=: in Boost 1.81 it recurses
    if (cancellable && slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->on_cancel();
      });
    }
  }

  void on_cancel() {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Waiting) return;
      state_ = State::Cancelled;
      h.swap(handler_);
    }
    post_completion(ex_, std::move(h), asio::error::operation_aborted);
  }

  mutable std::mutex mu_;  // guards state_ and handler_
  State state_ = State::Idle;
  Handler handler_;
  asio::any_io_executor ex_;  // where handler_ completes; set once in start()
};

}  // namespace

std::shared_ptr<Waiter> Waiter::make() { return std::make_shared<WaiterImpl>(); }

std::shared_ptr<Waiter> WaitQueue::add() {
  queue_.push_back(Waiter::make());
  return queue_.back();
}

bool WaitQueue::wake_one(int status) {
  while (!queue_.empty()) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->status = status;
    if (w->wake()) return true;
  }
  return false;
}

std::size_t WaitQueue::wake_all(int status) {
  std::size_t n = 0;
  auto all = std::move(queue_);
  queue_.clear();
  for (auto& w : all) {
    w->status = status;
    if (w->wake()) ++n;
  }
  return n;
}

void WaitQueue::remove(const Waiter* w) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == w) {
      queue_.erase(it);
      return;
    }
  }
}

std::shared_ptr<Waiter> WaitQueue::front() {
  while (!queue_.empty() && queue_.front()->cancelled()) queue_.pop_front();
  return queue_.empty() ? nullptr : queue_.front();
}

void WaitQueue::pop_front() {
  if (!queue_.empty()) queue_.pop_front();
}

}  // namespace quillory_base::rt::internal
