#pragma once

// The features of the app, each one object (feature.h): run.cc lists them in
// the order they are built, which is the reverse of the order they stop. A
// feature that owns nothing to stop only installs its commands and hooks.
//
//   FeatureList features;
//   features.add(forwards());
//   …
//   features.install(Wiring{.app = app, .state = state, …});
//
// Most wrap a module whose tables and tasks are still process-wide: the
// feature installs it and, at its stop, calls the module's own end.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell/lifecycle/feature.h"

namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}
namespace quillory::commands {
class Dispatcher;
}
namespace quillory::auth {
class HostEnv;
}
namespace quillory_base::rt {
class Runtime;
}

namespace quillory::lifecycle {

struct AppOwners;
struct Helpers;

// What the features are installed with: the running app's parts, which
// outlive every feature's stop.
struct Wiring {
  shell::App& app;
  state::AppState& state;
  quillory_base::rt::Runtime& runtime;
  auth::HostEnv& host_env;
  commands::Dispatcher& dispatcher;
  Helpers& helpers;  // the account's lending, stopped with the helpers

  // Sends a UI event to every window; a failure is ignored.
  std::function<void(std::string_view name, std::string payload_json)> emitter() const;
  boost::asio::any_io_executor executor() const;
};

// ---- the features that stop after the plays and the hosted sessions

// The state's node, beacon and port mapping: dropped, so nothing is sent on
// the way out; the last to stop before the runtime goes.
std::unique_ptr<Feature> network_presence(AppOwners& owners);
// The account's hooks into the shell (events, the main window,
// notifications) and its own modules (vault, tunnels, link), its commands
// and the app it is lent.
std::unique_ptr<Feature> account_feature();
// The privacy screen of the host's environment: a screen still on gives the
// screens and the input back.
std::unique_ptr<Feature> privacy_screen(AppOwners& owners);
// The shared boxes of files: the resender and the running sends.
std::unique_ptr<Feature> shareboxes();
// The host's annotations: the ticker.
std::unique_ptr<Feature> annotations();
// The game controllers: the controller thread, whose end quits SDL (the
// plays' audio players use it, so it stops after them).
std::unique_ptr<Feature> controllers_feature();
// The host's and the viewer's recordings: what is left of them once their
// ends are written.
std::unique_ptr<Feature> host_recordings();
std::unique_ptr<Feature> viewer_recordings();
// The audit queue, saved again: the ends of the plays, sessions and
// recordings are audited after the exit event saved it.
std::unique_ptr<Feature> audit_queue();

// ---- the plays and the hosted sessions, stopped on the runtime

// The hosted sessions with their children, then the host's recordings' ends.
std::unique_ptr<Feature> hosting(AppOwners& owners);
// Every play (stop_stream, then each loop's Bye), the viewer's recordings'
// ends, then the parked renderers.
std::unique_ptr<Feature> plays(AppOwners& owners);

// ---- the features that stop before the plays

// The network watch thread.
std::unique_ptr<Feature> network_watch();
// Every running port forward.
std::unique_ptr<Feature> forwards();
// The terminal-only sessions.
std::unique_ptr<Feature> terminal_sessions();
// The controller forwarding, which feeds the plays' input.
std::unique_ptr<Feature> controller_forwarding();
// The viewer's inputs with the keyboard capture, which feeds the plays' input.
std::unique_ptr<Feature> inputs();

// ---- the features with nothing to stop

// The shell's own commands, the utilities and this folder's three commands.
std::unique_ptr<Feature> shell_commands();
// The viewer's saved peer passwords and their merge into the vault.
std::unique_ptr<Feature> peer_passwords_feature();
// The clipboard, the files window and the file browser.
std::unique_ptr<Feature> transfers();
// The viewer's drag-outs and the drop of files, with the desktop's local drag.
std::unique_ptr<Feature> viewer_drags();
// The AI agent: its badge window and the account link's worker.
std::unique_ptr<Feature> agent_feature();

}  // namespace quillory::lifecycle
