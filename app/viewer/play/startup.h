#pragma once

// The start-up guard of a play: owns what a play start has created before
// the host accepted the stream (the relay set, SDP files, the renderer or
// external player, the audio decoder, a parked renderer taken for reuse)
// and undoes it, in a fixed order, when the start fails or is abandoned.
//
//   play::startup::Startup guard(ctx, play_id, game, std::move(relays));
//   guard.sdp_files->value.push_back(sdp);                // shared with the play
//   guard.renderer = std::move(child);
//   if (!sent) { if (auto t = guard.begin_cleanup()) co_await t->join(); fail(…); }
//   … move everything into the play's record …; guard.disarm();
//
// begin_cleanup, at once on the caller's thread: the relays end; a resident
// candidate goes back to the pool as its newest entry (trimmed to the pane
// count); a renderer is parked (parked := whether it went into the pool,
// overriding the candidate's); the external player, renderer and audio
// decoder, in that order, get a stop task on the blocking pool. Then a task:
// awaits the stops in slot order, removes the SDP files and the player's
// socket file, tears the in-process surface down when it was asked for, and
// destroys the play's container unless a renderer was parked. Every step is
// best effort.
//
// Dropping an armed guard cleans up detached; a disarmed guard only releases
// what it still holds. One owner (the start's task); the shared members are
// locked by their own mutexes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/shared/state/state.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/viewer.h"
#include "base/proc/proc.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"

namespace quillory::play::startup {

class Startup {
 public:
  Startup(PlayContext ctx, std::uint64_t play_id, bool game, std::unique_ptr<viewer::Viewer> relays);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Starts the clean-up when armed (and disarms); none otherwise.
  std::optional<quillory_base::rt::Task<void>> begin_cleanup();
  // The start succeeded: nothing is undone.
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  std::uint64_t play_id() const { return play_id_; }

  // What the start moves in and, on success, out into the play's record.
  // The play's reader threads: a fresh set, or the one of a resident renderer
  // taken for reuse; first, so that it goes after everything it reads from.
  std::shared_ptr<quillory_base::rt::ThreadSet> readers = std::make_shared<quillory_base::rt::ThreadSet>();
  std::unique_ptr<viewer::Viewer> relays;
  RenderInputHolder stdin_holder = state::make_locked<std::optional<quillory_base::proc::Fd>>();
  SdpList sdp_files = state::make_locked<std::vector<std::filesystem::path>>();
  std::optional<std::filesystem::path> mpv_socket;
  std::optional<state::ResidentRender> resident;
  PlayIdCell cell;
  std::optional<quillory_base::proc::Child> mpv;
  std::optional<quillory_base::proc::Child> renderer;
  std::optional<quillory_base::proc::Child> audio;
  bool surface_requested = false;
  bool surface_installed = false;

 private:
  PlayContext ctx_;
  std::uint64_t play_id_;
  bool game_;
  bool armed_ = true;
};

}  // namespace quillory::play::startup
