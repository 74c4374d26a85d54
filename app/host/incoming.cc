#include "app/host/incoming.h"

#include <utility>

#include "base/log/log.h"
#include "proto/device_id.h"

namespace quillory::host {

namespace asio = boost::asio;
namespace svc_host = quillory_core::service::host;
using quillory_core::connection::session::Session;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::host"); }

// Largest sid: the UI reads sids as JavaScript numbers.
constexpr std::uint64_t kSidMask = (std::uint64_t{1} << 53) - 1;
// Device ids from here on are relay-assigned and shown grouped.
constexpr std::uint32_t kFirstRelayId = 100'000'000;

std::atomic<std::uint64_t> NEXT{1};

}  // namespace

std::uint64_t next_ui_sid() { return NEXT.fetch_add(1) & kSidMask; }

std::string peer_label(std::uint32_t peer_id, const Session& session) {
  if (peer_id >= kFirstRelayId) return quillory_proto::grouped(peer_id);
  const auto addr = session.peer_addr();
  if (!addr) return "direct";
  const auto ip = addr->address().to_string();
  return (addr->address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(addr->port());
}

StreamHandler no_stream(handlers::StreamContext ctx) {
  return [sid = ctx.sid](quillory_core::service::wire::StreamReq req, svc_host::Endpoint) -> asio::awaitable<void> {
    logger()->info("stream request not served: no stream start installed (sid: {}, display_idx: {})", sid,
                   req.display_idx);
    co_return;
  };
}

}  // namespace quillory::host
