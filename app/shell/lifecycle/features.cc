#include "app/shell/lifecycle/features.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/agent/tools/files.h"
#include "app/agent/tools/local.h"
#include "app/agent/tools/worker.h"
#include "app/host/annot/annot.h"
#include "app/host/annot/commands.h"
#include "app/host/auth/commands.h"
#include "app/host/connections/connections.h"
#include "app/host/host_restart/commands.h"
#include "app/host/host_restart/host_restart.h"
#include "app/host/hosting/commands.h"
#include "app/host/hosting/host.h"
#include "app/host/hosting/link_commands.h"
#include "app/host/hosting/privacy/privacy.h"
#include "app/host/recording/commands.h"
#include "app/host/recording/host_side.h"
#include "app/shared/account/account.h"
#include "app/shared/account/audit.h"
#include "app/shared/account/link.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/account/vault/vault.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/avatar/commands.h"
#include "app/shared/caps/caps.h"
#include "app/shared/dragdrop/x11/local.h"
#include "app/shared/events/events.h"
#include "app/shared/fs_browse/commands.h"
#include "app/shared/logging/logging.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/shared/process/process.h"
#include "app/shared/sharebox/commands.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/shared/state/app_file.h"
#include "app/shell/commands/account_commands.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/deep_link/deep_link.h"
#include "app/shell/gtk/notifier.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/lifecycle/agent_clipboard.h"
#include "app/shell/lifecycle/auto_connect.h"
#include "app/shell/lifecycle/handlers.h"
#include "app/shell/lifecycle/local_drag.h"
#include "app/shell/lifecycle/run.h"
#include "app/shell/lifecycle/unbuilt_services.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/shell/utility_commands/utility_commands.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/clipboard/commands.h"
#include "app/viewer/controllers/commands.h"
#include "app/viewer/controllers/pads.h"
#include "app/viewer/dragdrop/commands.h"
#include "app/viewer/files_window/commands.h"
#include "app/viewer/forward/commands.h"
#include "app/viewer/forward/forward.h"
#include "app/viewer/guest_link/commands.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/io_cmds/chat.h"
#include "app/viewer/io_cmds/clipboard.h"
#include "app/viewer/io_cmds/input.h"
#include "app/viewer/io_cmds/mic.h"
#include "app/viewer/io_cmds/window.h"
#include "app/viewer/native_view/commands.h"
#include "app/viewer/peer_passwords/commands.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "app/viewer/play/commands.h"
#include "app/viewer/play/controller_forwarding.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/play/recording_taps.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/stop.h"
#include "app/viewer/recording/client.h"
#include "app/viewer/recording/commands.h"
#include "app/viewer/remote_terminal/commands.h"
#include "app/viewer/session_cmds/commands.h"
#include "app/viewer/session_windows/commands.h"
#include "app/viewer/terminal_session/commands.h"
#include "app/viewer/terminal_session/terminal_session.h"
#include "base/rt/runtime.h"
#include "core/connection/node.h"
#include "core/discovery/discovery.h"
#include "core/portmap/portmap.h"

namespace quillory::lifecycle {

std::function<void(std::string_view, std::string)> Wiring::emitter() const {
  return events::emitter(app);
}

boost::asio::any_io_executor Wiring::executor() const { return runtime.executor(); }

namespace {

// The slots of other modules a feature fills when it is installed; each is
// emptied again when the feature is destroyed, which is after the runtime
// has gone, so no task finds one missing.
class Slots {
 public:
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (auto it = clears_.rbegin(); it != clears_.rend(); ++it) (*it)();
  }

  // Fills one hook of `a`, which outlives the slots.
  template <class F>
  void hook(account::Account& a, F account::Hooks::*which, std::type_identity_t<F> hook) {
    a.set_hook(which, std::move(hook));
    clears_.push_back([&a, which] { a.set_hook(which, F{}); });
  }
  // `clear` empties a slot filled by other means.
  void filled(std::function<void()> clear) { clears_.push_back(std::move(clear)); }

 private:
  std::vector<std::function<void()>> clears_;
};

// A feature made of an install and a stop, for the modules whose tables are
// still their own.
class Plain final : public Feature {
 public:
  using Install = std::function<void(const Wiring&, Slots&)>;
  Plain(std::string_view name, Install install, std::function<void()> stop)
      : Feature(name), install_(std::move(install)), stop_(std::move(stop)) {}

  void install(const Wiring& w) override {
    if (install_) install_(w, slots_);
  }
  void stop() override {
    if (stop_) stop_();
  }

 private:
  Install install_;
  std::function<void()> stop_;
  Slots slots_;
};

std::unique_ptr<Feature> plain(std::string_view name, Plain::Install install, std::function<void()> stop = {}) {
  return std::make_unique<Plain>(name, std::move(install), std::move(stop));
}

// A feature whose stop waits on the runtime for what it ran there, while the
// runtime still runs; nothing without one.
class OnRuntime final : public Feature {
 public:
  // Made on the main thread, run on the runtime.
  using Stop = std::function<boost::asio::awaitable<void>(AppOwners&)>;
  OnRuntime(std::string_view name, AppOwners& owners, Plain::Install install, Stop stop)
      : Feature(name), owners_(owners), install_(std::move(install)), stop_(std::move(stop)) {}

  void install(const Wiring& w) override { install_(w, slots_); }
  void stop() override {
    if (owners_.runtime) owners_.runtime->block_on(stop_(owners_));
  }

 private:
  AppOwners& owners_;
  Plain::Install install_;
  Stop stop_;
  Slots slots_;
};

// The host's recordings are the host environment's: their ends are written
// and their tasks stopped once the sessions are gone.
boost::asio::awaitable<void> stop_hosting(state::AppState* state, auth::HostEnv* host_env) {
  co_await host::stop_sessions(*state);
  if (host_env) co_await host_env->recordings().stop();
}

// Then the plays' recordings stop, their ends written; then the plays' tasks
// left (renderer stops, statistics, blinks) and the clipboard's watches and
// pastes end; then the plays' clipboard records go, with the sessions they hold.
boost::asio::awaitable<void> stop_plays(play::PlayContext ctx, recording::client::Recordings* recordings) {
  co_await play::stop_all_plays(ctx);
  if (recordings) co_await recordings->stop();
  co_await play::stop_resident_renderers(ctx);
  co_await ctx.state->play_tasks.stop();
  co_await ctx.clipboard->stop();
  ctx.clipboard->clear();
}

}  // namespace

std::unique_ptr<Feature> network_presence(AppOwners& owners) {
  return plain("network presence", {}, [state = owners.state.get()] {
    std::optional<quillory_core::portmap::PortMap> mapper;
    std::shared_ptr<quillory_core::discovery::Discovery> beacon;
    std::shared_ptr<quillory_core::connection::node::Node> node;
    {
      std::lock_guard lock(state->port_mapper_mu);
      mapper.swap(state->port_mapper);
    }
    {
      std::lock_guard lock(state->discovery_mu);
      beacon.swap(state->discovery);
    }
    {
      std::lock_guard lock(state->node_mu);
      node.swap(state->node);
    }
    // Dropped here, outside the locks: their tasks are cancelled, nothing is sent.
  });
}

std::unique_ptr<Feature> account_feature() {
  return plain("account", [](const Wiring& w, Slots& slots) {
    commands::install_account_commands(w.dispatcher);
    avatar::install_commands(w.dispatcher);
    slots.hook(w.account, &account::Hooks::emit, w.emitter());
    // The vault opens after a password sign-in, and merges into the viewer's file.
    slots.hook(w.account, &account::Hooks::vault_unlock,
               [a = &w.account](account::Secret password, bool after_sign_in) {
                 return account::vault::unlock(*a, std::move(password), after_sign_in);
               });
    // The account calls from its tasks; the window is touched on the GTK thread.
    slots.hook(w.account, &account::Hooks::show_main_window, [target = &w.app, main = w.app.main_thread()] {
      (void)main->post([target] { reveal_main(*target); });
    });
    slots.hook(w.account, &account::Hooks::clear_tunnels, [a = &w.account] { account::tunnels::clear(*a); });
    slots.hook(w.account, &account::Hooks::stop_link, [a = &w.account] { account::stop_link(*a); });
    slots.hook(w.account, &account::Hooks::notify, shell::notify);
    // Held with the helpers, so that the account's own background work stops before the runtime.
    w.helpers.account = w.account.attach({.state = &w.state, .executor = w.executor()});
  });
}

std::unique_ptr<Feature> privacy_screen(AppOwners& owners) {
  return plain("privacy screen", {}, [&owners] {
    if (owners.host_env) owners.host_env->privacy().shut_down();
  });
}

std::unique_ptr<Feature> shareboxes(AppOwners& owners) {
  return plain(
      "shareboxes",
      [](const Wiring& w, Slots&) { sharebox::install_commands(w.dispatcher, w.host_env.shareboxes()); },
      [&owners] {
        if (owners.host_env) owners.host_env->shareboxes().stop();
      });
}

std::unique_ptr<Feature> annotations(AppOwners& owners) {
  return plain(
      "annotations",
      [](const Wiring& w, Slots&) { annot::install_commands(w.dispatcher, w.host_env.annotations()); },
      [&owners] {
        if (owners.host_env) owners.host_env->annotations().stop();
      });
}

std::unique_ptr<Feature> sdl_pads(controllers::PadService& pads) {
  return plain("SDL pads", {}, [&pads] { pads.stop(); });
}

std::unique_ptr<Feature> host_recordings() {
  return plain(
      "host recordings",
      [](const Wiring& w, Slots&) { recording::host_side::install_commands(w.dispatcher, w.host_env.recordings()); });
}

ViewerRecordings::ViewerRecordings() : Feature("viewer recordings") {}

ViewerRecordings::~ViewerRecordings() {
  if (watch_ != nullptr) watch_->set_play_end_hook({});
}

void ViewerRecordings::install(const Wiring& w) {
  recordings_ = std::make_unique<recording::client::Recordings>(
      recording::client::Setup{.emit = w.emitter(),
                               .executor = w.executor(),
                               .relay_taps = play::recording_taps,
                               .ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg")});
  recording::install_commands(w.dispatcher, logging::open_dir, *recordings_);
  // However a play ends, its recording ends with it.
  watch_ = w.state.audit_watch;
  if (watch_ != nullptr) watch_->set_play_end_hook([r = recordings_.get()](std::uint64_t play_id) { r->stop_for_play(play_id); });
}

void ViewerRecordings::stop() {
  if (watch_ != nullptr) watch_->set_play_end_hook({});
}

std::unique_ptr<Feature> audit_queue(AppOwners& owners) {
  account::audit::Queue* const queue = &owners.audit_watch->audit_queue();
  return plain(
      "audit queue",
      [queue](const Wiring& w, Slots& slots) {
        slots.hook(w.account, &account::Hooks::start_audit, [queue] { queue->start(); });
      },
      [queue] { queue->save_if_dirty(); });
}

std::unique_ptr<Feature> hosting(AppOwners& owners) {
  return std::make_unique<OnRuntime>(
      "hosting", owners,
      [](const Wiring& w, Slots&) {
        host_restart::install_commands(w.dispatcher);
        auth::install_auth_commands(w.dispatcher, w.host_env.preauth());
        connections::install_commands(w.dispatcher, w.host_env.preauth());
        host::install_link_commands(w.dispatcher, w.host_env);
        host::install_commands(w.dispatcher, w.app, w.state, w.runtime, w.host_env);
      },
      [](AppOwners& o) { return stop_hosting(o.state.get(), o.host_env.get()); });
}

std::unique_ptr<Feature> plays(AppOwners& owners, clipboard::client::Plays& clipboard,
                               dragdrop::client::Drags& drags, play::controller_forwarding::Forwarding& forwarding,
                               ViewerRecordings& recordings, controllers::Locks& locks, io_cmds::Capture& capture) {
  return std::make_unique<OnRuntime>(
      "plays", owners,
      [&clipboard, &drags, &forwarding, &locks, &capture](const Wiring& w, Slots&) {
        play::install_play_commands(w.dispatcher, clipboard, drags, forwarding, w.host_env.shareboxes(), locks,
                                    capture);
        session_cmds::install_session_commands(w.dispatcher, capture);
        guest_link::install_commands(w.dispatcher);
      },
      [&clipboard, &recordings, &locks, &capture](AppOwners& o) {
        return stop_plays({.state = o.state.get(),
                           .executor = o.runtime->executor(),
                           .ui = o.app ? play::app_ui(*o.app, capture) : nullptr,
                           .clipboard = &clipboard,
                           .locks = &locks},
                          recordings.recordings());
      });
}

namespace {

// The state's network watch, whose thread it stops.
class NetworkWatch final : public Feature {
 public:
  NetworkWatch() : Feature("network watch") {}

  void install(const Wiring& w) override { watch_ = &w.state.network_watch; }
  void stop() override {
    if (watch_ != nullptr) watch_->stop();
  }

 private:
  netwatch::Watch* watch_ = nullptr;  // the state's, which outlives this; none until installed
};

}  // namespace

std::unique_ptr<Feature> network_watch() { return std::make_unique<NetworkWatch>(); }

namespace {

// The port forwards: their commands, and the running forwards with the pumps
// of their sessions, made on the runtime's executor when installed.
class Forwards final : public Feature {
 public:
  Forwards() : Feature("forwards") {}

  void install(const Wiring& w) override {
    forwards_.emplace(w.executor());
    forward::install_commands(w.dispatcher, *forwards_);
    slots_.hook(w.account, &account::Hooks::clear_forwards,
                [forwards = &*forwards_] { forward::clear(*forwards); });
  }
  void stop() override {
    if (!forwards_) return;
    forward::clear(*forwards_);
    forwards_->stop();
  }

 private:
  std::optional<forward::Forwards> forwards_;
  Slots slots_;  // emptied before the forwards go
};

}  // namespace

std::unique_ptr<Feature> forwards() { return std::make_unique<Forwards>(); }

namespace {

// The terminal-only sessions, made on the runtime's executor when installed.
class TerminalSessions final : public Feature {
 public:
  explicit TerminalSessions(remote_terminal::TerminalOnlyTable& only) : Feature("terminal sessions"), only_(only) {}

  void install(const Wiring& w) override {
    sessions_.emplace(w.executor());
    remote_terminal::install_commands(w.dispatcher, only_);
    terminal_session::install_commands(w.dispatcher, *sessions_);
    sessions_->install(only_);
    slots_.filled([&only = only_] { only.set({}); });
  }
  void stop() override {
    if (sessions_) sessions_->shut_down();
  }

 private:
  remote_terminal::TerminalOnlyTable& only_;  // outlives this
  std::optional<terminal_session::Sessions> sessions_;
  Slots slots_;  // emptied before the sessions go
};

}  // namespace

std::unique_ptr<Feature> terminal_sessions(remote_terminal::TerminalOnlyTable& only) {
  return std::make_unique<TerminalSessions>(only);
}

ControllerForwarding::ControllerForwarding(controllers::PadService& pads)
    : Feature("controller forwarding"), loops_(std::make_unique<play::controller_forwarding::Forwarding>(pads)) {}

ControllerForwarding::~ControllerForwarding() = default;

void ControllerForwarding::stop() { loops_->stop(); }

std::unique_ptr<Feature> inputs(const native_view::windows::Windows& windows, io_cmds::Capture& capture,
                                const WindowFocus& focus, const controllers::Locks& locks,
                                clipboard::os::Clipboard& clipboard) {
  return plain(
      "inputs",
      [&windows, &capture, &focus, &locks, &clipboard](const Wiring& w, Slots&) {
        // The focus as the window-focus tracking last recorded it (off the GTK thread).
        const io_cmds::WindowFocused focused = [&focus](const std::string& label) -> std::optional<bool> {
          return focus.has(label);
        };
        const io_cmds::WindowOf window_of = [&windows](std::uint64_t play_id) { return windows.owner(play_id); };
        io_cmds::install_capture_commands(w.dispatcher, capture, locks, focused, window_of);
        io_cmds::install_input_commands(w.dispatcher, capture, focused, window_of);
        io_cmds::install_mic_commands(w.dispatcher);
        io_cmds::install_window_commands(w.dispatcher);
        io_cmds::install_chat_commands(w.dispatcher);
        io_cmds::install_clipboard_commands(w.dispatcher, clipboard);
      },
      [&capture] { capture.stop(); });
}

std::unique_ptr<Feature> shell_commands(const std::optional<AutoConnect>& auto_connect, deep_link::Pending& links) {
  return plain("shell commands", [target = &auto_connect, links = &links](const Wiring& w, Slots&) {
    commands::install_shell_commands(w.dispatcher);
    utility_commands::install_utility_commands(w.dispatcher);
    w.dispatcher.set_sync("auto_connect_target", [target](const commands::Call&) -> commands::Result {
      auto answer = auto_connect_target(state::app_file("config.json"), *target);
      return answer ? commands::ok(*answer) : commands::ok_null();
    });
    w.dispatcher.set_sync("local_caps", [](const commands::Call& c) -> commands::Result {
      auto found = caps::local_caps(c.state());
      return found ? commands::ok(*found) : commands::ok_null();
    });
    w.dispatcher.set_sync("deep_link_take", [links](const commands::Call&) -> commands::Result {
      auto link = links->take_link();
      return link ? commands::ok(*link) : commands::ok_null();
    });
  });
}

std::unique_ptr<Feature> peer_passwords_feature() {
  return plain("peer passwords", [](const Wiring& w, Slots& slots) {
    peer_passwords::install_commands(w.dispatcher);
    // The file's lock is the state's, which outlives the hooks.
    state::AppState* st = &w.state;
    slots.hook(w.account, &account::Hooks::clear_peer_passwords, [st] { peer_passwords::clear(*st); });
    // The vault merges into the file.
    slots.hook(w.account, &account::Hooks::peer_password_entries,
               [st] { return peer_passwords::entries(*st); });
    slots.hook(w.account, &account::Hooks::merge_peer_passwords,
               [st](const peer_passwords::Map& m) { return peer_passwords::merge_in(*st, m); });
  });
}

std::unique_ptr<Feature> transfers() {
  return plain("transfers", [](const Wiring& w, Slots&) {
    files_window::install_commands(w.dispatcher);
    fs_browse::install_commands(w.dispatcher);
  });
}

ViewerClipboard::ViewerClipboard(clipboard::os::Clipboard& clipboard, private_tmp::PrivateTmp& tmp)
    : Feature("viewer clipboard"), plays_(std::make_unique<clipboard::client::Plays>(clipboard, tmp)) {}

ViewerClipboard::~ViewerClipboard() = default;

void ViewerClipboard::install(const Wiring& w) { clipboard::install_commands(w.dispatcher, *plays_); }

ViewerDrags::ViewerDrags(clipboard::client::Plays& clipboard, const WindowFocus& focus,
                         private_tmp::PrivateTmp& tmp)
    : Feature("viewer drags"),
      clipboard_(clipboard),
      focus_(focus),
      local_(std::make_unique<dragdrop::x11::local::Source>(tmp)),
      drags_(std::make_unique<dragdrop::client::Drags>(clipboard)) {}

ViewerDrags::~ViewerDrags() = default;

void ViewerDrags::install(const Wiring& w) {
  dragdrop::install_commands(w.dispatcher, clipboard_, *drags_);
  install_local_drag(w.app, *drags_, *local_, focus_);
}

void ViewerDrags::stop() { drags_->close(); }

KeyboardCapture::KeyboardCapture() : Feature("keyboard capture"), capture_(std::make_unique<io_cmds::Capture>()) {}

KeyboardCapture::~KeyboardCapture() {
  if (keys_of_ != nullptr) keys_of_->on_key({});
}

void KeyboardCapture::install(const Wiring& w) {
  // Keys of the window that armed the keyboard capture go to its play from here, not through the page.
  w.app.on_key([capture = capture_.get()](shell::App&, const std::string& label, std::uint16_t code, bool down) {
    return io_cmds::window_key(*capture, label, code, down);
  });
  keys_of_ = &w.app;
}

Controllers::Controllers()
    : Feature("controllers"),
      locks_(std::make_unique<controllers::Locks>()),
      pads_(std::make_unique<controllers::PadService>()) {}

Controllers::~Controllers() = default;

void Controllers::install(const Wiring& w) {
  controllers::install_controller_commands(w.dispatcher, *locks_, *pads_);
}

PlayWindows::PlayWindows(io_cmds::Capture& capture, WindowFocus& focus, controllers::Locks& locks)
    : Feature("play windows"),
      capture_(capture),
      focus_(focus),
      locks_(locks),
      sessions_(std::make_unique<session_windows::SessionWindows>(capture)) {}

PlayWindows::~PlayWindows() {
  if (events_of_ != nullptr) events_of_->on_window_event({});
}

void PlayWindows::install(const Wiring& w) {
  native_view::install_native_view_commands(w.dispatcher, sessions_->windows());
  session_windows::install_session_window_commands(w.dispatcher, *sessions_, w.app, w.state, w.executor(), &locks_);
  w.app.on_window_event([state = &w.state, sessions = sessions_.get(), capture = &capture_, focus = &focus_,
                         only = &terminal_only_](
                            shell::App& app, const std::string& label, shell::WindowEvent e) {
    return on_window_event(app, *state, *sessions, *capture, *focus, *only, label, e);
  });
  events_of_ = &w.app;
}

void PlayWindows::stop() { sessions_->stop(); }

const native_view::windows::Windows& PlayWindows::windows() const { return sessions_->windows(); }

namespace {

// The agent's tools over this app: what `local` keeps (the shell among
// them), its clipboard, transfers, the host's restart and the hosted planner.
agent::App agent_tools(const Wiring& w, agent::Local& local, clipboard::os::Clipboard& clipboard) {
  agent::App tools;
  // The consents and the machine's credentials are the app's account's.
  tools.allow_agent = [a = &w.account] { return account::allow_agent(*a); };
  tools.allow_shell = [a = &w.account] { return account::allow_shell(*a); };
  tools.machine_credentials = [a = &w.account] { return account::machine_credentials(*a); };
  local.wire(tools);
  use_app_clipboard(tools, w.app.main_thread(), clipboard);
  tools.runtime = &w.runtime;
  tools.private_tmp = &w.state.private_tmp;
  tools.run_transfer = [](const account::Credentials& creds,
                          const agent::Command& cmd) -> boost::asio::awaitable<agent::Outcome> {
    co_return co_await agent::files::run(creds.server, creds.token, cmd.name, cmd.args);
  };
  // The agent's restart is one more requester of the host's restart, under its busy mark.
  tools.restart = [ex = w.executor(), busy = &w.state.restart_busy](
                      std::string who, std::function<void(std::string)> on_failed)
      -> boost::asio::awaitable<std::expected<std::uint32_t, std::string>> {
    const host_restart::Runner runner{
        .plan = host_restart::plan(host_restart::kOs), .clock = nullptr, .executor = ex, .busy = busy};
    co_return co_await host_restart::start(runner, std::move(who), std::move(on_failed));
  };
  // UI tasks run their control loop over the hosted planner.
  tools.connect_planner = agent::ui_tasks::hosted(*tools.clock);
  return tools;
}

// The AI agent: what its tools keep on this computer, its badge window and
// the account link's worker.
class Agent final : public Feature {
 public:
  explicit Agent(clipboard::os::Clipboard& clipboard) : Feature("agent"), clipboard_(clipboard) {}

  void install(const Wiring& w) override {
    // The badge window; a running local UI task grows it into its panel.
    agent::Local& local = local_.emplace(agent::badge::Handle{.app = &w.app, .executor = w.executor()});
    commands::install_ui_task_commands(w.dispatcher, local.local_task);
    slots_.hook(w.account, &account::Hooks::hide_badge, [badge = &local.badge] { badge->hide(); });
    slots_.hook(w.account, &account::Hooks::stop_agent_commands,
                [shell = &local.commands] { agent::shell::stop_all(*shell); });
    // The account link runs the agents' commands in this worker; each link task keeps its copy.
    slots_.hook(w.account, &account::Hooks::start_link,
                [a = &w.account, worker = agent::link_worker(agent_tools(w, local, clipboard_))] {
                  account::start_link(*a, worker);
                });
  }
  void stop() override {
    if (local_) local_->stop();
  }

 private:
  clipboard::os::Clipboard& clipboard_;  // the owners', which outlives this
  std::optional<agent::Local> local_;
  Slots slots_;  // after local_: what reaches into it is taken back first
};

}  // namespace

std::unique_ptr<Feature> agent_feature(clipboard::os::Clipboard& clipboard) {
  return std::make_unique<Agent>(clipboard);
}

}  // namespace quillory::lifecycle
