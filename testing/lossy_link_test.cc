#include "testing/lossy_link.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"

namespace quillory_testing {
namespace {

namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using TimePoint = LossyStage::TimePoint;

InFlight frame_of(std::uint8_t tag) { return InFlight{0, {tag}}; }

std::vector<std::uint8_t> tags(const std::vector<InFlight>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.push_back(f.bytes.at(0));
  return out;
}

TEST(LossyStage, EachFateAsItsProfileAsks) {
  const TimePoint t0{std::chrono::hours(1)};
  struct Case {
    const char* name;
    LinkProfile profile;
    std::vector<std::uint8_t> at_once;  // due when pushed
    std::vector<std::uint8_t> later;    // due 100 ms on
  };
  const std::vector<Case> cases = {
      {"clean", {}, {1, 2, 3}, {}},
      {"all lost", {.drop = 1.0}, {}, {}},
      {"all twice", {.duplicate = 1.0}, {1, 1, 2, 2, 3, 3}, {}},
      {"delayed", {.delay = 50ms}, {}, {1, 2, 3}},
      {"blacked out from the start", {.blackouts = {{0ms, 10ms}}}, {}, {}},
      {"blackout over", {.blackouts = {{-20ms, -10ms}}}, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyStage stage(c.profile, 1, t0);
    for (std::uint8_t tag : {1, 2, 3}) stage.push(frame_of(tag), t0);
    EXPECT_EQ(tags(stage.take_due(t0)), c.at_once);
    EXPECT_EQ(tags(stage.take_due(t0 + 100ms)), c.later);
    EXPECT_EQ(stage.held(), 0u);
  }
}

TEST(LossyStage, HeldBackFramesAreOvertakenAndNeverLost) {
  const TimePoint t0{std::chrono::hours(1)};
  LossyStage stage({.reorder = 0.5, .reorder_hold = 30ms}, 7, t0);
  for (std::uint8_t tag = 0; tag < 100; ++tag) stage.push(frame_of(tag), t0 + std::chrono::milliseconds(tag));
  std::vector<std::uint8_t> order;
  for (int ms = 0; ms <= 200; ++ms) {
    auto due = tags(stage.take_due(t0 + std::chrono::milliseconds(ms)));
    order.insert(order.end(), due.begin(), due.end());
  }
  EXPECT_EQ(std::set<std::uint8_t>(order.begin(), order.end()).size(), 100u);
  EXPECT_EQ(order.size(), 100u);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  EXPECT_GT(stage.stats().reordered, 0u);
}

TEST(LossyStage, TheSameSeedGivesTheSameFates) {
  const TimePoint t0{std::chrono::hours(1)};
  auto run = [&](std::uint64_t seed) {
    LossyStage stage({.drop = 0.3, .duplicate = 0.2, .jitter = 10ms}, seed, t0);
    for (std::uint8_t tag = 0; tag < 200; ++tag) stage.push(frame_of(tag), t0);
    return tags(stage.take_due(t0 + 1s));
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

TEST(LossyStage, AFrameAboveTheSizeCheckFailsTheTestAndIsLost) {
  const TimePoint t0{std::chrono::hours(1)};
  LossyStage stage({.max_frame = 4}, 1, t0);
  stage.push(InFlight{0, std::vector<std::uint8_t>(4, 1)}, t0);
  EXPECT_NONFATAL_FAILURE(stage.push(InFlight{0, std::vector<std::uint8_t>(5, 2)}, t0), "5 bytes is larger than the 4");
  EXPECT_EQ(stage.take_due(t0).size(), 1u);
  EXPECT_EQ(stage.stats().oversized, 1u);
  EXPECT_EQ(stage.stats().biggest, 5u);
}

TEST(LinkSeed, TheEnvironmentOverridesEverySeed) {
  {
    ScopedEnv unset("QUILLORY_LINK_SEED", std::nullopt);
    EXPECT_EQ(link_seed(7), 7u);
  }
  ScopedEnv forced("QUILLORY_LINK_SEED", "42");
  EXPECT_EQ(link_seed(7), 42u);
  EXPECT_EQ(link_seed(), 42u);
}

// Collects what reached one side.
struct Inbox {
  std::mutex mu;
  std::vector<wire::DataMsg> got;  // guarded by mu
  void add(wire::DataMsg m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

wire::DataMsg chat(int i) { return wire::data::Chat{"message " + std::to_string(i)}; }

TEST(LossyLink, CarriesDataMessagesBothWaysThroughTheSessionEncoding) {
  rt::Runtime runtime({.worker_threads = 2, .name = "link"});
  Inbox at_a, at_b;
  LossyLink link(runtime.executor(), {.sealed = true});
  link.start([&](wire::DataMsg m) { at_a.add(std::move(m)); }, [&](wire::DataMsg m) { at_b.add(std::move(m)); });
  auto a = link.a_sender();
  auto b = link.b_sender();
  // A terminal segment goes as a binary frame, the rest as JSON.
  const wire::DataMsg segment = wire::data::TermData{7, 3, {0, 1, 2, 255}};
  for (const wire::DataMsg& m : {chat(1), segment}) ASSERT_TRUE(a.try_send(m));
  ASSERT_TRUE(b.try_send(chat(2)));
  ASSERT_TRUE(eventually([&] { return at_b.size() == 2 && at_a.size() == 1; }));
  EXPECT_EQ(at_b.got, (std::vector<wire::DataMsg>{chat(1), segment}));
  EXPECT_EQ(at_a.got, (std::vector<wire::DataMsg>{chat(2)}));
}

TEST(LossyLink, ASealedLinkRefusesRepeatsAsTheSessionDoesAndDelaysOnTheClock) {
  rt::Runtime runtime({.worker_threads = 2, .name = "link"});
  rt::ManualClock clock;
  Inbox at_b;
  LossyLink link(runtime.executor(),
                 {.a_to_b = {.drop = 0.2, .duplicate = 0.3, .reorder = 0.3, .delay = 40ms, .jitter = 10ms},
                  .seed = 11,
                  .sealed = true,
                  .capacity = 200,
                  .clock = &clock});
  link.start([](wire::DataMsg) {}, [&](wire::DataMsg m) { at_b.add(std::move(m)); });
  auto a = link.a_sender();
  constexpr int kMessages = 100;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(a.try_send(chat(i)));
  ASSERT_TRUE(eventually([&] { return link.stats(LossyLink::Side::A).sent == kMessages; }));
  EXPECT_EQ(at_b.size(), 0u);  // nothing is due before the delay has passed
  for (int step = 0; step < 20; ++step) clock.advance(5ms);  // past the longest delay
  // Every frame not lost leaves the stage; each opens and arrives, or is a repeat.
  ASSERT_TRUE(eventually([&] {
    const LinkStats s = link.stats(LossyLink::Side::A);
    return s.delivered == s.sent - s.dropped + s.duplicated && at_b.size() + s.refused == s.delivered;
  }));
  const LinkStats done = link.stats(LossyLink::Side::A);
  EXPECT_GT(done.dropped, 0u);
  EXPECT_GT(done.reordered, 0u);
  EXPECT_GT(done.duplicated, 0u);
  EXPECT_EQ(done.refused, done.duplicated);  // the later copy of a repeat does not open
  std::set<std::string> seen;
  for (const auto& m : at_b.got) EXPECT_TRUE(seen.insert(std::get<wire::data::Chat>(m).text).second);
  EXPECT_EQ(seen.size(), done.sent - done.dropped);
}

TEST(LossyLink, BlackoutLosesOneDirectionForAWhileAndHangUpClosesASide) {
  rt::Runtime runtime({.worker_threads = 2, .name = "link"});
  rt::ManualClock clock;
  Inbox at_a, at_b;
  LossyLink link(runtime.executor(), {.clock = &clock});
  link.start([&](wire::DataMsg m) { at_a.add(std::move(m)); }, [&](wire::DataMsg m) { at_b.add(std::move(m)); });
  auto a = link.a_sender();
  auto b = link.b_sender();
  link.blackout(LossyLink::Side::A, 1s);
  ASSERT_TRUE(a.try_send(chat(1)));
  ASSERT_TRUE(b.try_send(chat(2)));
  ASSERT_TRUE(eventually([&] { return at_a.size() == 1 && link.stats(LossyLink::Side::A).blacked_out == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(a.try_send(chat(3)));
  ASSERT_TRUE(eventually([&] { return at_b.size() == 1; }));
  EXPECT_EQ(at_b.got, (std::vector<wire::DataMsg>{chat(3)}));
  link.hang_up(LossyLink::Side::B);
  EXPECT_TRUE(b.is_closed());
}

}  // namespace
}  // namespace quillory_testing
