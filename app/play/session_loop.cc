#include "app/play/session_loop.h"

#include "base/rt/rt.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::play {
namespace {

namespace rt = quillory_base::rt;
namespace service = quillory_core::service;

boost::asio::awaitable<void> stand_in(LoopStart s) {
  while (co_await s.input_rx.recv()) {
  }
  service::NodeTransport t(*s.session);
  (void)co_await service::client::send_bye(t);
}

}  // namespace

void spawn_session_loop(const PlayContext& ctx, LoopStart start) {
  rt::spawn(ctx.executor, stand_in(std::move(start)), "play-loop").detach();
}

}  // namespace quillory::play
