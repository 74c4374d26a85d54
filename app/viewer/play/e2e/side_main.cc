// One side of the first-view test: an app engine on its own display, in its
// own network namespace, with its own configuration folder. It does what the
// app does at start (settings, account, the local capability probe, the
// shell without windows) and then runs the engine functions exactly as the
// command bodies do (go_online, start_remote_play, stop_stream), steered by
// lines on standard input:
//
//   online                          → "online <grouped id>" or "online-err <text>",
//                                     then "port <node port>" and "password <one-time password>"
//   play\t<target>\t<password>\t<game 0|1>
//                                   → "play-ok <PlayInfo JSON>" or "play-err <text>"
//   connect\t<target>               → "connected <relay|direct>" or "connect-err <text>": the
//                                     connect procedure alone, as a play's start runs it
//   key\t<id>\t<code>               → "keyed <id>": a press and a release of the key, as the
//                                     input_key command hands them to play <id>
//   stop <id>                       → "stopped <id>"
//   resident                        → "resident <renderers parked>"
//   password                        → "password <one-time password now>"
//   quit (or the end of the input)  → the program ends
//
// UI events of interest are written as "event <name> <payload>". Logs go to
// standard error; standard output carries only these lines.
#include <gtk/gtk.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/hosting/app_env.h"
#include "app/host/hosting/handlers/stream.h"
#include "app/host/hosting/host.h"
#include "app/shared/account/account.h"
#include "app/shared/caps/caps.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/machine/service.h"
#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "app/shared/util/play_channels.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/connect/connect.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/start.h"
#include "app/viewer/play/stop.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/config.h"

#include <X11/Xlib.h>  // last: its macros

// Partial designated initialisers, as the command bodies write them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace quillory_base::short_names;
using namespace quillory;

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The events a viewer's or a host's test looks at.
constexpr const char* kEvents[] = {"conn-phase", "play-ready", "play-ended", "play-decoder", "local-caps",
                                   "node-port",  "host-stats", "chat-msg"};

class Side {
 public:
  Side(shell::App& app, state::AppState& state, rt::Runtime& runtime, clipboard::os::Clipboard& os_clipboard,
       clipboard::client::Plays& clipboard, io_cmds::Capture& capture)
      : app_(app),
        state_(state),
        runtime_(runtime),
        clipboard_(clipboard),
        capture_(capture),
        host_env_(host::make_app_env(app, state, runtime.executor(), os_clipboard)) {}

  void online() {
    // As the go_online command body: the session's stream handler is the X11 stream start.
    host::GoOnlineOptions options;
    options.make_on_stream = host::handlers::make_on_stream;
    options.host_env = host_env_.get();
    auto id = runtime_.block_on(host::go_online(app_, state_, runtime_, std::move(options)));
    if (!id) return say("online-err " + id.error());
    say("online " + *id);
    say("port " + std::to_string(state_.published_port.load()));
    say("password " + state_.one_time_password.get());
  }

  void play(const std::vector<std::string>& f) {
    // As the start_remote_play command body.
    play::StartArgs args{.target = f.size() > 1 ? f[1] : "", .codec = "auto", .encoder = "auto",
                         .game_mode = f.size() > 3 && f[3] == "1"};
    if (f.size() > 2 && !f[2].empty()) args.password = f[2];
    play::StartOptions options{.prompter = auth::app_prompter(app_, state_)};
    // As the command body, whose plays keep their clipboard state in the app's.
    play::PlayContext ctx = context();
    ctx.clipboard = &clipboard_;
    ctx.shareboxes = &host_env_->shareboxes();
    auto info = runtime_.block_on(play::start_remote_play(std::move(ctx), std::move(args), std::move(options)));
    if (!info) return say("play-err " + info.error());
    say("play-ok " + json::write(*info));
  }

  void connect(const std::string& target) {
    std::shared_ptr<quillory_core::connection::node::Node> node;
    {
      std::lock_guard lock(state_.node_mu);
      node = state_.node;
    }
    std::shared_ptr<quillory_core::discovery::Discovery> discovery;
    {
      std::lock_guard lock(state_.discovery_mu);
      discovery = state_.discovery;
    }
    std::string relay;
    quillory_core::config::NetworkMode mode;
    {
      std::lock_guard lock(state_.config_mu);
      relay = state_.config.relay;
      mode = state_.config.network_mode;
    }
    auto c = runtime_.block_on(connect::connect_target(state_, node, relay, target, discovery, mode));
    if (!c) return say("connect-err " + c.error());
    say(std::string("connected ") + (c->session.via_relay() ? "relay" : "direct"));
  }

  void key(std::uint64_t id, std::uint32_t code) {
    namespace wire = quillory_core::service::wire;
    for (const bool down : {true, false})
      runtime_.block_on(util::forward(state_, id, wire::InputEvent(wire::event::Key{.code = code, .down = down})));
    say("keyed " + std::to_string(id));
  }

  void stop(std::uint64_t id) {
    runtime_.block_on(play::stop_stream(context(), id));
    say("stopped " + std::to_string(id));
  }

  void password() { say("password " + state_.one_time_password.get()); }

  // As the app's end: the plays, their parked renderers and tasks, the
  // clipboard's watches and pastes and the records' sessions, then the node,
  // all while the runtime runs (a task kept past it holds a strand of the
  // gone runtime).
  asio::awaitable<void> stop() {
    play::PlayContext ctx = context();
    ctx.clipboard = &clipboard_;
    co_await play::stop_all_plays(ctx);
    co_await play::stop_resident_renderers(ctx);
    co_await state_.play_tasks.stop();
    co_await clipboard_.stop();
    clipboard_.clear();
    co_await host::stop_node_tasks(state_);
  }

  void resident() {
    std::size_t n = 0;
    {
      std::lock_guard lock(state_.resident_mu);
      n = state_.resident.size();
    }
    say("resident " + std::to_string(n));
  }

 private:
  play::PlayContext context() { return {.state = &state_, .executor = runtime_.executor(), .ui = play::app_ui(app_, capture_)}; }

  shell::App& app_;
  state::AppState& state_;
  rt::Runtime& runtime_;
  clipboard::client::Plays& clipboard_;
  io_cmds::Capture& capture_;
  std::unique_ptr<auth::HostEnv> host_env_;  // the sessions' admission, as the app's
};

void serve_commands(Side& side, shell::App& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto f = split(line, '\t');
    if (line == "quit") break;
    if (line == "online") {
      side.online();
    } else if (!f.empty() && f[0] == "play") {
      side.play(f);
    } else if (!f.empty() && f[0] == "connect" && f.size() == 2) {
      side.connect(f[1]);
    } else if (!f.empty() && f[0] == "key" && f.size() == 3) {
      side.key(std::stoull(f[1]), static_cast<std::uint32_t>(std::stoul(f[2])));
    } else if (line.starts_with("stop ")) {
      side.stop(std::stoull(line.substr(5)));
    } else if (line == "resident") {
      side.resident();
    } else if (line == "password") {
      side.password();
    } else {
      say("error unknown command");
    }
  }
  auto main_thread = app.main_thread();
  (void)main_thread->post([&app] { app.exit(0); });
}

}  // namespace

int main() {
  XInitThreads();  // as the app: X connections from several threads
  quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  auto created = shell::App::create(nullptr, nullptr);
  if (!created) {
    std::fprintf(stderr, "side: no shell: %s\n", created.error().c_str());
    return 1;
  }
  shell::App& app = **created;
  account::Account side_account;  // before the state, which points to it
  state::AppState state;
  state.account = &side_account;
  // No desktop service here: the machine identity is this side's own.
  state.machine.set_backend(nullptr);
  {
    auto config = quillory_core::config::Config::load(state::app_file("config.json"));
    std::lock_guard lock(state.config_mu);
    state.config = std::move(config);
  }
  account::init(*state.account, state);
  for (const char* name : kEvents) {
    app.listen(name, [name = std::string(name)](const std::string& payload) { say("event " + name + " " + payload); });
  }
  auto caps_probe = caps::spawn_startup_probe(app, state);
  int code = 0;
  {
    io_cmds::Capture capture;  // the keyboard capture the plays' renderer readers report to; outlives them
    clipboard::os::Clipboard os_clipboard;  // the desktop's, which the plays and the host's side use
    // Outlives the runtime, whose watches use it.
    clipboard::client::Plays clipboard(os_clipboard, state.private_tmp);
    rt::Runtime runtime({.worker_threads = 3});
    Side side(app, state, runtime, os_clipboard, clipboard, capture);
    std::thread commands([&] { serve_commands(side, app); });
    code = app.run();
    commands.join();
    runtime.block_on(side.stop());
  }
  return code;
}
