#pragma once

// The host's media forwarders: when a viewer wants its media inside the
// session, the encoders send RTP to two loopback intakes opened here, and two
// runtime tasks send every packet on as a session frame (kind 1 video, kind 2
// audio). On the way the video forwarder keeps the last 1024 packets for the
// viewer's retransmit requests, adds XOR or Reed–Solomon parity at the share
// the session's statistics ask for, feeds the recorder tap, logs its
// throughput once a second, and hands packets to a live WebRTC peer instead
// of the session while one is in the slot.
//
//   auto ports = media_packets::spawn_media_forwarders(runtime, {
//       .sender = session.sender(), .retransmit_slot = slot, .tasks = tasks,
//       .webrtc_peer = peer, .fec = FecMode::Xor, .parity = parity});
//   if (ports) start_encoder("rtp://127.0.0.1:" + std::to_string(ports->video));
//   media_packets::request_retransmit(*slot, {17, 18});   // the MediaNack handler
//
// Invalid datagrams (the RTP check below) are dropped silently. A failed media
// send, or a failed XOR parity send, ends that forwarder; a failed resend or
// Reed–Solomon parity send is skipped with the rest of its batch. Dropping the two task handles (kept in
// `tasks`) ends both forwarders; emptying the retransmit slot closes the
// request channel, which ends the video forwarder too.
//
// Log target quillory_app::host::handlers::media_packets.
// Thread-safety: the slots (retransmit, tasks, peer) are shared and locked one
// at a time for a hand-over only; a VideoForwarder belongs to its task.

#include <sys/types.h>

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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/play_session.h"
#include "app/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/connection/error.h"
#include "core/connection/session.h"
#include "core/media_packet/media_packet.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"
#include "core/service/media/retransmit.h"

namespace quillory_base::rt {
class Runtime;
}

namespace quillory::host::handlers::media_packets {

using quillory_core::media_packet::PacketBytes;
using quillory_core::media_packet::PacketRef;
using Frame = std::vector<std::uint8_t>;
using SendResult = std::expected<void, quillory_core::connection::ConnError>;
using NackList = std::vector<std::uint16_t>;

inline constexpr char kLogTarget[] = "quillory_app::host::handlers::media_packets";

// Packets the video forwarder keeps for resends: about a second of a 10 Mbit/s
// stream, and the most one request can name.
inline constexpr std::size_t kHistoryCapacity = 1024;
// Packets queued between the video intake thread and the forwarder.
inline constexpr std::size_t kVideoIntakeCapacity = 4096;
// Queued intake packets the video forwarder takes into one send at most: the
// packets already there when it looks, never a wait for more.
inline constexpr std::size_t kVideoSendBatch = 64;
// Request lists queued for the video forwarder; a list that does not fit is
// dropped, so a MediaNack flood costs bounded memory and work.
inline constexpr std::size_t kRetransmitQueueLists = 64;
// The audio forwarder's receive buffer.
inline constexpr std::size_t kAudioReadBuffer = 4096;
// Pause after a failed audio receive, so a broken socket cannot spin.
inline constexpr std::chrono::milliseconds kAudioErrorPause{5};
// The throughput line comes at most this often.
inline constexpr std::chrono::seconds kThroughputWindow{1};
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;
inline constexpr char kVideoIntakeThread[] = "quillory-video-intake";

enum class FecMode : std::uint8_t { None, Xor, ReedSolomon };

// The session's parity share in thousandths, written by its statistics handler.
using ParityValue = std::atomic<std::uint16_t>;

// True when `datagram` is an RTP packet of `payload_type` with at least one
// payload byte: more than 12 bytes, version 2, the payload type (marker bit
// ignored), a header (CSRCs, extension) and padding that fit the datagram.
bool rtp_ok(std::span<const std::uint8_t> datagram, std::uint8_t payload_type);

// The sequence number of an RTP packet (bytes 2 and 3); the packet has passed rtp_ok.
inline std::uint16_t rtp_seq(std::span<const std::uint8_t> p) {
  return static_cast<std::uint16_t>((p[2] << 8) | p[3]);
}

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

// A live WebRTC peer of the session, as the forwarders see it: while live()
// holds (its direct path to the browser is up) it takes every packet instead
// of the session. The WebRTC code implements it; the slot holds at most one.
// The calls run under the slot's counted lock: they take no other counted
// lock and never block.
class LivePeer {
 public:
  virtual ~LivePeer() = default;
  virtual bool live() const = 0;
  // A share of the video packet; the peer may keep it.
  virtual void video_packet(PacketBytes packet) = 0;
  // The audio packet; a peer that keeps it takes packet.keep().
  virtual void audio_packet(PacketRef& packet) = 0;
};
using PeerSlot = state::Locked<std::shared_ptr<LivePeer>>;

// The session recorder's tap: sees every valid packet. The base class records
// nothing; the recorder overrides both calls.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void video_packet(const PacketBytes& packet);
  virtual void audio_packet(PacketRef& packet);
};
// The recorder tap of session `sid`; for now the no-op base.
std::shared_ptr<Tap> recorder_tap(std::uint64_t sid);

// The sending side of the video forwarder's request channel, while one runs.
using RetransmitSlot = state::Locked<std::optional<quillory_base::rt::Sender<NackList>>>;
// Owned task handles of the current stream's forwarders.
using TaskList = state::Locked<std::vector<state::OwnedTask>>;

// Offers `seqs` to the video forwarder of the slot without waiting. False when
// none runs or kRetransmitQueueLists lists wait already (the list is dropped).
bool request_retransmit(RetransmitSlot& slot, NackList seqs);

// Hands a packet to the live peer of `slot`: true when one took it (the lock
// is held for the hand-over only), false when the slot is empty or its peer
// is not live.
bool direct(PeerSlot& slot, PacketBytes& packet);
bool direct(PeerSlot& slot, PacketRef& packet);

// The parity frames owed after one sent packet.
struct ParityFrames {
  std::optional<quillory_core::service::fec::Bytes> xor_frame;
  std::vector<quillory_core::service::fec::Bytes> rs_frames;
};

// The parity of a stream at the session's current share.
class LiveParity {
 public:
  LiveParity(FecMode mode, std::shared_ptr<const ParityValue> parity);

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
  std::uint16_t last_seen_ = 0;
  quillory_core::service::fec::FecEncoder xor_;
  quillory_core::service::fec::RsFecEncoder rs_;
};

// Counts of the current throughput window.
struct Throughput {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t gaps = 0;  // sequence numbers that never reached the intake
};

// The state of one video forwarder; owned by its task.
class VideoForwarder {
 public:
  VideoForwarder(std::size_t capacity, FecMode fec, std::shared_ptr<const ParityValue> parity,
                 quillory_base::rt::Clock& clock);

  // The synchronous part of one intake packet: the RTP check, the history,
  // the tap, the throughput counts (and the line once a window is over) and
  // the hand-over to a live peer. Returns the stored packet when the session
  // is to get it, nullptr when it failed the check or a live peer took it.
  // Valid until the next call.
  const PacketBytes* packet(std::vector<std::uint8_t> datagram, PeerSlot* peer, Tap* tap);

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
  quillory_base::rt::Clock::time_point window_start_;
  Throughput window_;
  std::optional<std::uint16_t> last_seq_;
};

// Sends the parity frames of one packet in order, each awaited. Reed–Solomon
// frames after a failed send are dropped (true: the forwarder goes on); a
// failed XOR parity send gives false (the forwarder ends).
boost::asio::awaitable<bool> send_parity(ParityFrames frames, const MediaSender& sender);

// The video forwarder: one loop over the intake packets and one over the
// request lists, taking turns on the task's strand so that neither starves
// the other. Ends when either channel closes, or a media or XOR parity send
// fails. A packet queued in the intake is taken without allocating. The
// packets queued together (up to kVideoSendBatch) go out as one batched send
// with their XOR parity in place; Reed–Solomon parity goes as a batch of its
// own right after the packet that completed its block, in the same order as
// sending every frame alone. The resends of a request list go in batches of
// kVideoSendBatch; a failed one loses the rest of its batch.
boost::asio::awaitable<void> run_video_forwarder(quillory_base::rt::Receiver<std::vector<std::uint8_t>> packets,
                                                 quillory_base::rt::Receiver<NackList> requests, MediaSender sender,
                                                 std::shared_ptr<PeerSlot> peer, std::shared_ptr<Tap> tap,
                                                 FecMode fec, std::shared_ptr<const ParityValue> parity,
                                                 quillory_base::rt::Clock& clock);

struct ForwarderSetup {
  MediaSender sender;
  std::shared_ptr<RetransmitSlot> retransmit_slot;  // required
  std::shared_ptr<TaskList> tasks;                  // required
  std::shared_ptr<PeerSlot> webrtc_peer;            // none: never a live peer
  FecMode fec = FecMode::None;
  std::shared_ptr<const ParityValue> parity;  // needed unless fec is None
  std::shared_ptr<Tap> tap;                   // none: no recorder
  quillory_base::rt::Clock* clock = nullptr;  // none: the system clock
};

struct ForwarderPorts {
  std::uint16_t video = 0;
  std::uint16_t audio = 0;
};

// Binds both intakes, starts the video intake thread and both forwarder
// tasks, puts the new request channel into the retransmit slot (dropping an
// older one) and appends the two task handles (video first) to `tasks`.
// Returns the intake ports, or the text of what failed (then nothing runs).
std::expected<ForwarderPorts, std::string> spawn_media_forwarders(quillory_base::rt::Runtime& runtime,
                                                                  ForwarderSetup setup);

}  // namespace quillory::host::handlers::media_packets
