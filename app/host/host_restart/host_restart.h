#pragma once

// Restarting this computer on a viewer's request. Each admitted session gets
// a handler (make_on_restart) for the RestartHost messages of its viewer: it
// refuses a view-only session, a restart already under way and one the
// operating system does not allow this user, answers RestartAck at once, and
// 5 s later runs the restart command; when that fails the viewer gets a second
// RestartAck with the failure's text. start() is the procedure itself, shared
// with other callers (the account's agent).
//
//   auto on_restart = host_restart::make_on_restart(
//       {.emit = emit, .outbox = outbox, .peer = peer, .sid = sid,
//        .may_control = [&state, sid] { return host::can_control(state, sid); },
//        .runner = {.plan = host_restart::plan(host_restart::kOs), .clock = &clock, .executor = ex,
//                   .busy = &state.restart_busy}});
//   table.on_restart = on_restart;                    // the receive loop calls it per RestartHost
//
// The programs come from the plan, never from a search of PATH: the app's
// plan names /usr/bin/busctl and /usr/bin/systemctl, and tests hand plans of
// stub programs (a session without a plan refuses every restart).
//
// The busy mark (Runner::busy) is one flag for all requesters of a host, its
// sessions and the agent (the app's is AppState::restart_busy): set (by swap,
// so two requests at once cannot both pass) when a request passes the busy
// test; cleared by a refused permission check, a failed restart command, or
// kRelease after a restart command that succeeded (the computer did not go
// down).
//
// Log target quillory_app::host_restart.
// Thread-safety: a handler is called by its session's receive loop, one
// message at a time; everything else runs in tasks of its own on the given
// executor, commands on the blocking pool. start() may run from any task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/process/probe.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::host_restart {

namespace wire = quillory_core::service::wire;

// The operating system this build restarts.
inline constexpr std::string_view kOs = "linux";
// Between the acceptance and the restart command: the viewer's answer gets out
// and the UIs can say what comes.
inline constexpr std::chrono::seconds kDelay{5};
// A session's next request is answered only this long after its last accepted one.
inline constexpr std::chrono::seconds kRateLimit{10};
// After a restart command that returned without the computer going down,
// a new request is possible this much later.
inline constexpr std::chrono::seconds kRelease{120};

// The fixed texts of the answers.
inline constexpr std::string_view kTooSoon = "Wait a few seconds before you ask again.";
inline constexpr std::string_view kViewOnly = "This session can only view the computer, so it cannot restart it.";
inline constexpr std::string_view kNoPlan = "Quillory cannot restart this operating system.";
inline constexpr std::string_view kInProgress = "A restart of this computer is in progress already.";
inline constexpr std::string_view kPolkit =
    "The system asks for an administrator password to restart (polkit). Restart the computer on its screen.";
inline constexpr std::string_view kLogindRefused =
    "This user cannot restart the computer: the system refused it (logind).";

// A command line: the program and its arguments.
struct Cmd {
  std::string program;
  std::vector<std::string> args;
};

// Where the plan's programs are.
struct Programs {
  std::string busctl = "/usr/bin/busctl";
  std::string systemctl = "/usr/bin/systemctl";
};

struct Plan {
  Cmd restart;                        // systemctl reboot
  Cmd check;                          // busctl call … CanReboot
  std::string expected = "\"yes\"";   // in the check's standard output: allowed
  std::chrono::seconds delay = kDelay;
};

// The plan for the operating system `os` with the programs of `programs`;
// none for any other name than "linux".
std::optional<Plan> plan(std::string_view os, const Programs& programs = {});

// Runs `cmd` on the blocking pool and waits: its standard output (invalid
// UTF-8 replaced), or the error text: "cannot start <program>: <system
// error>" when it does not start, failure_text of its output when its wait
// status is not 0.
boost::asio::awaitable<std::expected<std::string, std::string>> run(Cmd cmd);

// The message for a failed command: the last non-empty line, trimmed, of
// its standard error, else of its standard output, else "exit status <code>"
// or, when a signal ended it, "the command stopped".
std::string failure_text(const process::Captured& output);

// The message for a check that did not answer "yes": the polkit text when
// the output holds "challenge", else the logind text.
std::string refused_text(std::string_view check_output);

// What the procedure runs on: the plan (none: every restart is refused),
// the clock of the delay and the release, the executor of their tasks, and
// the busy mark.
struct Runner {
  std::optional<Plan> plan;
  // None: the system clock; else it outlives the tasks on `executor`.
  quillory_base::rt::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
  // Set while a restart of this computer is under way; shared by every
  // requester of this host. Required with a plan; it must outlive the
  // tasks on `executor` (the delayed restart, the release).
  std::atomic<bool>* busy = nullptr;
};

// Accepted: the delay in seconds; refused: the text for the requester.
using Outcome = std::expected<std::uint32_t, std::string>;

// The shared restart procedure for requester `who`: refuses without a plan
// or while the runner's busy mark is set; runs the permission check (one
// that cannot start counts as allowed: systemctl asks polkit itself); on
// acceptance spawns the delayed restart and gives the delay. `on_failed` is
// called from the delayed task with the text when the restart command fails.
boost::asio::awaitable<Outcome> start(const Runner& runner, std::string who,
                                      std::function<void(std::string text)> on_failed);

// Clears the runner's busy mark kRelease from now on its clock, in a task of
// its own.
void release_later(const Runner& runner);

// UI events: name and JSON payload.
using Emit = std::function<void(std::string_view name, std::string payload_json)>;

// Emits "session" {kind "restart", peer, sid, detail}; nothing without `emit`.
void log(const Emit& emit, const std::string& peer, std::uint64_t sid, std::string detail);

// What one session's handler is built from.
struct SessionSide {
  Emit emit;
  quillory_base::rt::Sender<wire::DataMsg> outbox;  // the session's, waited on for room
  std::string peer;
  std::uint64_t sid = 0;
  // Whether the session may control this computer now (the host's session
  // policy), asked at every request; none: it may not.
  std::function<bool()> may_control;
  Runner runner;
};

// The handler of one session's RestartHost messages. Rate limit: a request
// fewer than kRateLimit whole seconds after this session's last accepted one
// is answered kTooSoon and changes nothing. Otherwise: view-only sessions get
// kViewOnly (the busy mark untouched), others start(); the UI hears every
// acceptance and the first refusal of the session; the viewer always gets a
// RestartAck.
// Returns at once: the work runs in tasks of its own.
std::function<void()> make_on_restart(SessionSide side);

}  // namespace quillory::host_restart
