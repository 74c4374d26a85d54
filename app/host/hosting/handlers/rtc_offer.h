#pragma once

// The browser-offer slot of a hosted session: a viewer in a web browser sends
// RtcOffer; the host answers with RtcAnswer (the answer SDP, or the reason in
// `error`) through the session's outbox and, on success, puts the new
// connection's Peer into the session's WebRTC peer slot, replacing (and so
// ending) the previous one.
//
//   table.on_rtc_offer = make_on_rtc_offer({.sid = sid, .relay_ip = w.relay_ip, …});
//
// Offers are taken at most once per kOfferSpacing (on the session's clock);
// one inside it is logged and gets no answer. The slot returns at once: the
// answer is made by a detached task that waits for room in the outbox.
//
// Log target quillory_app::host::handlers.
// Thread-safety: the slot is called by the session's receive loop only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/host/host.h"

namespace quillory::host::handlers {

// A browser that offers again within this gets no second connection: each
// answer opens a socket, asks STUN and builds a pipeline.
inline constexpr std::chrono::seconds kOfferSpacing{2};

struct RtcOfferSetup {
  std::uint64_t sid = 0;
  std::optional<boost::asio::ip::address> relay_ip;  // the one STUN address an offer may name
  std::shared_ptr<media_packets::PeerSlot> peer_slot;
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> outbox;
  quillory_base::rt::Sender<quillory_core::service::host::Bytes> browser_frames;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = nullptr;  // the rate limit's; none: the system clock
};

// The on_rtc_offer slot; messages other than RtcOffer are ignored.
std::function<void(quillory_core::service::wire::DataMsg)> make_on_rtc_offer(RtcOfferSetup setup);

}  // namespace quillory::host::handlers
