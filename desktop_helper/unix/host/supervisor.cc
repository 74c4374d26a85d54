#include "desktop_helper/unix/host/supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "desktop_helper/unix/host/run.h"

namespace quillory_desktop_helper::unix::host {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::host");
  return log;
}

// The end of a stopped host, or kStopWait, whichever comes first.
boost::asio::awaitable<void> wait_end(rt::Task<void>* task, rt::Clock* clock) {
  auto ended = co_await rt::timeout(*clock, kStopWait, task->join());
  (void)ended;
}

void supervise(std::shared_ptr<Machine> machine, std::shared_ptr<std::atomic<bool>> hosting,
               std::shared_ptr<Backend> backend, std::shared_ptr<AccountApi> api, const std::stop_token& stop) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = kSupervisorWorkers, .name = "host"});
  } catch (const std::exception& e) {
    logger()->error("host: no runtime error={}", e.what());
    return;
  }
  rt::Runtime* rt_ptr = runtime.get();
  Supervisor::Start start = [api, rt_ptr](std::shared_ptr<Machine> m, rt::WatchReceiver<bool> stop,
                                          std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Backend> b) {
    return run(std::move(m), std::move(stop), std::move(flag), std::move(b), RunEnv{.api = api, .runtime = rt_ptr});
  };
  Supervisor supervisor(*runtime, machine, std::move(hosting), std::move(backend), std::move(start));
  supervisor.pass();
  while (!stop.stop_requested()) {
    machine->wait_change(std::chrono::duration_cast<std::chrono::milliseconds>(kPassWait));
    if (!stop.stop_requested()) supervisor.pass();
  }
}

}  // namespace

Supervisor::Supervisor(rt::Runtime& runtime, std::shared_ptr<Machine> machine, std::shared_ptr<std::atomic<bool>> hosting,
                       std::shared_ptr<Backend> backend, Start start, rt::Clock& clock)
    : runtime_(runtime), machine_(std::move(machine)), hosting_(std::move(hosting)), backend_(std::move(backend)),
      start_(std::move(start)), clock_(clock), started_(clock.now()), earliest_start_(started_),
      ending_(runtime.executor()) {}

bool Supervisor::wanted(rt::Clock::time_point now) {
  const std::uint32_t leases = machine_->leases();
  if (leases > 0) last_lease_ = now;
  const bool hosts = machine_->hosts();
  const bool warm = now - started_ >= kWarmUp;
  // Both asked at every pass, whatever the rest says.
  const bool ready = backend_->ready();
  const std::chrono::milliseconds grace = backend_->lease_grace();
  const bool grace_over = !last_lease_ || now - *last_lease_ >= grace;
  return leases == 0 && hosts && warm && ready && grace_over;
}

void Supervisor::pass() {
  const auto now = clock_.now();
  const bool want = wanted(now);
  ending_.reap();
  if (running_ && running_->task.is_finished()) {
    running_.reset();
    hosting_->store(false);
    earliest_start_ = now + kRestartDelay;
    return;
  }
  if (want && !running_) {
    if (now >= earliest_start_) start_host();
  } else if (!want && running_) {
    stop_host();
  }
}

void Supervisor::start_host() {
  logger()->info("host: start (no app holds the machine identity)");
  auto [tx, rx] = rt::Watch<bool>::make(false);
  auto task = rt::spawn(runtime_, start_(machine_, std::move(rx), hosting_, backend_), "host-run");
  running_.emplace(Running{std::move(tx), std::move(task)});
}

void Supervisor::stop_host() {
  logger()->info("host: stop");
  Running host = std::move(*running_);
  running_.reset();
  host.stop.send(true);
  runtime_.block_on(wait_end(&host.task, &clock_));
  // Still running after the wait: it finishes its own teardown, kept here.
  if (!host.task.is_finished()) ending_.adopt(std::move(host.task));
  hosting_->store(false);
}

rt::Thread spawn_supervisor(std::shared_ptr<Machine> machine, std::shared_ptr<std::atomic<bool>> hosting,
                            std::shared_ptr<Backend> backend, std::shared_ptr<AccountApi> api) {
  try {
    return rt::Thread("service-host", [machine = std::move(machine), hosting = std::move(hosting),
                                       backend = std::move(backend), api = std::move(api)](std::stop_token stop) {
      supervise(machine, hosting, backend, api, stop);
    });
  } catch (const std::system_error&) {
    std::fputs("Quillory desktop service: spawn the host supervisor\n", stderr);
    std::exit(1);
  }
}

}  // namespace quillory_desktop_helper::unix::host
