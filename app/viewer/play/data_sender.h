#pragma once

// How the play's own code queues side messages for the host: through the
// sending end of the play loop's side queue, kept in the play-session record.
//
//   if (auto tx = hold::data_sender(state, play_id)) co_await tx->send(msg);
//   hold::send_back(state, play_id, wire::data::FileResend{id, missing});   // never waits
//
// Thread-safety: any thread and task; each call holds AppState::plays_mu only
// for the lookup and the copy, and never waits on the queue.

#include <cstdint>
#include <optional>

#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "core/service/data_msg.h"

namespace quillory::play::hold {

// A copy of the play's side-message sender; none when the play has no record.
std::optional<quillory_base::rt::Sender<quillory_core::service::wire::DataMsg>> data_sender(state::AppState& state,
                                                                                          std::uint64_t play_id);

// Queues `m` without waiting. No record, a full or a closed queue: dropped
// silently.
void send_back(state::AppState& state, std::uint64_t play_id, quillory_core::service::wire::DataMsg m);

}  // namespace quillory::play::hold
