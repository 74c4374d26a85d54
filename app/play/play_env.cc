#include "app/play/play_env.h"

#include "app/events/events.h"
#include "app/play/adapt_memory.h"

namespace quillory::play::hold {

boost::asio::awaitable<void> PlayEnv::file_resend(DataSender, wire::data::FileResend) { co_return; }

void PlayEnv::remember_rate(std::string_view peer, std::uint32_t kbps) { adapt_memory::remember(peer, kbps); }

void AppPlayEnv::emit(std::string_view name, std::string payload_json) {
  (void)events::emit_json(*app_, name, std::move(payload_json));
}

}  // namespace quillory::play::hold
