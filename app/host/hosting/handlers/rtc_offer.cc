#include "app/host/hosting/handlers/rtc_offer.h"

#include <utility>

#include "app/host/hosting/webrtc/webrtc.h"
#include "base/log/log.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::host::handlers {

namespace {

namespace data = quillory_core::service::wire::data;
using quillory_core::service::wire::DataMsg;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::handlers");
  return log;
}

struct OfferState {
  RtcOfferSetup setup;
  std::optional<rt::Clock::time_point> last;  // the receive loop's
};

asio::awaitable<void> answer(RtcOfferSetup setup, data::RtcOffer offer) {
  webrtc::OpenArgs args{.sdp = std::move(offer.sdp), .stun = std::move(offer.stun), .allowed = {},
                        .inbound = std::move(setup.browser_frames), .executor = setup.executor,
                        .clock = setup.clock};
  if (setup.relay_ip) args.allowed.push_back(*setup.relay_ip);
  auto opened = co_await webrtc::open(std::move(args));
  data::RtcAnswer reply;
  if (opened) {
    std::shared_ptr<media_packets::LivePeer> previous = std::move(opened->peer);
    {
      std::lock_guard lock(setup.peer_slot->mu);
      std::swap(setup.peer_slot->value, previous);
    }
    previous.reset();  // the previous peer, if any: its connection ends
    reply.sdp = std::move(opened->sdp);
  } else {
    logger()->info("webrtc: no direct path (error: {})", opened.error());
    reply.error = opened.error();
  }
  auto sent = co_await setup.outbox.send(DataMsg(std::move(reply)));
  (void)sent;  // a closed outbox: the session is gone
}

}  // namespace

std::function<void(DataMsg)> make_on_rtc_offer(RtcOfferSetup setup) {
  auto st = std::make_shared<OfferState>();
  if (setup.clock == nullptr) setup.clock = &rt::system_clock();
  st->setup = std::move(setup);
  return [st](DataMsg msg) {
    auto* offer = std::get_if<data::RtcOffer>(&msg);
    if (offer == nullptr) return;
    const RtcOfferSetup& s = st->setup;
    logger()->info("webrtc: a browser offer came in (sid: {}, sdp_len: {})", s.sid, offer->sdp.size());
    const auto now = s.clock->now();
    if (st->last && now - *st->last < kOfferSpacing) {
      logger()->info("webrtc: an offer too soon after the last one, ignored (sid: {})", s.sid);
      return;
    }
    st->last = now;
    // Detached: a cancel inside webrtc::open would drop its engine on this
    // runtime's thread instead of taking it down on the blocking pool; the
    // task holds the setup by value, never the slot.
    rt::spawn(s.executor, answer(s, std::move(*offer)), "rtc answer").detach();
  };
}

}  // namespace quillory::host::handlers
