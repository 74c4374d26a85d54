#include "app/host/hosting/handlers/stream_context/stream_context.h"

#include <utility>

#include "app/host/recording/host_side.h"
#include "app/shared/util/display.h"

namespace quillory::host::handlers {

namespace mp = media_packets;
using boost::asio::ip::udp;

StreamContext StreamContext::for_session(Session s) {
  StreamContext ctx;
  ctx.app = s.app;
  ctx.state = s.state;
  ctx.runtime = s.runtime;
  ctx.silence = s.silence;
  ctx.recordings = s.recordings;
  ctx.sid = s.sid;
  ctx.peer = std::move(s.peer);
  ctx.peer_name_text = std::move(s.peer_name_text);
  ctx.since = s.since;
  ctx.display = s.display;
  ctx.window = s.window;
  ctx.data_tx = std::move(s.data_tx);
  ctx.media_tx = std::move(s.media_tx);
  ctx.libav = std::make_shared<state::Locked<std::shared_ptr<libav::LibavHost>>>();
  ctx.tasks = std::make_shared<mp::TaskList>();
  ctx.retransmit_slot = std::make_shared<mp::RetransmitSlot>();
  ctx.parity = std::make_shared<mp::ParityValue>(0);
  ctx.webrtc_peer = std::make_shared<mp::PeerSlot>();
  ctx.children = std::make_shared<process::StreamChildren>();
  ctx.restore_token = std::make_shared<state::Locked<std::optional<std::string>>>();
  ctx.current_request = std::make_shared<state::Locked<std::optional<wire::StreamReq>>>();
  ctx.screen_adaptation = std::make_shared<display_mode::SharedAdaptState>();
  ctx.key_frame = std::make_shared<KeyFrameHook>();
  return ctx;
}

mp::FecMode fec_mode_of(const wire::StreamReq& request) {
  if (request.fec_rs) return mp::FecMode::ReedSolomon;
  if (request.fec) return mp::FecMode::Xor;
  return mp::FecMode::None;
}

std::expected<MediaDest, std::string> open_media_destination(StreamContext& ctx, const wire::StreamReq& request) {
  if (!ctx.runtime) return std::unexpected("media forwarders: no runtime");
  const auto fec = fec_mode_of(request);
  mp::ForwarderSetup setup;
  setup.sender = ctx.media_tx;
  setup.retransmit_slot = ctx.retransmit_slot;
  setup.tasks = ctx.tasks;
  setup.webrtc_peer = ctx.webrtc_peer;
  setup.fec = fec;
  if (fec != mp::FecMode::None) setup.parity = ctx.parity;
  if (ctx.recordings) setup.tap = ctx.recordings->tap(ctx.sid);
  auto ports = mp::spawn_media_forwarders(*ctx.runtime, std::move(setup));
  if (!ports) return std::unexpected(ports.error());
  const auto loopback = boost::asio::ip::address_v4::loopback();
  return MediaDest{.video = udp::endpoint(loopback, ports->video),
                   .audio = udp::endpoint(loopback, request.audio_port != 0 ? ports->audio : 0)};
}

MediaDest direct_destination(const boost::asio::ip::address& viewer, const wire::StreamReq& request) {
  return MediaDest{.video = udp::endpoint(viewer, request.port), .audio = udp::endpoint(viewer, request.audio_port)};
}

void announce_stream(StreamContext& ctx, const Announcement& what, const MediaDest& dest,
                     const wire::StreamReq& request, const std::string& ffmpeg) {
  if (ctx.data_tx) {
    (void)ctx.data_tx.try_send(wire::DataMsg(wire::data::Stats{.text = what.summary}));
    (void)ctx.data_tx.try_send(wire::DataMsg(wire::data::DisplayRotation{.value = util::display_rotation()}));
  }
  if (ctx.children && ctx.silence)
    start_audio_and_mute(*ctx.silence, *ctx.children, ffmpeg, dest.audio, request, ctx.sid);
  if (ctx.app) report_stream(*ctx.app, ctx.peer, ctx.sid, what.detail);
}

}  // namespace quillory::host::handlers
