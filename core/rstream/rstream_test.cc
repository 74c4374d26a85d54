#include "core/rstream/rstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/service/dec.h"
#include "core/service/frame.h"
#include "testing/lossy_link.h"

namespace quillory_core::rstream {
namespace {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;

Bytes bytes_of(std::size_t n, std::uint8_t fill = 'x') { return Bytes(n, fill); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T>
std::vector<T> items_of(const std::vector<Out>& outs) {
  std::vector<T> found;
  for (const Out& o : outs)
    if (const auto* item = std::get_if<T>(&o.item)) found.push_back(*item);
  return found;
}

// The one acknowledgement among `outs`.
Out::Ack only_ack(const std::vector<Out>& outs) {
  const auto acks = items_of<Out::Ack>(outs);
  EXPECT_EQ(acks.size(), 1u);
  return acks.empty() ? Out::Ack{} : acks.front();
}

TEST(StreamCreate, EachProfileSetsItsWindowsLimitAndFirstAck) {
  struct Case {
    const char* name;
    Profile profile;
    std::uint32_t window, ssthresh;
    std::uint64_t limit;
    bool ack_at_once;
  };
  for (const Case& c : {Case{"terminal host", kTerminalHost, 32, 32, 65536, true},
                        Case{"terminal viewer", kTerminalViewer, 32, 32, 65536, false},
                        Case{"forward accepting", kForwardAccepting, 512, 512, 1048576, true},
                        Case{"forward opening", kForwardOpening, 512, 512, 1048576, false}}) {
    SCOPED_TRACE(c.name);
    const Stream s(c.profile, 40);
    EXPECT_EQ(s.window(), c.window);
    EXPECT_EQ(s.send_limit(), c.window);
    EXPECT_EQ(s.adv_window(), c.window);
    EXPECT_EQ(s.ssthresh(), c.ssthresh);
    EXPECT_EQ(s.cwnd(), 32u);
    EXPECT_EQ(s.rto(), 300u);
    EXPECT_EQ(s.send_buf_limit(), c.limit);
    EXPECT_EQ(s.ack_due(), c.ack_at_once ? std::optional<std::uint64_t>(40) : std::nullopt);
  }
}

TEST(StreamReceive, TheWindowEdgeIsRefusedWithAnAckAtOnceAndJustInsideIsHeld) {
  struct Case {
    std::uint32_t in_order;  // segments received, read and not consumed first
    std::uint32_t offset;    // the new segment's distance from recv_next
    bool held;
  };
  // room = 32 − in_order; recv_next = in_order.
  for (const Case& c : {Case{0, 32, false}, Case{0, 31, true}, Case{5, 27, false}, Case{5, 26, true}}) {
    SCOPED_TRACE(testing::Message() << c.in_order << " in order, offset " << c.offset);
    Stream s(kTerminalViewer, 0);
    for (std::uint32_t i = 0; i < c.in_order; ++i) s.on_segment(i, RecvSeg::data(bytes_of(kMaxSegmentData)), 0);
    (void)s.read();
    (void)s.poll(100);  // clears the acknowledgement owed so far
    ASSERT_EQ(s.room(), 32 - c.in_order);
    s.on_segment(c.in_order + c.offset, RecvSeg::data(bytes_of(10)), 200);
    EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(200));  // out of order or refused: at once
    const Out::Ack ack = only_ack(s.poll(200));
    EXPECT_EQ(ack.ack, c.in_order);
    EXPECT_EQ(ack.sack, c.held ? std::vector<std::uint32_t>{c.in_order + c.offset} : std::vector<std::uint32_t>{});
  }
}

TEST(StreamReceive, AFullWindowAdvertisesZeroAndOneConsumedSegmentReopensIt) {
  Stream s(kTerminalViewer, 0);
  for (std::uint32_t i = 0; i < 32; ++i) s.on_segment(i, RecvSeg::data(bytes_of(kMaxSegmentData)), 0);
  EXPECT_EQ(s.read().size(), 32 * kMaxSegmentData);
  EXPECT_EQ(only_ack(s.poll(0)).wnd, 0u);
  s.consume(kMaxSegmentData - 1, 10);  // a part of a segment still counts as the whole
  EXPECT_FALSE(s.ack_due());
  s.consume(1, 20);
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(20));
  const Out::Ack ack = only_ack(s.poll(20));
  EXPECT_EQ(ack.wnd, 1u);
  EXPECT_EQ(ack.ack, 32u);
  s.consume(1u << 30, 30);  // more than outstanding leaves nothing
  EXPECT_EQ(s.unconsumed(), 0u);
}

TEST(StreamReceive, AWindowUpdateIsDueOnceTheRoomGrowsAQuarterWindowOverTheLastAdvert) {
  Stream s(kTerminalViewer, 0);
  for (std::uint32_t i = 0; i < 24; ++i) s.on_segment(i, RecvSeg::data(bytes_of(kMaxSegmentData)), 0);
  (void)s.read();
  ASSERT_EQ(only_ack(s.poll(0)).wnd, 8u);
  s.consume(7 * kMaxSegmentData, 10);
  EXPECT_EQ(s.room(), 15u);
  EXPECT_FALSE(s.ack_due());  // 15 < 8 + 32 / 4
  s.consume(kMaxSegmentData, 11);
  EXPECT_EQ(s.room(), 16u);
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(11));
}

TEST(StreamReceive, AcksAreDelayedFiveMillisecondsUntilEightSegmentsArrive) {
  Stream s(kTerminalViewer, 0);
  s.on_segment(0, RecvSeg::data(text("a")), 100);
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(105));
  EXPECT_TRUE(items_of<Out::Ack>(s.poll(104)).empty());
  for (std::uint32_t i = 1; i < 7; ++i) s.on_segment(i, RecvSeg::data(text("a")), 101);
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(105));
  s.on_segment(7, RecvSeg::data(text("a")), 102);  // the eighth
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(102));
  EXPECT_EQ(only_ack(s.poll(102)).ack, 8u);
}

TEST(StreamRtt, TheFirstSampleSetsSmoothedTimeVariationAndTimeout) {
  struct Case {
    std::uint64_t sample, srtt, rttvar, rto;
  };
  for (const Case& c : {Case{0, 1, 0, 60}, Case{2000, 2000, 1000, 3000}, Case{100, 100, 50, 300}}) {
    SCOPED_TRACE(c.sample);
    Stream s(kTerminalHost, 1000);
    s.write(text("k"));
    ASSERT_EQ(items_of<Out::Data>(s.poll(1000)).size(), 1u);
    const std::uint32_t sack[] = {0};  // a selective report of it counts as well…
    s.on_ack(1, {}, 32, 1000 + c.sample);
    EXPECT_EQ(s.srtt(), c.srtt);
    EXPECT_EQ(s.rttvar(), c.rttvar);
    EXPECT_EQ(s.rto(), c.rto);
    s.on_ack(1, sack, 32, 9000);  // …but not once it is gone
    EXPECT_EQ(s.srtt(), c.srtt);
  }
}

TEST(StreamResend, ASegmentTimingOutIsSentTwelveTimesWithDoublingTimeoutThenTheStreamFails) {
  Stream s(kTerminalHost, 0);
  s.write(text("hello"));
  std::vector<std::uint64_t> sent_at;
  std::uint64_t now = 0;
  for (int round = 0; round < 200 && !s.failed(); ++round) {
    const auto outs = s.poll(now);
    if (!items_of<Out::Data>(outs).empty()) sent_at.push_back(now);
    const auto wake = s.next_wake(now);
    if (!wake) break;
    now = *wake;
  }
  const std::vector<std::uint64_t> expected = {0,     300,   900,   2100,  4500,  7500,
                                               10500, 13500, 16500, 19500, 22500, 25500};
  EXPECT_EQ(sent_at, expected);
  ASSERT_TRUE(s.failed());
  EXPECT_EQ(now, 28500u);  // the thirteenth send fell due
  EXPECT_EQ(s.rto(), 3000u);
  // Inert from now on.
  EXPECT_TRUE(s.poll(now + 10000).empty());
  EXPECT_FALSE(s.next_wake(now));
  s.on_segment(0, RecvSeg::data(text("x")), now);
  EXPECT_EQ(s.recv_next(), 0u);
  s.on_ack(1, {}, 32, now);
  EXPECT_FALSE(s.all_acked());
}

TEST(StreamLoss, ThreeSelectiveAcksAboveMarkASegmentLostForAnEarlyResendWithoutBackoff) {
  Stream s(kTerminalHost, 0);
  s.write(bytes_of(kMaxSegmentData));
  (void)s.poll(0);
  s.on_ack(1, {}, 32, 100);  // a first sample: srtt 100
  s.write(bytes_of(4 * kMaxSegmentData));
  ASSERT_EQ(items_of<Out::Data>(s.poll(100)).size(), 4u);  // 1 to 4
  const std::uint32_t sack[] = {2, 3, 4};
  s.on_ack(1, sack, 32, 120);
  ASSERT_NE(s.unacked_seg(1), nullptr);
  EXPECT_TRUE(s.unacked_seg(1)->marked_lost);
  EXPECT_FALSE(s.unacked_seg(1)->sacked);
  // Early: sent_at + srtt + max(srtt / 4, 4), well before its time-out.
  const std::uint64_t srtt = s.srtt();
  const std::uint64_t early = 100 + srtt + std::max<std::uint64_t>(srtt / 4, 4);
  ASSERT_LT(early, s.unacked_seg(1)->deadline);
  EXPECT_EQ(s.next_wake(121), std::optional<std::uint64_t>(early));
  EXPECT_TRUE(items_of<Out::Data>(s.poll(early - 1)).empty());
  const std::uint64_t rto = s.rto();
  const auto resent = items_of<Out::Data>(s.poll(early));
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].seq, 1u);
  EXPECT_EQ(s.rto(), rto);  // no back-off
  EXPECT_EQ(s.unacked_seg(1)->sends, 2u);
  EXPECT_FALSE(s.unacked_seg(1)->marked_lost);
}

// Sends `n` full segments at `now` and acknowledges them all 10 ms later.
void send_and_ack(Stream& s, std::uint32_t n, std::uint64_t now) {
  s.write(bytes_of(n * kMaxSegmentData));
  ASSERT_EQ(items_of<Out::Data>(s.poll(now)).size(), n);
  s.on_ack(s.next_seq(), {}, 512, now + 10);
}

TEST(StreamLoss, CongestionControlCutsTheWindowOncePerRecoveryEpisode) {
  Stream s(kForwardOpening, 0);
  send_and_ack(s, 32, 0);  // slow start: 32 + 32
  send_and_ack(s, 64, 100);
  ASSERT_EQ(s.cwnd(), 128u);
  s.write(bytes_of(10 * kMaxSegmentData));
  ASSERT_EQ(items_of<Out::Data>(s.poll(200)).size(), 10u);  // 96 to 105
  const std::uint32_t first[] = {97, 98, 99};
  s.on_ack(96, first, 512, 210);  // 96 lost: 131 / 2 in slow start
  EXPECT_EQ(s.cwnd(), 65u);
  EXPECT_EQ(s.ssthresh(), 65u);
  const std::uint32_t second[] = {101, 102, 103};
  s.on_ack(96, second, 512, 211);  // 100 lost too, in the same episode
  EXPECT_TRUE(s.unacked_seg(100)->marked_lost);
  EXPECT_EQ(s.cwnd(), 65u);
  s.on_ack(106, {}, 512, 215);  // everything up to here arrives after all
  EXPECT_EQ(s.cwnd(), 65u);
  s.write(bytes_of(4 * kMaxSegmentData));
  ASSERT_EQ(items_of<Out::Data>(s.poll(220)).size(), 4u);  // 106 to 109, beyond the episode
  const std::uint32_t third[] = {107, 108, 109};
  s.on_ack(96, third, 512, 230);
  EXPECT_TRUE(s.unacked_seg(106)->marked_lost);
  EXPECT_EQ(s.cwnd(), 45u);  // 65 * 7 / 10 above the threshold
  EXPECT_EQ(s.ssthresh(), 45u);
}

TEST(StreamLoss, ATimeoutWithCongestionControlRestartsFromThirtyTwoSegments) {
  Stream s(kForwardOpening, 0);
  send_and_ack(s, 32, 0);
  send_and_ack(s, 64, 100);
  s.write(bytes_of(kMaxSegmentData));
  (void)s.poll(200);
  (void)s.poll(200 + s.rto());
  EXPECT_EQ(s.cwnd(), 32u);
  EXPECT_EQ(s.ssthresh(), 64u);  // 128 / 2 in slow start
}

TEST(StreamClose, ACloseOutOfOrderIsHeldDataAboveItRefusedAndTheGapDeliversBoth) {
  Stream s(kTerminalViewer, 0);
  s.on_segment(0, RecvSeg::data(text("a")), 0);
  s.on_segment(2, RecvSeg::close("bye"), 1);
  s.on_segment(3, RecvSeg::data(text("late")), 2);  // beyond the held close
  EXPECT_EQ(only_ack(s.poll(2)).sack, std::vector<std::uint32_t>{2});
  EXPECT_FALSE(s.peer_close());
  s.on_segment(1, RecvSeg::data(text("b")), 3);
  EXPECT_EQ(s.read(), text("ab"));
  EXPECT_EQ(s.peer_close(), std::optional<std::string>("bye"));
  EXPECT_EQ(s.local_close(), std::optional<std::string>(""));  // answered with an empty reason
  const auto outs = s.poll(3);
  const auto closes = items_of<Out::Close>(outs);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (Out::Close{0, ""}));
  EXPECT_EQ(only_ack(outs).ack, 3u);
  s.on_segment(3, RecvSeg::data(text("late")), 4);  // after the close: refused, acknowledged
  EXPECT_TRUE(s.read().empty());
  EXPECT_EQ(s.ack_due(), std::optional<std::uint64_t>(4));
  s.on_ack(1, {}, 32, 5);
  EXPECT_TRUE(s.is_finished());
}

TEST(StreamClose, TheCloseSegmentFollowsTheQueuedBytesAndAnEarlierReasonStands) {
  Stream s(kTerminalHost, 0);
  s.write(bytes_of(kMaxSegmentData + 1));
  s.close("exit:0");
  s.close("lost");
  const auto outs = s.poll(0);
  ASSERT_EQ(outs.size(), 4u);  // two data segments, the close, the first acknowledgement
  EXPECT_EQ(std::get<Out::Data>(outs[0].item).data.size(), kMaxSegmentData);
  EXPECT_EQ(std::get<Out::Data>(outs[1].item).data.size(), 1u);
  EXPECT_EQ(std::get<Out::Close>(outs[2].item), (Out::Close{2, "exit:0"}));
  EXPECT_EQ(s.close_seq(), std::optional<std::uint32_t>(2));
}

TEST(StreamAck, AnIdleOpenStreamSendsAKeepAliveAckEverySecondAndAFinishedOneDoesNot) {
  Stream s(kTerminalViewer, 0);
  EXPECT_TRUE(s.poll(999).empty());
  EXPECT_EQ(s.next_wake(999), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(only_ack(s.poll(1000)).wnd, 32u);
  EXPECT_TRUE(s.poll(1999).empty());
  EXPECT_EQ(items_of<Out::Ack>(s.poll(2000)).size(), 1u);
  // Finish it: the peer closes, the own close is answered and acknowledged.
  s.on_segment(0, RecvSeg::close(""), 2100);
  (void)s.poll(2100);
  s.on_ack(1, {}, 32, 2110);
  ASSERT_TRUE(s.is_finished());
  EXPECT_FALSE(s.next_wake(2110));
  EXPECT_TRUE(s.poll(9000).empty());
}

TEST(StreamAck, AcknowledgementsAreClampedAndStaleOnesMoveNothing) {
  Stream s(kTerminalHost, 0);
  s.write(bytes_of(3 * kMaxSegmentData));
  (void)s.poll(0);
  s.on_ack(1000, {}, 32, 10);  // beyond next_seq: as if 3
  EXPECT_EQ(s.acked(), 3u);
  EXPECT_EQ(s.send_limit(), 35u);
  EXPECT_TRUE(s.all_acked());
  s.on_ack(1, {}, 2, 20);  // older: neither acked nor the limit move
  EXPECT_EQ(s.acked(), 3u);
  EXPECT_EQ(s.send_limit(), 35u);
  s.on_ack(3, {}, 0, 30);  // a closed window stops new segments
  s.write(text("more"));
  EXPECT_TRUE(items_of<Out::Data>(s.poll(30)).empty());
}

// ------------------------------------------------------- over a lossy link

// One stream's messages as the terminal carries them, through the session encoding.
service::Frame to_frame(const Out& out) {
  wire::DataMsg msg = std::visit(
      [](const auto& item) -> wire::DataMsg {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Out::Data>) {
          return wire::data::TermData{1, item.seq, item.data};
        } else if constexpr (std::is_same_v<T, Out::Ack>) {
          return wire::data::TermAck{1, item.ack, item.sack, item.wnd};
        } else {
          return wire::data::TermClose{1, item.seq, item.reason};
        }
      },
      out.item);
  return service::into_frame(service::Message{service::msg::Data{std::move(msg)}});
}

void apply(Stream& s, const service::Frame& frame, std::uint64_t now) {
  auto msg = service::dec(frame);
  ASSERT_TRUE(msg && std::holds_alternative<service::msg::Data>(*msg));
  auto& data = std::get<service::msg::Data>(*msg).data;
  if (auto* d = std::get_if<wire::data::TermData>(&data)) {
    s.on_segment(d->seq, RecvSeg::data(std::move(d->data)), now);
  } else if (auto* c = std::get_if<wire::data::TermClose>(&data)) {
    s.on_segment(c->seq, RecvSeg::close(std::move(c->reason)), now);
  } else if (auto* a = std::get_if<wire::data::TermAck>(&data)) {
    s.on_ack(a->ack, a->sack, a->wnd, now);
  }
}

// One end of the property run: its stream, what it wrote and what it read.
struct End {
  explicit End(const Profile& p) : stream(p, 0) {}
  Stream stream;
  Bytes written, read;
  std::optional<std::string> closed_with;
  bool read_after_close = false;
};

// Takes what `e` received in order; nothing may come once a read has seen the close.
void take(End& e) {
  const Bytes got = e.stream.read();
  if (e.read_after_close && !got.empty()) ADD_FAILURE() << got.size() << " bytes came after the close";
  e.read.insert(e.read.end(), got.begin(), got.end());
  if (e.stream.peer_close()) e.read_after_close = true;
}

// A random step of the owner of `e`: write, read and consume, maybe close.
// Draining, it only reads and gives all credit back.
void act(End& e, std::mt19937_64& rng, std::uint64_t now, bool draining) {
  Stream& s = e.stream;
  std::uniform_int_distribution<int> pct(0, 99);
  if (!draining && !s.local_close() && !s.failed() && pct(rng) < 40) {
    const std::size_t room = s.send_buf_limit() - std::min<std::uint64_t>(s.send_buf_len(), s.send_buf_limit());
    Bytes chunk(std::min<std::size_t>(room, std::uniform_int_distribution<std::size_t>(1, 4000)(rng)));
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    s.write(chunk);
    e.written.insert(e.written.end(), chunk.begin(), chunk.end());
  }
  if (draining || pct(rng) < 50) {
    take(e);
    const std::uint64_t give =
        draining ? s.unconsumed() : std::uniform_int_distribution<std::uint64_t>(0, s.unconsumed())(rng);
    s.consume(give, now);
  }
  // About one step in 5,000 closes early, so some runs close in mid-flow.
  if (!draining && !e.closed_with && std::uniform_int_distribution<int>(0, 4999)(rng) == 0) {
    e.closed_with = "done " + std::to_string(now);
    s.close(*e.closed_with);
  }
}

struct PropertyCase {
  const char* name;
  Profile a, b;
};

class StreamOverALossyLink : public testing::TestWithParam<PropertyCase> {};

TEST_P(StreamOverALossyLink, BytesArriveWholeAndInOrderTheCloseLastAndBothSidesFinish) {
  constexpr int kSeeds = 4;
  constexpr std::uint64_t kActiveMs = 20'000;  // random traffic, then both close and drain
  constexpr std::uint64_t kLimitMs = 300'000;
  for (int run = 0; run < kSeeds; ++run) {
    const std::uint64_t seed = quillory_testing::link_seed(1000 + static_cast<std::uint64_t>(run));
    quillory_testing::SeedReport report(seed);
    SCOPED_TRACE(testing::Message() << GetParam().name << " seed " << seed);
    std::mt19937_64 rng(seed);
    const quillory_testing::LinkProfile lossy{.drop = 0.1, .duplicate = 0.05, .reorder = 0.1,
                                              .reorder_hold = std::chrono::milliseconds(30),
                                              .delay = std::chrono::milliseconds(10),
                                              .jitter = std::chrono::milliseconds(10),
                                              .max_frame = std::size_t{1200}};
    using TimePoint = quillory_testing::LossyStage::TimePoint;
    auto at = [](std::uint64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); };
    quillory_testing::LossyStage a_to_b(lossy, seed + 1, at(0)), b_to_a(lossy, seed + 2, at(0));
    End a(GetParam().a), b(GetParam().b);
    std::uint64_t now = 0;
    while (now < kLimitMs && !(a.stream.is_finished() && b.stream.is_finished())) {
      const bool active = now < kActiveMs;
      act(a, rng, now, !active);
      act(b, rng, now, !active);
      if (!active && !a.closed_with) {
        a.closed_with = "end";
        a.stream.close("end");
      }
      for (const Out& o : a.stream.poll(now)) a_to_b.push({0, to_frame(o)}, at(now));
      for (const Out& o : b.stream.poll(now)) b_to_a.push({0, to_frame(o)}, at(now));
      now += std::uniform_int_distribution<std::uint64_t>(1, 8)(rng);
      for (const auto& f : a_to_b.take_due(at(now))) apply(b.stream, f.bytes, now);
      for (const auto& f : b_to_a.take_due(at(now))) apply(a.stream, f.bytes, now);
    }
    take(a);
    take(b);
    ASSERT_FALSE(a.stream.failed());
    ASSERT_FALSE(b.stream.failed());
    EXPECT_TRUE(a.stream.is_finished());
    EXPECT_TRUE(b.stream.is_finished());
    EXPECT_EQ(b.read, a.written);
    EXPECT_EQ(a.read, b.written);
    // Each side's close reason reached the other; a side that did not close
    // itself answered with the empty one.
    EXPECT_EQ(b.stream.peer_close(), a.stream.local_close());
    EXPECT_EQ(a.stream.peer_close(), b.stream.local_close());
    EXPECT_GT(a.written.size(), 0u);
    EXPECT_GT(a_to_b.stats().dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, StreamOverALossyLink,
                         testing::Values(PropertyCase{"terminal", kTerminalViewer, kTerminalHost},
                                         PropertyCase{"forward", kForwardOpening, kForwardAccepting}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillory_core::rstream
