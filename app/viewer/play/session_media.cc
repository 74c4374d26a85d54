#include "app/viewer/play/session_media.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "base/log/log.h"
#include "core/service/media/rtp.h"

namespace quillory::play::hold {
namespace {

namespace media = quillory_core::service::media;
namespace rtp = quillory_core::service::media::rtp;
using quillory_core::media_packet::PacketBytes;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::play::hold");
  return log;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string text_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

bool is_media(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && d[0] >= media::kVideoKind && d[0] <= media::kRsParityKind;
}

std::optional<quillory_base::proc::Fd> bind_forward_socket() {
  quillory_base::proc::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  const sockaddr_in any = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  return fd;
}

SessionMedia::SessionMedia(std::optional<quillory_base::proc::Fd> socket, std::uint16_t video_port,
                           std::uint16_t audio_port, const quillory_base::rt::Clock& clock)
    : socket_(std::move(socket)), clock_(clock), audio_dest_(loopback(audio_port)), video_dest_(loopback(video_port)) {}

void SessionMedia::forward(std::span<const std::uint8_t> bytes, const sockaddr_in& dest) {
  if (!socket_) return;
  // Non-blocking: a full buffer or a renderer that is not listening loses the
  // packet, and the renderer's own loss handling takes over.
  (void)::sendto(socket_->get(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest);
}

void SessionMedia::reset_window() {
  video_bytes_ = 0;
  recovery_.reset_counters();
}

void SessionMedia::note_first_media(bool video) {
  if (logged_once_) return;
  if (!socket_) {
    logged_once_ = true;
    logger()->warn("media arrived but fwd_sock is None — nothing forwarded");
  } else if (video) {
    logged_once_ = true;
    logger()->info("first video RTP datagram forwarded to renderer dest={}", text_of(video_dest_));
  }
}

fec::NackList SessionMedia::receive(Frame datagram, Controller& controller, bool nack, double arrival_ms) {
  if (!is_media(datagram)) return {};
  const std::uint8_t kind = datagram[0];
  const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(datagram).subspan(1);
  if (kind != media::kAudioKind) video_bytes_ += payload.size();

  if (kind == media::kXorParityKind || kind == media::kRsParityKind) {
    auto [repairs, share] = recovery_.prepare_parity(kind == media::kRsParityKind, payload);
    while (auto r = repairs.next()) {
      forward(r->bytes.data(), video_dest_);
      recovery_.complete_fec(r->seq);
    }
    if (std::fabs(share - controller.fec_share()) > kFecShareStep) controller.set_fec_share(std::max(share, 0.0f));
    return {};
  }

  note_first_media(kind == media::kVideoKind);
  if (kind == media::kAudioKind) {
    forward(payload, audio_dest_);
    return {};
  }
  forward(payload, video_dest_);
  // Too short to carry a sequence number: forwarded, never read.
  const auto seq = rtp::sequence(payload);
  if (!seq) return {};
  if (const auto ts = rtp::timestamp(payload)) {
    if (frame_ && frame_->first != *ts) controller.on_frame(frame_->first, frame_->second);
    frame_ = std::pair{*ts, arrival_ms};
  }
  recovery_.remember_native(*seq, PacketBytes(std::move(datagram), 1));
  auto seen = recovery_.observe_native_with_clock(*seq, nack, clock_);
  if (std::holds_alternative<fec::ResetSignal>(seen)) {
    controller.reset_delay();
    frame_.reset();
    return {};
  }
  if (auto* list = std::get_if<fec::NackList>(&seen)) return std::move(*list);
  return {};
}

}  // namespace quillory::play::hold
