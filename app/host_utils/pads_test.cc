#include "app/host_utils/pads.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillory::host_utils {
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

}  // namespace
}  // namespace quillory::host_utils
