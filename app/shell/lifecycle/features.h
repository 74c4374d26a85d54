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
namespace quillory::native_view::windows {
class Windows;
}
namespace quillory::session_windows {
class SessionWindows;
}
namespace quillory::clipboard::client {
class Plays;
}
namespace quillory::dragdrop::client {
class Drags;
}
namespace quillory::dragdrop::x11::local {
class Source;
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
// ends, the parked renderers, then the plays' records in `clipboard`
// (ViewerClipboard::plays), where the plays it starts keep their clipboard;
// their drag offers go to `drags` (ViewerDrags::drags).
std::unique_ptr<Feature> plays(AppOwners& owners, clipboard::client::Plays& clipboard,
                               dragdrop::client::Drags& drags);

// ---- the features that stop before the plays

// The network watch thread.
std::unique_ptr<Feature> network_watch();
// Every running port forward.
std::unique_ptr<Feature> forwards();
// The terminal-only sessions.
std::unique_ptr<Feature> terminal_sessions();
// The controller forwarding, which feeds the plays' input.
std::unique_ptr<Feature> controller_forwarding();
// The viewer's inputs with the keyboard capture, which feeds the plays' input;
// `windows` (PlayWindows::windows) tells the window that owns a play.
std::unique_ptr<Feature> inputs(const native_view::windows::Windows& windows);

// ---- the features with nothing to stop

// The plays' session windows with the native views' tables of the plays
// shown in a window of their own and of those whose window is closing
// (session_windows::SessionWindows): their commands (native_view_rect,
// mac_video_rect and the session windows') and the shell's window events,
// whose close requests of those windows are theirs. Built first, it is
// destroyed last: after the runtime, whose tasks (the transfers, the close
// tasks) use them, and after the features handed its tables; its destructor
// takes the window events back.
class PlayWindows final : public Feature {
 public:
  PlayWindows();
  ~PlayWindows() override;

  void install(const Wiring& w) override;
  // The tables, for the features built after this one.
  const native_view::windows::Windows& windows() const;

 private:
  std::unique_ptr<session_windows::SessionWindows> sessions_;
  shell::App* events_of_ = nullptr;  // the shell whose window events it took; none until installed
};

// The shell's own commands, the utilities and this folder's three commands.
std::unique_ptr<Feature> shell_commands();
// The viewer's saved peer passwords and their merge into the vault.
std::unique_ptr<Feature> peer_passwords_feature();
// The viewer's clipboard of each play (clipboard::client::Plays) and its
// commands (clip_take, clip_cancel). Built before the features handed its
// records (the drags, the plays), it is destroyed after them and after the
// runtime, whose tasks (the watches, the pastes, the takes) use them; the
// plays' stop drops the records while the runtime still runs.
class ViewerClipboard final : public Feature {
 public:
  ViewerClipboard();
  ~ViewerClipboard() override;

  void install(const Wiring& w) override;
  // The records, for the features built after this one.
  clipboard::client::Plays& plays() { return *plays_; }

 private:
  std::unique_ptr<clipboard::client::Plays> plays_;
};

// The files window and the file browser.
std::unique_ptr<Feature> transfers();
// The viewer's drag and drop: its drag-outs' records, which its commands,
// the plays' DragOffers and the local drags' ends reach, and the desktop's
// local drag source they start their drags with; `clipboard`
// (ViewerClipboard::plays) holds the plays' host features and data
// channels. Built before the plays it is handed to, it is destroyed after
// them and after the runtime, whose tasks (the watchdogs) use the records
// and whose end has cancelled the fetches that the local source's pull
// threads wait on before it joins them. Its stop closes the records to the
// local drags' late ends (a drag the closing windows end).
class ViewerDrags final : public Feature {
 public:
  explicit ViewerDrags(clipboard::client::Plays& clipboard);
  ~ViewerDrags() override;

  void install(const Wiring& w) override;
  void stop() override;
  // The records, for the features built after this one.
  dragdrop::client::Drags& drags() { return *drags_; }

 private:
  clipboard::client::Plays& clipboard_;  // the viewer clipboard feature's, which outlives this
  std::unique_ptr<dragdrop::x11::local::Source> local_;  // outlives the drags it is installed in
  std::unique_ptr<dragdrop::client::Drags> drags_;
};
// The AI agent: its badge window and the account link's worker.
std::unique_ptr<Feature> agent_feature();

}  // namespace quillory::lifecycle
