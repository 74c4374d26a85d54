// Runs in a private network namespace (loopback only). The forwarders send to
// a capturing sender; a real ffmpeg feeds the intakes.
#include "app/host/hosting/handlers/media_packets/media_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/crypto/primitives.h"
#include "core/service/media.h"
#include "core/service/media/forward_test_support.h"
#include "core/service/media/rtp.h"
#include "proto/wire.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/udp.h"

namespace quillory::host::handlers::media_packets {
namespace {

namespace smedia = quillory_core::service::media;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using quillory_core::connection::ConnError;
using quillory_core::connection::ConnErrorKind;
using quillory_core::service::media::test_support::capture_send;
using quillory_core::service::media::test_support::frame_seq;
using quillory_testing::LoopbackSender;
using Capture = quillory_core::service::media::test_support::CapturedFrames;

// An RTP packet of `pt` with sequence number `seq` and `payload` bytes.
Bytes rtp(std::uint16_t seq, std::size_t payload = 100, std::uint8_t pt = kVideoPayloadType, bool marker = false) {
  Bytes p(12 + payload, 0xAB);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>(pt | (marker ? 0x80 : 0));
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[4] = p[5] = p[6] = 0;
  p[7] = static_cast<std::uint8_t>(seq);  // a new timestamp per packet: one Reed–Solomon block each
  return p;
}

MediaSender capturing(const std::shared_ptr<Capture>& cap) {
  return MediaSender([cap](Frame f) { return capture_send(cap, std::move(f)); });
}

class LogLines {
 public:
  // The throughput figures are debug lines.
  LogLines() {
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::debug; });
    quillory_base::log::add_sink(sink_);
  }
  ~LogLines() {
    quillory_base::log::set_sinks({});
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::info; });
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : sink_->last_formatted())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->last_formatted())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// A live peer that records what it was given.
class FakePeer : public LivePeer {
 public:
  bool live() const override { return true; }
  void video_packet(PacketBytes p) override {
    std::lock_guard lock(mu);
    video.push_back(*quillory_core::service::media::rtp::sequence(p.data()));
  }
  void audio_packet(PacketRef& p) override {
    std::lock_guard lock(mu);
    kept.push_back(p.keep());
  }
  std::mutex mu;
  std::vector<std::uint16_t> video;
  std::vector<PacketBytes> kept;
};

class CountingTap : public Tap {
 public:
  void video_packet(const PacketBytes&) override { ++video; }
  void audio_packet(PacketRef&) override { ++audio; }
  std::atomic<int> video{0};
  std::atomic<int> audio{0};
};

Bytes with(Bytes p, std::size_t at, std::uint8_t v) {
  p[at] = v;
  return p;
}

// ---- the video forwarder's packets ----------------------------------------------

TEST(VideoForwarder, InvalidPacketsAreNotCountedKeptOrRecorded) {
  rt::ManualClock clock;
  VideoForwarder fwd(kHistoryCapacity, FecMode::None, nullptr, clock);
  CountingTap tap;
  for (auto p : {rtp(1, 0), with(rtp(2), 0, 0x40), rtp(3, 100, kAudioPayloadType), with(rtp(4, 2), 0, 0x90)}) {
    EXPECT_EQ(fwd.packet(p, nullptr, &tap), nullptr);
  }
  EXPECT_EQ(fwd.window().packets, 0u);
  EXPECT_EQ(fwd.history_size(), 0u);
  EXPECT_EQ(tap.video.load(), 0);
  EXPECT_FALSE(fwd.last_seq());
}

// ---- gaps and throughput --------------------------------------------------------

TEST(VideoForwarder, GapsCountLostNumbersOnly) {
  struct Case {
    std::vector<std::uint16_t> seqs;
    std::uint64_t gaps;
    std::uint16_t last;
  };
  const std::vector<Case> cases = {
      {{10, 14}, 3, 14},
      {{65535, 0}, 0, 0},
      {{14, 12}, 0, 14},
      {{5, 5}, 0, 5},
      {{1, 2, 3, 10, 4}, 6, 10},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    VideoForwarder fwd(kHistoryCapacity, FecMode::None, nullptr, clock);
    for (auto s : c.seqs) ASSERT_NE(fwd.packet(rtp(s), nullptr, nullptr), nullptr);
    EXPECT_EQ(fwd.window().gaps, c.gaps) << c.seqs.front();
    EXPECT_EQ(fwd.window().packets, c.seqs.size());
    EXPECT_EQ(fwd.last_seq(), c.last);
  }
}

TEST(VideoForwarder, ThroughputLineOncePerWindow) {
  LogLines logs;
  rt::ManualClock clock;
  VideoForwarder fwd(kHistoryCapacity, FecMode::None, nullptr, clock);
  clock.advance(1200ms);
  fwd.packet(rtp(1, 1188), nullptr, nullptr);  // 1200 bytes
  EXPECT_EQ(logs.count("mos video forwarder throughput"), 1u);
  EXPECT_EQ(logs.with("mos video forwarder throughput").front().find("pkts=1 kbps=8 gaps_before_intake=0") !=
                std::string::npos,
            true)
      << logs.with("throughput").front();
  EXPECT_EQ(fwd.window().packets, 0u);
  clock.advance(500ms);
  fwd.packet(rtp(5), nullptr, nullptr);
  EXPECT_EQ(logs.count("mos video forwarder throughput"), 1u);
  EXPECT_EQ(fwd.window().gaps, 3u);  // the last number survives the window
}

// ---- parity ---------------------------------------------------------------------

// Parity frames produced over `n` consecutive packets at parity value `v`.
std::size_t xor_frames(VideoForwarder& fwd, std::uint16_t first, int n) {
  std::size_t frames = 0;
  for (int i = 0; i < n; ++i) {
    const PacketBytes* p = fwd.packet(rtp(static_cast<std::uint16_t>(first + i)), nullptr, nullptr);
    auto parity = fwd.parity_after(*p);
    if (parity.xor_frame) ++frames;
  }
  return frames;
}

TEST(LiveParity, XorGroupSizeFollowsTheShare) {
  struct Case {
    std::uint16_t value;
    std::uint8_t group;
  };
  for (const Case c : {Case{100, 10}, Case{300, 5}, Case{20, 32}, Case{0, 0}, Case{1000, 5}, Case{40, 25}}) {
    rt::ManualClock clock;
    auto parity = std::make_shared<ParityValue>(c.value);
    VideoForwarder fwd(kHistoryCapacity, FecMode::Xor, parity, clock);
    const std::size_t frames = xor_frames(fwd, 100, 160);
    EXPECT_EQ(fwd.parity()->group_size(), c.group) << c.value;
    EXPECT_EQ(frames, c.group == 0 ? 0u : 160u / c.group) << c.value;
  }
}

TEST(LiveParity, AChangedShareDiscardsThePartialGroupAndLogs) {
  LogLines logs;
  rt::ManualClock clock;
  auto parity = std::make_shared<ParityValue>(100);
  VideoForwarder fwd(kHistoryCapacity, FecMode::Xor, parity, clock);
  EXPECT_EQ(xor_frames(fwd, 0, 7), 0u);  // 7 of a group of 10
  parity->store(200);
  // The group of 5 starts afresh with the next packet: the 4 after it complete nothing more.
  EXPECT_EQ(xor_frames(fwd, 7, 4), 0u);
  EXPECT_EQ(xor_frames(fwd, 11, 1), 1u);
  EXPECT_EQ(fwd.parity()->group_size(), 5);
  const auto lines = logs.with("fec parity ratio");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("pct=10 rs=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("pct=20 rs=false"), std::string::npos) << lines[1];
}

TEST(LiveParity, ReedSolomonKeepsItsRatioWhenTheShareStays) {
  LogLines logs;
  rt::ManualClock clock;
  auto parity = std::make_shared<ParityValue>(150);
  VideoForwarder fwd(kHistoryCapacity, FecMode::ReedSolomon, parity, clock);
  std::size_t frames = 0;
  for (std::uint16_t s = 0; s < 20; ++s) {
    const PacketBytes* p = fwd.packet(rtp(s, 200, kVideoPayloadType, true), nullptr, nullptr);
    frames += fwd.parity_after(*p).rs_frames.size();
  }
  EXPECT_EQ(logs.count("fec parity ratio"), 1u);  // the first value seen
  parity->store(150);
  const PacketBytes* p = fwd.packet(rtp(20, 200, kVideoPayloadType, true), nullptr, nullptr);
  frames += fwd.parity_after(*p).rs_frames.size();
  EXPECT_EQ(logs.count("fec parity ratio"), 1u);
  EXPECT_FLOAT_EQ(fwd.parity()->ratio(), 0.15f);
  EXPECT_EQ(frames, 21u);  // one block per marked packet, one parity shard each
}

// ---- the forwarder task over channels ---------------------------------------------

struct Rig {
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<PeerSlot> peer = std::make_shared<PeerSlot>();
  std::shared_ptr<CountingTap> tap = std::make_shared<CountingTap>();
  std::shared_ptr<ParityValue> parity = std::make_shared<ParityValue>(0);
  std::optional<rt::Sender<Bytes>> packets;
  std::optional<rt::Sender<NackList>> requests;
  std::optional<rt::Task<>> task;

  explicit Rig(FecMode fec = FecMode::None) {
    auto [ptx, prx] = rt::Channel<Bytes>::bounded(kVideoIntakeCapacity);
    auto [ntx, nrx] = rt::Channel<NackList>::bounded(kRetransmitQueueLists);
    packets = std::move(ptx);
    requests = std::move(ntx);
    task = rt::spawn(runtime,
                     run_video_forwarder(std::move(prx), std::move(nrx), capturing(cap), peer, tap, fec, parity,
                                         rt::system_clock()),
                     "test forwarder");
  }
  ~Rig() { task.reset(); }
  void feed(std::uint16_t seq) { ASSERT_TRUE(packets->try_send(rtp(seq))); }
};

TEST(VideoForwarderTask, ANackResendsWhatTheHistoryHoldsOldestFirst) {
  Rig rig;
  for (std::uint16_t s = 0; s < 5; ++s) rig.feed(static_cast<std::uint16_t>(1000 + s));
  ASSERT_TRUE(quillory_testing::eventually([&] { return rig.cap->size() == 5; }));
  // 20 numbers, 5 of them held, listed newest first and one twice.
  NackList list = {1004, 1003, 7, 8, 1002, 1001, 1000, 1004};
  for (std::uint16_t s = 2000; list.size() < 20; ++s) list.push_back(s);
  ASSERT_TRUE(rig.requests->try_send(list));
  ASSERT_TRUE(quillory_testing::eventually([&] { return rig.cap->size() == 10; }));
  const auto frames = rig.cap->copy();
  std::vector<std::uint16_t> resent;
  for (std::size_t i = 5; i < frames.size(); ++i) resent.push_back(frame_seq(frames[i]));
  EXPECT_EQ(resent, (std::vector<std::uint16_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(frames[5], frames[0]);  // the same frame again
}

TEST(VideoForwarderTask, RequestsAreBoundedInCountAndLength) {
  auto slot = std::make_shared<RetransmitSlot>();
  EXPECT_FALSE(request_retransmit(*slot, {1}));  // no forwarder
  auto [tx, rx] = rt::Channel<NackList>::bounded(kRetransmitQueueLists);
  slot->value = std::move(tx);
  NackList big(5000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint16_t>(i);
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += request_retransmit(*slot, big) ? 1 : 0;
  EXPECT_EQ(accepted, static_cast<int>(kRetransmitQueueLists));
  EXPECT_EQ(rx.size(), kRetransmitQueueLists);

  // One list of 5000 numbers resends at most the history's 1024 packets, each once.
  rt::ManualClock clock;
  VideoForwarder fwd(kHistoryCapacity, FecMode::None, nullptr, clock);
  for (std::uint16_t s = 0; s < 3000; ++s) fwd.packet(rtp(s, 1), nullptr, nullptr);
  std::size_t resent = 0;
  std::uint16_t first = 0;
  for (const auto& e : fwd.requested(big)) {
    if (resent++ == 0) first = e.first;
  }
  EXPECT_EQ(resent, 0u);  // the list's first 1024 numbers (0..1023) left the history long ago
  NackList recent(5000);
  for (std::size_t i = 0; i < recent.size(); ++i) recent[i] = static_cast<std::uint16_t>(2999 - i % 1500);
  for (const auto& e : fwd.requested(recent)) {
    if (resent++ == 0) first = e.first;
  }
  EXPECT_EQ(resent, 1024u);
  EXPECT_EQ(first, 2999 - 1023);
}

TEST(VideoForwarderTask, ALivePeerTakesEveryPacketAndNacksStillGoToTheSession) {
  Rig rig(FecMode::Xor);
  rig.parity->store(100);
  auto peer = std::make_shared<FakePeer>();
  {
    std::lock_guard lock(rig.peer->mu);
    rig.peer->value = peer;
  }
  for (std::uint16_t s = 0; s < 30; ++s) rig.feed(s);
  ASSERT_TRUE(quillory_testing::eventually([&] {
    std::lock_guard lock(peer->mu);
    return peer->video.size() == 30;
  }));
  EXPECT_EQ(rig.cap->size(), 0u);  // no media frames, no parity frames
  EXPECT_EQ(rig.tap->video.load(), 30);
  ASSERT_TRUE(rig.requests->try_send(NackList{3, 4}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return rig.cap->size() == 2; }));
  const auto frames = rig.cap->of_kind(smedia::kVideoKind);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_seq(frames[0]), 3);
  EXPECT_EQ(frame_seq(frames[1]), 4);
  {
    std::lock_guard lock(peer->mu);
    for (std::uint16_t s = 0; s < 30; ++s) EXPECT_EQ(peer->video[s], s);
  }
  // With the peer gone the session gets the packets again, with their parity.
  {
    std::lock_guard lock(rig.peer->mu);
    rig.peer->value.reset();
  }
  for (std::uint16_t s = 30; s < 40; ++s) rig.feed(s);
  ASSERT_TRUE(quillory_testing::eventually([&] { return rig.cap->of_kind(smedia::kXorParityKind).size() == 1; }));
  EXPECT_EQ(rig.cap->of_kind(smedia::kVideoKind).size(), 12u);
}

TEST(VideoForwarderTask, AFailedSendEndsTheForwarder) {
  Rig rig;
  rig.feed(1);
  ASSERT_TRUE(quillory_testing::eventually([&] { return rig.cap->size() == 1; }));
  {
    std::lock_guard lock(rig.cap->mu);
    rig.cap->fail = true;
  }
  rig.feed(2);
  rig.task->block();
  EXPECT_TRUE(rig.packets->is_closed());  // the forwarder dropped its intake channel
}

// Parity frames fail to send, media frames do not.
boost::asio::awaitable<SendResult> parity_fails(std::shared_ptr<Capture> cap, Frame f) {
  if (f[0] == smedia::kXorParityKind || f[0] == smedia::kRsParityKind) {
    co_return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
  }
  co_return co_await capture_send(cap, std::move(f));
}

TEST(SendParity, AFailedXorParityEndsTheForwarderAFailedReedSolomonOneDoesNot) {
  for (const FecMode mode : {FecMode::Xor, FecMode::ReedSolomon}) {
    rt::Runtime runtime({.worker_threads = 1});
    auto cap = std::make_shared<Capture>();
    auto [ptx, prx] = rt::Channel<Bytes>::bounded(64);
    auto [ntx, nrx] = rt::Channel<NackList>::bounded(4);
    auto parity = std::make_shared<ParityValue>(200);  // XOR groups of 5
    auto task = rt::spawn(runtime,
                          run_video_forwarder(std::move(prx), std::move(nrx),
                                              MediaSender([cap](Frame f) { return parity_fails(cap, std::move(f)); }),
                                              nullptr, nullptr, mode, parity, rt::system_clock()),
                          "parity forwarder");
    for (std::uint16_t s = 0; s < 10; ++s) ASSERT_TRUE(ptx.try_send(rtp(s, 100, kVideoPayloadType, true)));
    if (mode == FecMode::Xor) {
      task.block();  // ended at the first parity frame, after packet 4
      EXPECT_EQ(cap->size(), 5u);
    } else {
      ASSERT_TRUE(quillory_testing::eventually([&] { return cap->size() == 10; }));
      EXPECT_FALSE(ptx.is_closed());
    }
  }
}

TEST(VideoForwarderTask, ClosedRequestChannelEndsTheForwarder) {
  Rig rig;
  rig.requests.reset();
  rig.task->block();
  EXPECT_TRUE(rig.packets->is_closed());
}

// ---- the whole set-up with real encoders -------------------------------------------

struct Forwarders {
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<RetransmitSlot> slot = std::make_shared<RetransmitSlot>();
  std::shared_ptr<TaskList> tasks = std::make_shared<TaskList>();
  std::shared_ptr<PeerSlot> peer = std::make_shared<PeerSlot>();
  std::shared_ptr<ParityValue> parity = std::make_shared<ParityValue>(0);
  ForwarderPorts ports;

  explicit Forwarders(FecMode fec = FecMode::None) {
    auto got = spawn_media_forwarders(runtime, {.sender = capturing(cap),
                                                .retransmit_slot = slot,
                                                .tasks = tasks,
                                                .webrtc_peer = peer,
                                                .fec = fec,
                                                .parity = parity,
                                                .tap = std::make_shared<Tap>()});
    EXPECT_TRUE(got.has_value()) << got.error();
    if (got) ports = *got;
  }
  ~Forwarders() {
    std::lock_guard lock(tasks->mu);
    tasks->value.clear();
  }
};

TEST(MediaForwarders, ASetUpWithoutItsSlotsStartsNothing) {
  rt::Runtime runtime({.worker_threads = 1});
  ForwarderSetup setup;
  setup.tasks = std::make_shared<TaskList>();
  auto got = spawn_media_forwarders(runtime, std::move(setup));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "media forwarders: no retransmit slot or task list");
}

TEST(MediaForwarders, SetUpFillsTheSlots) {
  Forwarders f;
  EXPECT_NE(f.ports.video, 0);
  EXPECT_NE(f.ports.audio, 0);
  EXPECT_NE(f.ports.video, f.ports.audio);
  EXPECT_EQ(f.tasks->value.size(), 2u);
  EXPECT_TRUE(f.slot->value.has_value());
  // A second stream replaces the request channel; the first video forwarder then ends.
  ForwarderSetup again;
  again.sender = capturing(f.cap);
  again.retransmit_slot = f.slot;
  again.tasks = f.tasks;
  auto more = spawn_media_forwarders(f.runtime, std::move(again));
  ASSERT_TRUE(more);
  std::optional<rt::Task<>> first;
  {
    std::lock_guard lock(f.tasks->mu);
    first = std::move(f.tasks->value.front());
  }
  first->block();
}

TEST(MediaForwarders, InvalidDatagramsOnEitherPortAreDropped) {
  Forwarders f;
  LoopbackSender enc;
  EXPECT_TRUE(enc.send(f.ports.video, rtp(1, 100, kAudioPayloadType)));
  EXPECT_TRUE(enc.send(f.ports.audio, rtp(1, 100, kVideoPayloadType)));
  EXPECT_TRUE(enc.send(f.ports.video, rtp(2, 0)));
  EXPECT_TRUE(enc.send(f.ports.audio, with(rtp(2, 40, kAudioPayloadType), 0, 0x40)));
  EXPECT_TRUE(enc.send(f.ports.video, rtp(3)));
  EXPECT_TRUE(enc.send(f.ports.audio, rtp(3, 40, kAudioPayloadType)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return f.cap->size() == 2; }));
  const auto video = f.cap->of_kind(smedia::kVideoKind);
  const auto audio = f.cap->of_kind(smedia::kAudioKind);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(frame_seq(video[0]), 3);
  EXPECT_EQ(Bytes(audio[0].begin() + 1, audio[0].end()), rtp(3, 40, kAudioPayloadType));
}

TEST(MediaForwarders, TheAudioIntakeHearsOnlyItsFirstSender) {
  Forwarders f;
  LoopbackSender encoder, other;
  EXPECT_TRUE(encoder.send(f.ports.audio, rtp(1, 40, kAudioPayloadType)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return f.cap->size() == 1; }));
  EXPECT_TRUE(other.send(f.ports.audio, rtp(2, 40, kAudioPayloadType)));
  EXPECT_TRUE(encoder.send(f.ports.audio, rtp(3, 40, kAudioPayloadType)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return f.cap->size() == 2; }));
  EXPECT_EQ(frame_seq(f.cap->copy()[1]), 3);
}

TEST(MediaForwarders, ALiveAudioPeerKeepsOneCopy) {
  Forwarders f;
  auto peer = std::make_shared<FakePeer>();
  {
    std::lock_guard lock(f.peer->mu);
    f.peer->value = peer;
  }
  LoopbackSender enc;
  EXPECT_TRUE(enc.send(f.ports.audio, rtp(1, 40, kAudioPayloadType)));
  ASSERT_TRUE(quillory_testing::eventually([&] {
    std::lock_guard lock(peer->mu);
    return peer->kept.size() == 1;
  }));
  EXPECT_EQ(f.cap->size(), 0u);
  std::lock_guard lock(peer->mu);
  EXPECT_EQ(Bytes(peer->kept[0].data().begin(), peer->kept[0].data().end()), rtp(1, 40, kAudioPayloadType));
}

// Runs ffmpeg with `args` to its end.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = quillory_testing::Child::spawn(argv);
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(MediaForwarders, ARealEncoderArrivesAsKindOneFramesInOrder) {
  Forwarders f(FecMode::Xor);
  f.parity->store(100);
  run_ffmpeg({"-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "2", "-c:v", "libx264", "-preset",
              "ultrafast", "-tune", "zerolatency", "-f", "rtp",
              "rtp://127.0.0.1:" + std::to_string(f.ports.video) + "?pkt_size=1200"});
  // ffmpeg has ended: wait until the forwarder has drained the intake, that
  // is the frames stop growing and the last group's parity is out.
  std::vector<Bytes> video;
  std::size_t parity = 0;
  std::size_t seen = 0;
  ASSERT_TRUE(quillory_testing::eventually([&] {
    const auto n = f.cap->size();
    video = f.cap->of_kind(smedia::kVideoKind);
    parity = f.cap->of_kind(smedia::kXorParityKind).size();
    const bool settled = n == seen && n > 0 && parity == video.size() / 10;
    seen = n;
    return settled;
  }, 10000ms, 200ms));
  ASSERT_GT(video.size(), 60u);  // two seconds of 30 frames
  for (std::size_t i = 1; i < video.size(); ++i) {
    ASSERT_EQ(frame_seq(video[i]), static_cast<std::uint16_t>(frame_seq(video[0]) + i)) << i;
    ASSERT_LE(video[i].size(), 1201u);
    ASSERT_EQ(video[i][2] & 0x7F, kVideoPayloadType);
  }
}

TEST(MediaForwarders, AnOpusStreamArrivesAsKindTwoFrames) {
  Forwarders f;
  run_ffmpeg({"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-ac", "2", "-c:a",
              "libopus", "-b:a", "128000", "-application", "lowdelay", "-frame_duration", "10", "-f", "rtp",
              "-payload_type", "97", "rtp://127.0.0.1:" + std::to_string(f.ports.audio)});
  std::size_t seen = 0;
  ASSERT_TRUE(quillory_testing::eventually([&] {
    const auto n = f.cap->size();
    const bool settled = n == seen && n > 0;
    seen = n;
    return settled;
  }, 5000ms, 200ms));
  const auto audio = f.cap->of_kind(smedia::kAudioKind);
  EXPECT_GE(audio.size(), 90u);  // 10 ms frames for one second
  EXPECT_EQ(audio.size(), f.cap->size());
  for (std::size_t i = 1; i < audio.size(); ++i)
    ASSERT_EQ(frame_seq(audio[i]), static_cast<std::uint16_t>(frame_seq(audio[0]) + i)) << i;
}

// ---- batched sends ------------------------------------------------------------------

// The frames of every batch a forwarder sent, batch by batch.
struct Batches {
  std::mutex mu;
  std::vector<std::vector<Bytes>> sent;

  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu);
    std::vector<std::size_t> out;
    for (const auto& b : sent) out.push_back(b.size());
    return out;
  }
  std::vector<Bytes> frames() {
    std::lock_guard lock(mu);
    std::vector<Bytes> out;
    for (const auto& b : sent) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

boost::asio::awaitable<SendResult> record_batch(std::shared_ptr<Batches> b, std::vector<Frame> frames) {
  std::lock_guard lock(b->mu);
  b->sent.push_back(std::move(frames));
  co_return SendResult{};
}

// Runs a forwarder over `count` packets queued before it starts and returns
// once it has sent `frames` frames.
void forward_queued(const MediaSender& sender, FecMode mode, std::uint16_t count,
                    const std::function<std::size_t()>& sent, std::size_t frames) {
  rt::Runtime runtime({.worker_threads = 1});
  auto [ptx, prx] = rt::Channel<Bytes>::bounded(kVideoIntakeCapacity);
  auto [ntx, nrx] = rt::Channel<NackList>::bounded(4);
  for (std::uint16_t s = 0; s < count; ++s) ASSERT_TRUE(ptx.try_send(rtp(s, 100 + s, kVideoPayloadType, true)));
  auto parity = std::make_shared<ParityValue>(200);  // XOR groups of 5
  auto task = rt::spawn(runtime,
                        run_video_forwarder(std::move(prx), std::move(nrx), sender, nullptr, nullptr, mode, parity,
                                            rt::system_clock()),
                        "batch forwarder");
  ASSERT_TRUE(quillory_testing::eventually([&] { return sent() >= frames; }));
}

TEST(VideoForwarderBatches, QueuedPacketsGoAsBatchesInTheOrderOfSingleSends) {
  struct Case {
    FecMode mode;
    std::uint16_t packets;
    std::size_t frames;
    std::vector<std::size_t> batches;  // their sizes
  };
  // 64 packets per batch at most; XOR parity in place (every fifth packet);
  // Reed–Solomon parity (one block per marked packet, one shard each) ends
  // its batch and goes in one of its own.
  const std::vector<Case> cases = {
      {FecMode::None, 100, 100, {64, 36}},
      {FecMode::Xor, 100, 120, {64 + 12, 36 + 8}},
      {FecMode::ReedSolomon, 10, 20, std::vector<std::size_t>(20, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto one = std::make_shared<Capture>();
    forward_queued(capturing(one), c.mode, c.packets, [&] { return one->size(); }, c.frames);
    auto batches = std::make_shared<Batches>();
    const MediaSender batching([](Frame) -> boost::asio::awaitable<SendResult> { co_return SendResult{}; },
                               [batches](std::vector<Frame> f) { return record_batch(batches, std::move(f)); });
    forward_queued(batching, c.mode, c.packets, [&] { return batches->frames().size(); }, c.frames);
    EXPECT_EQ(batches->sizes(), c.batches);
    EXPECT_EQ(batches->frames(), one->copy());
    const auto video = one->of_kind(smedia::kVideoKind);
    ASSERT_EQ(video.size(), c.packets);
    for (std::size_t i = 0; i < video.size(); ++i) EXPECT_EQ(frame_seq(video[i]), i);
  }
}

TEST(VideoForwarderBatches, ARequestListIsResentInBatches) {
  rt::Runtime runtime({.worker_threads = 1});
  auto [ptx, prx] = rt::Channel<Bytes>::bounded(kVideoIntakeCapacity);
  auto [ntx, nrx] = rt::Channel<NackList>::bounded(4);
  for (std::uint16_t s = 0; s < 100; ++s) ASSERT_TRUE(ptx.try_send(rtp(s, 100 + s)));
  auto batches = std::make_shared<Batches>();
  const MediaSender batching([](Frame) -> boost::asio::awaitable<SendResult> { co_return SendResult{}; },
                             [batches](std::vector<Frame> f) { return record_batch(batches, std::move(f)); });
  auto task = rt::spawn(runtime,
                        run_video_forwarder(std::move(prx), std::move(nrx), batching, nullptr, nullptr, FecMode::None,
                                            nullptr, rt::system_clock()),
                        "batch forwarder");
  ASSERT_TRUE(quillory_testing::eventually([&] { return batches->frames().size() == 100; }));
  NackList list;
  for (std::uint16_t s = 0; s < 70; ++s) list.push_back(s);
  ASSERT_TRUE(ntx.try_send(std::move(list)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return batches->frames().size() == 170; }));
  EXPECT_EQ(batches->sizes(), (std::vector<std::size_t>{64, 36, 64, 6}));
  const auto frames = batches->frames();
  for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ(frames[100 + i], frames[i]) << i;
}

// Two nodes on loopback with one session between them.
struct SessionPair {
  quillory_core::connection::test_support::Harness h;
  std::shared_ptr<quillory_core::connection::node::Node> a = h.bind({}, false);
  std::shared_ptr<quillory_core::connection::node::Node> b = h.bind({}, false);
  std::optional<quillory_core::connection::session::Session> sa;
  std::optional<quillory_core::connection::session::Session> sb;

  SessionPair() {
    namespace crypto = quillory_core::crypto;
    namespace types = quillory_core::connection::types;
    crypto::NoiseKeys keys;
    crypto::random_bytes(keys.k1.span());
    crypto::random_bytes(keys.k2.span());
    crypto::random_bytes(keys.handshake_hash);
    const std::uint64_t sid = 4242;
    auto entry = [](auto peer, crypto::Session aead) {
      return types::SessionState(peer, std::move(aead), quillory_proto::PublicKey{}, 0, false);
    };
    sa.emplace(quillory_core::connection::session::Session::open(
        a, sid, entry(*b->local_addr(), crypto::Session::from_noise(keys, crypto::Direction::Initiator)), 0, 0, false));
    sb.emplace(quillory_core::connection::session::Session::open(
        b, sid, entry(*a->local_addr(), crypto::Session::from_noise(keys, crypto::Direction::Responder)), 0, 0, false));
  }
};

TEST(MediaForwarders, ABurstIntoTheIntakeArrivesWholeAndInOrderThroughTheSession) {
  SessionPair pair;
  auto slot = std::make_shared<RetransmitSlot>();
  auto tasks = std::make_shared<TaskList>();
  auto parity = std::make_shared<ParityValue>(200);  // XOR groups of 5
  auto ports = spawn_media_forwarders(pair.h.runtime, {.sender = pair.sa->sender(),
                                                       .retransmit_slot = slot,
                                                       .tasks = tasks,
                                                       .fec = FecMode::Xor,
                                                       .parity = parity});
  ASSERT_TRUE(ports.has_value()) << ports.error();
  constexpr std::uint16_t kBurst = 400;
  LoopbackSender udp;
  for (std::uint16_t s = 0; s < kBurst; ++s) EXPECT_TRUE(udp.send(ports->video, rtp(s, 1000 + s % 200)));
  const std::size_t want = kBurst + kBurst / 5;
  std::vector<Bytes> got;
  while (got.size() < want) {
    auto f = pair.h.runtime.block_on(rt::timeout(5s, pair.sb->recv()));
    if (!f || !*f) break;
    got.push_back(std::move(**f));
  }
  ASSERT_EQ(got.size(), want);
  std::uint16_t next = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i % 6 == 5) {
      EXPECT_EQ(got[i][0], smedia::kXorParityKind) << i;
      continue;
    }
    ASSERT_EQ(got[i][0], smedia::kVideoKind) << i;
    EXPECT_EQ(frame_seq(got[i]), next) << i;
    EXPECT_EQ(got[i].size(), 1 + 12 + 1000 + next % 200u) << i;
    ++next;
  }
  EXPECT_EQ(pair.sb->dropped_payloads(), 0u);
  std::lock_guard lock(tasks->mu);
  tasks->value.clear();
}

}  // namespace
}  // namespace quillory::host::handlers::media_packets
