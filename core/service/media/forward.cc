#include "core/service/media/forward.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/service/media.h"
#include "core/service/media/rtp.h"

namespace quillory_core::service::media::forward {
namespace {

using quillory_core::connection::ConnError;
using quillory_core::connection::ConnErrorKind;
using Datagram = std::vector<std::uint8_t>;

// XOR parity group bounds: smaller groups cost too much, larger ones repair too little.
constexpr std::uint16_t kMinGroup = 5;
constexpr std::uint16_t kMaxGroup = 32;

const std::shared_ptr<const ParityValue>& no_parity() {
  static const auto zero = std::make_shared<const ParityValue>(0);
  return zero;
}

// A batch through a one-frame send: in order, up to the first failure.
asio::awaitable<SendResult> send_each(std::shared_ptr<const MediaSender::Send> send, std::vector<Frame> frames) {
  for (auto& f : frames) {
    auto sent = co_await (*send)(std::move(f));
    if (!sent) co_return sent;
  }
  co_return SendResult{};
}

std::shared_ptr<const MediaSender::SendBatch> one_by_one(std::shared_ptr<const MediaSender::Send> send) {
  return std::make_shared<const MediaSender::SendBatch>(
      [send = std::move(send)](std::vector<Frame> frames) { return send_each(send, std::move(frames)); });
}

// The sequence number of a packet that passed the rule.
std::uint16_t seq_of(std::span<const std::uint8_t> packet) { return *rtp::sequence(packet); }

}  // namespace

MediaSender::MediaSender()
    : send_(std::make_shared<const Send>([](Frame) -> asio::awaitable<SendResult> {
        co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
      })),
      batch_(one_by_one(send_)) {}

MediaSender::MediaSender(quillory_core::connection::session::SessionSender sender)
    : send_(std::make_shared<const Send>([sender](Frame f) {
        return quillory_core::connection::session::send_owned_payload(sender, std::move(f));
      })),
      batch_(std::make_shared<const SendBatch>([sender = std::move(sender)](std::vector<Frame> frames) {
        return quillory_core::connection::session::send_batch_payloads(sender, std::move(frames));
      })) {}

MediaSender::MediaSender(Send send) : send_(std::make_shared<const Send>(std::move(send))), batch_(one_by_one(send_)) {}

MediaSender::MediaSender(Send send, SendBatch batch)
    : send_(std::make_shared<const Send>(std::move(send))), batch_(std::make_shared<const SendBatch>(std::move(batch))) {}

void Tap::video_packet(const PacketBytes&) {}
void Tap::audio_packet(PacketRef&) {}

// ---- parity -------------------------------------------------------------------

LiveParity::LiveParity(FecMode mode, std::shared_ptr<const ParityValue> parity, std::string log_target)
    : mode_(mode), parity_(parity ? std::move(parity) : no_parity()), log_target_(std::move(log_target)) {}

ParityFrames LiveParity::forward(std::uint16_t seq, std::span<const std::uint8_t> packet, const Lend& lend) {
  const std::uint16_t v = parity_->load(std::memory_order_relaxed);
  const bool rs = mode_ == FecMode::ReedSolomon;
  if (v != last_seen_) {
    last_seen_ = v;
    if (!log_target_.empty())
      quillory_base::log::get(log_target_)->info("fec parity ratio pct={} rs={}", static_cast<float>(v) / 10.0f, rs);
  }
  ParityFrames out;
  if (rs) {
    const float r = static_cast<float>(v) / 1000.0f;
    if (std::fabs(r - rs_.ratio()) > quillory_core::service::fec::kRatioEpsilon) rs_.set_ratio(r);
    out.rs_frames = rs_.push(seq, packet);
    return out;
  }
  const std::uint8_t g =
      v == 0 ? 0 : static_cast<std::uint8_t>(std::clamp<std::uint16_t>(1000 / v, kMinGroup, kMaxGroup));
  if (g != xor_.group_size()) xor_.set_group_size(g);
  out.xor_frame = xor_.push_lent(seq, packet, lend);
  return out;
}

// ---- video --------------------------------------------------------------------

VideoForwarder::VideoForwarder(std::size_t capacity, FecMode fec, std::shared_ptr<const ParityValue> parity,
                               rt::Clock& clock, std::string log_target)
    : history_(capacity), clock_(&clock), log_target_(std::move(log_target)), window_start_(clock.now()) {
  if (fec != FecMode::None) parity_.emplace(fec, std::move(parity), log_target_);
}

void VideoForwarder::count(std::uint16_t seq, std::size_t bytes) {
  if (last_seq_) {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last_seq_));
    if (d > 1) window_.gaps += static_cast<std::uint64_t>(d - 1);
    if (d >= 1) last_seq_ = seq;
  } else {
    last_seq_ = seq;
  }
  ++window_.packets;
  window_.bytes += bytes;
  const auto now = clock_->now();
  if (now - window_start_ < kThroughputWindow) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
  const std::uint64_t kbps = window_.bytes * 8 / static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 1));
  if (!log_target_.empty()) {
    quillory_base::log::get(log_target_)
        ->debug("mos video forwarder throughput pkts={} kbps={} gaps_before_intake={}", window_.packets, kbps,
               window_.gaps);
  }
  window_ = {};
  window_start_ = now;
}

const PacketBytes* VideoForwarder::packet(Datagram datagram, Divert* divert, Tap* tap) {
  if (!rtp::accepted(datagram, kVideoPayloadType)) return nullptr;
  const std::uint16_t seq = seq_of(datagram);
  const std::size_t size = datagram.size();
  // The intake's vector moves into the history; everyone else shares it.
  auto& stored = const_cast<PacketBytes&>(history_.remember_owned(seq, PacketBytes(std::move(datagram))));
  if (tap) tap->video_packet(stored);
  count(seq, size);
  if (divert && divert->video(stored)) return nullptr;
  return &stored;
}

ParityFrames VideoForwarder::parity_after(const PacketBytes& sent) {
  if (!parity_) return {};
  const auto bytes = sent.data();
  return parity_->forward(seq_of(bytes), bytes, [this](std::uint16_t seq) {
    const PacketBytes* p = history_.recent(seq);
    return p != nullptr ? p->data() : std::span<const std::uint8_t>();
  });
}

std::vector<PacketBytes> VideoForwarder::nack(const NackList& seqs) {
  std::vector<PacketBytes> out;
  for (const auto& entry : history_.requested(seqs)) {
    // The ring's entries are not const; the range only hands them out so.
    out.push_back(const_cast<PacketBytes&>(entry.second).share());
  }
  return out;
}

asio::awaitable<bool> send_parity(ParityFrames frames, const MediaSender& sender) {
  if (frames.xor_frame) {
    const auto sent = co_await sender.send(std::move(*frames.xor_frame));
    if (!sent) co_return false;
  }
  for (auto& f : frames.rs_frames) {
    const auto sent = co_await sender.send(std::move(f));
    if (!sent) break;  // the rest of this packet's parity goes
  }
  co_return true;
}

namespace {

// Lets the other loop of the forwarder's strand run.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Sends the media and XOR parity frames gathered so far; false when the
// forwarder has to end. Leaves `frames` empty.
asio::awaitable<bool> flush(std::vector<Frame>& frames, const MediaSender& sender) {
  if (frames.empty()) co_return true;
  std::vector<Frame> batch;
  batch.swap(frames);
  frames.reserve(batch.size());
  const auto sent = co_await sender.send_batch(std::move(batch));
  co_return sent.has_value();
}

// Takes queued packets without a wait (no allocation), and waits only when
// none is queued. The packets queued together go as one batch: each media
// frame followed by the XOR parity it completes; Reed–Solomon parity ends the
// batch and goes as one of its own, whose failure the forwarder outlives.
// Ends when the intake channel closes or a media or XOR parity send fails.
asio::awaitable<void> packet_loop(VideoForwarder& fwd, rt::Receiver<Datagram>& packets,
                                  const rt::Receiver<NackList>& requests, const MediaSender& sender, Divert* divert,
                                  Tap* tap) {
  std::vector<Frame> frames;
  frames.reserve(2 * kVideoSendBatch);
  for (;;) {
    std::optional<Datagram> datagram;
    if (auto queued = packets.try_recv()) {
      datagram = std::move(*queued);
    } else if (queued.error() == rt::TryRecvError::Closed) {
      co_return;
    } else {
      datagram = co_await packets.recv();
      if (!datagram) co_return;
    }
    for (std::size_t taken = 1;; ++taken) {
      if (const PacketBytes* pkt = fwd.packet(std::move(*datagram), divert, tap)) {
        frames.push_back(frame_for_send(kVideoKind, pkt->data()));
        auto parity = fwd.parity_after(*pkt);
        if (parity.xor_frame) frames.push_back(std::move(*parity.xor_frame));
        if (!parity.rs_frames.empty()) {
          const bool go_on = co_await flush(frames, sender);
          if (!go_on) co_return;
          (void)co_await sender.send_batch(std::move(parity.rs_frames));  // the rest of this parity goes
        }
      }
      if (taken == kVideoSendBatch) break;
      auto more = packets.try_recv();
      if (!more) break;  // empty, or closed (seen at the next turn)
      datagram = std::move(*more);
    }
    const bool go_on = co_await flush(frames, sender);
    if (!go_on) co_return;
    // A send may complete without suspending; a waiting request list gets its turn.
    if (requests.size() > 0) co_await yield();
  }
}

// Resends the packets of each request list. Ends when the channel closes.
asio::awaitable<void> request_loop(VideoForwarder& fwd, rt::Receiver<NackList>& requests, const MediaSender& sender) {
  for (;;) {
    auto seqs = co_await requests.recv();
    if (!seqs) co_return;
    // Shares taken at once: the history moves on while the resends are awaited.
    const auto pkts = fwd.nack(*seqs);
    for (std::size_t at = 0; at < pkts.size(); at += kVideoSendBatch) {
      const std::size_t n = std::min(kVideoSendBatch, pkts.size() - at);
      std::vector<Frame> frames;
      frames.reserve(n);
      for (std::size_t i = 0; i < n; ++i) frames.push_back(frame_for_send(kVideoKind, pkts[at + i].data()));
      // A lost resend (and the rest of its batch) is the viewer's to ask again.
      (void)co_await sender.send_batch(std::move(frames));
    }
  }
}

}  // namespace

asio::awaitable<void> run_video_forwarder(rt::Receiver<Datagram> packets, rt::Receiver<NackList> requests,
                                          MediaSender sender, std::shared_ptr<Divert> divert,
                                          std::shared_ptr<Tap> tap, FecMode fec,
                                          std::shared_ptr<const ParityValue> parity, rt::Clock& clock,
                                          std::string log_target) {
  VideoForwarder fwd(kHistoryCapacity, fec, std::move(parity), clock, std::move(log_target));
  // Both loops run on this task's strand and take turns at their waits; the
  // first to end cancels the other, and the group ends when both have.
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, packet_loop(fwd, packets, requests, sender, divert.get(), tap.get()), asio::deferred),
      asio::co_spawn(ex, request_loop(fwd, requests, sender), asio::deferred));
  auto [order, packet_error, request_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (packet_error && request_error) std::rethrow_exception(packet_error);  // the task itself was cancelled
}

// ---- audio --------------------------------------------------------------------

asio::awaitable<void> run_audio_forwarder(asio::ip::udp::socket socket, MediaSender sender, std::shared_ptr<Tap> tap,
                                          std::shared_ptr<Divert> divert) {
  std::vector<std::uint8_t> buf(kAudioReadBuffer);
  intake::SourceLatch latch;
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await rt::sleep_for(kAudioErrorPause);
      continue;
    }
    if (!from.address().is_v4()) continue;
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(from.data());
    if (!latch.accept(socket.native_handle(), *sa)) continue;
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (!rtp::accepted(datagram, kAudioPayloadType)) continue;
    PacketRef ref(datagram);
    if (tap) tap->audio_packet(ref);
    if (divert && divert->audio(ref)) continue;
    auto frame = frame_for_send(kAudioKind, datagram);
    const auto sent = co_await sender.send(std::move(frame));
    if (!sent) co_return;
  }
}

// ---- intakes ------------------------------------------------------------------

std::expected<Intakes, std::string> open_intakes(const asio::any_io_executor& executor, const IntakeBuffers& buffers,
                                                 std::string_view video_thread) {
  auto video = intake::bind_packet_intake(buffers.video_receive, buffers.video_send);
  if (!video) return std::unexpected("video intake: " + video.error().message());
  // An RTP sender also sends RTCP to its port + 1: the two intakes must not be
  // neighbours, or one encoder's reports would pin the other intake's latch.
  auto audio = intake::bind_packet_intake(buffers.audio_receive, buffers.audio_send);
  std::vector<intake::BoundIntake> neighbours;  // held until a free port is found, then closed
  while (audio && neighbours.size() < kMaxIntakeRebinds &&
         (audio->port == static_cast<std::uint16_t>(video->port + 1) ||
          video->port == static_cast<std::uint16_t>(audio->port + 1))) {
    neighbours.push_back(std::move(*audio));
    audio = intake::bind_packet_intake(buffers.audio_receive, buffers.audio_send);
  }
  if (!audio) return std::unexpected("audio intake: " + audio.error().message());
  const std::uint16_t video_port = video->port;
  const std::uint16_t audio_port = audio->port;
  auto packets = intake::spawn_packet_intake(std::move(video->socket), kVideoIntakeCapacity, video_thread);
  if (!packets) return std::unexpected("video intake thread: " + packets.error().message());

  boost::system::error_code ec;
  asio::ip::udp::socket audio_socket(executor);
  audio_socket.assign(asio::ip::udp::v4(), audio->socket.fd(), ec);
  if (ec) return std::unexpected("audio intake: " + ec.message());  // both sockets close on return
  (void)audio->socket.release();
  audio_socket.non_blocking(true, ec);
  if (ec) return std::unexpected("audio intake: " + ec.message());
  return Intakes{.video_port = video_port,
                 .audio_port = audio_port,
                 .video = std::move(*packets),
                 .audio = std::move(audio_socket)};
}

}  // namespace quillory_core::service::media::forward
