#include "app/viewer/controllers/pads.h"

#include <SDL.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/viewer/controllers/commands.h"
#include "app/viewer/controllers/rumble_pad_test_support.h"
#include "base/log/log.h"
#include "testing/files.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"

namespace quillory::controllers {
namespace {

using namespace std::chrono_literals;
using types::GamepadKind;

std::vector<PadView> pads(std::initializer_list<std::pair<const char*, std::uint32_t>> rows) {
  std::vector<PadView> out;
  for (auto [u, instance] : rows)
    out.push_back({.uuid = u, .name = std::string("pad ") + u, .kind = GamepadKind::Xbox, .instance = instance});
  return out;
}

std::array<std::uint8_t, 16> guid(std::uint16_t vendor, std::uint16_t product) {
  std::array<std::uint8_t, 16> g{};
  g[0] = 0x03;
  g[4] = vendor & 0xff;
  g[5] = vendor >> 8;
  g[8] = product & 0xff;
  g[9] = product >> 8;
  return g;
}

TEST(KindOfGuid, VendorAndProductTable) {
  struct Case {
    std::uint16_t vendor, product;
    GamepadKind kind;
  } cases[] = {{0, 0, GamepadKind::Unknown},          {0, 1, GamepadKind::Standard},
               {0x045e, 0x028e, GamepadKind::Xbox},  {0x045e, 0, GamepadKind::Xbox},
               {0x054c, 0x0268, GamepadKind::Ds3},   {0x054c, 0x05c4, GamepadKind::Ds4},
               {0x054c, 0x09cc, GamepadKind::Ds4},   {0x054c, 0x0ba0, GamepadKind::Ds4},
               {0x054c, 0x0ce6, GamepadKind::Ds5},   {0x054c, 0x0df2, GamepadKind::Ds5},
               {0x054c, 0x1234, GamepadKind::Standard}, {0x057e, 0x2009, GamepadKind::Standard}};
  for (const auto& c : cases) EXPECT_EQ(kind_of_guid(guid(c.vendor, c.product)), c.kind) << c.vendor << ":" << c.product;
}

TEST(GuidKey, LowercaseHexInByteOrder) {
  EXPECT_EQ(guid_key(guid(0x054c, 0x05c4)), "030000004c050000c405000000000000");
}

TEST(PadWatcher, PadsOfTheFirstWakeAreNeverAnnounced) {
  PadWatcher w;
  EXPECT_TRUE(w.on_wake(pads({{"a", 1}, {"b", 2}, {"c", 3}})).empty());
  auto fresh = w.on_wake(pads({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].uuid, "d");
  EXPECT_TRUE(w.on_wake(pads({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}})).empty());
}

TEST(PadWatcher, ReplugAndASecondIdenticalPadAreAnnouncedOnce) {
  PadWatcher w;
  w.on_wake(pads({{"a", 1}}));
  EXPECT_TRUE(w.on_wake(pads({})).empty());
  EXPECT_EQ(w.on_wake(pads({{"a", 2}})).size(), 1u);
  auto fresh = w.on_wake(pads({{"a", 2}, {"a", 3}}));  // same model plugged in beside it
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].instance, 3u);
  EXPECT_TRUE(w.on_wake(pads({{"a", 2}, {"a", 3}})).empty());
}

TEST(BatteryPercent, NearestValueOfSdl2Levels) {
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_EMPTY), 5);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_LOW), 20);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_MEDIUM), 70);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_FULL), 100);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_WIRED), std::nullopt);
  EXPECT_EQ(battery_percent(SDL_JOYSTICK_POWER_UNKNOWN), std::nullopt);
}

TEST(PadStates, AStateOrBatteryChangeRepublishes) {
  PadStates s;
  types::GamepadState down{.left_y = -32767};
  EXPECT_TRUE(s.update(7, {}, std::nullopt));  // first sight
  EXPECT_FALSE(s.update(7, {}, std::nullopt));
  EXPECT_TRUE(s.update(7, {}, 70));            // battery level changed
  EXPECT_FALSE(s.update(7, {}, 70));
  EXPECT_TRUE(s.update(7, down, 70));
  EXPECT_EQ(*s.state(7), down);
  s.keep_only({});
  EXPECT_EQ(s.state(7), nullptr);
  EXPECT_TRUE(s.update(7, down, 70));
}

TEST(RefreshPads, APadThatCannotBeOpenedIsSkippedAndTriedAgain) {
  std::map<std::uint32_t, std::string> open;
  std::vector<std::uint32_t> closed;
  bool refuse = true;
  auto opener = [&](std::uint32_t id, int index) -> std::optional<std::string> {
    if (id == 5 && refuse) return std::nullopt;
    return "pad" + std::to_string(index);
  };
  auto closer = [&](std::uint32_t id, std::string&) { closed.push_back(id); };
  refresh_pads(open, std::map<std::uint32_t, int>{{4, 0}, {5, 1}}, opener, closer);
  EXPECT_EQ(open, (std::map<std::uint32_t, std::string>{{4, "pad0"}}));
  refuse = false;
  refresh_pads(open, std::map<std::uint32_t, int>{{5, 0}}, opener, closer);
  EXPECT_EQ(open, (std::map<std::uint32_t, std::string>{{5, "pad0"}}));
  EXPECT_EQ(closed, std::vector<std::uint32_t>{4});
  refresh_pads(open, std::nullopt, opener, closer);  // SDL cannot list: everything closes
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(closed, (std::vector<std::uint32_t>{4, 5}));
}

TEST(RumbleLevel, WordsAreComparedExactly) {
  struct Case {
    const char* word;
    int level;
  } cases[] = {{"off", 0}, {"weak", 1}, {"strong", 3}, {"normal", 2}, {"OFF", 2}, {"", 2}};
  for (const auto& c : cases) EXPECT_EQ(rumble_level(c.word), c.level) << c.word;
}

TEST(PadSettings, LevelsDefaultToTwoAndReplaceWhole) {
  Locks settings;
  settings.set_rumble_levels({{"a", 0}, {"b", 3}});
  EXPECT_EQ(settings.rumble_level_of("a"), 0);
  EXPECT_EQ(settings.rumble_level_of("zz"), 2);
  settings.set_rumble_levels({{"b", 1}});
  EXPECT_EQ(settings.rumble_level_of("a"), 2);
  settings.set_disabled({"b"});
  EXPECT_TRUE(settings.disabled("b"));
  const Locks other;  // another owner's settings start empty
  EXPECT_FALSE(other.disabled("b"));
  EXPECT_EQ(other.rumble_level_of("b"), 2);
  settings.set_disabled({});
  EXPECT_FALSE(settings.disabled("b"));
  EXPECT_EQ(kind_label(GamepadKind::Ds5), "DualSense");
  EXPECT_EQ(kind_label(GamepadKind::Standard), "Standard Gamepad");
}

TEST(Locks, SetMovesReleaseNeedsTheHolderClearTakesOnlyThatPlay) {
  Locks locks;
  locks.set_controller("pad-a", 3);
  locks.set_controller("pad-a", 7);  // held by another play: moves
  EXPECT_EQ(locks.controller_owner("pad-a"), 7u);
  locks.release_controller("pad-a", 3);  // not the holder: unchanged
  EXPECT_EQ(locks.controller_owner("pad-a"), 7u);
  locks.set_controller("pad-b", 8);
  locks.set_kbm("AT Translated Set 2 keyboard", 7);
  locks.set_kbm("Logitech Mouse", 8);
  locks.clear(7);
  EXPECT_EQ(locks.controller_owner("pad-a"), std::nullopt);
  EXPECT_EQ(locks.kbm_owner("AT Translated Set 2 keyboard"), std::nullopt);
  EXPECT_EQ(locks.controller_owner("pad-b"), 8u);
  EXPECT_EQ(locks.kbm_owner("Logitech Mouse"), 8u);
  locks.release_kbm("Logitech Mouse", 8);
  locks.release_controller("pad-b", 8);
  EXPECT_EQ(locks.kbm_owner("Logitech Mouse"), std::nullopt);
  EXPECT_EQ(locks.controller_owner("pad-b"), std::nullopt);
}

TEST(Locks, TwoTablesDoNotShareBindings) {
  Locks a;
  Locks b;
  a.set_controller("pad-a", 3);
  a.set_kbm("Keyboard", 3);
  EXPECT_EQ(b.controller_owner("pad-a"), std::nullopt);
  EXPECT_EQ(b.kbm_owner("Keyboard"), std::nullopt);
  b.clear(3);
  EXPECT_EQ(a.controller_owner("pad-a"), 3u);
  EXPECT_EQ(a.kbm_owner("Keyboard"), 3u);
}

TEST(SetPaneCount, ZeroStoresOne) {
  state::AppState st;
  for (auto [count, stored] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {3, 3}, {1, 1}}) {
    set_pane_count(st, count);
    EXPECT_EQ(st.pane_count.load(), stored) << count;
  }
}

TEST(ConnectedPayload, NameAndBatteryOrNull) {
  EXPECT_EQ(connected_payload({.uuid = "u", .name = "Pad", .battery = 70, .kind = GamepadKind::Ds4}),
            R"({"name":"Pad","battery":70})");
  EXPECT_EQ(connected_payload({.uuid = "u", .name = "Pad", .battery = std::nullopt, .kind = GamepadKind::Ds4}),
            R"({"name":"Pad","battery":null})");
}

TEST(ScaledStrength, StrengthTimesLevelOverThreeOnSixteenBits) {
  struct Case {
    uint8_t strength;
    int level;
    uint16_t motor;
  } cases[] = {{255, 3, 0xFF00}, {255, 2, 43520}, {255, 1, 21760}, {255, 0, 0}, {128, 2, 21845}, {128, 1, 10922},
               {128, 3, 32768},  {1, 1, 85},      {1, 2, 170},     {1, 3, 256}, {0, 3, 0},
               // a stored level above 3 acts as 3
               {255, 4, 0xFF00}, {255, 200, 0xFF00}, {255, -1, 0}};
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

// A folder laid out like /dev for the device watch.
class DeviceWatchTest : public ::testing::Test {
 protected:
  std::filesystem::path at(const char* name) const { return dev_.path() / name; }
  void make(const char* name) const { std::ofstream(at(name)).put('x'); }

  quillory_testing::TempDir dev_;
};

TEST_F(DeviceWatchTest, InputNodesAndHidrawAreNewsOtherNamesAreNot) {
  std::filesystem::create_directory(at("input"));
  DeviceWatch watch(dev_.path());
  ASSERT_TRUE(watch.ok());
  EXPECT_FALSE(watch.take_news());
  struct Case {
    std::function<void()> change;
    const char* what;
    bool news;
  } cases[] = {
      {[&] { make("input/event7"); }, "evdev node made", true},
      {[&] { make("input/js0"); }, "joystick node made", true},
      {[&] { make("hidraw3"); }, "hidraw node made", true},
      {[&] { std::filesystem::permissions(at("input/event7"), std::filesystem::perms::owner_all); },
       "permissions of a node changed", true},
      {[&] { std::filesystem::rename(at("input/js0"), at("input/js1")); }, "node renamed", true},
      {[&] { std::filesystem::remove(at("hidraw3")); }, "hidraw node removed", true},
      {[&] { make("input/mouse0"); }, "mouse node made", false},
      {[&] { make("tty9"); }, "other node in the top folder", false},
      {[&] { make("input/hidraw9"); }, "hidraw name in the input folder", false},
      {[&] { make("event1"); }, "evdev name in the top folder", false},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(watch.take_news(), c.news) << c.what;
  }
}

TEST_F(DeviceWatchTest, AnInputFolderMadeLaterIsWatchedFromItsCreation) {
  DeviceWatch watch(dev_.path());
  ASSERT_TRUE(watch.ok());
  std::filesystem::create_directory(at("input"));
  EXPECT_TRUE(watch.take_news());  // nodes made before the watch reached it are not seen one by one
  make("input/event0");
  EXPECT_TRUE(watch.take_news());
  make("input/mouse1");
  EXPECT_FALSE(watch.take_news());
  std::filesystem::remove_all(at("input"));
  EXPECT_TRUE(watch.take_news());
  std::filesystem::create_directory(at("input"));
  EXPECT_TRUE(watch.take_news());
  make("input/event1");
  EXPECT_TRUE(watch.take_news());
}

TEST_F(DeviceWatchTest, WaitEndsOnAWakeOrOnDeviceNewsButNotOnOtherNames) {
  std::filesystem::create_directory(at("input"));
  DeviceWatch watch(dev_.path());
  ASSERT_TRUE(watch.ok());
  watch.wake();  // made before the wait: it ends at once
  EXPECT_EQ(watch.wait(), DeviceWatch::Woken::Request);

  auto woken = std::async(std::launch::async, [&] { return watch.wait(); });
  make("tty1");
  make("input/mouse2");
  watch.wake();
  EXPECT_EQ(woken.get(), DeviceWatch::Woken::Request);  // the other names did not end it as news

  woken = std::async(std::launch::async, [&] { return watch.wait(); });
  make("input/event3");
  EXPECT_EQ(woken.get(), DeviceWatch::Woken::Device);
}

TEST(DeviceWatch, AMissingDeviceFolderIsNotOk) {
  quillory_testing::TempDir dir;
  EXPECT_FALSE(DeviceWatch(dir.path() / "no-such-dev").ok());
}

// The formatted lines logged while it lives, without their time stamps.
class CapturedLog {
 public:
  CapturedLog() {
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::debug; });
    quillory_base::log::set_sinks({sink_});
  }
  ~CapturedLog() { quillory_base::log::set_sinks({}); }
  bool has(std::string_view text) const {
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// Virtual pads on the test's own controller thread; each test unplugs its own.
class Pads : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_ = service_.get();
    ASSERT_NE(sdl_, nullptr);
  }
  void TearDown() override {
    for (auto& p : plugged_) sdl_->detach_virtual_pad(p->instance);
    ASSERT_TRUE(quillory_testing::eventually([&] { return sdl_->snapshot().empty(); }));
  }

  std::shared_ptr<TestPad> plug(SdlPads::VirtualSpec spec = {}) {
    auto p = TestPad::plug(sdl_, spec);
    if (p) plugged_.push_back(p);
    return p;
  }

  // Rumbles `pad` with a value it has not had yet and waits for it: every
  // request queued before has then been handled.
  void barrier(TestPad& pad) {
    ++barrier_;
    const size_t mark = pad.count();
    // A queue filled by the test itself empties within one pass of the controller thread.
    ASSERT_TRUE(quillory_testing::eventually(
        [&] { return sdl_->send_rumble({.uuid = pad.uuid, .low = barrier_, .high = barrier_, .settings = &settings_}); }));
    const uint16_t v = scaled_strength(barrier_, settings_.rumble_level_of(pad.uuid));
    ASSERT_TRUE(pad.got_since(mark, {v, v}));
  }

  Locks settings_;  // the disabled pads and levels each request carries; outlives the controller thread
  PadService service_;
  SdlPads* sdl_ = nullptr;
  std::vector<std::shared_ptr<TestPad>> plugged_;
  uint8_t barrier_ = 0;
};

TEST_F(Pads, ListIsSortedByKeyWithKindsFromTheGuid) {
  // Plugged in against key order: the Xbox vendor's bytes sort after Sony's.
  auto xbox = plug({.vendor = 0x045e, .product = 0x028e, .name = "Xbox-like"});
  auto ds4 = plug({.vendor = 0x054c, .product = 0x05c4, .name = "DS4-like"});
  auto plain = plug({.vendor = 0x1234, .product = 0x0001, .name = "Plain"});
  ASSERT_TRUE(xbox && ds4 && plain) << SDL_GetError();
  auto list = sdl_->snapshot();
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].uuid, list[i].uuid);
  std::map<std::uint32_t, GamepadKind> kinds;
  for (const auto& p : list) kinds[p.instance] = p.kind;
  EXPECT_EQ(kinds[xbox->instance], GamepadKind::Xbox);
  EXPECT_EQ(kinds[ds4->instance], GamepadKind::Ds4);
  EXPECT_EQ(kinds[plain->instance], GamepadKind::Standard);
  for (const auto& p : list) EXPECT_EQ(p.uuid.size(), 32u);
}

TEST_F(Pads, NewSubscriberWakesAtOnceAndAPluggedPadIsAnnouncedOnce) {
  auto probe = sdl_->subscribe();
  EXPECT_TRUE(probe->wait_for(0ms));  // nothing changed, yet the first wait returns
  EXPECT_FALSE(probe->wait_for(0ms));
  auto wake = sdl_->subscribe();
  std::mutex mu;
  std::vector<PadView> announced;
  std::atomic<bool> first_done{false};
  std::thread watcher([&] {
    PadWatcher w;
    while (wake->wait()) {
      auto fresh = w.on_wake(sdl_->snapshot());
      std::lock_guard lock(mu);
      announced.insert(announced.end(), fresh.begin(), fresh.end());
      first_done = true;
    }
  });
  ASSERT_TRUE(quillory_testing::eventually([&] { return first_done.load(); }));
  auto pad = plug();
  auto twin = plug();  // the same model: the same key
  const bool both = quillory_testing::eventually([&] {
    std::lock_guard lock(mu);
    return announced.size() >= 2;
  });
  wake->close();
  watcher.join();
  ASSERT_TRUE(pad && twin) << SDL_GetError();
  EXPECT_EQ(pad->uuid, twin->uuid);
  ASSERT_TRUE(both);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_NE(announced[0].instance, announced[1].instance);
  EXPECT_EQ(sdl_->snapshot().size(), 2u);
}

TEST_F(Pads, StickFullDownGivesMinus32767) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  auto left_y = [&]() -> std::optional<std::int16_t> {
    for (const auto& p : sdl_->snapshot())
      if (p.instance == pad->instance) return p.state.left_y;
    return std::nullopt;
  };
  ASSERT_TRUE(sdl_->set_virtual_axis(pad->instance, 1, 32767));
  EXPECT_TRUE(quillory_testing::eventually([&] { return left_y() == -32767; }));
  ASSERT_TRUE(sdl_->set_virtual_axis(pad->instance, 1, -32768));
  EXPECT_TRUE(quillory_testing::eventually([&] { return left_y() == 32767; }));
  ASSERT_TRUE(sdl_->set_virtual_button(pad->instance, 0, true));
  EXPECT_TRUE(quillory_testing::eventually([&] {
    for (const auto& p : sdl_->snapshot())
      if (p.instance == pad->instance) return p.state.buttons == types::kButtonSouth;
    return false;
  }));
}

TEST_F(Pads, IdenticalPadsShareSettingsAndAGuidRumbleReachesOne) {
  auto a = plug();
  auto b = plug();
  ASSERT_TRUE(a && b) << SDL_GetError();
  ASSERT_EQ(a->uuid, b->uuid);
  settings_.set_rumble_levels({{a->uuid, 3}});
  const size_t mark_a = a->count(), mark_b = b->count();
  ASSERT_TRUE(sdl_->send_rumble({.uuid = a->uuid, .low = 255, .high = 255, .settings = &settings_}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return a->count() + b->count() > mark_a + mark_b; }));
  // Both slots: each identical pad also takes the key's level.
  ASSERT_TRUE(sdl_->send_rumble({.slot = 0, .low = 10, .high = 10, .settings = &settings_}));
  ASSERT_TRUE(sdl_->send_rumble({.slot = 1, .low = 11, .high = 11, .settings = &settings_}));
  const auto v10 = scaled_strength(10, 3), v11 = scaled_strength(11, 3);
  ASSERT_TRUE(quillory_testing::eventually([&] {
    auto sa = a->since(mark_a), sb = b->since(mark_b);
    auto has = [](const auto& v, TestPad::Motors m) { return std::find(v.begin(), v.end(), m) != v.end(); };
    return (has(sa, {v10, v10}) && has(sb, {v11, v11})) || (has(sa, {v11, v11}) && has(sb, {v10, v10}));
  }));
  size_t full = 0;
  for (auto& m : a->since(mark_a)) full += m == TestPad::Motors{0xFF00, 0xFF00};
  for (auto& m : b->since(mark_b)) full += m == TestPad::Motors{0xFF00, 0xFF00};
  EXPECT_EQ(full, 1u);
  auto other = plug({.vendor = 0x1234, .product = 3, .name = "Other"});
  ASSERT_TRUE(other) << SDL_GetError();
  settings_.set_disabled({a->uuid});  // disables both
  const size_t ma = a->count(), mb = b->count();
  for (std::uint8_t slot = 0; slot < 3; ++slot) EXPECT_TRUE(sdl_->send_rumble({.slot = slot, .low = 255, .high = 255, .settings = &settings_}));
  barrier(*other);
  for (auto& m : a->since(ma)) EXPECT_NE(m, (TestPad::Motors{0xFF00, 0xFF00}));
  for (auto& m : b->since(mb)) EXPECT_NE(m, (TestPad::Motors{0xFF00, 0xFF00}));
}

TEST_F(Pads, NoLevelGivesFullLowAtTwoThirds) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  const size_t mark = pad->count();
  ASSERT_TRUE(sdl_->send_rumble({.uuid = pad->uuid, .low = 255, .high = 0, .settings = &settings_}));
  EXPECT_TRUE(pad->got_since(mark, {43520, 0}));
  EXPECT_EQ(RumbleCmd{}.duration_ms.value_or(kDefaultRumbleMs), 30000u);
}

TEST_F(Pads, MotorsAreScaledByThePadsLevel) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  struct Case {
    std::optional<std::uint8_t> level;  // none: no entry
    TestPad::Motors motors;             // for low 255, high 128
  } cases[] = {{3, {0xFF00, 32768}}, {2, {43520, 21845}}, {0, {0, 0}}, {std::nullopt, {43520, 21845}},
               {1, {21760, 10922}},  {9, {0xFF00, 32768}}};
  for (const auto& c : cases) {
    settings_.set_rumble_levels(c.level ? std::map<std::string, std::uint8_t>{{pad->uuid, *c.level}}
                                  : std::map<std::string, std::uint8_t>{});
    const size_t mark = pad->count();
    ASSERT_TRUE(sdl_->send_rumble({.uuid = pad->uuid, .low = 255, .high = 128, .settings = &settings_}));
    EXPECT_TRUE(pad->got_since(mark, c.motors)) << (c.level ? int{*c.level} : -1);
  }
}

TEST_F(Pads, UnknownGuidFallsBackToTheSlotInKeyOrder) {
  auto first = plug({.vendor = 0x045e, .product = 0x028e, .name = "B"});
  auto second = plug({.vendor = 0x054c, .product = 0x05c4, .name = "A"});
  ASSERT_TRUE(first && second) << SDL_GetError();
  if (second->uuid < first->uuid) std::swap(first, second);
  CapturedLog log;
  const size_t mark_first = first->count(), mark_second = second->count();
  ASSERT_TRUE(sdl_->send_rumble({.uuid = "no-such-pad", .slot = 0, .low = 255, .high = 255, .settings = &settings_}));
  EXPECT_TRUE(first->got_since(mark_first, {43520, 43520}));
  ASSERT_TRUE(sdl_->send_rumble({.slot = 2, .low = 90, .high = 90, .settings = &settings_}));
  EXPECT_TRUE(quillory_testing::eventually([&] { return log.has("rumble: no SDL pad for slot slot=2 guid= pads=2"); }));
  barrier(*second);
  EXPECT_TRUE(second->since(mark_second).size() == 1u);  // the barrier alone
}

TEST_F(Pads, DisabledPadIsListedButNeverRumbles) {
  auto pad = plug();
  auto other = plug({.vendor = 0x1234, .product = 2, .name = "Other"});
  ASSERT_TRUE(pad && other) << SDL_GetError();
  settings_.set_disabled({pad->uuid});
  const size_t mark = pad->count();
  EXPECT_TRUE(sdl_->send_rumble({.uuid = pad->uuid, .low = 255, .high = 255, .settings = &settings_}));
  test_controller_rumble(service_, settings_, pad->uuid);
  barrier(*other);
  EXPECT_TRUE(pad->since(mark).empty());
  bool listed = false;
  for (const auto& p : sdl_->snapshot()) listed |= p.instance == pad->instance;
  EXPECT_TRUE(listed);
}

TEST_F(Pads, GivenDurationEndsTheRumble) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  const size_t mark = pad->count();
  ASSERT_TRUE(sdl_->send_rumble({.uuid = pad->uuid, .duration_ms = 50, .low = 255, .high = 255, .settings = &settings_}));
  ASSERT_TRUE(pad->got_since(mark, {43520, 43520}));
  EXPECT_TRUE(pad->got_since(mark + 1, {0, 0}));
}

TEST_F(Pads, TestRumbleIsBothMotorsFullScaledByLevel) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  settings_.set_rumble_levels({{pad->uuid, 3}});
  const size_t mark = pad->count();
  test_controller_rumble(service_, settings_, pad->uuid);
  EXPECT_TRUE(pad->got_since(mark, {0xFF00, 0xFF00}));
  // Short by design: SDL stops the motors again after half a second.
  EXPECT_TRUE(pad->got_since(mark + 1, {0, 0}));
}

// How often the thread named `name` has been switched out so far (voluntary
// and not), from its /proc status; none when no thread has that name.
std::optional<long> context_switches(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (quillory_testing::slurp(task.path() / "comm") != std::string(name) + "\n") continue;
    std::istringstream status(quillory_testing::slurp(task.path() / "status"));
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return total;
  }
  return std::nullopt;
}

// Without a pad the controller thread sleeps until it is asked for something
// or a device appears: over a second it wakes a handful of times at most,
// where passing at the input rate wakes it hundreds of times. Asked, it
// still serves the request and opens a pad plugged in.
TEST_F(Pads, WithoutPadsTheThreadSleepsYetServesRequestsAndNewPads) {
  constexpr long kIdleWakesAtMost = 10;
  ASSERT_TRUE(sdl_->snapshot().empty());
  const auto before = context_switches("sdl-pads");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(1s);
  const auto after = context_switches("sdl-pads");
  ASSERT_TRUE(after);
  EXPECT_LE(*after - *before, kIdleWakesAtMost);

  CapturedLog log;
  ASSERT_TRUE(sdl_->send_rumble({.slot = 3, .low = 1, .high = 1, .settings = &settings_}));
  EXPECT_TRUE(quillory_testing::eventually([&] { return log.has("rumble: no SDL pad for slot slot=3 guid= pads=0"); }));
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  barrier(*pad);
}

TEST_F(Pads, FloodOfRequestsNeverBlocksTheSender) {
  auto pad = plug();
  ASSERT_TRUE(pad) << SDL_GetError();
  size_t accepted = 0;
  for (size_t i = 0; i < 20 * SdlPads::kRumbleQueueCapacity; ++i)
    accepted += sdl_->send_rumble({.uuid = "no-such-pad", .slot = 9, .low = 1, .high = 1, .settings = &settings_}) ? 1 : 0;
  EXPECT_GT(accepted, 0u);
  barrier(*pad);  // the controller thread still serves requests afterwards
}

// How many threads of this process carry `name`.
std::size_t threads_named(std::string_view name) {
  const auto names = quillory_testing::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// SDL belongs to the process, so one service runs at a time: a second one
// is refused while the first runs, and starts once the first has stopped.
// A stopped service leaves no controller thread behind; its list stays
// readable and it takes no more requests.
TEST(PadService, OneRunsAtATimeAndAStoppedOneLeavesNoThread) {
  PadService first;
  SdlPads* pads = first.get();
  ASSERT_NE(pads, nullptr);
  EXPECT_EQ(first.get(), pads) << "started once";
  EXPECT_EQ(threads_named("sdl-pads"), 1u);
  {
    CapturedLog log;
    PadService second;
    EXPECT_EQ(second.get(), nullptr);
    EXPECT_TRUE(log.has("controllers: another SDL controller thread runs; this one does not start"));
  }
  first.stop();
  EXPECT_TRUE(quillory_testing::eventually([] { return threads_named("sdl-pads") == 0; }));
  EXPECT_TRUE(pads->snapshot().empty());
  EXPECT_FALSE(pads->send_rumble({.slot = 0, .low = 1, .high = 1}));

  PadService third;
  SdlPads* again = third.get();
  ASSERT_NE(again, nullptr) << "SDL starts again after the first one's stop";
  auto pad = TestPad::plug(again);
  ASSERT_TRUE(pad) << SDL_GetError();
  EXPECT_EQ(again->snapshot().size(), 1u);
  again->detach_virtual_pad(pad->instance);
}

// A service stopped before its first use starts nothing.
TEST(PadService, StoppedBeforeUseNeverStarts) {
  PadService service;
  service.stop();
  EXPECT_EQ(service.get(), nullptr);
  EXPECT_EQ(threads_named("sdl-pads"), 0u);
}

}  // namespace
}  // namespace quillory::controllers
