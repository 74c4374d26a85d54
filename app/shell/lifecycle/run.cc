#include "app/shell/lifecycle/run.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/ranges.h>
#include <glib-unix.h>

#include "app/host/auth/host_env.h"
#include "app/host/hosting/app_env.h"
#include "app/shared/logging/logging.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/lifecycle/features.h"
#include "app/shell/lifecycle/shell_start.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/version.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kTarget[] = "quillory::lifecycle";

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

// SIGTERM and SIGINT end the event loop as the tray's "quit" does.
guint quit_on_signal(int signal, shell::App& app) {
  auto quit = [](gpointer data) -> gboolean {
    static_cast<shell::App*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  return g_unix_signal_add(signal, quit, &app);
}

// The features in the order they are built: they stop in the reverse order,
// after the signal handlers and the helpers and before the runtime goes.
void build_features(AppOwners& owned) {
  FeatureList& f = owned.features;
  // First, so that it is destroyed last: the controllers' lock tables, which
  // the keyboard capture's threads, the session windows' close tasks, the
  // plays and their forwarding read or clear.
  auto controller_locks = std::make_unique<Controllers>();
  controllers::Locks& locks = controller_locks->locks();
  controllers::PadService& pads = controller_locks->pads();
  owned.pads = &pads;
  f.add(std::move(controller_locks));
  // Next, so that it is destroyed after the rest: the keyboard capture with the
  // windows' focus, which the shell's keys and window events, the session
  // windows, the local drags and the inputs reach.
  auto keyboard_capture = std::make_unique<KeyboardCapture>();
  io_cmds::Capture& capture = keyboard_capture->capture();
  owned.capture = &capture;
  WindowFocus& focus = keyboard_capture->focus();
  f.add(std::move(keyboard_capture));
  // Next, so that it is destroyed after the rest: the session windows with
  // their tables, which the inputs are handed and the shell's window events reach,
  // and the terminal-only sessions' slot, which the terminal sessions fill.
  auto play_windows = std::make_unique<PlayWindows>(capture, focus, locks);
  const native_view::windows::Windows& windows = play_windows->windows();
  remote_terminal::TerminalOnlyTable& terminal_only = play_windows->terminal_only();
  f.add(std::move(play_windows));
  // Before the drags and the plays it is handed to, so that it is destroyed
  // after them: the viewer's clipboard of each play, whose records the
  // plays' stop drops.
  auto viewer_clipboard = std::make_unique<ViewerClipboard>(*owned.clipboard, owned.state->private_tmp);
  clipboard::client::Plays& clipboard = viewer_clipboard->plays();
  f.add(std::move(viewer_clipboard));
  // Their commands and hooks only; nothing of theirs to stop.
  f.add(shell_commands(owned.auto_connect, owned.deep_links));
  f.add(account_feature());
  f.add(peer_passwords_feature());
  f.add(transfers());
  // Before the plays, which it is handed to: the viewer's drag-outs.
  auto viewer_drags = std::make_unique<ViewerDrags>(clipboard, focus, owned.state->private_tmp);
  dragdrop::client::Drags& drags = viewer_drags->drags();
  f.add(std::move(viewer_drags));
  f.add(agent_feature(*owned.clipboard));
  // What the plays and the hosted sessions use until their end, stopped
  // after them from the bottom up: the recordings once their ends are
  // written, the controller thread (its end quits SDL, whose audio the
  // plays' players use), the annotation ticker, the shared boxes, the
  // privacy screen, and last the state's node, beacon and port mapping.
  f.add(network_presence(owned));
  f.add(privacy_screen(owned));
  f.add(shareboxes(owned));
  f.add(annotations(owned));
  f.add(sdl_pads(pads));
  f.add(host_recordings());
  // Before the plays it is handed to: the viewer's recordings, whose ends
  // the plays' stop writes.
  auto viewer_recordings = std::make_unique<ViewerRecordings>();
  ViewerRecordings& recordings = *viewer_recordings;
  f.add(std::move(viewer_recordings));
  f.add(audit_queue(owned));
  // Stopped and waited for on the runtime, while it still runs: every play
  // with its recording, the parked renderers and its clipboard records, then
  // every hosted session.
  f.add(hosting(owned));
  // Listed below, so that it stops before the plays it is handed to.
  auto controller_forwarding = std::make_unique<ControllerForwarding>(pads);
  f.add(plays(owned, clipboard, drags, controller_forwarding->loops(), recordings, locks, capture));
  // What feeds the plays or runs beside them, stopped first from the bottom
  // up: the keyboard capture and the controller forwarding, which feed the
  // plays' input, the terminal sessions, the forwards, the network watch.
  f.add(network_watch());
  f.add(forwards());
  f.add(terminal_sessions(terminal_only));
  f.add(std::move(controller_forwarding));
  f.add(inputs(windows, capture, focus, locks, *owned.clipboard));
}

}  // namespace

AppOwners::AppOwners(std::optional<AutoConnect> target) : auto_connect(std::move(target)) {
  state->audit_watch = audit_watch.get();
  state->account = account.get();
  build_features(*this);
}
AppOwners::~AppOwners() { stop_in_order(); }

void AppOwners::stop_in_order() {
  if (!state) return;
  for (guint source : signal_sources) g_source_remove(source);
  signal_sources.clear();
  {
    // Dropped as a whole, so its parts stop in the order Helpers names.
    Helpers stopping = std::move(helpers);
  }
  features.stop();
  if (dispatcher) dispatcher->stop();  // the async commands still running, before the runtime they run on
  runtime.reset();  // cancels the remaining tasks, joins the workers and the blocking pool
  host_env.reset();
  if (app) app->set_command_handler(nullptr);
  dispatcher.reset();
  features.clear();  // takes back their hooks, which reach the shell
  app.reset();
  clipboard.reset();  // its helper threads stop and are joined
  state->audit_watch = nullptr;
  audit_watch.reset();
  state->account = nullptr;
  state.reset();
}

namespace {

// The command line's auto-connect target, which the owners keep for the page.
void log_auto_connect_target(const std::optional<AutoConnect>& target, const quillory_base::log::Logger& log) {
  if (target) log->info("auto-connect target set from CLI id={} mode={}", target->id, target->mode);
}

// True when another instance of this user runs: it got the launch's link
// (or "show") and this one is to end.
bool handed_to_running_instance(const quillory_base::log::Logger& log, const std::optional<std::string>& link) {
  if (instance::acquire().state != instance::LeaseState::Busy) return false;
  log->info("another Quillory instance is already running for this user \u2014 surfacing it");
  instance::signal_existing_instance(link);
  return true;
}

// The async runtime of the commands and of every long-lived task, the host's
// environment on it and the dispatcher.
void start_runtime(AppOwners& owned) {
  owned.runtime = std::make_unique<quillory_base::rt::Runtime>();
  owned.host_env = host::make_app_env(*owned.app, *owned.state, owned.runtime->executor(), *owned.clipboard);
  owned.dispatcher = std::make_unique<commands::Dispatcher>(*owned.app, *owned.runtime, *owned.state);
}

// The shell with its quit signals; the error text when it cannot start.
std::expected<void, std::string> create_shell(AppOwners& owned, int* argc, char*** argv, const AppContext& context) {
  auto made = make_shell(argc, argv, context, *owned.state);
  if (!made) return std::unexpected(made.error());
  owned.app = std::move(*made);
  for (int signal : {SIGTERM, SIGINT}) owned.signal_sources.push_back(quit_on_signal(signal, *owned.app));
  return {};
}

// Every feature's commands and hooks, then the shell's calls going to the dispatcher.
void install_features(AppOwners& owned) {
  owned.features.install(Wiring{.app = *owned.app,
                                .state = *owned.state,
                                .account = *owned.account,
                                .runtime = *owned.runtime,
                                .host_env = *owned.host_env,
                                .dispatcher = *owned.dispatcher,
                                .helpers = owned.helpers});
  commands::Dispatcher* dispatcher = owned.dispatcher.get();
  owned.app->set_command_handler([dispatcher](shell::IpcCall& call) { return dispatcher->dispatch(call); });
  owned.app->set_external_opener(open_externally);
}

// What the shell's own start failed with, as the user sees it.
constexpr int kShellFailed = 101;
constexpr int kSetupFailed = 1;

int shell_failed(const std::string& text) {
  std::fprintf(stderr, "error while running Quillory: %s\n", text.c_str());
  return kShellFailed;
}

}  // namespace

int run(int argc, char** argv, CommandLine command_line) {
  logging::init();
  auto log = quillory_base::log::get(kTarget);
  log->info("Quillory starting version={}", quillory_base::kVersion);
  log_auto_connect_target(command_line.target, log);
  if (handed_to_running_instance(log, command_line.link)) return 0;

  AppOwners owned(std::move(command_line.target));
  const AppContext context = build_context_on_big_stack();
  if (auto made = create_shell(owned, &argc, &argv, context); !made) return shell_failed(made.error());
  start_runtime(owned);
  install_features(owned);
  if (auto opened = open_main_window(*owned.app, context); !opened) return shell_failed(opened.error());
  auto tray =
      setup(*owned.app, *owned.state, context, owned.helpers, *owned.pads, *owned.capture, owned.deep_links,
            command_line.link, owned.auto_connect);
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