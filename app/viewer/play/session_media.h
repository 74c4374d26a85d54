#pragma once

// The media datagrams of a play whose host sends its media inside the
// session: video bytes counted for the bitrate controller, the receive
// recovery of the video stream kept up to date (gaps, NACKs, parity repair),
// plain RTP forwarded over loopback UDP to the renderer (video) and the audio
// player (audio), repaired packets forwarded in their place, and frame timing
// and the FEC overhead handed to the controller.
//
//   auto sock = hold::bind_forward_socket();                 // 127.0.0.1:0, or none
//   hold::SessionMedia media(std::move(sock), req.port, req.audio_port, clock);
//   auto nacks = media.receive(std::move(datagram), controller, nack_flag, ms_since_start);
//   if (!nacks.empty()) send(MediaNack{nacks});
//
// A media datagram is a kind byte (1 video RTP, 2 audio RTP, 3 XOR parity,
// 4 Reed-Solomon parity) and at least one payload byte; is_media() tells.
// The video packet is kept for repair as a share of the received datagram
// (seen from byte 1), so nothing is copied and only the datagram itself is
// allocated per packet.
//
// Not thread-safe: owned by the play's session loop and used only there.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <netinet/in.h>

#include "base/proc/proc.h"
#include "base/rt/clock.h"
#include "core/adapt/controller.h"
#include "core/service/fec/recovery.h"
#include "core/service/media.h"

namespace quillory::play::hold {

namespace fec = quillory_core::service::fec;
using quillory_core::adapt::controller::Controller;
using quillory_core::service::Frame;

// True when `datagram` is media: kind 1 to 4 and at least one more byte.
bool is_media(std::span<const std::uint8_t> datagram);

// A UDP socket bound to 127.0.0.1 on an ephemeral port, non-blocking; none
// when the bind fails.
std::optional<quillory_base::proc::Fd> bind_forward_socket();

class SessionMedia {
 public:
  // Changes of the FEC share up to this (a fraction) are not passed on.
  static constexpr float kFecShareStep = 0.001f;

  // `socket`: the forwarding socket, or none (media is then counted and
  // observed, nothing is forwarded). Video and audio go to 127.0.0.1 on the
  // two ports. `clock` times the recovery's missing records; it must outlive
  // this value.
  SessionMedia(std::optional<quillory_base::proc::Fd> socket, std::uint16_t video_port, std::uint16_t audio_port,
               const quillory_base::rt::Clock& clock);

  // Takes one media datagram (is_media() holds; anything else is ignored).
  // `arrival_ms` is its arrival in ms since the loop's start. Returns the
  // sequence numbers to NACK now (empty without the NACK flag, on a reset,
  // or when nothing is missing).
  fec::NackList receive(Frame datagram, Controller& controller, bool nack, double arrival_ms);

  // One UDP datagram of `bytes` to `dest`; nothing without a socket; a send
  // error is dropped.
  void forward(std::span<const std::uint8_t> bytes, const sockaddr_in& dest);

  // Payload bytes of kinds 1, 3 and 4 since the last window.
  std::uint64_t video_bytes() const { return video_bytes_; }
  fec::VideoReceiveRecovery& recovery() { return recovery_; }
  // Zeroes the video bytes and the recovery's window counters.
  void reset_window();

  bool has_socket() const { return socket_.has_value(); }
  // The last video packet's RTP timestamp and arrival, if any.
  std::optional<std::pair<std::uint32_t, double>> frame_tracker() const { return frame_; }
  const sockaddr_in& video_destination() const { return video_dest_; }

 private:
  void note_first_media(bool video);

  std::optional<quillory_base::proc::Fd> socket_;
  fec::VideoReceiveRecovery recovery_;
  const quillory_base::rt::Clock& clock_;
  std::uint64_t video_bytes_ = 0;
  std::optional<std::pair<std::uint32_t, double>> frame_;
  sockaddr_in audio_dest_{};
  sockaddr_in video_dest_{};
  bool logged_once_ = false;
};

}  // namespace quillory::play::hold
