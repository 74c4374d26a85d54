// The host's stroke store on a manual clock: the rate bucket, the checks of
// each chunk, live and final updates, the bounds on strokes and points, undo,
// clear, fade and completion, and the views the overlay page gets.
#include "app/host/annot/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/rt/clock.h"

namespace quillory::annot::store {
namespace {

using namespace std::chrono_literals;
namespace data = wire::data;
using Values = std::vector<std::uint16_t>;
using Runs = std::vector<Values>;

constexpr std::uint64_t kSid = 7;

data::AnnotStroke live(std::uint32_t id, std::uint16_t chunk, Values pts, std::uint8_t tool = 0) {
  return {.id = id,
          .color = 0xFF0000,
          .width = 4,
          .tool = tool,
          .chunk = chunk,
          .done = false,
          .chunks = 0,
          .pts = std::move(pts)};
}
data::AnnotStroke final_(std::uint32_t id, std::uint16_t chunk, std::uint16_t chunks, Values pts) {
  auto m = live(id, chunk, std::move(pts));
  m.done = true;
  m.chunks = chunks;
  return m;
}
// `n` points (2n values) starting at `from`.
Values points(std::size_t n, std::uint16_t from = 0) {
  Values v;
  for (std::size_t i = 0; i < n; ++i)
    v.insert(v.end(), {std::uint16_t(from + i), std::uint16_t(from + i + 1)});
  return v;
}

class Store_ : public ::testing::Test {
 protected:
  bool apply(const wire::DataMsg& m) { return store_.apply(kSid, m, clock_.now()); }
  bool apply(const data::AnnotStroke& m) { return apply(wire::DataMsg(m)); }
  const Ink& ink() { return *store_.find(kSid); }
  InkView view() { return ink().view(kSid, "Desk", clock_.now()); }
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> out;
    for (const auto& s : view().strokes) out.push_back(s.id);
    return out;
  }
  Runs runs_of(std::uint32_t id) {
    for (const auto& s : view().strokes) {
      if (s.id == id) return s.runs;
    }
    return {};
  }
  // Lets the bucket fill up again between the steps of a test.
  void rest() { clock_.advance(2s); }

  quillory_base::rt::ManualClock clock_;
  Store store_;
};

TEST_F(Store_, ABurstIsCutAtTheBucketAndRefillsAt200ASecond) {
  int applied = 0;
  for (std::uint32_t i = 1; i <= 450; ++i) applied += apply(live(i, 0, points(1))) ? 1 : 0;
  EXPECT_EQ(applied, 400);
  // Every kind of message costs a token, also one that changes nothing.
  EXPECT_FALSE(apply(wire::DataMsg(data::AnnotFade{true})));
  clock_.advance(1s);
  applied = 0;
  for (std::uint32_t i = 1000; i < 1300; ++i) applied += apply(wire::DataMsg(data::AnnotUndo{i})) ? 1 : 0;
  EXPECT_EQ(applied, 0);                // undo of unknown ids changes nothing...
  EXPECT_EQ(ink().tombstones(), 200u);  // ...but the 200 let through are remembered
  clock_.advance(10s);
  EXPECT_TRUE(apply(live(2000, 0, points(1))));
  EXPECT_DOUBLE_EQ(ink().tokens(), kBurst - 1);  // never more than the burst
}

TEST_F(Store_, MalformedChunksAreDropped) {
  struct Case {
    const char* what;
    data::AnnotStroke m;
    bool applied;
  } cases[] = {
      {"id 0", live(0, 0, points(1)), false},
      {"tool 3", live(1, 0, points(1), 3), false},
      {"chunk 43", live(1, 43, points(1)), false},
      {"chunk 42", live(2, 42, points(1)), true},
      {"1 value", live(3, 0, {5}), false},
      {"97 values", live(4, 0, Values(97, 1)), false},
      {"96 values", live(5, 0, Values(96, 1)), true},
      {"arrow of 3 points", live(6, 0, points(3), 2), false},
      {"arrow in chunk 1", live(7, 1, points(1), 2), false},
      {"arrow of 2 points", live(8, 0, points(2), 2), true},
      {"final without a count", final_(9, 0, 0, points(1)), false},
      {"final of 44 chunks", final_(10, 0, 44, points(1)), false},
      {"final chunk at its count", final_(11, 2, 2, points(1)), false},
      {"final chunk below its count", final_(12, 1, 2, points(1)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.m), c.applied) << c.what;
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{2, 5, 8, 12}));
}

TEST_F(Store_, SevenValuesUseSix) {
  ASSERT_TRUE(apply(live(1, 0, {1, 2, 3, 4, 5, 6, 7})));
  EXPECT_EQ(runs_of(1), (Runs{{1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(ink().points(), 3u);
}

TEST_F(Store_, LiveUpdatesNeverShrinkAChunkButAFinalOneMay) {
  ASSERT_TRUE(apply(live(1, 0, points(3))));
  EXPECT_FALSE(apply(live(1, 0, points(3))));  // the same again
  EXPECT_FALSE(apply(live(1, 0, points(2))));  // shorter: a late update
  EXPECT_TRUE(apply(live(1, 0, points(4))));
  EXPECT_TRUE(apply(final_(1, 0, 1, points(2))));
  EXPECT_EQ(runs_of(1), (Runs{points(2)}));
  EXPECT_FALSE(apply(live(1, 0, points(9))));  // complete: live updates are late
  EXPECT_FALSE(apply(final_(1, 0, 1, points(2))));
  // A final message that repeats the live values completes the stroke.
  ASSERT_TRUE(apply(live(2, 0, points(2))));
  EXPECT_TRUE(apply(final_(2, 0, 1, points(2))));
  EXPECT_FALSE(apply(live(2, 0, points(3))));
}

TEST_F(Store_, MissingChunksBreakTheStrokeIntoRuns) {
  ASSERT_TRUE(apply(final_(1, 0, 3, points(48))));
  ASSERT_TRUE(apply(final_(1, 2, 3, points(2, 500))));
  EXPECT_EQ(runs_of(1), (Runs{points(48), points(2, 500)}));
  EXPECT_EQ(view().strokes[0].fade_ms, std::nullopt);
}

TEST_F(Store_, AFinalCountDropsTheChunksBeyondIt) {
  for (std::uint16_t c = 0; c < 4; ++c) ASSERT_TRUE(apply(live(1, c, points(48, c * 100))));
  EXPECT_EQ(ink().points(), 4u * 48);
  ASSERT_TRUE(apply(final_(1, 1, 2, points(48, 100))));
  EXPECT_EQ(runs_of(1), (Runs{[] {
              auto v = points(48, 0);
              auto w = points(48, 100);
              v.insert(v.end(), w.begin(), w.end());
              return v;
            }()}));
  EXPECT_EQ(ink().points(), 2u * 48);
}

TEST_F(Store_, TheWidthAndColourAreKeptInRange) {
  auto m = live(1, 0, points(1));
  m.width = 0;
  m.color = 0xAB123456;
  ASSERT_TRUE(apply(m));
  m = live(2, 0, points(1));
  m.width = 61;
  ASSERT_TRUE(apply(m));
  EXPECT_EQ(view().strokes[0].width, 1);
  EXPECT_EQ(view().strokes[0].color, 0x123456u);
  EXPECT_EQ(view().strokes[1].width, 60);
}

TEST_F(Store_, AnArrowKeepsItsShape) {
  ASSERT_TRUE(apply(live(1, 0, points(2), 2)));
  // Later chunks that name another tool cannot give the arrow more points.
  EXPECT_FALSE(apply(live(1, 1, points(2), 0)));
  EXPECT_FALSE(apply(live(1, 0, points(5), 0)));
  EXPECT_TRUE(apply(live(1, 0, points(2, 9), 0)));
  EXPECT_EQ(view().strokes[0].tool, 2);
  EXPECT_EQ(runs_of(1), (Runs{points(2, 9)}));
}

TEST_F(Store_, The201stStrokeEvictsTheOldest) {
  for (std::uint32_t id = 1; id <= 200; ++id) {
    ASSERT_TRUE(apply(live(id, 0, points(1))));
    if (id % 100 == 0) rest();
  }
  ASSERT_EQ(ink().strokes(), 200u);
  ASSERT_TRUE(apply(live(201, 0, points(1))));
  EXPECT_EQ(ink().strokes(), 200u);
  EXPECT_EQ(ids().front(), 2u);
  EXPECT_EQ(ids().back(), 201u);
}

TEST_F(Store_, ThePointBudgetEvictsTheOldestButNeverTheStrokeBeingDrawn) {
  // Stroke 1, the oldest, has one chunk; strokes 2 to 8 have 43 chunks of
  // 48 points (2064 points each).
  ASSERT_TRUE(apply(live(1, 0, points(48))));
  std::uint32_t messages = 1;
  const auto send = [&](std::uint32_t id, std::uint16_t chunk) {
    if (++messages % 300 == 0) rest();
    return apply(live(id, chunk, points(48)));
  };
  for (std::uint32_t id = 2; id <= 8; ++id) {
    for (std::uint16_t c = 0; c < 43; ++c) ASSERT_TRUE(send(id, c));
  }
  EXPECT_EQ(ink().points(), 48u + 7 * 2064);
  // Drawing on at stroke 1 passes 16,000 points: the oldest of the others goes.
  for (std::uint16_t c = 1; c < 43; ++c) ASSERT_TRUE(send(1, c));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ink().points(), 7u * 2064);
  ASSERT_TRUE(send(9, 0));
  for (std::uint16_t c = 1; c < 43; ++c) ASSERT_TRUE(send(9, c));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LE(ink().points(), kMaxPoints);
}

TEST_F(Store_, AnUndoBeforeItsStrokeKeepsTheStrokeAway) {
  EXPECT_FALSE(apply(wire::DataMsg(data::AnnotUndo{9})));
  EXPECT_FALSE(apply(live(9, 0, points(1))));
  EXPECT_TRUE(apply(live(10, 0, points(1))));
  EXPECT_TRUE(apply(wire::DataMsg(data::AnnotUndo{10})));
  EXPECT_FALSE(apply(live(10, 1, points(1))));
  EXPECT_TRUE(ink().empty());
  // Only the last 256 undone ids are remembered.
  for (std::uint32_t id = 100; id < 356; ++id) apply(wire::DataMsg(data::AnnotUndo{id}));
  rest();
  EXPECT_EQ(ink().tombstones(), kMaxTombstones);
  EXPECT_TRUE(apply(live(9, 0, points(1))));
  EXPECT_FALSE(apply(live(100, 0, points(1))));
}

TEST_F(Store_, AClearRefusesTheStrokesUpToItsMark) {
  for (std::uint32_t id = 1; id <= 6; ++id) ASSERT_TRUE(apply(live(id, 0, points(1))));
  EXPECT_TRUE(apply(wire::DataMsg(data::AnnotClear{5})));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{6}));
  EXPECT_FALSE(apply(live(3, 0, points(2))));
  EXPECT_FALSE(apply(wire::DataMsg(data::AnnotClear{2})));  // the mark never goes down
  EXPECT_EQ(ink().cleared_upto(), 5u);
  EXPECT_TRUE(apply(live(6, 1, points(1))));
  EXPECT_TRUE(apply(live(7, 0, points(1))));
}

TEST_F(Store_, TheHostsClearRefusesEveryIdSeenSoFar) {
  for (std::uint32_t id : {3, 12, 8}) ASSERT_TRUE(apply(live(id, 0, points(1))));
  EXPECT_EQ(store_.inked(), (std::vector<std::uint64_t>{kSid}));
  EXPECT_TRUE(store_.clear_session(kSid));
  EXPECT_FALSE(store_.clear_session(kSid));
  EXPECT_FALSE(store_.clear_session(99));
  EXPECT_TRUE(store_.inked().empty());
  for (std::uint32_t id : {1, 12}) EXPECT_FALSE(apply(live(id, 0, points(1)))) << id;
  EXPECT_TRUE(apply(live(13, 0, points(1))));
}

TEST_F(Store_, FadeRemovesFinishedStrokesThreeSecondsOnUnlessSwitchedOff) {
  ASSERT_TRUE(apply(final_(1, 0, 1, points(1))));
  ASSERT_TRUE(apply(live(2, 0, points(1))));
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotFade{true})));
  EXPECT_FALSE(apply(wire::DataMsg(data::AnnotFade{true})));
  clock_.advance(1200ms);
  EXPECT_EQ(view().strokes[0].fade_ms, 1800u);
  EXPECT_EQ(view().strokes[1].fade_ms, std::nullopt);  // still being drawn
  EXPECT_FALSE(store_.prune(clock_.now()));
  // Switched off within the 3 s: the strokes stay.
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotFade{false})));
  clock_.advance(5s);
  EXPECT_FALSE(store_.prune(clock_.now()));
  EXPECT_EQ(ink().strokes(), 2u);
  // On again: each finished stroke goes 3 s after the switch.
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotFade{true})));
  clock_.advance(2999ms);
  EXPECT_FALSE(store_.prune(clock_.now()));
  EXPECT_EQ(view().strokes[0].fade_ms, 1u);
  clock_.advance(1ms);
  EXPECT_TRUE(store_.prune(clock_.now()));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{2}));
}

TEST_F(Store_, AStrokeWithoutItsFinalMessagesCompletesAfterTenSecondsThenFades) {
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotFade{true})));
  ASSERT_TRUE(apply(live(1, 0, points(2))));
  ASSERT_TRUE(apply(live(1, 2, points(2))));
  clock_.advance(9s);
  // A chunk message that changes nothing still counts as a sign of life.
  EXPECT_FALSE(apply(live(1, 0, points(2))));
  clock_.advance(9s);
  EXPECT_FALSE(store_.prune(clock_.now()));
  clock_.advance(1s);
  EXPECT_TRUE(store_.prune(clock_.now()));  // completed, with its gap kept
  EXPECT_EQ(runs_of(1), (Runs{points(2), points(2)}));
  EXPECT_EQ(view().strokes[0].fade_ms, 3000u);
  EXPECT_FALSE(apply(live(1, 3, points(1))));  // late
  clock_.advance(3s);
  EXPECT_TRUE(store_.prune(clock_.now()));
  EXPECT_TRUE(ink().empty());
  EXPECT_TRUE(store_.inked().empty());
}

TEST_F(Store_, TheTipIsTheLastPointOfTheNewestStrokeThatHasOne) {
  ASSERT_TRUE(apply(live(1, 0, {10, 11, 12, 13})));
  ASSERT_TRUE(apply(live(2, 0, {20, 21})));
  ASSERT_TRUE(apply(live(2, 3, {30, 31, 32, 33})));
  auto v = view();
  EXPECT_EQ(v.sid, kSid);
  EXPECT_EQ(v.label, "Desk");
  EXPECT_EQ(v.tip, std::pair(std::uint16_t{32}, std::uint16_t{33}));
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotUndo{2})));
  EXPECT_EQ(view().tip, std::pair(std::uint16_t{12}, std::uint16_t{13}));
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotUndo{1})));
  EXPECT_EQ(view().tip, std::nullopt);
}

TEST_F(Store_, TheViewsJsonHasTheKeysInOrder) {
  ASSERT_TRUE(apply(final_(3, 0, 1, {1, 2, 3, 4})));
  ASSERT_TRUE(apply(wire::DataMsg(data::AnnotFade{true})));
  clock_.advance(500ms);
  EXPECT_EQ(json::write(view()),
            R"({"sid":7,"label":"Desk","tip":[3,4],"strokes":[{"id":3,"color":16711680,"width":4,"tool":0,)"
            R"("runs":[[1,2,3,4]],"fade_ms":2500}]})");
  EXPECT_EQ(json::write(Ink(clock_.now()).view(1, "", clock_.now())),
            R"({"sid":1,"label":"","tip":null,"strokes":[]})");
}

TEST_F(Store_, InksAreKeptPerSessionAndEndWithIt) {
  EXPECT_FALSE(store_.apply(5, wire::DataMsg(data::AnnotUndo{1}), clock_.now()));
  EXPECT_NE(store_.find(5), nullptr);  // made by the first message, also a refused one
  EXPECT_FALSE(store_.apply(6, wire::DataMsg(data::Chat{"hi"}), clock_.now()));
  EXPECT_EQ(store_.find(6), nullptr);
  ASSERT_TRUE(store_.apply(9, wire::DataMsg(live(1, 0, points(1))), clock_.now()));
  ASSERT_TRUE(store_.apply(2, wire::DataMsg(live(1, 0, points(1))), clock_.now()));
  EXPECT_EQ(store_.inked(), (std::vector<std::uint64_t>{2, 9}));
  EXPECT_FALSE(store_.remove(5));
  EXPECT_TRUE(store_.remove(9));
  EXPECT_EQ(store_.inked(), (std::vector<std::uint64_t>{2}));
  // The same stroke id in a new session is a new stroke.
  EXPECT_TRUE(store_.apply(9, wire::DataMsg(live(1, 0, points(1))), clock_.now()));
}

}  // namespace
}  // namespace quillory::annot::store
