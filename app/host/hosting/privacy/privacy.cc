#include "app/host/hosting/privacy/privacy.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::host::privacy {

namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::privacy");
  return log;
}

}  // namespace

// The posted requests, run one at a time on a blocking pool in the order
// posted: a drain task runs while any are queued. The drain is detached and
// close() waits on draining_ instead of on a handle: a handle kept past the
// drain's end would hold a strand of the caller's runtime, which may be gone
// before this Control is.
class Control::Requests {
 public:
  void post(const asio::any_io_executor& executor, std::function<void()> request) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(request));
      if (draining_) return;
      draining_ = true;
    }
    // Spawned outside the lock: from a task the drain may begin at once, on this thread.
    // Owned through draining_, which close() waits on (see above); ends once the queue is empty.
    rt::spawn(executor, drain(this), "privacy-requests").detach();
  }

  // Takes no more requests and waits until those posted before have run.
  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [this] { return !draining_; });
  }

 private:
  // Clears draining_ when the drain ends early (its task cancelled with the
  // runtime); queued requests then start a new drain with the next post.
  struct Drained {
    Requests* self;
    bool done = false;  // the drain found the queue empty and said so
    ~Drained() {
      if (done) return;
      std::lock_guard lock(self->mu_);
      self->draining_ = false;
      self->idle_.notify_all();  // under the lock: close() may destroy this once it sees draining_ false
    }
  };

  static asio::awaitable<void> drain(Requests* self) {
    Drained drained{self};
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->draining_ = false;
          self->idle_.notify_all();
          drained.done = true;
          co_return;
        }
        next = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      co_await rt::spawn_blocking(std::move(next));
    }
  }

  std::mutex mu_;  // guards queue_, draining_ and closed_
  std::condition_variable idle_;  // draining_ went false
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
  bool closed_ = false;
};

Control::Control(Backends backends, rt::Clock& clock)
    : backends_(std::move(backends)), clock_(clock), requests_(std::make_unique<Requests>()) {
  if (!backends_.available) backends_.available = [this](backend::Desktop d) { return backend::available(d, x11_); };
  if (!backends_.start) backends_.start = [this](backend::Run run) { return backend::start(std::move(run), x11_); };
}

Control::~Control() { shut_down(); }

void Control::shut_down() {
  {
    std::lock_guard lock(spawn_mu_);
    if (closing_) return;
  }
  requests_->close();  // the requests posted before run first, on their pool
  std::unique_ptr<rt::ThreadSet> ending;
  {
    std::lock_guard lock(spawn_mu_);
    if (closing_) return;
    closing_ = true;
    ending = std::move(threads_);
  }
  {
    std::lock_guard lock(mu_);
    if (state_.running) {
      logger()->info("privacy mode off");
      state_.running->store(true);  // the screens come back as the run ends
    }
    state_.running.reset();
    state_.wanting.clear();
  }
  ending.reset();  // joins every thread: the run restores first
}

void Control::spawn(std::string_view name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(spawn_mu_);
  if (closing_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  threads_->start(name, std::move(fn));
}

backend::Notices Control::notices() {
  return {
      .local_exit =
          [this] {
            try {
              spawn("privacy-exit", [this](std::stop_token) { local_exit(); });
            } catch (const std::system_error&) {
              // Going away: the run is being stopped anyway.
            }
          },
      .backend_lost =
          [this](std::string why) {
            try {
              spawn("privacy-lost", [this, why = std::move(why)](std::stop_token) { backend_lost(why); });
            } catch (const std::system_error&) {
            }
          },
  };
}

void Control::apply(State& s) {
  if (!s.wanting.empty() && !s.running) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = backends_.start(backend::Run{
        .stop = stop,
        .notices = notices(),
        .spawn = [this](std::string_view name, std::function<void(std::stop_token)> fn) { spawn(name, std::move(fn)); },
        .guard_program = backends_.guard_program});
    if (started) {
      logger()->info("privacy mode on: black screens, no local input");
      s.running = std::move(stop);
      return;
    }
    logger()->warn("privacy mode did not start (error: {})", started.error());
    stop->store(true);  // a run that reports late ends at once and undoes what it did
    s.wanting.clear();
    return;
  }
  if (s.wanting.empty() && s.running) {
    logger()->info("privacy mode off");
    s.running->store(true);
    s.running.reset();
  }
}

void Control::set(std::uint64_t sid, bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    state_.wanting.erase(sid);
    apply(state_);
    return;
  }
  const bool after_exit = state_.last_exit && clock_.now() - *state_.last_exit < kAfterExit;
  if (after_exit || state_.turned_off.contains(sid)) {
    logger()->info("privacy mode refused: the person at this computer turned it off for this session (sid: {})",
                   sid);
    return;
  }
  state_.wanting.insert(sid);
  apply(state_);
}

void Control::let_go(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  state_.wanting.erase(sid);
  apply(state_);
}

void Control::release(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  state_.wanting.erase(sid);
  state_.turned_off.erase(sid);
  apply(state_);
}

void Control::post(const asio::any_io_executor& executor, std::function<void()> request) {
  requests_->post(executor, std::move(request));
}

void Control::set_later(const asio::any_io_executor& executor, std::uint64_t sid, bool on) {
  post(executor, [this, sid, on] { set(sid, on); });
}

void Control::let_go_later(const asio::any_io_executor& executor, std::uint64_t sid) {
  post(executor, [this, sid] { let_go(sid); });
}

void Control::release_later(const asio::any_io_executor& executor, std::uint64_t sid) {
  post(executor, [this, sid] { release(sid); });
}

void Control::local_exit() {
  std::lock_guard lock(mu_);
  logger()->info("privacy mode: turned off with the keys on this computer (sessions: {})", state_.wanting.size());
  state_.turned_off.merge(state_.wanting);
  state_.wanting.clear();
  state_.last_exit = clock_.now();
  apply(state_);
}

void Control::backend_lost(const std::string& why) {
  std::lock_guard lock(mu_);
  logger()->warn("privacy mode: the backend stopped (why: {})", why);
  state_.wanting.clear();
  apply(state_);
}

void Control::spawn_state_watch(std::uint64_t sid, rt::Sender<wire::DataMsg> queue) {
  try {
    spawn("privacy-watch", [this, sid, queue = std::move(queue)](std::stop_token stop) mutable {
      watch(sid, std::move(queue), stop);
    });
  } catch (const std::system_error& e) {
    logger()->warn("privacy mode: no state watch for a session (sid: {}, error: {})", sid, e.code().message());
  }
}

void Control::watch(std::uint64_t sid, rt::Sender<wire::DataMsg> queue, std::stop_token stop) {
  const auto kind = backends_.desktop();
  if (kind == backend::Desktop::None || !backends_.available(kind)) {
    logger()->debug("privacy mode is not available on this host (sid: {})", sid);
    return;
  }
  struct Report {
    bool on;
    rt::Clock::time_point at;
  };
  std::optional<Report> last;
  while (!queue.is_closed() && !stop.stop_requested()) {
    bool on = false;
    {
      std::lock_guard lock(mu_);
      on = state_.wanting.contains(sid);
    }
    const auto now = clock_.now();
    const bool repeat_due = !last || last->on != on || now - last->at >= kRepeat;
    if (repeat_due && queue.try_send(wire::DataMsg(data::Privacy{on}))) last = Report{on, now};
    rt::block_for(clock_, kWatchPass);
  }
}

State Control::state() const {
  std::lock_guard lock(mu_);
  State copy;
  copy.wanting = state_.wanting;
  copy.turned_off = state_.turned_off;
  copy.running = state_.running;
  copy.last_exit = state_.last_exit;
  return copy;
}

std::size_t Control::threads_running() const {
  std::lock_guard lock(spawn_mu_);
  return threads_ ? threads_->running() : 0;
}

}  // namespace quillory::host::privacy
