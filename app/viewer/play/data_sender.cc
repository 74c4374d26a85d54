#include "app/viewer/play/data_sender.h"

#include <mutex>

namespace quillory::play::hold {

std::optional<quillory_base::rt::Sender<quillory_core::service::wire::DataMsg>> data_sender(state::AppState& state,
                                                                                          std::uint64_t play_id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(play_id);
  if (it == state.plays.end()) return std::nullopt;
  return it->second.data_tx;
}

void send_back(state::AppState& state, std::uint64_t play_id, quillory_core::service::wire::DataMsg m) {
  // The copy of the sender dies after the unlock; try_send never waits.
  if (auto tx = data_sender(state, play_id)) (void)tx->try_send(std::move(m));
}

}  // namespace quillory::play::hold
