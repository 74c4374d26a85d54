#pragma once

// Turns what happens in remote sessions into audit records in the audit
// queue it owns (account::audit::Queue): it listens to seven UI events that
// the host, the viewer and the terminal emit, and offers the direct calls of
// the viewer's play start and stop, the view-only command, the host's
// privacy switch and the file sending. A book
// of the live sessions (hosted ones by session id, viewed ones by play id)
// gives each record its peer, name, mode and duration, and decides what is
// worth a record: unchanged view-only and privacy states are not recorded,
// and a peer's use of the file browser at most kFsPerWindow times in
// kFsWindow.
//
//   audit_watch::Watch watch(account, state);           // kept by the app's owners beside the state
//   state.audit_watch = &watch;                         // how the state's callers reach it
//   watch.listen(app);                                  // set-up: the listeners
//   watch.play_started(play_id, target, /*game=*/false);
//   watch.play_ended(play_id, /*exiting=*/false);
//   watch.app_exit();                                   // the shell's exit event
//   watch.audit_queue().start();                        // the account's start of the audit
//
// Nothing here fails its caller; while signed out the book still follows the
// sessions and only the records are dropped (account::audit::Queue::record).
//
// Thread-safety: every function may be called from any thread. The book's
// one mutex is a leaf except for the peer-name table of AppState, which may
// be locked while it is held (the book first); the incoming-connection table
// is released before it is taken; record() is never called with it held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shared/account/audit.h"
#include "base/rt/clock.h"

namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}

namespace quillory::audit_watch {

// The file-browser limit per hosted session.
inline constexpr std::chrono::seconds kFsWindow{60};
inline constexpr std::uint32_t kFsPerWindow = 20;
// Characters kept of the texts the watch copies into a detail.
inline constexpr std::size_t kFileNameChars = 255;
inline constexpr std::size_t kRestartErrorChars = 256;
inline constexpr std::size_t kTerminalReasonChars = 64;
inline constexpr std::size_t kViewedNameChars = 128;

// The seven events listened to.
inline constexpr std::string_view kEvents[] = {"session", "fs-access", "file-recv", "peer-name",
                                               "play-privacy", "terminal-access", "play-ended"};

// What the watch knows of one live session.
struct Peer {
  std::string id;
  std::string name;
  quillory_base::rt::Clock::time_point since;
  std::optional<quillory_base::rt::Clock::time_point> fs_window{};
  std::uint32_t fs_count = 0;
  std::uint32_t fs_skipped = 0;
  bool game = false;
  bool view_only = false;
  std::optional<bool> privacy{};

  std::string_view mode() const { return game ? "game" : "remote"; }
};

// The watch of one app: its state's (state::AppState::audit_watch), which
// reads the state's tables (incoming connections, peer names), records into
// a queue of the app's account (which outlives it) and outlives
// the shell whose listeners reach it, every task that calls it and the
// runtime of every lending its queue's uploader runs on.
class Watch {
 public:
  Watch(account::Account& account, state::AppState& state) : state_(&state), queue_(account) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Registers the listeners of kEvents on `app`, which this outlives. Once,
  // at set-up.
  void listen(shell::App& app);
  // The clock durations and the file-browser window are measured on (tests;
  // the system clock otherwise). `clock` outlives this.
  void use_clock(quillory_base::rt::Clock& clock);

  // One event as the listeners receive it: its name and JSON payload text.
  void on_event(std::string_view name, const std::string& payload);

  // A viewed session began: "session_start" (out, its mode), booked under `play_id`.
  void play_started(std::uint64_t play_id, std::string_view target, bool game);
  // A viewed session ended (its loop's "play-ended", the stop command, the
  // app's exit; every end passes here): first the play-end hook, then
  // "session_end" when it was booked.
  void play_ended(std::uint64_t play_id, bool exiting);
  // What else ends with a viewed play, installed by the feature that owns it
  // (the viewer's recording of the play) at its start-up; an empty hook
  // removes it. Called on the thread of play_ended, without the book's lock;
  // it must return at once.
  void set_play_end_hook(std::function<void(std::uint64_t play_id)> hook);
  // The viewer sent a file in play `play_id`.
  void file_sent(std::uint64_t play_id, std::string_view name, std::optional<std::uint64_t> size);
  // A hosted session's view-only switch; recorded only when it changes.
  void view_only(std::uint64_t sid, bool on);
  // A hosted session's privacy screen; recorded by the privacy rule.
  void host_privacy(std::uint64_t sid, bool on);
  // The (name, id) of a booked hosted or viewed session, else none.
  std::optional<std::pair<std::string, std::string>> host_peer(std::uint64_t sid);
  std::optional<std::pair<std::string, std::string>> client_peer(std::uint64_t play_id);
  // The display name the app knows for peer `id`; empty without one.
  std::string name_of(const std::string& id);
  // Closes every booked session ("app_exit": true) and saves the audit queue.
  void app_exit();

  // The audit queue the records go to: the app's one, which the other
  // writers (both sides' recordings, the account's start of the audit) are
  // handed.
  account::audit::Queue& audit_queue() { return queue_; }

 private:
  struct Inside;  // the listeners and the rules, in the source
  friend struct Inside;

  state::AppState* const state_;  // the owner, which outlives this
  account::audit::Queue queue_;
  // The live sessions. `mu_` is taken before AppState's peer-name lock and
  // never while record() runs.
  std::mutex mu_;
  std::map<std::uint64_t, Peer> hosted_;  // by session id
  std::map<std::uint64_t, Peer> viewed_;  // by play id
  quillory_base::rt::Clock* clock_ = &quillory_base::rt::system_clock();
  std::function<void(std::uint64_t)> on_play_end_;  // set_play_end_hook's
};

}  // namespace quillory::audit_watch
