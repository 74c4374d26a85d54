#include "app/shared/util/play_channels.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/shared/i18n/i18n.h"
#include "app/shared/util/input_log.h"

namespace quillory::util {

namespace wire = quillory_core::service::wire;

namespace {

using InputSender = decltype(state::PlaySession::input_tx);

std::optional<InputSender> input_sender(state::AppState& state, std::uint64_t play_id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(play_id);
  if (it == state.plays.end()) return std::nullopt;
  return it->second.input_tx;
}

}  // namespace

std::expected<DataSender, std::string> data_sender(state::AppState& state, std::uint64_t play_id) {
  {
    std::lock_guard lock(state.plays_mu);
    auto it = state.plays.find(play_id);
    if (it != state.plays.end()) return it->second.data_tx;
  }
  return std::unexpected(std::string(i18n::t("err.session")));
}

bool droppable_when_full(const wire::InputEvent& ev) {
  switch (ev.index()) {
    case 0:  // Gamepad
    case 3:  // PointerMotion
    case 4:  // PointerRelative
    case 6:  // Scroll
      return true;
    default:
      return false;
  }
}

boost::asio::awaitable<void> forward(state::AppState& state, std::uint64_t play_id, wire::InputEvent ev) {
  std::optional<InputSender> tx = input_sender(state, play_id);
  log_first_input(state.first_inputs, play_id, ev, tx.has_value());
  if (!tx) co_return;
  if (droppable_when_full(ev)) {
    (void)tx->try_send(std::move(ev));
  } else {
    (void)co_await tx->send(std::move(ev));
  }
}

}  // namespace quillory::util
