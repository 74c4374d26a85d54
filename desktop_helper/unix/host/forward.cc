#include "desktop_helper/unix/host/forward.h"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/rt/select.h"
#include "core/service/media.h"
#include "core/service/media/intake.h"
#include "core/service/media/retransmit.h"
#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::unix::host::forward {
namespace {

namespace rt = quillory_base::rt;
namespace intake = quillory_core::service::media::intake;
namespace retransmit = quillory_core::service::media::retransmit;
namespace smedia = quillory_core::service::media;
using intake::Packet;

std::uint16_t rtp_seq(const Packet& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }

boost::asio::awaitable<void> run(Send send, rt::Receiver<Packet> video, rt::Receiver<Packet> audio,
                                 rt::Receiver<NackList> nacks) {
  auto history = retransmit::RetransmitHistory<Packet>::new_lazy(kHistoryPackets);
  const std::array<rt::Ready, 3> sources{rt::Ready(video), rt::Ready(audio), rt::Ready(nacks)};
  for (;;) {
    const std::size_t which = co_await rt::first_ready(sources);
    if (which == 0) {
      auto packet = video.try_recv();
      if (!packet) {
        if (packet.error() == rt::TryRecvError::Closed) co_return;
        continue;
      }
      if (!rtp_accepted(*packet, kVideoPayloadType)) continue;
      const std::uint16_t seq = rtp_seq(*packet);
      const Packet& stored = history.remember_owned(seq, std::move(*packet));
      auto sent = co_await send(smedia::frame_for_send(smedia::kVideoKind, stored));
      if (!sent) co_return;
    } else if (which == 1) {
      auto packet = audio.try_recv();
      if (!packet) {
        if (packet.error() == rt::TryRecvError::Closed) co_return;
        continue;
      }
      if (!rtp_accepted(*packet, kAudioPayloadType)) continue;
      auto sent = co_await send(smedia::frame_for_send(smedia::kAudioKind, *packet));
      if (!sent) co_return;
    } else {
      auto report = nacks.try_recv();
      if (!report) {
        if (report.error() == rt::TryRecvError::Closed) co_return;
        continue;
      }
      // Oldest first, each number once; nothing else touches the history
      // while the resends are awaited.
      for (const auto& entry : history.requested(*report)) {
        auto resent = co_await send(smedia::frame_for_send(smedia::kVideoKind, entry.second));
        (void)resent;  // a failed resend is not fatal: the next one is tried
      }
    }
  }
}

boost::asio::awaitable<SendResult> session_send(quillory_core::connection::session::SessionSender sender, Frame f) {
  auto r = co_await quillory_core::connection::session::send_owned_payload(std::move(sender), std::move(f));
  co_return r;
}

}  // namespace

std::pair<rt::Sender<NackList>, rt::Receiver<NackList>> nack_channel() {
  return rt::Channel<NackList>::bounded(kNackQueueLists);
}

bool request_resend(rt::Sender<NackList>& nacks, NackList seqs) { return nacks.try_send(std::move(seqs)).has_value(); }

bool rtp_accepted(std::span<const std::uint8_t> packet, std::uint8_t payload_type) {
  return packet.size() >= kMinPacket && (packet[0] & 0xC0) == 0x80 && (packet[1] & 0x7F) == payload_type;
}

boost::asio::awaitable<std::optional<Forwarder>> start_with(Send send, rt::Receiver<NackList> nacks) {
  auto video_socket = intake::bind_packet_intake(kVideoReceiveBuffer);
  if (!video_socket) co_return std::nullopt;
  auto audio_socket = intake::bind_packet_intake(kAudioReceiveBuffer);
  if (!audio_socket) co_return std::nullopt;  // the video socket closes with it
  Forwarder out;
  out.video_port = video_socket->port;
  out.audio_port = audio_socket->port;
  auto video = intake::spawn_packet_intake(std::move(video_socket->socket), kIntakeCapacity, "service-video-intake");
  if (!video) co_return std::nullopt;
  auto audio = intake::spawn_packet_intake(std::move(audio_socket->socket), kIntakeCapacity, "service-audio-intake");
  if (!audio) co_return std::nullopt;  // dropping the video receiver stops its thread
  const auto executor = co_await boost::asio::this_coro::executor;
  out.task = rt::spawn(executor, run(std::move(send), std::move(*video), std::move(*audio), std::move(nacks)),
                       "host-forward");
  co_return out;
}

boost::asio::awaitable<std::optional<Forwarder>> start(quillory_core::connection::session::SessionSender sender,
                                                       rt::Receiver<NackList> nacks) {
  Send send = [sender](Frame f) { return session_send(sender, std::move(f)); };
  auto fwd = co_await start_with(std::move(send), std::move(nacks));
  co_return fwd;
}

}  // namespace quillory_desktop_helper::unix::host::forward
