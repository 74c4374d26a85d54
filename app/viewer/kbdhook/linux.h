#pragma once

// Keyboard capture on a Linux viewer: while the user controls a remote
// session, the local keyboards (and, when asked, mice) are read from the
// input event devices and grabbed exclusively, so system shortcuts reach the
// host instead of the local desktop. One thread per armed capture turns what
// it reads into InputEvents for the play that armed it (or, in split view,
// the play a device is locked to). Local chords give control back:
// Ctrl+Alt+Z or a double tap of Right Ctrl release it ("kbd-released"),
// Ctrl+Shift+Q leaves the session ("kbd-leave"), Ctrl+Shift+F12 toggles full
// screen ("fullscreen-toggle").
//
//   linux::Hooks hooks;             // held by the app's keyboard capture feature
//   hooks.enable(env, play.input_tx, /*mouse=*/false, play_id, /*suspended=*/false);
//   hooks.engage(env);              // the user clicked into the video
//   hooks.flags().FOCUSED.store(true);  // the shell's focus tracking
//   bool was_render = hooks.disable();
//   hooks.stop();                   // the end of the app: its threads are joined
//
// The devices are grabbed exactly while armed, not suspended, focused
// (FOCUSED, RENDER_FOCUSED or KIOSK_SESSION) and ENGAGED; every change
// towards "not grabbed" ungrabs and releases the keys held on the host, and
// so does every end of a capture thread. A device found while the others are
// released is released too.
// Keys that reach the app's own windows while it holds no device grabbed go
// the same way (window_key).
// Thread-safety: every function may be called from any thread; the flags are
// sequentially consistent atomics. Lock order: io_cmds' capture owner before
// the engagement memory; the device list and the engagement memory are
// never held together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/viewer/kbdhook/policy.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "core/input/evdev.h"
#include "core/service/wire.h"

namespace quillory::kbdhook::linux {

namespace wire = quillory_core::service::wire;
namespace evdev = quillory_core::input::evdev;
using InputSender = quillory_base::rt::Sender<wire::InputEvent>;

// The capture's flags, one set per Hooks (Hooks::flags): the shell's focus
// tracking and set-up and the renderer's status readers of the app that
// holds the Hooks set them directly (the readers through a share, see
// Hooks::shared_flags).
struct Flags {
  // Every arming and disarming adds 1; a capture thread runs while GEN equals
  // the value it was started with.
  std::atomic<std::uint64_t> GEN{0};
  std::atomic<bool> RUNNING{false};
  std::atomic<bool> SUSPENDED{false};
  std::atomic<bool> ENGAGED{false};
  std::atomic<bool> MANUAL_DISENGAGE{false};
  // Some window of the app has the keyboard focus (the shell's window-focus tracking).
  std::atomic<bool> FOCUSED{false};
  // The native renderer's own window has the focus (its status readers).
  std::atomic<bool> RENDER_FOCUSED{false};
  // The capture thread holds a device grabbed (as of its last turn).
  std::atomic<bool> GRABBING{false};
  // Set once at start for an automatic-connect start.
  std::atomic<bool> KIOSK_ENGAGE{false};
  // KIOSK_ENGAGE as it was at the last arming; while set the capture counts as focused.
  std::atomic<bool> KIOSK_SESSION{false};
};

// Whether the capture of `flags` counts as focused, and whether it is active
// (engaged, focused and not suspended; the touchpad reader's predicate).
bool focused(const Flags& flags);
bool capture_active(const Flags& flags);

// Timings of the capture thread.
inline constexpr std::chrono::milliseconds kTurnWait{200};       // poll; bounds the reaction to disarming
inline constexpr std::chrono::seconds kScanInterval{1};          // directory listing at most this often
inline constexpr std::chrono::milliseconds kUnfocusGrace{200};   // focus back within this keeps the engagement
inline constexpr std::chrono::seconds kStatusInterval{1};

// The capture's outside world, given at arming and kept by its thread.
struct Env {
  // Emits an application event without payload; errors are the emitter's to drop.
  std::function<void(std::string_view name)> emit;
  // The devices and their directory (a setting); null: the real ones.
  evdev::Devices* devices = nullptr;
  std::string dir = evdev::kInputDir;
  // Null: the system clock.
  const quillory_base::rt::Clock* clock = nullptr;
  // The layout query program, run with "-query".
  std::string setxkbmap = "setxkbmap";
  // Keys taken from the app's windows (window_key) travel as key codes,
  // none as the layout's character: a play in game mode, as games read keys.
  bool keys_as_codes = false;
  // The viewer's pane count (none: 1), and the input sender of a running play (none: not running).
  std::function<std::size_t()> pane_count;
  std::function<std::optional<InputSender>(std::uint64_t play_id)> play_sender;
  // The play a device (by name) is locked to (controllers::Locks::kbm_owner); none: no device is locked.
  std::function<std::optional<std::uint64_t>(const std::string& dev_key)> kbm_lock_owner;
};

// The capture's flags, tables and threads: the engagement memory, the names of the
// devices it holds, the keys taken from the app's windows and the capture
// threads. The app's keyboard capture feature holds one (a test its own);
// it outlives every caller, and stop() or its destruction joins its threads.
class Hooks {
 public:
  Hooks();
  ~Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Arms the capture for `play_id` and starts its thread; a running capture
  // thread ends by itself (its generation moved on). Throws std::system_error
  // when no thread can be created.
  void enable(Env env, InputSender tx, bool mouse, std::uint64_t play_id, bool suspended);
  // For the end of the app, before the plays and the shell go: disarms and
  // joins every capture thread (each ends within a turn). Arming afterwards
  // starts a thread again.
  void stop();
  // Disarms; returns the previous RENDER_FOCUSED.
  bool disable();
  // Engages the capture ("kbd-engaged" when it was armed and not engaged);
  // engage_render first marks the renderer's window focused.
  void engage(const Env& env);
  void engage_render(const Env& env);

  // This capture's flags; they live at least as long as the Hooks.
  Flags& flags() { return *flags_; }
  const Flags& flags() const { return *flags_; }
  // A share of the same flags, for a user that may outlive the Hooks: a
  // renderer's status reader, whose thread can run until the app's state
  // goes (a renderer parked while the app stops), after the capture's owner.
  std::shared_ptr<Flags> shared_flags() const { return flags_; }

  // A key that reached a window of the app while the capture of generation
  // `gen` is armed (`code` as the input devices number keys: an X key code
  // less 8). While the capture is not suspended, not released by a chord and
  // holds no device grabbed (a keyboard it cannot read, or input made by
  // another program), the key goes to the armed play with the devices' chords
  // and text rules, and the answer is true: the window must not handle it.
  // Called from the window's thread; the chords' events are emitted on it.
  bool window_key(std::uint64_t gen, std::uint16_t code, bool down);
  // Releases on the host the keys held through window_key (the window lost the focus).
  void release_window_keys();

  // The names of the devices the capture holds, in discovery order; empty
  // before the first scan, and the last list stays after a capture ends.
  std::vector<std::string> captured_input_devices() const;

  // Capture threads still running (a replaced one ends within a turn).
  int running_threads() const;

 private:
  // The keys of the app's windows of one arming.
  struct WindowKeys;

  // Replaces the window keys' state (none: disarmed), releasing what the old one held.
  void replace_window_keys(std::unique_ptr<WindowKeys> next);

  // First: the capture threads and the window keys read the flags until they go.
  const std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  std::mutex engagement_mu_;  // guards engagement_; taken inside io_cmds' capture owner
  policy::EngagementMemory engagement_;
  mutable std::mutex devices_mu_;  // guards captured_
  std::vector<std::string> captured_;
  std::mutex window_mu_;  // guards window_keys_; let go before its chords' events are emitted
  std::unique_ptr<WindowKeys> window_keys_;  // none while disarmed
  // Last: the capture threads publish into captured_; they are stopped and
  // joined before the members above go.
  quillory_base::rt::ThreadSet threads_;
};

// The local layout from "<program> -query" compiled by xkbcommon: none when
// the program cannot be started or the layout does not compile; no layout
// line gives "us".
class XkbState;
std::unique_ptr<XkbState, void (*)(XkbState*)> build_xkb_state(const std::string& program);
// The first character the layout gives Linux key `code` in `state` now; 0 when none.
char32_t xkb_first_char(XkbState& state, std::uint32_t code);
// Feeds a press or release of Linux key `code`.
void xkb_feed(XkbState& state, std::uint32_t code, bool down);

}  // namespace quillory::kbdhook::linux
