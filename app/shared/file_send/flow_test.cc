#include "app/shared/file_send/flow.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillory::file_send {
namespace {

using namespace std::chrono_literals;

// A Flow on explicit times, with the sender's side of the calling order.
struct Drive {
  explicit Drive(std::uint32_t chunks) : flow(chunks, now) {}

  // Asks next() until it sends something, waiting out the bucket; the send,
  // or the first wait longer than one chunk's pacing (the window or timer).
  Decision step() {
    for (;;) {
      auto d = flow.next(now);
      if (auto* s = std::get_if<Send>(&d)) {
        flow.sent(s->index, s->resend, now);
        return d;
      }
      const Nanos wait = std::get<Wait>(d).duration;
      if (wait > bucket_wait()) return d;
      now += wait;
    }
  }
  // New chunks sent until the window stops them.
  std::uint32_t fill_window() {
    std::uint32_t n = 0;
    for (;;) {
      last = step();
      auto* s = std::get_if<Send>(&last);
      if (s == nullptr) return n;
      if (!s->resend) ++n;
    }
  }
  Nanos bucket_wait() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(Flow::kChunkBytes / flow.pacing_rate())) +
           1us;
  }
  void ack(std::uint32_t got, std::uint32_t high, std::vector<std::uint32_t> missing = {}) {
    flow.on_ack(Ack{.missing = std::move(missing), .got = got, .high = high}, now);
  }

  TimePoint now = TimePoint{} + 1h;
  Flow flow;
  Decision last;
};

TEST(Flow, TheFirstDecisionWaitsForOneChunkOfTokens) {
  Drive d(10);
  EXPECT_EQ(d.flow.next(d.now), Decision(Wait{Nanos(1'135'827)}));  // 1191 / 1 MiB/s, rounded up
  d.now += Nanos(1'135'827);
  EXPECT_EQ(d.flow.next(d.now), Decision(Send{.index = 0, .resend = false}));
}

TEST(Flow, WithoutMeasurementsTheWindowIs220AndNeverBelow64) {
  Drive unmeasured(1000);
  EXPECT_EQ(unmeasured.fill_window(), 220u);  // 0.125 s × 2 MiB/s / 1191
  // Zero delivery samples (acknowledgements that hold nothing) shrink the
  // window to its floor and the rate to its lowest.
  Drive starved(1000);
  starved.now += 60ms;
  starved.ack(0, 0);
  EXPECT_EQ(starved.flow.pacing_rate(), Flow::kMinRate);
  std::uint32_t sent = 0;
  for (;;) {
    starved.ack(0, 0);  // keeps the timer from firing
    auto d = starved.step();
    auto* s = std::get_if<Send>(&d);
    if (s == nullptr) break;
    ++sent;
  }
  EXPECT_EQ(sent, Flow::kWindowFloor);
}

TEST(Flow, TheRetransmissionTimeoutFollowsTheSmoothedRtt) {
  struct Case {
    Nanos rtt;
    Nanos rto;
  };
  for (const Case& c : std::vector<Case>{{50ms, 200ms}, {400ms, 1200ms}, {1s, 2s}, {20ms, 200ms}}) {
    SCOPED_TRACE(c.rtt.count());
    Drive d(1);
    EXPECT_EQ(d.flow.rto(), 300ms);  // before the first sample
    ASSERT_EQ(d.step(), Decision(Send{.index = 0, .resend = false}));
    d.now += c.rtt;
    d.ack(1, 0);
    EXPECT_EQ(d.flow.smoothed_rtt(), c.rtt);
    EXPECT_EQ(d.flow.rto(), c.rto);
    // Everything is sent: the flow waits for the timer.
    EXPECT_EQ(d.step(), Decision(Wait{c.rto}));
  }
}

TEST(Flow, ATimeoutResendsTheSixteenChunksAfterTheHighestAcknowledged) {
  Drive d(110);
  for (std::uint32_t i = 0; i < 110; ++i) {
    auto s = d.step();
    ASSERT_TRUE(std::holds_alternative<Send>(s)) << i;
    if (i % 50 == 49) d.ack(i + 1, i);  // keeps the window open
  }
  d.ack(100, 99);
  const double before = d.flow.pacing_rate();
  // Nothing new is left: the bucket, then the timer; after the timeout the
  // ten unacknowledged ones are queued.
  Decision d1 = d.flow.next(d.now);
  for (int i = 0; i < 3 && d1 != Decision(Wait{1ms}); ++i) {
    ASSERT_TRUE(std::holds_alternative<Wait>(d1));
    d.now += std::get<Wait>(d1).duration;
    d1 = d.flow.next(d.now);
  }
  EXPECT_EQ(d1, Decision(Wait{1ms}));
  EXPECT_EQ(d.flow.pacing_rate(), std::max(before * 0.5, Flow::kMinRate));
  std::vector<std::uint32_t> resent;
  while (resent.size() < 10) {
    auto s = d.step();
    ASSERT_TRUE(std::holds_alternative<Send>(s));
    EXPECT_TRUE(std::get<Send>(s).resend);
    resent.push_back(std::get<Send>(s).index);
  }
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
}

TEST(Flow, MissingChunksAreQueuedOnceNotWhileHeldOffAndNeverPastTheNewest) {
  Drive d(50);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(std::holds_alternative<Send>(d.step()));
  // Acknowledgements that hold nothing: no RTT, so the hold-off is 50 ms × 5/4 + 5 ms.
  d.ack(0, 0, {2, 5, 5, 30});  // 30 was never sent; 5 twice is one entry
  ASSERT_EQ(d.step(), Decision(Send{.index = 2, .resend = true}));
  const TimePoint resent = d.now;
  d.ack(0, 0, {2, 5});  // 5 is still queued, 2 was resent just now
  EXPECT_EQ(d.step(), Decision(Send{.index = 5, .resend = true}));
  d.now = resent + 60ms;
  d.ack(0, 0, {2});
  EXPECT_EQ(d.step(), Decision(Send{.index = 10, .resend = false}));
  d.now = resent + 70ms;
  d.ack(0, 0, {2});
  EXPECT_EQ(d.step(), Decision(Send{.index = 2, .resend = true}));
}

TEST(Flow, AResentChunkNeverGivesAnRttSample) {
  Drive d(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::holds_alternative<Send>(d.step()));
  d.now += 40ms;
  d.ack(1, 0);
  const auto rtt = d.flow.smoothed_rtt();
  ASSERT_TRUE(rtt);
  // The timer resends 1 and 2; the acknowledgement that names 2 as its new
  // highest cannot tell which copy it answers.
  std::vector<std::uint32_t> resent;
  while (resent.size() < 2) {
    auto s = d.step();
    if (auto* send = std::get_if<Send>(&s)) {
      ASSERT_TRUE(send->resend);
      resent.push_back(send->index);
    } else {
      d.now += std::get<Wait>(s).duration;
    }
  }
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{1, 2}));
  d.now += 10ms;
  d.ack(3, 2);
  EXPECT_EQ(d.flow.smoothed_rtt(), rtt);
  EXPECT_EQ(d.flow.got(), 3u);
}

TEST(Flow, ChunksSharingASlotGiveNoRttForTheOneTheSlotDoesNotHold) {
  for (std::uint32_t named : {3u, 3u + Flow::kMaxSlots}) {
    SCOPED_TRACE(named);
    Drive d(Flow::kMaxSlots + 100);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<Send>(d.step()));
    d.now += 30ms;
    d.ack(1, named);
    EXPECT_EQ(d.flow.smoothed_rtt().has_value(), named == 3u);
  }
}

TEST(Flow, AnAcknowledgementHoldingNothingTakesNoSampleButCountsAsHeard) {
  Drive d(20);
  ASSERT_TRUE(std::holds_alternative<Send>(d.step()));
  d.now += 20ms;
  d.ack(0, 0, {0});
  EXPECT_FALSE(d.flow.smoothed_rtt());
  EXPECT_EQ(d.flow.last_ack(), d.now);
  EXPECT_EQ(d.step(), Decision(Send{.index = 0, .resend = true}));  // its list still counts
  EXPECT_GT(d.flow.pacing_rate(), Flow::kMinRate);  // no sampling interval has passed yet
  d.now += 50ms;
  d.ack(0, 0);
  EXPECT_EQ(d.flow.pacing_rate(), Flow::kMinRate);  // one zero sample
}

TEST(Flow, AnEmptyTransferNeverOffersANewChunk) {
  Drive d(0);
  for (int i = 0; i < 3; ++i) {
    auto s = d.step();
    ASSERT_TRUE(std::holds_alternative<Wait>(s));
    d.now += std::get<Wait>(s).duration;
  }
  EXPECT_EQ(d.flow.got(), 0u);
  EXPECT_GE(d.flow.got(), d.flow.chunks());
}

TEST(Flow, ThePacingRateStaysInItsBoundsThroughTimeoutsAndHugeSamples) {
  Drive d(0);  // nothing to send: every call after the timeout's wait is a timeout
  for (int i = 0; i < 100; ++i) {
    d.now += 3s;
    (void)d.flow.next(d.now);
    EXPECT_GE(d.flow.pacing_rate(), Flow::kMinRate);
  }
  EXPECT_EQ(d.flow.pacing_rate(), Flow::kMinRate);
  d.now += 50ms;
  d.ack(4'000'000'000u, 10);
  EXPECT_EQ(d.flow.pacing_rate(), Flow::kMaxRate);
}

TEST(Flow, StartUpEndsAfterThreeIntervalsWithoutGrowthThenDrainsAndProbes) {
  Drive d(1'000'000);
  std::uint32_t got = 0;
  auto interval = [&](std::uint32_t delivered) {
    d.now += 50ms;
    got += delivered;
    d.ack(got, got - 1);
  };
  interval(100);  // a first sample: growth
  EXPECT_EQ(d.flow.phase(), Flow::Phase::Startup);
  for (int i = 0; i < 2; ++i) interval(100);  // two without growth: still start-up
  EXPECT_EQ(d.flow.phase(), Flow::Phase::Startup);
  interval(100);
  EXPECT_EQ(d.flow.phase(), Flow::Phase::Drain);
  interval(100);
  EXPECT_EQ(d.flow.phase(), Flow::Phase::Probing);
}

}  // namespace
}  // namespace quillory::file_send
