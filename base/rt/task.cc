#include "base/rt/task.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "base/rt/internal/task_registry.h"
#include "base/short_names.h"

namespace quillory_base::rt {

const char* to_string(TaskError e) {
  switch (e) {
    case TaskError::Cancelled:
      return "task was cancelled";
    case TaskError::Panicked:
      return "task ended by an uncaught exception";
    case TaskError::Taken:
      return "task result was already taken";
  }
  return "unknown task error";
}

namespace internal {
namespace {

// Per-task machinery that the header need not see.
struct Control final : Controls::Member {
  Control(asio::strand<asio::any_io_executor> s, TaskRegistry& r)
      : strand(std::move(s)), registry(&r), controls(r.controls()) {
    controls->add(this);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() { controls->remove(this); }

  // When the context goes, after its shutdown has destroyed every task's
  // frame: the strand and the spawn's cancellation handler (which holds the
  // strand too).
  void release() override {
    std::lock_guard lock(strand_mu);
    strand.reset();
    signal.slot().clear();
  }

  std::mutex strand_mu;  // guards `strand` being let go of against cancel_task()
  std::optional<asio::strand<asio::any_io_executor>> strand;  // until the context goes
  asio::cancellation_signal signal;  // emitted only on `strand`
  bool started = false;  // on `strand`: the spawn has connected `signal`
  bool emitted = false;  // on `strand`: the one cancel has been emitted
  std::condition_variable finished_cv;  // with TaskStateBase::mu
  TaskRegistry* registry = nullptr;
  std::shared_ptr<Controls> controls;
};

Control& control_of(TaskStateBase& state) { return *static_cast<Control*>(state.control.get()); }

// A task may be given a strand (e.g. the executor of the task spawning it):
// each task gets a strand of its own over the underlying executor instead, so
// tasks run in parallel.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

void finish(TaskStateBase& state, std::exception_ptr e) {
  std::optional<TaskError> error;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      if (ex.code() == asio::error::operation_aborted) {
        error = TaskError::Cancelled;
      } else {
        log::get("quillory_base::rt")->error("task: {} ended by an uncaught exception: {}", state.name, ex.what());
        error = TaskError::Panicked;
      }
    } catch (const std::exception& ex) {
      log::get("quillory_base::rt")->error("task: {} ended by an uncaught exception: {}", state.name, ex.what());
      error = TaskError::Panicked;
    } catch (...) {
      log::get("quillory_base::rt")->error("task: {} ended by an uncaught exception of unknown type", state.name);
      error = TaskError::Panicked;
    }
  }
  Control& ctl = control_of(state);
  {
    std::lock_guard lock(state.mu);
    state.finished = true;
    state.error = error;
    state.exception = e;
    state.joiners.wake_all();
  }
  ctl.finished_cv.notify_all();
  ctl.registry->remove(&state);
}

// On the task's strand: emits the cancel once, when the spawn has connected
// the signal. A cancel asked for before that is emitted by the start itself.
void emit_cancel(Control& ctl) {
  if (!ctl.started || ctl.emitted) return;
  ctl.emitted = true;
  ctl.signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

void start_task(const asio::any_io_executor& ex, std::shared_ptr<TaskStateBase> state,
                asio::awaitable<void> body) {
  auto base = unwrap_strand(ex);
  // The strand first: it makes the context's strand service before the registry.
  auto strand = asio::make_strand(base);
  auto ctl = std::make_shared<Control>(std::move(strand), TaskRegistry::of(base));
  state->control = ctl;
  ctl->registry->add(state);
  // Spawned from within the task's own strand. Asio runs the start of a
  // spawn on the calling thread, and that start reads the cancellation state:
  // outside the strand it could run beside a cancel (the registry's, at
  // shutdown) that is emitted on the strand. Dispatched, a spawn from a
  // worker still runs the body at once up to its first suspension, as callers
  // expect; a cancel asked for before the signal is connected is emitted here.
  asio::dispatch(*ctl->strand, [ctl, state, body = std::move(body)]() mutable {
    asio::co_spawn(*ctl->strand, std::move(body),
                   asio::bind_cancellation_slot(ctl->signal.slot(),
                                                [state](std::exception_ptr e) { finish(*state, std::move(e)); }));
    ctl->started = true;
    bool cancel = false;
    {
      std::lock_guard lock(state->mu);
      cancel = state->cancel_requested && !state->finished;
    }
    if (cancel) emit_cancel(*ctl);
  });
}

void cancel_task(TaskStateBase& state) {
  {
    std::lock_guard lock(state.mu);
    if (state.finished || state.cancel_requested) return;
    state.cancel_requested = true;
  }
  auto ctl = std::static_pointer_cast<Control>(state.control);
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(ctl->strand_mu);
    strand = ctl->strand;
  }
  if (!strand) return;  // its context is gone, and its frame with it
  // Posted, never run inline: the signal is emitted on the task's own strand
  // while the task is suspended, which is what Asio's cancellation requires.
  asio::post(*strand, [ctl] { emit_cancel(*ctl); });
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskStateBase> state) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(state->mu);
      if (state->finished) co_return;
      w = state->joiners.add();
    }
    co_await wait_queued(state->mu, state->joiners, *w);
  }
}

void block_until_finished(TaskStateBase& state) {
  Control& ctl = control_of(state);
  std::unique_lock lock(state.mu);
  ctl.finished_cv.wait(lock, [&] { return state.finished; });
}

// ---------------------------------------------------------------- TaskRegistry

void Controls::add(Member* m) {
  std::lock_guard lock(mu_);
  members_.insert(m);
}

void Controls::remove(Member* m) {
  std::lock_guard lock(mu_);
  members_.erase(m);
}

void Controls::release_all() {
  std::lock_guard lock(mu_);
  for (Member* m : members_) m->release();
  members_.clear();
}

asio::execution_context::id TaskRegistry::id;

TaskRegistry& TaskRegistry::of(const asio::any_io_executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

void TaskRegistry::add(const std::shared_ptr<TaskStateBase>& state) {
  std::lock_guard lock(mu_);
  tasks_[state.get()] = state;
}

void TaskRegistry::remove(TaskStateBase* state) {
  {
    std::lock_guard lock(mu_);
    tasks_.erase(state);
  }
  changed_.notify_all();
}

void TaskRegistry::cancel_all() {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, weak] : tasks_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) cancel_task(*s);
}

bool TaskRegistry::wait_idle(std::chrono::steady_clock::duration limit) {
  // Re-cancel now and then: a task may start another while it unwinds.
  constexpr auto kRecancelEvery = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    cancel_all();
    std::unique_lock lock(mu_);
    if (tasks_.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, kRecancelEvery);
    if (tasks_.empty()) return true;
  }
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace internal
}  // namespace quillory_base::rt
