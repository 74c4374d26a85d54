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
// A feature owns its module's tables and tasks, or is handed them by the
// owners (the state, the account, the host environment), and ends what it
// started at its stop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell/lifecycle/feature.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::account {
class Account;
}
namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}
namespace quillory::commands {
class Dispatcher;
}
namespace quillory::deep_link {
class Pending;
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
namespace quillory::controllers {
class Locks;
class PadService;
}
namespace quillory::io_cmds {
class Capture;
}
namespace quillory::session_windows {
class SessionWindows;
}
namespace quillory::clipboard::client {
class Plays;
}
namespace quillory::clipboard::os {
struct Clipboard;
}
namespace quillory::dragdrop::client {
class Drags;
}
namespace quillory::dragdrop::x11::local {
class Source;
}
namespace quillory::private_tmp {
class PrivateTmp;
}
namespace quillory::recording::client {
class Recordings;
}
namespace quillory::audit_watch {
class Watch;
}
namespace quillory::play::controller_forwarding {
class Forwarding;
}

namespace quillory::lifecycle {

struct AppOwners;
struct AutoConnect;
struct Helpers;

// What the features are installed with: the running app's parts, which
// outlive every feature's stop.
struct Wiring {
  shell::App& app;
  state::AppState& state;
  account::Account& account;  // the app's account (AppState::account)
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
// The share boxes of files, its host environment's: the commands, and the
// resender and the running sends stopped.
std::unique_ptr<Feature> shareboxes(AppOwners& owners);
// The host's annotations, its host environment's: the commands, and the
// ticker stopped.
std::unique_ptr<Feature> annotations(AppOwners& owners);
// The stop of the game controllers' thread of `pads` (Controllers::pads),
// whose end quits SDL (the plays' audio players use it, so it stops after
// them).
std::unique_ptr<Feature> sdl_pads(controllers::PadService& pads);
// The host's recordings' command; the recordings are the host
// environment's, which the hosting feature stops.
std::unique_ptr<Feature> host_recordings();
// The viewer's recordings of its plays (recording::client::Recordings), made
// when it is installed, with their commands and the audit watch's end of a
// play reaching them. Built before the plays it is handed to, it is
// destroyed after them and after the runtime, whose tasks use them; the
// plays' stop writes their ends and stops their tasks, its own stop takes
// the play-end hook back.
class ViewerRecordings final : public Feature {
 public:
  ViewerRecordings();
  ~ViewerRecordings() override;

  void install(const Wiring& w) override;
  void stop() override;
  // The recordings, for the plays; none before it is installed.
  recording::client::Recordings* recordings() { return recordings_.get(); }

 private:
  std::unique_ptr<recording::client::Recordings> recordings_;
  audit_watch::Watch* watch_ = nullptr;  // the state's, whose play-end hook it set; none until installed
};
// The audit queue of the owners' audit watch (AppOwners::audit_watch, which
// outlives the features): started with the account's audit, saved again at
// the stop, as the ends of the plays, sessions and recordings are audited
// after the exit event saved it.
std::unique_ptr<Feature> audit_queue(AppOwners& owners);

// ---- the plays and the hosted sessions, stopped on the runtime

// The hosted sessions with their children, then the host's recordings (the
// host environment's): their ends, then their tasks.
std::unique_ptr<Feature> hosting(AppOwners& owners);
// Every play (stop_stream, then each loop's Bye), the viewer's recordings
// (`recordings`, their ends, then their tasks), the parked renderers, then
// the plays' records in `clipboard`
// (ViewerClipboard::plays), where the plays it starts keep their clipboard;
// their drag offers go to `drags` (ViewerDrags::drags) and their controller
// forwarding runs in `forwarding` (ControllerForwarding::loops).
// Their forwarding reads and their stop drops their bindings in `locks`
// (Controllers::locks); their renderers' status readers drive `capture`
// (KeyboardCapture::capture).
std::unique_ptr<Feature> plays(AppOwners& owners, clipboard::client::Plays& clipboard,
                               dragdrop::client::Drags& drags, play::controller_forwarding::Forwarding& forwarding,
                               ViewerRecordings& recordings, controllers::Locks& locks, io_cmds::Capture& capture);

// ---- the features that stop before the plays

// The network watch thread of the state (state::AppState::network_watch).
std::unique_ptr<Feature> network_watch();
// Every running port forward.
std::unique_ptr<Feature> forwards();
// The terminal-only sessions, installed in `only` (PlayWindows::terminal_only,
// which outlives this) and taken back from it at stop.
std::unique_ptr<Feature> terminal_sessions(remote_terminal::TerminalOnlyTable& only);
// The plays' controller forwarding loops, which feed the plays' input from
// `pads` (Controllers::pads). Made before the plays it is handed to but
// listed after them, so that its stop ends and joins every loop (without
// their rumble stop) before the plays stop; the plays hold it only in their
// commands, which go with the dispatcher before any feature is destroyed.
class ControllerForwarding final : public Feature {
 public:
  explicit ControllerForwarding(controllers::PadService& pads);
  ~ControllerForwarding() override;

  void stop() override;
  // The loops, for the plays.
  play::controller_forwarding::Forwarding& loops() { return *loops_; }

 private:
  std::unique_ptr<play::controller_forwarding::Forwarding> loops_;
};
// The viewer's inputs with the keyboard capture, which feeds the plays' input;
// `windows` (PlayWindows::windows) tells the window that owns a play, `focus`
// (KeyboardCapture::focus) whether a window has the focus. Its stop disarms
// `capture` (KeyboardCapture::capture) and joins its threads. The capture
// routes a locked device by `locks` (Controllers::locks). The clipboard
// text commands read and write `clipboard` (AppOwners::clipboard, which
// outlives the features).
std::unique_ptr<Feature> inputs(const native_view::windows::Windows& windows, io_cmds::Capture& capture,
                                const WindowFocus& focus, const controllers::Locks& locks,
                                clipboard::os::Clipboard& clipboard);

// ---- the features with nothing to stop

// The controller commands, the lock tables that bind a controller or a
// keyboard/mouse device to one play (controllers::Locks) and the controller
// service (controllers::PadService, which "SDL pads" stops). Built and listed
// before every other feature, it is destroyed last: after the runtime and
// the dispatcher, whose commands and plays' stops use the tables, after the
// keyboard capture and the session windows, whose threads and close tasks
// read or clear them, and after the helpers' pad watcher and the forwarding
// loops, which read the service.
class Controllers final : public Feature {
 public:
  Controllers();
  ~Controllers() override;

  void install(const Wiring& w) override;
  // The lock tables, for the features built after this one.
  controllers::Locks& locks() { return *locks_; }
  // The controller service, for the features built after this one and the
  // set-up's pad watcher.
  controllers::PadService& pads() { return *pads_; }

 private:
  std::unique_ptr<controllers::Locks> locks_;
  // After the tables: the controller thread reads the settings of each rumble request.
  std::unique_ptr<controllers::PadService> pads_;
};

// The keyboard capture (io_cmds::Capture): the play and window that armed it,
// its tables and its threads, the shell's keys, which go to the armed play
// from the window that owns it, and which windows have the focus
// (WindowFocus), which the window events record. Built right after the
// controllers, it is destroyed after the rest of the features: after the
// runtime and the dispatcher, whose commands use both, and
// after the play windows' window events and the local drags, which reach
// them; its destructor takes the keys back. The inputs feature, which it is handed to, stops its threads before
// the plays stop.
class KeyboardCapture final : public Feature {
 public:
  KeyboardCapture();
  ~KeyboardCapture() override;

  void install(const Wiring& w) override;
  // The capture, for the features built after this one.
  io_cmds::Capture& capture() { return *capture_; }
  // The windows' focus, for the features built after this one.
  WindowFocus& focus() { return focus_; }

 private:
  WindowFocus focus_;
  std::unique_ptr<io_cmds::Capture> capture_;
  shell::App* keys_of_ = nullptr;  // the shell whose keys it took; none until installed
};

// The plays' session windows with the native views' tables of the plays
// shown in a window of their own and of those whose window is closing
// (session_windows::SessionWindows): their commands (native_view_rect,
// mac_video_rect and the session windows') and the shell's window events,
// whose close requests of those windows are theirs. Built right after the
// keyboard capture, it is destroyed after the other features: after the
// runtime, whose tasks (the transfers) use them, and after the features
// handed its tables; its stop ends the close tasks, and its destructor takes
// the window events back.
class PlayWindows final : public Feature {
 public:
  // `capture` and `focus` (KeyboardCapture::capture, ::focus), which the
  // window events reach, outlive this.
  // `locks` (Controllers::locks) outlives the close tasks that clear a play's bindings.
  PlayWindows(io_cmds::Capture& capture, WindowFocus& focus, controllers::Locks& locks);
  ~PlayWindows() override;

  void install(const Wiring& w) override;
  void stop() override;
  // The tables, for the features built after this one.
  const native_view::windows::Windows& windows() const;
  // The terminal-only sessions' slot, which the window events read, for the
  // terminal sessions feature (built after this one) to fill.
  remote_terminal::TerminalOnlyTable& terminal_only() { return terminal_only_; }

 private:
  io_cmds::Capture& capture_;
  WindowFocus& focus_;
  controllers::Locks& locks_;
  remote_terminal::TerminalOnlyTable terminal_only_;
  std::unique_ptr<session_windows::SessionWindows> sessions_;
  shell::App* events_of_ = nullptr;  // the shell whose window events it took; none until installed
};

// The shell's own commands, the utilities and this folder's three commands;
// `auto_connect_target` answers with `auto_connect` (AppOwners::auto_connect)
// and `deep_link_take` takes from `links` (AppOwners::deep_links), which
// outlive it.
std::unique_ptr<Feature> shell_commands(const std::optional<AutoConnect>& auto_connect, deep_link::Pending& links);
// The viewer's saved peer passwords and their merge into the vault.
std::unique_ptr<Feature> peer_passwords_feature();
// The viewer's clipboard of each play (clipboard::client::Plays) and its
// commands (clip_take, clip_cancel). Built before the features handed its
// records (the drags, the plays), it is destroyed after them and after the
// runtime, whose tasks (the watches, the pastes, the takes) use them; the
// plays' stop drops the records while the runtime still runs. The records
// read and write the desktop's `clipboard` (AppOwners::clipboard, which
// outlives the features) and pull into folders of `tmp` (the state's
// AppState::private_tmp).
class ViewerClipboard final : public Feature {
 public:
  ViewerClipboard(clipboard::os::Clipboard& clipboard, private_tmp::PrivateTmp& tmp);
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
// channels; `focus` (KeyboardCapture::focus) picks the window a local drag
// starts on; the local drags' folders go into `tmp` (the state's
// AppState::private_tmp). Built before the plays it is handed to, it is
// destroyed after them and after the runtime, whose tasks (the watchdogs)
// use the records and whose end has cancelled the fetches that the local
// source's pull threads wait on before it joins them. Its stop closes the
// records to the local drags' late ends (a drag the closing windows end).
class ViewerDrags final : public Feature {
 public:
  ViewerDrags(clipboard::client::Plays& clipboard, const WindowFocus& focus, private_tmp::PrivateTmp& tmp);
  ~ViewerDrags() override;

  void install(const Wiring& w) override;
  void stop() override;
  // The records, for the features built after this one.
  dragdrop::client::Drags& drags() { return *drags_; }

 private:
  clipboard::client::Plays& clipboard_;  // the viewer clipboard feature's, which outlives this
  const WindowFocus& focus_;  // the keyboard capture feature's, which outlives this
  std::unique_ptr<dragdrop::x11::local::Source> local_;  // outlives the drags it is installed in
  std::unique_ptr<dragdrop::client::Drags> drags_;
};
// The AI agent: its badge window, and the account link's start with the
// agent's worker, which each link task keeps. Its clipboard tools use
// `clipboard` (AppOwners::clipboard, which outlives the features).
std::unique_ptr<Feature> agent_feature(clipboard::os::Clipboard& clipboard);

}  // namespace quillory::lifecycle
