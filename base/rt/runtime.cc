#include "base/rt/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/counted_mutex.h"
#include "base/rt/internal/task_registry.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory_base::rt {
namespace {

thread_local bool t_runtime_worker = false;
#ifdef NDEBUG
std::atomic<bool> g_worker_check{false};
#else
std::atomic<bool> g_worker_check{true};
#endif

// Threads for blocking calls, one pool per execution context.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Threads of a pool made on first use by a context that is not a Runtime's.
  static constexpr std::size_t kDefaultThreads = 2;

  explicit BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, kDefaultThreads, "rt") {}
  BlockingPool(asio::execution_context& ctx, std::size_t threads, const std::string& name) : service(ctx) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back(name + "-b" + std::to_string(i), [this] { run(); });
    }
  }
  ~BlockingPool() override { stop(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins the threads.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void shutdown() override { stop(); }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<Thread> threads_;
};

asio::execution_context::id BlockingPool::id;

std::string short_name(std::string name) {
  // Room for "-w" and a two-digit index within the OS name limit.
  constexpr std::size_t kMaxPrefix = 8;
  if (name.size() > kMaxPrefix) name.resize(kMaxPrefix);
  return name;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers)
      : io(static_cast<int>(workers)), work(asio::make_work_guard(io)) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  BlockingPool* blocking = nullptr;
  std::vector<Thread> workers;
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(n);
  const std::string name = short_name(options.name);
  impl_->blocking = &asio::make_service<BlockingPool>(impl_->io, options.blocking_threads, name);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back(name + "-w" + std::to_string(i), [io = &impl_->io, checked = lock_check_enabled()] {
      t_runtime_worker = true;
      for (;;) {
        try {
          if (checked) {
            // One handler at a time, so a counted lock still held when a
            // handler returns (a task suspended with it) is seen at once.
            while (io->run_one() != 0) internal::check_no_counted_lock();
          } else {
            io->run();
          }
          return;
        } catch (const std::exception& e) {
          // A handler outside any task threw; keep the worker serving.
          log::get("quillory_base::rt")->error("runtime: handler threw: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  auto& registry = internal::TaskRegistry::of(impl_->io.get_executor());
  if (!registry.wait_idle(kShutdownGrace)) {
    log::get("quillory_base::rt")
        ->warn("runtime: {} tasks still running after shutdown grace; stopping", registry.size());
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& w : impl_->workers) w.join();
  impl_->blocking->stop();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::io_context& Runtime::io_context() { return impl_->io; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

namespace internal {

asio::any_io_executor runtime_executor(Runtime& rt) { return rt.executor(); }

asio::awaitable<void> run_blocking(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  auto w = Waiter::make();
  pool.submit([fn = std::move(fn), w]() mutable {
    fn();
    fn = nullptr;  // release what it holds before the task resumes
    w->wake();
  });
  co_await w->wait(false);
}

}  // namespace internal
bool on_runtime_worker() { return t_runtime_worker; }

bool worker_check_enabled() { return g_worker_check.load(std::memory_order_relaxed); }

void set_worker_check(bool on) { g_worker_check.store(on, std::memory_order_relaxed); }

void assert_off_runtime_worker(std::string_view what) {
  if (!t_runtime_worker || !worker_check_enabled()) return;
  log::get("quillory_base::rt")->critical("runtime: blocking call on a runtime worker: {}", what);
  std::fprintf(stderr, "runtime: blocking call on a runtime worker: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace quillory_base::rt
