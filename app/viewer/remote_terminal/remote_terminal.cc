#include "app/viewer/remote_terminal/remote_terminal.h"

#include <mutex>
#include <utility>
#include <variant>

#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/raise.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/start_script.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::remote_terminal {
namespace {

constexpr shell::PageSize kSize{.width = kWidth, .height = kHeight, .min_width = kMinWidth, .min_height = kMinHeight};

using quillory_core::terminal::client::ClientEvent;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::remote_terminal");
  return log;
}

template <class T>
void send(const Emit& emit, std::string_view name, const T& payload) {
  if (emit) emit(name, json::write(payload));
}

// For the commands that never fail: the client of the session, unchecked.
// The play's handle is used under plays_mu (the lock order above).
template <class F>
void with_any_client(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id, F&& f) {
  {
    std::lock_guard lock(state.plays_mu);
    if (auto it = state.plays.find(id); it != state.plays.end()) {
      if (it->second.terminal) f(*it->second.terminal);
      return;
    }
    if (auto sessions = only.get(); sessions.client) {
      if (auto found = sessions.client(id); found && *found) f(**found);
    }
  }
}

}  // namespace

ClientHandle start_client(Emit emit, std::uint64_t id, rt::Sender<wire::DataMsg> sender, boost::asio::any_io_executor ex,
                          rt::Clock& clock) {
  auto sink = [emit = std::move(emit), id](ClientEvent e) {
    std::visit(
        [&](auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, ClientEvent::Opened>) {
            send(emit, "terminal-opened", TermOpened{.id = id, .term = ev.id});
          } else if constexpr (std::is_same_v<E, ClientEvent::Data>) {
            send(emit, "terminal-data", TermData{.id = id, .term = ev.id, .data = quillory_base::text::base64(ev.bytes)});
          } else {
            send(emit, "terminal-closed", TermClosed{.id = id, .term = ev.id, .reason = std::move(ev.reason)});
          }
        },
        e.event);
  };
  return ClientHandle::start(std::move(ex), std::move(sender), std::move(sink), clock);
}

void on_client_msg(state::AppState& state, std::uint64_t play, wire::DataMsg msg) {
  std::optional<ClientHandle> handle;
  {
    std::lock_guard lock(state.plays_mu);
    if (auto it = state.plays.find(play); it != state.plays.end()) handle = it->second.terminal;
  }
  if (handle) handle->on_msg(std::move(msg));
}

std::expected<ClientHandle, std::string> client(state::AppState& state, const TerminalOnlyTable& only,
                                                std::uint64_t id) {
  // The play sessions first; the terminal-only sessions are asked while the
  // plays stay locked, so an id cannot move between the two meanwhile.
  std::lock_guard lock(state.plays_mu);
  {
    auto it = state.plays.find(id);
    if (it != state.plays.end()) {
      const state::PlaySession& play = it->second;
      if (!play.host_terminal) return std::unexpected(std::string(kNoTerminal));
      if (play.view_only) return std::unexpected(std::string(kViewOnly));
      if (!play.terminal) return std::unexpected(std::string(kNotConnected));
      return *play.terminal;
    }
  }
  auto sessions = only.get();
  if (sessions.client) {
    if (auto found = sessions.client(id)) return std::move(*found);
  }
  return std::unexpected(std::string(kNotConnected));
}

void TerminalOnlyTable::set(TerminalOnly sessions) {
  TerminalOnly old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sessions_, std::move(sessions));
  }
}

TerminalOnly TerminalOnlyTable::get() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::expected<std::uint32_t, std::string> terminal_open(state::AppState& state, const TerminalOnlyTable& only,
                                                        std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  auto c = client(state, only, id);
  if (!c) return std::unexpected(c.error());
  auto term = c->open(cols, rows);
  if (!term) return std::unexpected(std::string(kTooMany));
  return *term;
}

std::expected<void, std::string> terminal_input(state::AppState& state, const TerminalOnlyTable& only,
                                                std::uint64_t id, std::uint32_t term, std::string_view data) {
  auto bytes = quillory_base::text::base64_decode(data);
  if (!bytes) return std::unexpected(bytes.error());
  auto c = client(state, only, id);
  if (!c) return std::unexpected(c.error());
  if (!bytes->empty()) (void)c->write(term, *bytes);
  return {};
}

std::expected<void, std::string> terminal_resize(state::AppState& state, const TerminalOnlyTable& only,
                                                 std::uint64_t id, std::uint32_t term, std::uint16_t cols,
                                                 std::uint16_t rows) {
  auto c = client(state, only, id);
  if (!c) return std::unexpected(c.error());
  c->resize(term, cols, rows);
  return {};
}

void terminal_consumed(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id, std::uint32_t term,
                       std::uint64_t n) {
  with_any_client(state, only, id, [&](ClientHandle& c) { c.consume(term, n); });
}

void terminal_close(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id, std::uint32_t term) {
  with_any_client(state, only, id, [&](ClientHandle& c) { c.close(term); });
}

std::string label_of(std::uint64_t id) { return "terminal-" + std::to_string(id); }

WindowPlan plan(std::uint64_t id, std::string_view peer, bool standalone, std::string_view title_base) {
  const TerminalPage page{.id = id, .peer = std::string(peer), .standalone = standalone};
  return WindowPlan{.label = label_of(id),
                    .title = std::string(title_base) + " \u2014 " + std::string(peer),
                    .script = shell::start_script("__TERMINAL__", json::write(page))};
}

void open_window(shell::App& app, std::uint64_t id, std::string peer, bool standalone) {
  auto job = [&app, id, peer = std::move(peer), standalone] {
    const WindowPlan p = plan(id, peer, standalone, i18n::t("title.terminal"));
    const auto spec = shell::page_window(p.label, p.title, p.script, kSize);
    if (auto done = shell::raise_or_create(app, spec); !done)
      logger()->warn("terminal window failed to open (id: {}, error: {})", id, shell::error_text(done.error()));
  };
  if (!app.main_thread()->post(std::move(job))) logger()->warn("terminal window failed to open (id: {}, error: the event loop has ended)", id);
}

void close_window(shell::App& app, std::uint64_t id) {
  (void)app.main_thread()->post([&app, label = label_of(id)] {
    if (app.has_window(label)) (void)app.close(label);
  });
}

void window_closed(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id) {
  {
    std::lock_guard lock(state.plays_mu);
    if (auto it = state.plays.find(id); it != state.plays.end()) {
      if (it->second.terminal) it->second.terminal->close_all();
      return;
    }
  }
  if (auto sessions = only.get(); sessions.window_closed) sessions.window_closed(id);
}

}  // namespace quillory::remote_terminal
