#pragma once

// Plays of a test that the code under test finds in the state without a
// session behind them: a record with only the side-message channel, whose
// other end the test reads.
//
//   auto rx = state::test::add_play(state, 12, 64);  // state.plays[12]
//   ... the code sends to play 12 ...
//   auto m = rx.try_recv();
//
// Thread: any; add_play takes the state's plays lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "app/shared/state/state.h"
#include "base/rt/channel.h"

namespace quillory::state::test {

// A play-session record holding only the side-message sender.
inline PlaySession play_record(quillory_base::rt::Sender<wire::DataMsg> data_tx) {
  return PlaySession{.data_tx = std::move(data_tx),
                     .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
}

// Registers such a play in `state` under `id`, its channel holding
// `capacity` messages; the test's end of the channel.
inline quillory_base::rt::Receiver<wire::DataMsg> add_play(AppState& state, std::uint64_t id, std::size_t capacity) {
  auto [tx, rx] = quillory_base::rt::Channel<wire::DataMsg>::bounded(capacity);
  std::lock_guard lock(state.plays_mu);
  state.plays.emplace(id, play_record(std::move(tx)));
  return std::move(rx);
}

}  // namespace quillory::state::test
