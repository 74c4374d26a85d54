#pragma once

// The host side of remote terminals for one peer session: takes the viewer's
// terminal messages, decides whether a terminal may open, starts one shell
// per terminal and carries its bytes both ways over one reliable stream per
// terminal, re-checks the access policy while terminals are open, and closes
// them when the shell ends, the viewer closes, the policy forbids, the stream
// fails or the session goes. All of it runs in one task per session.
//
//   auto host = terminal::host::TerminalHost::start(executor, {
//       .policy = [&] { return allowed() ? std::nullopt : std::optional<std::string>("off"); },
//       .spawn = [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
//         return terminal::pty::PtyProc::spawn(terminal::pty::ShellSpec::user_shell(), cols, rows, wake);
//       },
//       .event = [&](terminal::host::HostEvent e) { report(e); }}, session_data_sender);
//   host.on_msg(std::move(term_msg));   // TermOpen, TermData, TermAck, TermResize, TermClose
//   // dropping `host` stops every shell and reports each terminal closed with "session"
//
// Refusals of an open go to the viewer as TermClose with seq 0 and to the
// application as HostEvent::Refused: "limit" (a fifth terminal, or past 1,024
// ids in the session), the policy's text, or "spawn:" and the error; an open
// of an id used before is answered "closed" without an event. Close reasons:
// the shell's exit ("exit:" and its code), the viewer's reason ("closed" when
// empty), the policy's text, "lost" (the stream failed, or closing took longer
// than 10 s), "session" (the session ended; event only).
//
// Log target quillory_core::terminal::host.
// Thread-safety: start() and on_msg() from any thread; the callbacks run on
// the host's task, one at a time; none of them may block for long.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/service/data_msg.h"
#include "core/terminal/pty.h"

namespace quillory_core::terminal::host {

namespace wire = quillory_core::service::wire;

// Messages waiting for the host's task; more are dropped.
inline constexpr std::size_t kInboundCapacity = 512;
// The policy is asked again at least this often while terminals are open.
inline constexpr std::uint64_t kPolicyCheckMs = 250;
// Terminals open at once in one session.
inline constexpr std::size_t kMaxTerminals = 4;
// Distinct terminal ids one session may use: a viewer cannot grow the
// record of used ids without end.
inline constexpr std::size_t kMaxIds = 1024;
// After the shell's exit, output still on its way gets this long.
inline constexpr std::uint64_t kExitDrainMs = 500;
// A closing terminal whose close is not complete by then ends anyway.
inline constexpr std::uint64_t kCloseGraceMs = 10000;

// What the host reports to the application.
struct HostEvent {
  struct Opened {
    std::uint32_t id = 0;
    bool operator==(const Opened&) const = default;
  };
  struct Closed {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  struct Refused {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  std::variant<Opened, Closed, Refused> event;
  bool operator==(const HostEvent&) const = default;
};

using Policy = std::function<std::optional<std::string>()>;
using Spawn = std::function<std::expected<pty::PtyProc, std::string>(
    std::uint16_t cols, std::uint16_t rows, std::shared_ptr<quillory_base::rt::Notify> wake_signal)>;

struct HostConfig {
  // Nothing while terminals are allowed, else the refusal text.
  Policy policy{};
  // Starts the user's shell; the error is its text.
  Spawn spawn{};
  std::function<void(HostEvent event)> event{};
};

class TerminalHost {
 public:
  // Spawns the session's terminal task on `ex`. Outgoing messages go to
  // `session` in order, each waiting for room. Times come from `clock`,
  // which must outlive the task.
  static TerminalHost start(boost::asio::any_io_executor ex, HostConfig config,
                            quillory_base::rt::Sender<wire::DataMsg> session,
                            quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  TerminalHost(TerminalHost&&) noexcept = default;
  TerminalHost& operator=(TerminalHost&&) noexcept = default;
  // Ends the task: every shell is stopped and every terminal reported closed
  // with "session" (on the task, shortly after); nothing more is sent.
  ~TerminalHost() = default;

  // Offers one terminal message without waiting; dropped silently when the
  // task's queue is full or the task has ended.
  void on_msg(wire::DataMsg msg);

 private:
  TerminalHost(quillory_base::rt::Task<void> task, quillory_base::rt::Sender<wire::DataMsg> inbound)
      : task_(std::move(task)), inbound_(std::move(inbound)) {}
  // The channel closes first, then the task is cancelled.
  quillory_base::rt::Task<void> task_;
  quillory_base::rt::Sender<wire::DataMsg> inbound_;
};

}  // namespace quillory_core::terminal::host
