#pragma once

// Decides when the unattended host runs: only while no application holds a
// lease on the machine identity, the machine is enrolled with hosting on, 20 s
// have passed since the supervisor started, the back-end is ready and its
// lease grace is over. It runs the online loop (run.h) as one task on its
// own two-worker runtime and stops it when that changes.
//
//   auto supervisor = host::spawn_supervisor(machine, hosting, backend, api);   // thread "service-host"
//
// The decision is one pass of Supervisor, which the thread makes at start and
// after every store change or 2 s of quiet (Machine::wait_change). Tests make
// the passes themselves with a manual clock and their own start function:
//
//   host::Supervisor sup(runtime, machine, hosting, backend, start, clock);
//   clock.advance(20s);
//   sup.pass();   // "host: start (no app holds the machine identity)"
//
// Thread-safety: a Supervisor belongs to one thread; a pass blocks that
// thread for at most 5 s while a stopped host ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/task_set.h"
#include "base/rt/thread.h"
#include "desktop_helper/unix/host/backend.h"
#include "desktop_helper/unix/host/ctx.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::unix::host {

// Worker threads of the supervisor's runtime.
inline constexpr std::size_t kSupervisorWorkers = 2;
// Longest wait between two passes.
inline constexpr std::chrono::seconds kPassWait{2};
// No host before this much time since the supervisor started.
inline constexpr std::chrono::seconds kWarmUp{20};
// The next start after the online loop ended by itself.
inline constexpr std::chrono::seconds kRestartDelay{15};
// Longest wait for the online loop to end after a stop request.
inline constexpr std::chrono::seconds kStopWait{5};

class Supervisor {
 public:
  // Starts one life of the host on the runtime: run(...) in the daemon.
  using Start = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<Machine>, quillory_base::rt::WatchReceiver<bool>, std::shared_ptr<std::atomic<bool>>,
      std::shared_ptr<Backend>)>;

  // The start instant is now on `clock`. The runtime and the clock must
  // outlive the supervisor.
  Supervisor(quillory_base::rt::Runtime& runtime, std::shared_ptr<Machine> machine,
             std::shared_ptr<std::atomic<bool>> hosting, std::shared_ptr<Backend> backend, Start start,
             quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // Cancels a host still running or still ending (the daemon's supervisor is
  // never destroyed).
  ~Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One decision: start, stop, forget an ended host, or nothing.
  void pass();

  bool running() const { return running_.has_value(); }

 private:
  struct Running {
    quillory_base::rt::WatchSender<bool> stop;
    quillory_base::rt::Task<void> task;
  };

  bool wanted(quillory_base::rt::Clock::time_point now);
  void start_host();
  void stop_host();

  quillory_base::rt::Runtime& runtime_;
  std::shared_ptr<Machine> machine_;
  std::shared_ptr<std::atomic<bool>> hosting_;
  std::shared_ptr<Backend> backend_;
  Start start_;
  quillory_base::rt::Clock& clock_;
  const quillory_base::rt::Clock::time_point started_;
  std::optional<quillory_base::rt::Clock::time_point> last_lease_;
  quillory_base::rt::Clock::time_point earliest_start_;
  std::optional<Running> running_;
  // Stopped hosts still ending after kStopWait: they finish their own
  // teardown, and go with the supervisor at the latest.
  quillory_base::rt::TaskSet ending_;
};

// Starts the thread "service-host" and hands it to the caller: it builds the
// runtime ("host: no runtime" and the thread ends when it cannot), then
// passes until its stop is requested (dropping the Thread: within one wait
// of a pass, and a running host is stopped as the runtime goes), each life of
// the host asking `api` for its relay credentials and trust answers. Ends the
// process with "spawn the host supervisor" when the thread cannot be made.
[[nodiscard]] quillory_base::rt::Thread spawn_supervisor(std::shared_ptr<Machine> machine,
                                                         std::shared_ptr<std::atomic<bool>> hosting,
                                                         std::shared_ptr<Backend> backend,
                                                         std::shared_ptr<AccountApi> api);

}  // namespace quillory_desktop_helper::unix::host
