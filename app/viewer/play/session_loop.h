#pragma once

// The one call from a play's start into its per-session loop
// (hold::hold_session): everything the loop takes over, in one record.
//
//   play::spawn_session_loop(ctx, play::LoopStart{.session = std::move(session), …});   // kept in AppState::play_loops
//
// The loop's UI events go to ctx.ui; received files are saved into
// `save_dir`. Thread: any.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/shared/state/play_session.h"
#include "app/viewer/play/hold.h"
#include "app/viewer/play/play_ui.h"
#include "app/viewer/play/resident.h"
#include "base/proc/proc.h"
#include "base/rt/channel.h"
#include "core/adapt/controller.h"
#include "core/connection/session.h"
#include "core/service/wire.h"

namespace quillory::play {

using Rumble = hold::RumbleTriple;

struct LoopStart {
  std::unique_ptr<quillory_core::connection::session::Session> session;
  std::uint64_t play_id = 0;
  std::shared_ptr<std::atomic<bool>> running;
  quillory_base::rt::Receiver<quillory_core::service::wire::InputEvent> input_rx;
  quillory_base::rt::Receiver<quillory_core::service::wire::DataMsg> data_rx;
  quillory_base::rt::Receiver<state::Restream> restream_rx;
  quillory_base::rt::Receiver<state::WindowListReply> window_rx;
  quillory_base::rt::Sender<Rumble> rumble_tx;
  RenderInputHolder stdin_holder;
  std::unique_ptr<quillory_core::adapt::controller::Controller> controller;
  std::string target;  // the key of the remembered start rate
  quillory_core::service::wire::StreamReq first;
  std::uint32_t relay_cap = 0;
  bool nack = false;
  std::filesystem::path save_dir;
  // The socket the play's media go out on, the relays' one sender.
  quillory_base::proc::Fd forward;
};

// Starts the play's loop as a task on ctx.executor, kept in the state's
// play_loops (the ended ones there are dropped as it goes in). It ends by
// itself with the play; dropping its task cancels it.
void spawn_session_loop(const PlayContext& ctx, LoopStart start);

}  // namespace quillory::play
