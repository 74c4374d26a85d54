#include "app/host/terminal_host/terminal_host.h"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include "base/short_names.h"

namespace quillory::terminal_host {
namespace {

namespace terminal = quillory_core::terminal;
using terminal::host::HostEvent;

// The session's service, absent until its first terminal message. The
// handler is called on the session's receive loop; the mutex keeps copies
// of it honest all the same (a leaf lock, held for one step).
struct Session {
  explicit Session(HostSide s) : side(std::move(s)) {}
  HostSide side;
  std::mutex mu;
  std::optional<terminal::host::TerminalHost> service;  // guarded by mu
};

void report(const HostSide& side, HostEvent e) {
  if (!side.emit) return;
  TerminalAccess access{.sid = side.sid, .peer = side.peer};
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        access.term = ev.id;
        if constexpr (std::is_same_v<E, HostEvent::Opened>) {
          access.kind = "open";
        } else if constexpr (std::is_same_v<E, HostEvent::Closed>) {
          access.kind = "close";
          access.reason = std::move(ev.reason);
        } else {
          access.kind = "refused";
          access.reason = std::move(ev.reason);
        }
      },
      e.event);
  side.emit("terminal-access", json::write(access));
}

terminal::host::TerminalHost start_service(const HostSide& side) {
  terminal::host::HostConfig config;
  config.policy = [state = side.state, sid = side.sid, is_guest = side.is_guest] {
    return session_policy(*state, sid, is_guest && is_guest());
  };
  if (side.spawn) {
    config.spawn = side.spawn;
  } else {
    config.spawn = [clock = side.clock](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
      return terminal::pty::PtyProc::spawn(terminal::pty::ShellSpec::user_shell(), cols, rows, std::move(wake), *clock);
    };
  }
  config.event = [side](HostEvent e) { report(side, std::move(e)); };
  return terminal::host::TerminalHost::start(side.executor, std::move(config), side.outbox, *side.clock);
}

}  // namespace

std::optional<std::string> allowed(state::AppState& state, bool guest) {
  bool allow = false;
  bool allow_guest = false;
  {
    std::lock_guard lock(state.config_mu);
    allow = state.config.allow_terminal;
    allow_guest = state.config.guest_terminal;
  }
  if (guest ? allow_guest : allow) return std::nullopt;
  return std::string("off");
}

std::optional<std::string> session_policy(state::AppState& state, std::uint64_t sid, bool guest) {
  {
    std::lock_guard lock(state.connections_mu);
    auto it = state.connections.find(sid);
    if (it == state.connections.end()) return std::string("session");
    const state::ConnInfo& c = it->second;
    if (c.view_only) return std::string("view-only");
    if (c.no_files) return std::string("not-allowed");
    if (c.mode == state::ConnMode::Game) return std::string("game");
  }
  // The connections are unlocked before the settings are read.
  if (allowed(state, guest)) return std::string("off");
  return std::nullopt;
}

void add_feature(state::AppState& state, bool guest, std::vector<std::string>& features) {
  if (!allowed(state, guest)) features.emplace_back("terminal");
}

HostHandler host_handler(HostSide side) {
  auto session = std::make_shared<Session>(std::move(side));
  return [session](wire::DataMsg msg) {
    std::lock_guard lock(session->mu);
    if (!session->service) session->service.emplace(start_service(session->side));
    session->service->on_msg(std::move(msg));
  };
}

}  // namespace quillory::terminal_host
