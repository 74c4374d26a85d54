#pragma once

// The media forwarder of one unattended-host session: the back-end's RTP
// arrives on two loopback ports (video type 96, audio type 97); one task
// frames each packet (kind 1 video, kind 2 audio) and sends it into the
// session, keeps the last 1024 video packets and resends those the viewer
// reports lost.
//
//   auto [nack_tx, nack_rx] = forward::nack_channel();     // nack_tx goes to the NACK handler
//   auto fwd = co_await forward::start(session.sender(), std::move(nack_rx));
//   if (!fwd) log("host: no media intake");
//   capturer->set(req, fwd->video_port);                   // the back-end sends there
//   forward::request_resend(nack_tx, {17, 18});            // from the NACK handler
//   fwd.reset();                                           // the task ends; ports close within 500 ms
//
// The forwarding is core/service/media/forward.h's, as the app's host runs
// it: each intake keeps to its first loopback sender, the audio port is no
// neighbour of the video one, and rtp::accepted() decides which datagrams of
// the stream's payload type go on. The task ends when the session refuses a
// live packet, when the video intake or the NACK channel closes, or when its
// Forwarder is dropped; the video intake thread then stops within one read
// time-out and closes its socket, the audio socket closes with the task. No
// forward error correction, no rate adaptation, no throughput line.
//
// Thread-safety: start() runs inside the session's runtime; the Forwarder
// belongs to the stream thread. The history belongs to the task alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/connection/error.h"
#include "core/connection/session.h"
#include "core/service/media/forward.h"

namespace quillory_desktop_helper::unix::host::forward {

using Frame = std::vector<std::uint8_t>;
using NackList = std::vector<std::uint16_t>;
using SendResult = std::expected<void, quillory_core::connection::ConnError>;
// One send into the session (a SessionSender in production).
using Send = std::function<boost::asio::awaitable<SendResult>(Frame)>;

inline constexpr int kVideoReceiveBuffer = 4 * 1024 * 1024;
inline constexpr int kAudioReceiveBuffer = 256 * 1024;
// Video packets kept for resends, and sequence numbers taken from one report.
inline constexpr std::size_t kHistoryPackets = quillory_core::service::media::forward::kHistoryCapacity;
// Loss reports waiting for the task; a report beyond them is dropped.
inline constexpr std::size_t kNackQueueLists = 64;

struct Forwarder {
  quillory_base::rt::Task<void> task;  // dropping it ends the forwarding
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
};

// The channel of loss reports: the sender for the session's NACK handler,
// the receiver for start(). Holds kNackQueueLists reports.
std::pair<quillory_base::rt::Sender<NackList>, quillory_base::rt::Receiver<NackList>> nack_channel();

// Queues one loss report for the forwarder; false when it is gone or
// kNackQueueLists reports wait already (the report is dropped).
bool request_resend(quillory_base::rt::Sender<NackList>& nacks, NackList seqs);

// Binds both intakes on 127.0.0.1 (forward::open_intakes with
// kVideoReceiveBuffer and kAudioReceiveBuffer), starts the video intake
// thread and spawns the forwarding task on the current executor. Nothing when
// a socket cannot be made or bound, or the intake thread cannot start (what
// was set up is undone).
boost::asio::awaitable<std::optional<Forwarder>> start(quillory_core::connection::session::SessionSender sender,
                                                       quillory_base::rt::Receiver<NackList> nacks);

// The same over any send into the session.
boost::asio::awaitable<std::optional<Forwarder>> start_with(Send send, quillory_base::rt::Receiver<NackList> nacks);

}  // namespace quillory_desktop_helper::unix::host::forward
