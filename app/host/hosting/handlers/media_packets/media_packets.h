#pragma once

// The host's media forwarders as the app runs them: when a viewer wants its
// media inside the session, the encoders send RTP to two loopback intakes
// opened here, and two runtime tasks run the shared forwarders of
// core/service/media/forward.h (kind 1 video, kind 2 audio, resends, parity,
// the throughput line). The app adds the session's slots: the retransmit
// slot the MediaNack handler offers request lists to, the task list that
// owns both tasks, the recorder tap and the live WebRTC peer that takes the
// packets instead of the session while one is in its slot.
//
//   auto ports = media_packets::spawn_media_forwarders(runtime, {
//       .sender = session.sender(), .retransmit_slot = slot, .tasks = tasks,
//       .webrtc_peer = peer, .fec = FecMode::Xor, .parity = parity});
//   if (ports) start_encoder("rtp://127.0.0.1:" + std::to_string(ports->video));
//   media_packets::request_retransmit(*slot, {17, 18});   // the MediaNack handler
//
// What the shared forwarders refuse is dropped silently; their sends end
// them as written there. Dropping the two task handles (kept in `tasks`)
// ends both forwarders; emptying the retransmit slot closes the request
// channel, which ends the video forwarder too.
//
// Log target quillory_app::host::handlers::media_packets.
// Thread-safety: the slots (retransmit, tasks, peer) are shared and locked one
// at a time for a hand-over only; a VideoForwarder belongs to its task.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/play_session.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/media/forward.h"

namespace quillory_base::rt {
class Runtime;
}

namespace quillory::host::handlers::media_packets {

namespace forward = quillory_core::service::media::forward;

// The shared forwarders' parts, by the names the host's handlers use.
using forward::FecMode;
using forward::Frame;
using forward::LiveParity;
using forward::MediaSender;
using forward::NackList;
using forward::PacketBytes;
using forward::PacketRef;
using forward::ParityFrames;
using forward::ParityValue;
using forward::SendResult;
using forward::Tap;
using forward::Throughput;
using forward::kAudioPayloadType;
using forward::kHistoryCapacity;
using forward::kVideoIntakeCapacity;
using forward::kVideoPayloadType;
using forward::kVideoSendBatch;
using forward::send_parity;

inline constexpr char kLogTarget[] = "quillory_app::host::handlers::media_packets";

// Request lists queued for the video forwarder; a list that does not fit is
// dropped, so a MediaNack flood costs bounded memory and work.
inline constexpr std::size_t kRetransmitQueueLists = 64;
inline constexpr char kVideoIntakeThread[] = "quillory-video-intake";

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

// The slot of the session's live peer, and the forwarders' divert: a packet
// goes to the peer in the slot while it is live (the lock is held for the
// hand-over only).
struct PeerSlot : state::Locked<std::shared_ptr<LivePeer>>, forward::Divert {
  bool video(PacketBytes& packet) override;
  bool audio(PacketRef& packet) override;
};

// The sending side of the video forwarder's request channel, while one runs.
using RetransmitSlot = state::Locked<std::optional<quillory_base::rt::Sender<NackList>>>;
// Owned task handles of the current stream's forwarders.
using TaskList = state::Locked<std::vector<state::OwnedTask>>;

// Offers `seqs` to the video forwarder of the slot without waiting. False when
// none runs or kRetransmitQueueLists lists wait already (the list is dropped).
bool request_retransmit(RetransmitSlot& slot, NackList seqs);

// Hands a packet to the live peer of `slot`: true when one took it, false
// when the slot is empty or its peer is not live.
bool direct(PeerSlot& slot, PacketBytes& packet);
bool direct(PeerSlot& slot, PacketRef& packet);

// The shared video forwarder's state with the app's log target.
class VideoForwarder : public forward::VideoForwarder {
 public:
  VideoForwarder(std::size_t capacity, FecMode fec, std::shared_ptr<const ParityValue> parity,
                 quillory_base::rt::Clock& clock)
      : forward::VideoForwarder(capacity, fec, std::move(parity), clock, kLogTarget) {}
};

// forward::run_video_forwarder with the session's peer slot as its divert and
// the app's log target.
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
  std::shared_ptr<Tap> tap;                   // the session's recorder input; none: no recorder
  quillory_base::rt::Clock* clock = nullptr;  // none: the system clock
};

struct ForwarderPorts {
  std::uint16_t video = 0;
  std::uint16_t audio = 0;
};

// Opens both intakes (forward::open_intakes, kForwarderSocketBuffer each way,
// the video thread kVideoIntakeThread), starts both forwarder tasks, puts the
// new request channel into the retransmit slot (dropping an older one) and
// appends the two task handles (video first) to `tasks`. Returns the intake
// ports, or the text of what failed (then nothing runs).
std::expected<ForwarderPorts, std::string> spawn_media_forwarders(quillory_base::rt::Runtime& runtime,
                                                                  ForwarderSetup setup);

}  // namespace quillory::host::handlers::media_packets
