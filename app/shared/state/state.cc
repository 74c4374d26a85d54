#include "app/shared/state/state.h"

namespace quillory::state {

void append_chat(AppState& state, ChatLine line) {
  std::deque<ChatLine> dropped;
  {
    std::lock_guard lock(state.chat_history_mu);
    state.chat_history.push_back(std::move(line));
    while (state.chat_history.size() > kChatHistoryLimit) {
      dropped.push_back(std::move(state.chat_history.front()));
      state.chat_history.pop_front();
    }
  }
}

}  // namespace quillory::state
