#pragma once

// A host's media forwarders, shared by the app's host and the service's
// unattended host: the encoders send RTP to two loopback intakes, and two
// loops send every packet on into the session as a frame (kind 1 video, kind
// 2 audio). On the way the video forwarder keeps the last 1024 packets for
// the viewer's retransmit requests, adds XOR or Reed–Solomon parity at the
// share the session's statistics ask for, and logs its throughput once a
// second; both show every packet to a tap (the recorder) and let a divert (a
// live WebRTC peer) take it instead of the session.
//
//   auto intakes = forward::open_intakes(executor, {}, "quillory-video-intake");
//   if (!intakes) return fail(intakes.error());             // "video intake: …"; nothing runs
//   start_encoder("rtp://127.0.0.1:" + std::to_string(intakes->video_port));
//   auto video = rt::spawn(executor, forward::run_video_forwarder(std::move(intakes->video), std::move(nacks),
//                              sender, nullptr, nullptr, FecMode::None, nullptr, clock, ""), "video forwarder");
//   auto audio = rt::spawn(executor, forward::run_audio_forwarder(std::move(intakes->audio), sender, nullptr,
//                              nullptr), "audio forwarder");
//
// One rule decides what is forwarded: a datagram from the intake's first
// loopback sender (core/service/media/intake.h) that rtp::accepted() takes
// with the stream's payload type (96 video, 97 audio); everything else is
// dropped silently. A failed media send, or a failed XOR parity send, ends
// that forwarder; a failed resend or Reed–Solomon parity send is skipped
// with the rest of its batch.
//
// Thread-safety: MediaSender, the tap and the divert are shared with the
// forwarders' tasks; a VideoForwarder belongs to its task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/connection/error.h"
#include "core/connection/session.h"
#include "core/media_packet/media_packet.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "core/service/media/intake.h"
#include "core/service/media/retransmit.h"

namespace quillory_core::service::media::forward {

using quillory_core::media_packet::PacketBytes;
using quillory_core::media_packet::PacketRef;
using Frame = std::vector<std::uint8_t>;
using SendResult = std::expected<void, quillory_core::connection::ConnError>;
using NackList = std::vector<std::uint16_t>;

// The payload types of the encoders' streams: the rule takes no other.
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;

enum class FecMode : std::uint8_t { None, Xor, ReedSolomon };

// The session's parity share in thousandths, written by its statistics handler.
using ParityValue = std::atomic<std::uint16_t>;

// Where a forwarder sends its frames: the session's send handle, or any
// function with the same contract (a capturing sender in tests). Cheap to copy.
class MediaSender {
 public:
  using Send = std::function<boost::asio::awaitable<SendResult>(Frame)>;
  using SendBatch = std::function<boost::asio::awaitable<SendResult>(std::vector<Frame>)>;

  // Fails every send with DirectFailed (no session).
  MediaSender();
  // Batches go out as the session's batched send (one system call for many
  // datagrams where the kernel allows).
  MediaSender(quillory_core::connection::session::SessionSender sender);  // NOLINT: a session sender is one
  // Batches go to `send` one frame at a time, stopping at the first failure.
  explicit MediaSender(Send send);
  MediaSender(Send send, SendBatch batch);

  // Seals and sends `frame` (ownership passes); completes once it is handed
  // to the network, or with the session's error.
  boost::asio::awaitable<SendResult> send(Frame frame) const { return (*send_)(std::move(frame)); }
  // Seals and sends `frames` in order as if sent one by one; on failure the
  // frames before the failing one were sent and none after it. Nothing to
  // send is a success.
  boost::asio::awaitable<SendResult> send_batch(std::vector<Frame> frames) const {
    return (*batch_)(std::move(frames));
  }

 private:
  std::shared_ptr<const Send> send_;
  std::shared_ptr<const SendBatch> batch_;
};

// Another way out for the packets that pass the rule, tried before the
// session: when a call returns true, the packet is taken and the session does
// not get it. The calls come from the forwarders' tasks; they must not block.
class Divert {
 public:
  virtual ~Divert() = default;
  // `packet` is the stored video packet; a taker shares it.
  virtual bool video(PacketBytes& packet) = 0;
  // A taker that keeps `packet` takes packet.keep().
  virtual bool audio(PacketRef& packet) = 0;
};

// The recorder's tap: sees every packet that passes the rule. The base class
// records nothing.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void video_packet(const PacketBytes& packet);
  virtual void audio_packet(PacketRef& packet);
};

// The parity frames owed after one sent packet.
struct ParityFrames {
  std::optional<quillory_core::service::fec::Bytes> xor_frame;
  std::vector<quillory_core::service::fec::Bytes> rs_frames;
};

// The parity of a stream at the session's current share.
class LiveParity {
 public:
  // Logs under `log_target` (nothing when it is empty).
  LiveParity(FecMode mode, std::shared_ptr<const ParityValue> parity, std::string log_target);

  // The bytes of an earlier packet still held by the caller, by sequence
  // number; empty when it is gone. XOR parity is folded from them when a
  // group closes.
  using Lend = std::function<std::span<const std::uint8_t>(std::uint16_t)>;

  // Reads the share (logging "fec parity ratio" when it moved), adapts the
  // encoder (XOR: group 1000 / share within 5..32, 0 for none, a new size
  // discarding the open group; Reed–Solomon: ratio share / 1000) and feeds it
  // the packet just sent.
  ParityFrames forward(std::uint16_t seq, std::span<const std::uint8_t> packet, const Lend& lend);

  FecMode mode() const { return mode_; }
  std::uint8_t group_size() const { return xor_.group_size(); }
  float ratio() const { return rs_.ratio(); }

 private:
  FecMode mode_;
  std::shared_ptr<const ParityValue> parity_;
  std::string log_target_;
  std::uint16_t last_seen_ = 0;
  quillory_core::service::fec::FecEncoder xor_;
  quillory_core::service::fec::RsFecEncoder rs_;
};

// The throughput line comes at most this often.
inline constexpr std::chrono::seconds kThroughputWindow{1};

// Counts of the current throughput window.
struct Throughput {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t gaps = 0;  // sequence numbers that never reached the intake
};

// Packets the video forwarder keeps for resends: about a second of a 10 Mbit/s
// stream, and the most one request can name.
inline constexpr std::size_t kHistoryCapacity = 1024;

// The state of one video forwarder; owned by its task.
class VideoForwarder {
 public:
  // The throughput and parity lines go to `log_target`; none when it is empty.
  VideoForwarder(std::size_t capacity, FecMode fec, std::shared_ptr<const ParityValue> parity,
                 quillory_base::rt::Clock& clock, std::string log_target);

  // The synchronous part of one intake packet: the rule, the history, the
  // tap, the throughput counts (and the line once a window is over) and the
  // divert. Returns the stored packet when the session is to get it, nullptr
  // when it failed the rule or the divert took it. Valid until the next call.
  const PacketBytes* packet(std::vector<std::uint8_t> datagram, Divert* divert, Tap* tap);

  // Parity owed after the packet that packet() returned was sent; none
  // without an FEC mode.
  ParityFrames parity_after(const PacketBytes& sent);

  // The stored packets named in `seqs`, oldest first, each once; valid until
  // the next call on this forwarder.
  auto requested(const NackList& seqs) { return history_.requested(seqs); }
  // Shares of the same packets, to send while the history moves on.
  std::vector<PacketBytes> nack(const NackList& seqs);

  const Throughput& window() const { return window_; }
  std::optional<std::uint16_t> last_seq() const { return last_seq_; }
  const LiveParity* parity() const { return parity_ ? &*parity_ : nullptr; }
  std::size_t history_size() const { return history_.size(); }

 private:
  void count(std::uint16_t seq, std::size_t bytes);

  quillory_core::service::media::retransmit::RetransmitHistory<PacketBytes> history_;
  std::optional<LiveParity> parity_;
  quillory_base::rt::Clock* clock_;
  std::string log_target_;
  quillory_base::rt::Clock::time_point window_start_;
  Throughput window_;
  std::optional<std::uint16_t> last_seq_;
};

// Sends the parity frames of one packet in order, each awaited. Reed–Solomon
// frames after a failed send are dropped (true: the forwarder goes on); a
// failed XOR parity send gives false (the forwarder ends).
boost::asio::awaitable<bool> send_parity(ParityFrames frames, const MediaSender& sender);

// Queued intake packets the video forwarder takes into one send at most: the
// packets already there when it looks, never a wait for more.
inline constexpr std::size_t kVideoSendBatch = 64;

// The video forwarder: one loop over the intake packets and one over the
// request lists, taking turns on the task's strand so that neither starves
// the other. Ends when either channel closes, or a media or XOR parity send
// fails. A packet queued in the intake is taken without allocating. The
// packets queued together (up to kVideoSendBatch) go out as one batched send
// with their XOR parity in place; Reed–Solomon parity goes as a batch of its
// own right after the packet that completed its block, in the same order as
// sending every frame alone. The resends of a request list go in batches of
// kVideoSendBatch; a failed one loses the rest of its batch. `divert` and
// `tap` may be null; the lines go to `log_target` (none when empty).
boost::asio::awaitable<void> run_video_forwarder(quillory_base::rt::Receiver<std::vector<std::uint8_t>> packets,
                                                 quillory_base::rt::Receiver<NackList> requests, MediaSender sender,
                                                 std::shared_ptr<Divert> divert, std::shared_ptr<Tap> tap,
                                                 FecMode fec, std::shared_ptr<const ParityValue> parity,
                                                 quillory_base::rt::Clock& clock, std::string log_target);

// The audio forwarder's receive buffer; a longer datagram is cut to it.
inline constexpr std::size_t kAudioReadBuffer = 4096;
// Pause after a failed audio receive, so a broken socket cannot spin.
inline constexpr std::chrono::milliseconds kAudioErrorPause{5};

// The audio forwarder over the audio intake's socket (non-blocking, on the
// task's executor): each datagram from the socket's first loopback sender
// that passes the rule goes to the tap, then to the divert or the session.
// Ends when a send fails; a failed receive pauses kAudioErrorPause. `tap` and
// `divert` may be null.
boost::asio::awaitable<void> run_audio_forwarder(boost::asio::ip::udp::socket socket, MediaSender sender,
                                                 std::shared_ptr<Tap> tap, std::shared_ptr<Divert> divert);

// The receive and (when given) send buffers the intakes ask for; by default
// kForwarderSocketBuffer each.
struct IntakeBuffers {
  int video_receive = intake::kForwarderSocketBuffer;
  std::optional<int> video_send = intake::kForwarderSocketBuffer;
  int audio_receive = intake::kForwarderSocketBuffer;
  std::optional<int> audio_send = intake::kForwarderSocketBuffer;
};

// Both intakes of a stream, bound and running.
struct Intakes {
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  // The video datagrams, from the video intake thread.
  quillory_base::rt::Receiver<std::vector<std::uint8_t>> video;
  // The audio intake itself, for run_audio_forwarder.
  boost::asio::ip::udp::socket audio;
};

// Packets queued between the video intake thread and the forwarder.
inline constexpr std::size_t kVideoIntakeCapacity = 4096;
// Tries for an audio intake port that is no neighbour of the video one.
inline constexpr std::size_t kMaxIntakeRebinds = 8;

// Binds both intakes on 127.0.0.1 with `buffers`, the audio one on a port
// that is no neighbour of the video one (an RTP sender also sends RTCP to its
// port + 1: one encoder's reports would pin the other intake's latch; after
// kMaxIntakeRebinds tries the last port is taken), starts the video intake
// thread `video_thread` (kVideoIntakeCapacity packets) and opens the audio
// socket on `executor`. On failure nothing runs and the text says what
// failed: "video intake: <error>", "audio intake: <error>" or "video intake
// thread: <error>".
std::expected<Intakes, std::string> open_intakes(const boost::asio::any_io_executor& executor,
                                                 const IntakeBuffers& buffers, std::string_view video_thread);

}  // namespace quillory_core::service::media::forward
