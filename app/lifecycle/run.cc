#include "app/lifecycle/run.h"

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/ranges.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/account/account.h"
#include "app/account/audit.h"
#include "app/account/link.h"
#include "app/agent/badge.h"
#include "app/agent/files.h"
#include "app/agent/shell.h"
#include "app/clipboard/commands.h"
#include "app/clipboard/os.h"
#include "app/dragdrop/commands.h"
#include "app/lifecycle/local_drag.h"
#include "app/shell/main_thread_async.h"
#include "app/agent/worker.h"
#include "app/account/vault/vault.h"
#include "app/account/tunnels.h"
#include "app/annot/annot.h"
#include "app/audit_watch/audit_watch.h"
#include "app/annot/commands.h"
#include "app/auth/host_env.h"
#include "app/avatar/commands.h"
#include "app/fs_browse/commands.h"
#include "app/sharebox/commands.h"
#include "app/sharebox/sharebox.h"
#include "app/auth/commands.h"
#include "app/connections/connections.h"
#include "app/caps/caps.h"
#include "app/commands/account_commands.h"
#include "app/commands/dispatcher.h"
#include "app/controllers/commands.h"
#include "app/controllers/pads.h"
#include "app/io_cmds/capture.h"
#include "app/io_cmds/chat.h"
#include "app/io_cmds/clipboard.h"
#include "app/lifecycle/agent_clipboard.h"
#include "app/io_cmds/input.h"
#include "app/io_cmds/mic.h"
#include "app/io_cmds/window.h"
#include "app/kbdhook/linux.h"
#include "app/play/controller_forwarding.h"
#include "app/lifecycle/window_focus.h"
#include "app/deep_link/deep_link.h"
#include "app/events/events.h"
#include "app/files/spool.h"
#include "app/files_window/commands.h"
#include "app/recording/client.h"
#include "app/recording/commands.h"
#include "app/recording/host_side.h"
#include "app/host/app_env.h"
#include "app/host/commands.h"
#include "app/host/host.h"
#include "app/host/link_commands.h"
#include "app/host/privacy/privacy.h"
#include "app/host_restart/commands.h"
#include "app/host_restart/host_restart.h"
#include "app/gl_probe/gl_probe.h"
#include "app/i18n/i18n.h"
#include "app/instance/instance.h"
#include "app/lifecycle/auto_connect.h"
#include "app/lifecycle/handlers.h"
#include "app/machine/machine.h"
#include "app/logging/logging.h"
#include "app/native_view/commands.h"
#include "app/netwatch/netwatch.h"
#include "app/peer_passwords/commands.h"
#include "app/peer_passwords/peer_passwords.h"
#include "app/play/commands.h"
#include "app/play/play_ui.h"
#include "app/play/recording_taps.h"
#include "app/play/resident.h"
#include "app/play/stop.h"
#include "app/remote_terminal/commands.h"
#include "app/process/children.h"
#include "app/process/process.h"
#include "app/session_cmds/commands.h"
#include "app/session_windows/commands.h"
#include "app/shell/assets.h"
#include "app/shell/grants.h"
#include "app/shell/notifier.h"
#if QUILLORY_PAGE_DRIVER_BUILT
#include "app/shell/page_driver.h"
#endif
#include "app/state/app_file.h"
#include "app/forward/commands.h"
#include "app/forward/forward.h"
#include "app/forward/registry.h"
#include "app/guest_link/commands.h"
#include "app/terminal_session/commands.h"
#include "app/terminal_session/terminal_session.h"
#include "app/utility_commands/utility_commands.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/version.h"
#include "core/connection/node.h"
#include "core/crypto/secret.h"
#include "core/discovery/discovery.h"
#include "core/portmap/portmap.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kTarget[] = "quillory::lifecycle";

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::string env_or_none(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string("none");
}

AppContext build_context_on_big_stack() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<AppContext*>(out) = build_context();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return context;
}

void log_environment(const quillory_base::log::Logger& log, const quillory_core::config::Config& config) {
  log->info("config loaded relay={}", config.relay);
  if (const char* gl = std::getenv("QUILLORY_SOFTWARE_GL")) {
    log->info("software GL: UI accelerated compositing off renderer={}", gl);
  }
  if (log->should_log(spdlog::level::info)) {
    log->info("webview environment nvidia={} dmabuf_off={} compositing_off={} gdk_backend={} appimage={}",
              gl_probe::nvidia_driver(), env_or_none("WEBKIT_DISABLE_DMABUF_RENDERER"),
              env_or_none("WEBKIT_DISABLE_COMPOSITING_MODE"), env_or_none("GDK_BACKEND"),
              std::getenv("APPIMAGE") != nullptr);
  }
}

// External links of the pages open in the system browser.
void open_externally(const std::string& uri) {
  auto started = process::spawn_background(process::Command("xdg-open").arg(uri), "xdg-open");
  if (!started) quillory_base::log::get(kTarget)->warn("open link: {}", started.error());
}

void engage_kiosk_if_asked() {
  if (!auto_connect_target()) return;
  std::error_code ec;
  auto marker = state::app_file("config.json").parent_path() / ".skip-autoconnect";
  bool skip = std::filesystem::exists(marker, ec) && !ec;
  if (!skip) kiosk_engage_flag().store(true, std::memory_order_seq_cst);
}

// The rest of the main window's record: the page draws its own title bar and
// window buttons, and its layout needs at least 1000 × 640.
void fit_main_window(shell::App& app) {
  GtkWidget* window = app.gtk_window(kMainLabel);
  if (window == nullptr) return;
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkGeometry limits{};
  limits.min_width = 1000;
  limits.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
}

}  // namespace

AppContext build_context() {
  AppContext c;
  c.version = quillory_base::kVersion;
  c.main_window = shell::WindowSpec{
      .label = kMainLabel, .title = "Quillory", .width = 1200, .height = 780, .min_width = 0, .min_height = 0,
      .url = std::string(shell::assets::kStartUrl), .html = "", .base_uri = "", .visible = false, .start_script = ""};
  c.tray_icon = "quillory";
  return c;
}

struct SafetyNet::Armed {
  shell::App* app;
  guint source = 0;  // 0 once the timeout has fired
};

SafetyNet::SafetyNet(shell::App& app, std::chrono::milliseconds delay) : armed_(new Armed{.app = &app}) {
  auto fire = [](gpointer data) -> gboolean {
    auto* armed = static_cast<Armed*>(data);
    armed->source = 0;
    auto visible = armed->app->is_visible(kMainLabel);
    if (visible && !*visible) {
      quillory_base::log::get(kTarget)->warn("the page did not show the main window in 4 s; the safety net shows it");
      (void)armed->app->show(kMainLabel);
    }
    return G_SOURCE_REMOVE;
  };
  armed_->source = g_timeout_add(static_cast<guint>(delay.count()), fire, armed_.get());
}

SafetyNet::SafetyNet() = default;
SafetyNet::SafetyNet(SafetyNet&& other) noexcept = default;

SafetyNet& SafetyNet::operator=(SafetyNet&& other) noexcept {
  if (this != &other) {
    disarm();
    armed_ = std::move(other.armed_);
  }
  return *this;
}

SafetyNet::~SafetyNet() { disarm(); }

void SafetyNet::disarm() {
  if (armed_ && armed_->source != 0) g_source_remove(armed_->source);
  armed_.reset();
}

namespace {

// Tells the page about every game controller plugged in while the app runs.
quillory_base::rt::Thread start_pad_watcher(shell::App& app) {
  std::shared_ptr<shell::MainThread> main_thread = app.main_thread();
  shell::App* target = &app;
  auto announce = [main_thread, target](const std::string& payload) {
    // Emitted from the main loop, which runs only while `target` lives.
    (void)main_thread->post([target, payload] {
      (void)events::emit_json(*target, "controller-connected", payload);
    });
  };
  try {
    return controllers::start_pad_watcher(std::move(announce));
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

}  // namespace

std::expected<std::unique_ptr<shell::Tray>, std::string> setup(shell::App& app, AppState& state,
                                                               const AppContext& context, Helpers& helpers) {
  auto log = quillory_base::log::get(kTarget);
  machine::start_watch();
  app.listen("play-ready", [log](const std::string& payload) {
    log->info("viewer drew its first video frame payload={}", payload);
  });
  helpers.safety_net = start_safety_net(app, kSafetyNetDelay);
  const deep_link::Effects links = deep_link::app_effects(app, reveal_main);
  helpers.show_watcher = instance::start_show_watcher(instance::app_hooks(links));
  deep_link::init(links, deep_link::process_args());
  helpers.caps_probe = caps::spawn_startup_probe(app, state);
  helpers.pad_watcher = start_pad_watcher(app);
  engage_kiosk_if_asked();
  auto config = quillory_core::config::Config::load(state::app_file("config.json"));
  log_environment(log, config);
  {
    std::lock_guard lock(state.config_mu);
    state.config = std::move(config);
  }
  account::init();
  audit_watch::init(app, state);
  (void)files::spool_dir();  // its first call of the run removes what an earlier run left there
  shell::App* target = &app;
  return shell::Tray::create(
      shell::TraySpec{.id = "main",
                      .title = "Quillory",
                      .icon_name = context.tray_icon,
                      .items = {{"show", std::string(i18n::t("tray.show"))}, {"quit", std::string(i18n::t("tray.quit"))}}},
      [target](const std::string& id) { on_tray_item(*target, id); });
}

namespace {

// The names of the process's threads still running, in /proc order; the
// exit line lists them so a leftover thread of ours shows in the log.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

// What the account reaches of the app: its events, the viewer's saved
// passwords at sign-out, and the state and runtime its own background work
// runs on (held in `helpers`, so that it stops before the runtime).
void lend_to_account(shell::App& app, AppState& state, quillory_base::rt::Runtime& runtime, Helpers& helpers) {
  shell::App* target = &app;
  account::set_hook(&account::Hooks::emit, std::function<void(std::string_view, std::string)>(
                                                 [target](std::string_view name, std::string payload) {
                                                   (void)events::emit_json(*target, name, std::move(payload));
                                                 }));
  account::set_hook(&account::Hooks::clear_peer_passwords, std::function<void()>([] { peer_passwords::clear(); }));
  // The vault opens after a password sign-in, and merges into the viewer's file.
  account::set_hook(&account::Hooks::vault_unlock,
                    std::function<boost::asio::awaitable<std::expected<void, account::CmdError>>(account::Secret, bool)>(
                        [](account::Secret password, bool after_sign_in) {
                          return account::vault::unlock(std::move(password), after_sign_in);
                        }));
  account::vault::set_local_map({.entries = [] { return peer_passwords::entries(); },
                                 .merge_in = [](const peer_passwords::Map& m) { return peer_passwords::merge_in(m); }});
  // The account calls from its tasks; the window is touched on the GTK thread.
  account::set_hook(&account::Hooks::show_main_window, std::function<void()>([target, main = app.main_thread()] {
                      (void)main->post([target] { reveal_main(*target); });
                    }));
  account::set_hook(&account::Hooks::clear_tunnels, std::function<void()>([] { account::tunnels::clear(); }));
  account::set_hook(&account::Hooks::clear_forwards, std::function<void()>([] { forward::clear(); }));
  account::set_hook(&account::Hooks::start_audit, std::function<void()>([] { account::audit::start(); }));
  account::set_hook(&account::Hooks::start_link, std::function<void()>([] { account::start_link(); }));
  account::set_hook(&account::Hooks::stop_link, std::function<void()>([] { account::stop_link(); }));
  // The agent badge window; a running local UI task grows it into its panel.
  agent::badge::install({.app = &app, .executor = runtime.executor(), .local_task = [] {
                           return !agent::ui_tasks::local_status().is_null();
                         }});
  account::set_hook(&account::Hooks::hide_badge, std::function<void()>([] { agent::badge::hide(); }));
  account::set_hook(&account::Hooks::stop_agent_commands, std::function<void()>([] { agent::shell::stop_all(); }));
  account::set_hook(&account::Hooks::notify,
                    std::function<std::expected<void, std::string>(const std::string&, const std::string&)>(
                        shell::notify));
  agent::App agent_tools;
  use_app_clipboard(agent_tools, app.main_thread());
  agent_tools.runtime = &runtime;
  agent_tools.run_shell = [](const agent::Command& cmd) -> boost::asio::awaitable<agent::Outcome> {
    co_return co_await agent::shell::run(cmd.args);
  };
  agent_tools.run_transfer = [](const account::Credentials& creds,
                                const agent::Command& cmd) -> boost::asio::awaitable<agent::Outcome> {
    co_return co_await agent::files::run(creds.server, creds.token, cmd.name, cmd.args);
  };
  // The agent's restart is one more requester of the host's restart, under its busy mark.
  agent_tools.restart = [ex = runtime.executor()](std::string who, std::function<void(std::string)> on_failed)
      -> boost::asio::awaitable<std::expected<std::uint32_t, std::string>> {
    const host_restart::Runner runner{.plan = host_restart::plan(host_restart::kOs), .clock = nullptr, .executor = ex};
    co_return co_await host_restart::start(runner, std::move(who), std::move(on_failed));
  };
  // UI tasks run their control loop over the hosted planner.
  agent_tools.connect_planner = agent::ui_tasks::hosted(*agent_tools.clock);
  account::link::set_worker(agent::link_worker(std::move(agent_tools)));
  helpers.account = account::attach({.state = &state, .executor = runtime.executor()});
}

// SIGTERM and SIGINT end the event loop as the tray's "quit" does.
guint quit_on_signal(int signal, shell::App& app) {
  auto quit = [](gpointer data) -> gboolean {
    static_cast<shell::App*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  return g_unix_signal_add(signal, quit, &app);
}

}  // namespace

AppOwners::AppOwners() = default;
AppOwners::~AppOwners() { stop_in_order(); }

void AppOwners::drop_runtime_users() {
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
}

// The plays, then the renderers they parked, then the sessions this host
// serves: each stopped and waited for on the runtime, while it still runs.
void AppOwners::stop_activities() {
  if (!runtime) return;
  play::PlayContext plays{.state = state.get(), .executor = runtime->executor(), .ui = app ? play::app_ui(*app) : nullptr};
  auto stop = [](AppState* st, play::PlayContext ctx) -> boost::asio::awaitable<void> {
    co_await play::stop_all_plays(ctx);
    co_await recording::client::finish_all();
    co_await play::stop_resident_renderers(ctx);
    co_await host::stop_sessions(*st);
    co_await recording::host_side::finish_all();
  };
  runtime->block_on(stop(state.get(), std::move(plays)));
}

void AppOwners::stop_in_order() {
  if (!state) return;
  for (guint source : signal_sources) g_source_remove(source);
  signal_sources.clear();
  {
    // Dropped as a whole, so its parts stop in the order Helpers names.
    Helpers stopping = std::move(helpers);
  }
  kbdhook::linux::shut_down();
  play::controller_forwarding::shut_down();
  terminal_session::shut_down();
  forward::clear();
  forward::shut_down();
  netwatch::shut_down();
  stop_activities();
  recording::client::shut_down();
  recording::host_side::shut_down();
  // After the plays: its end quits SDL, whose audio their players use.
  controllers::SdlPads::shut_down();
  annot::shut_down();
  sharebox::shut_down();
  host::privacy::shut_down();  // a privacy screen still on gives the screens and the input back
  drop_runtime_users();
  runtime.reset();  // cancels the remaining tasks, joins the workers and the blocking pool
  host_env.reset();
  if (app) app->set_command_handler(nullptr);
  dispatcher.reset();
  app.reset();
  state.reset();
}

namespace {

// The command line's auto-connect target, kept for the page; its password
// leaves argv and the copy made here.
void take_auto_connect_target(int argc, char** argv, const quillory_base::log::Logger& log) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<AutoConnect> target = auto_connect(args);
  scrub_secret_args(argc, argv);
  for (auto& a : args) {  // the copy held the password too
    quillory_core::crypto::secure_zero({reinterpret_cast<std::uint8_t*>(a.data()), a.size()});
  }
  if (target) log->info("auto-connect target set from CLI id={} mode={}", target->id, target->mode);
  set_auto_connect_target(std::move(target));
}

// True when another instance of this user runs: it got the launch's link
// (or "show") and this one is to end.
bool handed_to_running_instance(const quillory_base::log::Logger& log) {
  if (instance::acquire().state != instance::LeaseState::Busy) return false;
  log->info("another Quillory instance is already running for this user \u2014 surfacing it");
  instance::signal_existing_instance(deep_link::from_args(deep_link::process_args()));
  return true;
}

// The shell with its quit signals, the embedded pages and the handlers of
// its windows, pages and run events; the error text when it cannot start.
std::expected<void, std::string> create_shell(AppOwners& owned, int* argc, char*** argv, const AppContext& context) {
  auto created = shell::App::create(argc, argv);
  if (!created) return std::unexpected(created.error());
  owned.app = std::move(*created);
  shell::App& app = *owned.app;
  AppState* state = owned.state.get();
  for (int signal : {SIGTERM, SIGINT}) owned.signal_sources.push_back(quit_on_signal(signal, app));
  shell::assets::register_scheme(webkit_web_context_get_default(),
                                 std::make_shared<shell::assets::AssetServer>(shell::assets::Bundle::embedded()));
  app.set_app_origins({std::string(shell::assets::kOrigin)});
  install_local_drag(app);
  app.set_builtin_acl([](const std::string& label, const std::string& cmd) { return shell::grants::allowed(label, cmd); });
  app.set_app_info({.name = context.main_window.title, .version = context.version});
  app.on_window_event([state](shell::App& a, const std::string& label, shell::WindowEvent e) {
    return on_window_event(a, *state, label, e);
  });
  // Keys of the window that armed the keyboard capture go to its play from here, not through the page.
  app.on_key([](shell::App&, const std::string& label, std::uint16_t code, bool down) {
    return io_cmds::window_key(label, code, down);
  });
  app.on_page_load([](shell::App&, const std::string& label, const std::string& url, shell::PageLoad e) {
    on_page_load(label, url, e);
  });
  app.on_run_event(on_run_event);
  return {};
}

// The async runtime of the commands and of every long-lived task, the host's
// environment on it and the dispatcher.
void start_runtime(AppOwners& owned) {
  owned.runtime = std::make_unique<quillory_base::rt::Runtime>();
  owned.host_env = host::make_app_env(*owned.app, *owned.state, owned.runtime->executor());
  owned.dispatcher = std::make_unique<commands::Dispatcher>(*owned.app, *owned.runtime, *owned.state);
}

// The three commands of this file's own area.
void install_own_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_sync("auto_connect_target", [](const commands::Call&) -> commands::Result {
    auto answer = auto_connect_target(state::app_file("config.json"), auto_connect_target());
    return answer ? commands::ok(*answer) : commands::ok_null();
  });
  dispatcher.set_sync("local_caps", [](const commands::Call& c) -> commands::Result {
    auto found = caps::local_caps(c.state());
    return found ? commands::ok(*found) : commands::ok_null();
  });
  dispatcher.set_sync("deep_link_take", [](const commands::Call&) -> commands::Result {
    auto link = deep_link::take_link();
    return link ? commands::ok(*link) : commands::ok_null();
  });
}

// Every area's commands, then the shell's calls going to the dispatcher.
void install_commands(AppOwners& owned) {
  shell::App& app = *owned.app;
  AppState& state = *owned.state;
  commands::Dispatcher* dispatcher = owned.dispatcher.get();
  commands::install_shell_commands(*dispatcher);
  commands::install_account_commands(*dispatcher);
  sharebox::install([a = &app](std::string_view name, std::string payload) { (void)events::emit_json(*a, name, std::move(payload)); },
                    owned.runtime->executor());
  recording::client::install(
      {.emit = [a = &app](std::string_view name, std::string payload) { (void)events::emit_json(*a, name, std::move(payload)); },
       .executor = owned.runtime->executor(),
       .relay_taps = play::recording_taps,
       .ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg")});
  recording::host_side::install(
      {.emit = [a = &app](std::string_view name, std::string payload) { (void)events::emit_json(*a, name, std::move(payload)); },
       .executor = owned.runtime->executor(),
       .ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg")});
  utility_commands::install_utility_commands(*dispatcher);
  controllers::install_controller_commands(*dispatcher);
  // The focus as the window-focus tracking last recorded it (off the GTK thread).
  const io_cmds::WindowFocused focused = [](const std::string& label) -> std::optional<bool> {
    std::lock_guard lock(win_focus_mutex());
    return win_focus().has(label);
  };
  const io_cmds::WindowOf window_of = [](std::uint64_t play_id) { return session_windows_owner(play_id); };
  io_cmds::install_capture_commands(*dispatcher, focused, window_of);
  io_cmds::install_input_commands(*dispatcher, focused, window_of);
  io_cmds::install_mic_commands(*dispatcher);
  io_cmds::install_window_commands(*dispatcher);
  io_cmds::install_chat_commands(*dispatcher);
  io_cmds::install_clipboard_commands(*dispatcher);
  host_restart::install_commands(*dispatcher);
  files_window::install_commands(*dispatcher);
  recording::install_commands(*dispatcher, logging::open_dir);
  remote_terminal::install_commands(*dispatcher);
  terminal_session::install_commands(*dispatcher);
  forward::install_commands(*dispatcher);
  guest_link::install_commands(*dispatcher);
  terminal_session::install();
  avatar::install_commands(*dispatcher);
  annot::install_commands(*dispatcher);
  fs_browse::install_commands(*dispatcher);
  sharebox::install_commands(*dispatcher);
  clipboard::install_commands(*dispatcher);
  dragdrop::install_commands(*dispatcher);
  auth::install_auth_commands(*dispatcher);
  connections::install_commands(*dispatcher);
  native_view::install_native_view_commands(*dispatcher);
  peer_passwords::install_commands(*dispatcher);
  play::install_play_commands(*dispatcher);
  session_cmds::install_session_commands(*dispatcher);
  session_windows::install_session_window_commands(*dispatcher, app, state, owned.runtime->executor());
  host::install_link_commands(*dispatcher, *owned.host_env);
  host::install_commands(*dispatcher, app, state, *owned.runtime, *owned.host_env);
  install_own_commands(*dispatcher);
  app.set_command_handler([dispatcher](shell::IpcCall& call) { return dispatcher->dispatch(call); });
  app.set_external_opener(open_externally);
}

// The main window, sized for the page; the error text when it cannot be made.
std::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context) {
  if (auto made = app.create_window(context.main_window); !made) {
    return std::unexpected(std::string(shell::error_text(made.error())));
  }
  fit_main_window(app);
  return {};
}

// The GTK event loop until the app quits; its exit code. Test builds also
// let end-to-end tests steer the web views through the page driver's socket.
int run_event_loop(shell::App& app, const quillory_base::log::Logger& log) {
#if QUILLORY_PAGE_DRIVER_BUILT
  std::unique_ptr<shell::PageDriver> page_driver;
  if (const char* path = std::getenv(shell::PageDriver::kEnv); path != nullptr && *path != '\0') {
    auto started = shell::PageDriver::start(app, path);
    if (started) {
      page_driver = std::move(*started);
      log->info("page driver: listening");
    } else {
      log->error("page driver: {}", started.error());
    }
  }
#else
  (void)log;
#endif
  return app.run();
}

// What the shell's own start failed with, as the user sees it.
constexpr int kShellFailed = 101;
constexpr int kSetupFailed = 1;

int shell_failed(const std::string& text) {
  std::fprintf(stderr, "error while running Quillory: %s\n", text.c_str());
  return kShellFailed;
}

}  // namespace

int run(int argc, char** argv) {
  logging::init();
  auto log = quillory_base::log::get(kTarget);
  log->info("Quillory starting version={}", quillory_base::kVersion);
  take_auto_connect_target(argc, argv, log);
  if (handed_to_running_instance(log)) return 0;

  AppOwners owned;
  const AppContext context = build_context_on_big_stack();
  if (auto made = create_shell(owned, &argc, &argv, context); !made) return shell_failed(made.error());
  start_runtime(owned);
  install_commands(owned);
  if (auto opened = open_main_window(*owned.app, context); !opened) return shell_failed(opened.error());
  lend_to_account(*owned.app, *owned.state, *owned.runtime, owned.helpers);
  auto tray = setup(*owned.app, *owned.state, context, owned.helpers);
  if (!tray) {
    log->error("setup: {} \u2014 the app does not start", tray.error());
    return kSetupFailed;
  }
  const int code = run_event_loop(*owned.app, log);

  tray->reset();
  owned.stop_in_order();
  log->info("exit: stopped code={} threads={}", code, fmt::join(thread_names(), ","));
  return code;
}

}  // namespace quillory::lifecycle
