#pragma once

// The two ways from a UI command into a running play: its data-message sender
// and its input path.
//
//   auto tx = util::data_sender(state, play_id);            // or the err.session text
//   if (tx) co_await tx->send(wire::DataMsg(…));
//   co_await util::forward(state, play_id, wire::InputEvent(wire::event::Key{…}));
//
// Both take `plays_mu` only for the lookup. Any thread; forward runs on the
// caller's executor.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "core/service/wire.h"

namespace quillory::util {

using DataSender = decltype(state::PlaySession::data_tx);

// A clone of the play's `data_tx`, or the text of err.session ("session not
// found") when no play has that id.
std::expected<DataSender, std::string> data_sender(state::AppState& state, std::uint64_t play_id);

// True for the events that a newer one makes stale (controller state, pointer
// motion, relative motion, scrolling: tags 0, 3, 4, 6): under back-pressure
// they are dropped rather than waited for.
bool droppable_when_full(const quillory_core::service::wire::InputEvent& ev);

// Hands `ev` to the play's session loop through its input channel, after the
// input log lines (log_first_input, in the state's first_inputs). Droppable events are offered without
// waiting and lost when the channel is full; all others wait for room. An
// unknown play or a closed channel drops the event silently: nothing reaches
// the caller either way.
boost::asio::awaitable<void> forward(state::AppState& state, std::uint64_t play_id,
                                     quillory_core::service::wire::InputEvent ev);

}  // namespace quillory::util
