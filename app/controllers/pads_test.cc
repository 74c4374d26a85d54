#include "app/controllers/pads.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/controllers/rumble_test_pad.h"

namespace quillory::controllers {
namespace {

using namespace std::chrono_literals;

std::vector<PadView> pads(std::initializer_list<const char*> uuids) {
  std::vector<PadView> out;
  for (const char* u : uuids) out.push_back({.uuid = u, .name = std::string("pad ") + u, .battery = std::nullopt, .kind = "Xbox"});
  return out;
}

TEST(PadWatcher, PadsOfTheFirstWakeAreNeverAnnounced) {
  PadWatcher w;
  EXPECT_TRUE(w.on_wake(pads({"a", "b", "c"})).empty());
  auto fresh = w.on_wake(pads({"a", "b", "c", "d"}));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].uuid, "d");
  EXPECT_TRUE(w.on_wake(pads({"a", "b", "c", "d"})).empty());
}

TEST(PadWatcher, ReplugIsAnnouncedAgain) {
  PadWatcher w;
  w.on_wake(pads({"a"}));
  EXPECT_TRUE(w.on_wake(pads({})).empty());
  EXPECT_EQ(w.on_wake(pads({"a"})).size(), 1u);
}

TEST(BatteryPercent, NearestValueOfSdl2Levels) {
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_EMPTY), 5);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_LOW), 20);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_MEDIUM), 70);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_FULL), 100);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_WIRED), std::nullopt);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_UNKNOWN), std::nullopt);
}

TEST(RumbleLevel, WordsAreComparedExactly) {
  struct Case {
    const char* word;
    int level;
  } cases[] = {{"off", 0}, {"weak", 1}, {"strong", 3}, {"normal", 2}, {"OFF", 2}, {"", 2}};
  for (const auto& c : cases) EXPECT_EQ(rumble_level(c.word), c.level) << c.word;
}

TEST(PadSettings, LevelsDefaultToTwoAndReplaceWhole) {
  set_rumble_levels({{"a", 0}, {"b", 3}});
  EXPECT_EQ(rumble_level_of("a"), 0);
  EXPECT_EQ(rumble_level_of("zz"), 2);
  set_rumble_levels({{"b", 1}});
  EXPECT_EQ(rumble_level_of("a"), 2);
  set_disabled_pads({"b"});
  EXPECT_TRUE(pad_disabled("b"));
  set_disabled_pads({});
  EXPECT_FALSE(pad_disabled("b"));
  EXPECT_EQ(kind_label("Ds5"), "DualSense");
  EXPECT_EQ(kind_label("Standard"), "Standard Gamepad");
}

TEST(ConnectedPayload, NameAndBatteryOrNull) {
  EXPECT_EQ(connected_payload({.uuid = "u", .name = "Pad", .battery = 70, .kind = "Ds4"}), R"({"name":"Pad","battery":70})");
  EXPECT_EQ(connected_payload({.uuid = "u", .name = "Pad", .battery = std::nullopt, .kind = "Ds4"}), R"({"name":"Pad","battery":null})");
}

TEST(SdlPads, VirtualPadPluggedInAfterTheFirstWakeIsAnnouncedOnce) {
  SdlPads* sdl = SdlPads::get();
  ASSERT_NE(sdl, nullptr);
  auto wake = sdl->subscribe();
  std::mutex mu;
  std::vector<PadView> announced;
  std::atomic<bool> first_done{false};
  std::thread watcher([&] {
    PadWatcher w;
    while (wake->wait()) {
      auto fresh = w.on_wake(sdl->snapshot());
      {
        std::lock_guard lock(mu);
        announced.insert(announced.end(), fresh.begin(), fresh.end());
      }
      first_done = true;
    }
  });
  while (!first_done) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sdl->attach_virtual_pad()) << SDL_GetError();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && sdl->snapshot().empty()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  wake->close();
  watcher.join();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_FALSE(announced[0].uuid.empty());
  EXPECT_FALSE(announced[0].name.empty());
  EXPECT_EQ(sdl->snapshot().size(), 1u);
}

TEST(ScaledStrength, StrengthTimesLevelOverThreeOnSixteenBits) {
  struct Case {
    uint8_t strength;
    int level;
    uint16_t motor;
  } cases[] = {{255, 3, 0xFF00}, {255, 2, 43520}, {255, 1, 21760}, {255, 0, 0}, {128, 2, 21845},
               {1, 1, 85},       {0, 3, 0},       {255, 4, 0xFFFF}, {255, -1, 0}};
  for (const auto& c : cases) EXPECT_EQ(scaled_strength(c.strength, c.level), c.motor) << int{c.strength} << "@" << c.level;
}

TEST(RumbleQueue, FullOrClosedQueueDropsWithoutBlocking) {
  RumbleQueue q(2);
  EXPECT_TRUE(q.try_push({.slot = 1}));
  EXPECT_TRUE(q.try_push({.slot = 2}));
  EXPECT_FALSE(q.try_push({.slot = 3}));
  auto drained = q.drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].slot, 1);
  EXPECT_EQ(drained[1].slot, 2);
  EXPECT_TRUE(q.try_push({.slot = 4}));
  q.close();
  EXPECT_FALSE(q.try_push({.slot = 5}));
  EXPECT_EQ(q.drain().size(), 1u);
}

class Rumble : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_ = SdlPads::get();
    ASSERT_NE(sdl_, nullptr);
    a_ = TestPad::plug(sdl_);
    b_ = TestPad::plug(sdl_);
    ASSERT_TRUE(a_ && b_) << SDL_GetError();
  }
  void TearDown() override {
    set_rumble_levels({});
    set_disabled_pads({});
  }

  // Rumbles `b_` with a value it has not had yet and waits for it: every
  // request queued before has then been handled.
  void barrier() {
    ++barrier_;
    const size_t mark = b_->count();
    // A queue filled by the test itself empties within one pass of the controller thread.
    ASSERT_TRUE(quillory_testing::eventually(
        [&] { return sdl_->send_rumble({.uuid = b_->uuid, .low = barrier_, .high = barrier_}); }));
    const uint16_t v = scaled_strength(barrier_, rumble_level_of(b_->uuid));
    ASSERT_TRUE(b_->got_since(mark, {v, v}));
  }

  SdlPads* sdl_ = nullptr;
  std::shared_ptr<TestPad> a_, b_;
  uint8_t barrier_ = 0;
};

TEST_F(Rumble, MotorsAreScaledByThePadsLevel) {
  struct Case {
    std::optional<int> level;  // none: no entry
    TestPad::Motors motors;    // for low 255, high 128
  } cases[] = {{3, {0xFF00, 32768}}, {2, {43520, 21845}}, {0, {0, 0}}, {std::nullopt, {43520, 21845}}, {1, {21760, 10922}}};
  for (const auto& c : cases) {
    set_rumble_levels(c.level ? std::map<std::string, int>{{a_->uuid, *c.level}} : std::map<std::string, int>{});
    const size_t mark = a_->count();
    ASSERT_TRUE(sdl_->send_rumble({.uuid = a_->uuid, .low = 255, .high = 128}));
    EXPECT_TRUE(a_->got_since(mark, c.motors)) << (c.level ? *c.level : -1);
  }
}

TEST_F(Rumble, DisabledPadAndUnknownUuidGetNothing) {
  set_disabled_pads({a_->uuid});
  const size_t mark = a_->count();
  EXPECT_TRUE(sdl_->send_rumble({.uuid = a_->uuid, .low = 255, .high = 255}));
  EXPECT_TRUE(sdl_->send_rumble({.uuid = "no-such-pad", .low = 255, .high = 255}));
  test_controller_rumble(a_->uuid);
  barrier();
  EXPECT_TRUE(a_->since(mark).empty());
}

TEST_F(Rumble, WithoutUuidTheSlotPicksAmongOpenPadsInOrder) {
  const auto pads = sdl_->snapshot();
  size_t slot_b = 0;
  while (slot_b < pads.size() && pads[slot_b].uuid != b_->uuid) ++slot_b;
  ASSERT_LT(slot_b, pads.size());
  const size_t mark_a = a_->count(), mark_b = b_->count();
  EXPECT_TRUE(sdl_->send_rumble({.slot = static_cast<uint8_t>(slot_b), .low = 255, .high = 255}));
  EXPECT_TRUE(b_->got_since(mark_b, {43520, 43520}));
  EXPECT_TRUE(sdl_->send_rumble({.slot = static_cast<uint8_t>(pads.size()), .low = 90, .high = 90}));
  barrier();
  EXPECT_TRUE(a_->since(mark_a).empty());
}

TEST_F(Rumble, GivenDurationEndsTheRumble) {
  const size_t mark = a_->count();
  ASSERT_TRUE(sdl_->send_rumble({.uuid = a_->uuid, .duration_ms = 50, .low = 255, .high = 255}));
  ASSERT_TRUE(a_->got_since(mark, {43520, 43520}));
  EXPECT_TRUE(a_->got_since(mark + 1, {0, 0}));
}

TEST_F(Rumble, TestRumbleIsBothMotorsFullScaledByLevel) {
  set_rumble_levels({{a_->uuid, 3}});
  const size_t mark = a_->count();
  test_controller_rumble(a_->uuid);
  EXPECT_TRUE(a_->got_since(mark, {0xFF00, 0xFF00}));
  // Short by design: SDL stops the motors again after half a second.
  EXPECT_TRUE(a_->got_since(mark + 1, {0, 0}));
}

TEST_F(Rumble, FloodOfRequestsNeverBlocksTheSender) {
  size_t accepted = 0;
  for (size_t i = 0; i < 20 * SdlPads::kRumbleQueueCapacity; ++i)
    accepted += sdl_->send_rumble({.uuid = "no-such-pad", .low = 1, .high = 1}) ? 1 : 0;
  EXPECT_GT(accepted, 0u);
  barrier();  // the controller thread still serves requests afterwards
}

}  // namespace
}  // namespace quillory::controllers
