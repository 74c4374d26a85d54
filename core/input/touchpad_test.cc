#include "core/input/touchpad.h"

#include <linux/input.h>

#include <mutex>

#include <gtest/gtest.h>

#include "core/input/scripted_evdev.h"
#include "core/input/touchpad_linux.h"
#include "testing/eventually.h"

namespace quillory_core::input::touchpad {
namespace {

using K = TouchKind;
namespace wire = quillory_core::service::wire;

// Pushes every event and returns the outputs that are not nothing.
std::vector<Output> feed(Touchpad& pad, std::initializer_list<TouchEvent> events, double scale = kDefaultSensitivity) {
  std::vector<Output> out;
  for (const auto& e : events) {
    auto o = pad.push(e, scale);
    if (!std::holds_alternative<std::monostate>(o)) out.push_back(o);
  }
  return out;
}

std::vector<Output> moved(double dx, double dy) { return {Motion{dx, dy}}; }
std::vector<Output> clicked(std::uint8_t pressed) { return {Button{pressed}}; }

Touchpad landed_active() {
  Touchpad pad;
  pad.active = true;
  pad.push({K::Touch, 1}, kDefaultSensitivity);
  return pad;
}

TEST(TouchpadPush, FirstFrameAfterLandingSetsTheStartThenDifferencesAreScaled) {
  Touchpad pad = landed_active();
  EXPECT_TRUE(feed(pad, {{K::MtX, 500}, {K::MtY, 300}, {K::FrameEnd, 0}}).empty());
  EXPECT_EQ(feed(pad, {{K::MtX, 600}, {K::MtY, 340}, {K::FrameEnd, 0}}), moved(35.0, 14.0));
}

TEST(TouchpadPush, AnXOnlyFrameKeepsTheOldPosition) {
  Touchpad pad = landed_active();
  feed(pad, {{K::MtX, 500}, {K::MtY, 300}, {K::FrameEnd, 0}});
  EXPECT_TRUE(feed(pad, {{K::MtX, 520}, {K::FrameEnd, 0}}).empty());
  EXPECT_EQ(feed(pad, {{K::MtX, 600}, {K::MtY, 300}, {K::FrameEnd, 0}}), moved(35.0, 0.0));
}

TEST(TouchpadPush, TwoFingersUseTheLastMultiTouchValuesAndMultiTouchBeatsSingle) {
  Touchpad pad = landed_active();
  feed(pad, {{K::MtX, 100}, {K::MtY, 100}, {K::FrameEnd, 0}});
  // finger 0 then finger 1 in one frame; the single-touch copy comes after
  EXPECT_EQ(feed(pad, {{K::MtX, 110}, {K::MtY, 900}, {K::MtX, 200}, {K::MtY, 120}, {K::X, 110}, {K::Y, 110},
                       {K::FrameEnd, 0}}, 1.0),
            moved(100.0, 20.0));
  // single-touch values alone do move
  EXPECT_EQ(feed(pad, {{K::X, 210}, {K::Y, 130}, {K::FrameEnd, 0}}, 1.0), moved(10.0, 10.0));
}

TEST(TouchpadPush, InactiveSendsNothingAndActivationOnlySetsTheStart) {
  Touchpad pad;
  pad.push({K::Touch, 1}, 1.0);
  EXPECT_TRUE(feed(pad, {{K::MtX, 1}, {K::MtY, 1}, {K::FrameEnd, 0}, {K::MtX, 50}, {K::MtY, 50}, {K::FrameEnd, 0},
                         {K::Click, 1}, {K::Click, 0}})
                  .empty());
  pad.active = true;  // as the reader does on a change: the last position is forgotten
  pad.have_last = false;
  EXPECT_TRUE(feed(pad, {{K::MtX, 60}, {K::MtY, 60}, {K::FrameEnd, 0}}).empty());
  EXPECT_EQ(feed(pad, {{K::MtX, 70}, {K::MtY, 60}, {K::FrameEnd, 0}}, 1.0), moved(10.0, 0.0));
  EXPECT_EQ(feed(pad, {{K::Click, 1}}), clicked(1));
  EXPECT_EQ(pad.button_held, 1);
}

TEST(TouchpadPush, LiftingForgetsThePositionAndNoMotionWithoutTouch) {
  Touchpad pad = landed_active();
  feed(pad, {{K::MtX, 10}, {K::MtY, 10}, {K::FrameEnd, 0}});
  pad.push({K::Touch, 0}, 1.0);
  EXPECT_TRUE(feed(pad, {{K::MtX, 90}, {K::MtY, 90}, {K::FrameEnd, 0}}).empty());
  pad.push({K::Touch, 1}, 1.0);
  EXPECT_TRUE(feed(pad, {{K::MtX, 95}, {K::MtY, 95}, {K::FrameEnd, 0}}).empty());  // landed again
  EXPECT_TRUE(feed(pad, {{K::MtX, 95}, {K::MtY, 95}, {K::FrameEnd, 0}}).empty());  // no move: nothing
}

TEST(FromEvdev, MapsTheTouchpadEventsOnly) {
  struct Case {
    evdev::Event in;
    std::optional<TouchEvent> out;
  } cases[] = {{{EV_ABS, ABS_MT_POSITION_X, 7}, TouchEvent{K::MtX, 7}}, {{EV_ABS, ABS_MT_POSITION_Y, 8}, TouchEvent{K::MtY, 8}},
               {{EV_ABS, ABS_X, 9}, TouchEvent{K::X, 9}},               {{EV_ABS, ABS_Y, 10}, TouchEvent{K::Y, 10}},
               {{EV_KEY, BTN_TOUCH, 1}, TouchEvent{K::Touch, 1}},       {{EV_KEY, BTN_LEFT, 0}, TouchEvent{K::Click, 0}},
               {{EV_SYN, SYN_REPORT, 0}, TouchEvent{K::FrameEnd, 0}},   {{EV_SYN, SYN_DROPPED, 0}, TouchEvent{K::FrameEnd, 0}},
               {{EV_ABS, ABS_MT_SLOT, 1}, std::nullopt},                {{EV_KEY, BTN_RIGHT, 1}, std::nullopt},
               {{EV_MSC, MSC_TIMESTAMP, 1}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(from_evdev(c.in), c.out) << c.in.type << "/" << c.in.code;
}

TEST(SonyCandidate, KnownProductsOrATouchpadNameOfSony) {
  struct Case {
    const char* name;
    std::uint16_t vendor, product;
    bool want;
  } cases[] = {{"Wireless Controller", 0x054c, 0x05c4, true},  {"x", 0x054c, 0x09cc, true},
               {"x", 0x054c, 0x0ba0, true},                    {"x", 0x054c, 0x0ce6, true},
               {"x", 0x054c, 0x0df2, true},                    {"Sony PLAYSTATION(R)3 Controller", 0x054c, 0x0268, false},
               {"Sony Motion TouchPad", 0x054c, 0x0268, true}, {"TOUCHPAD", 0x054c, 0x0268, true},
               {"Synaptics TouchPad", 0x06cb, 0x05c4, false},  {"touchpad", 0x046d, 0x0001, false}};
  for (const auto& c : cases) EXPECT_EQ(sony_candidate(c.name, c.vendor, c.product), c.want) << c.name;
}

// The events a reader sent, and whether its queue still takes more.
class Collected {
 public:
  touchpad_linux::Sink sink() {
    return [this](wire::InputEvent e) {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      got_.push_back(std::move(e));
      return true;
    };
  }
  std::vector<wire::InputEvent> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<wire::InputEvent> got_;
  bool closed_ = false;
};

class Reader : public ::testing::Test {
 protected:
  static constexpr char kDir[] = "/scripted/input";
  evdev::ScriptedDevices devices;
  Collected out;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Last: its readers stop and are joined before the devices and the sink go.
  quillory_base::rt::ThreadSet readers;

  std::shared_ptr<evdev::ScriptedDevices::Handle> add_touchpad(const std::string& entry, const char* name,
                                                               std::uint16_t product) {
    return devices.add(std::string(kDir) + "/" + entry, {.name = name, .vendor = 0x054c, .product = product,
                                                         .keys = {BTN_TOUCH, BTN_LEFT},
                                                         .abs = {ABS_MT_POSITION_X, ABS_MT_POSITION_Y}});
  }
  bool spawn() {
    return touchpad_linux::spawn_touchpad_reader(readers, out.sink(), running, std::nullopt,
                                                 [a = active] { return a->load(); }, {.devices = &devices, .dir = kDir});
  }
  static std::vector<evdev::Event> frame(int x, int y) {
    return {{EV_ABS, ABS_MT_POSITION_X, x}, {EV_ABS, ABS_MT_POSITION_Y, y}, {EV_SYN, SYN_REPORT, 0}};
  }
};

TEST_F(Reader, PicksTheTouchpadOfTheControllerAndMovesThePointer) {
  // The pad itself (no multi-touch) comes first; a non-Sony touchpad never qualifies.
  devices.add(std::string(kDir) + "/event0", {.name = "Wireless Controller", .vendor = 0x054c, .product = 0x05c4,
                                              .keys = {BTN_SOUTH}, .abs = {ABS_X, ABS_Y}});
  devices.add(std::string(kDir) + "/event1", {.name = "Synaptics TouchPad", .vendor = 0x06cb, .product = 1,
                                              .keys = {BTN_TOUCH}, .abs = {ABS_MT_POSITION_X}});
  devices.add(std::string(kDir) + "/mouse0", {.name = "Sony touchpad", .vendor = 0x054c, .product = 0x05c4,
                                              .keys = {BTN_TOUCH}, .abs = {ABS_MT_POSITION_X}});
  auto tp = add_touchpad("event2", "Wireless Controller Touchpad", 0x05c4);
  ASSERT_TRUE(spawn());
  tp->push({{EV_KEY, BTN_TOUCH, 1}});
  tp->push(frame(500, 300));
  tp->push(frame(600, 340));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !out.got().empty(); }));
  EXPECT_EQ(out.got(), (std::vector<wire::InputEvent>{wire::event::PointerRelative{35.0, 14.0}}));
  running->store(false);
  EXPECT_TRUE(quillory_testing::eventually([&] { return tp->open_now() == 0; }));
}

TEST_F(Reader, Sony0268QualifiesOnlyByNameAndCapabilities) {
  devices.add(std::string(kDir) + "/event0", {.name = "Sony PLAYSTATION(R)3 Controller", .vendor = 0x054c,
                                              .product = 0x0268, .keys = {BTN_TOUCH}, .abs = {ABS_MT_POSITION_X}});
  devices.add(std::string(kDir) + "/event1", {.name = "DS3 touchpad", .vendor = 0x054c, .product = 0x0268,
                                              .keys = {BTN_LEFT}, .abs = {ABS_MT_POSITION_X}});
  EXPECT_FALSE(spawn());
  auto tp = add_touchpad("event2", "DS3 TouchPad", 0x0268);
  EXPECT_TRUE(spawn());
  running->store(false);
  EXPECT_TRUE(quillory_testing::eventually([&] { return tp->open_now() == 0; }));
}

TEST_F(Reader, NoDirectoryOrNoTouchpadStartsNothing) {
  EXPECT_FALSE(spawn());
  add_touchpad("event0", "Touchpad", 0x05c4);
  devices.fail_listing(true);
  EXPECT_FALSE(spawn());
}

TEST_F(Reader, AClickHeldAcrossLossOfCaptureIsReleased) {
  auto tp = add_touchpad("event0", "Touchpad", 0x05c4);
  ASSERT_TRUE(spawn());
  tp->push({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(quillory_testing::eventually([&] { return out.got().size() == 1; }));
  active->store(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return out.got().size() == 2; }));
  // While inactive neither motion nor clicks go out.
  tp->push({{EV_KEY, BTN_TOUCH, 1}, {EV_KEY, BTN_LEFT, 0}});
  tp->push(frame(1, 1));
  tp->push(frame(90, 90));
  tp->push({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}});
  running->store(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return tp->open_now() == 0; }));
  EXPECT_EQ(out.got(), (std::vector<wire::InputEvent>{wire::event::PointerButton{0, true}, wire::event::PointerButton{0, false}}));
}

TEST_F(Reader, UnplugEndsTheReaderReleasingAHeldClick) {
  auto tp = add_touchpad("event0", "Touchpad", 0x05c4);
  ASSERT_TRUE(spawn());
  tp->push({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(quillory_testing::eventually([&] { return out.got().size() == 1; }));
  devices.remove(std::string(kDir) + "/event0");
  ASSERT_TRUE(quillory_testing::eventually([&] { return tp->open_now() == 0; }));
  EXPECT_EQ(out.got(), (std::vector<wire::InputEvent>{wire::event::PointerButton{0, true}, wire::event::PointerButton{0, false}}));
  EXPECT_EQ(tp->opens(), 1);  // not searched again during the play
}

TEST_F(Reader, AClosedQueueOrAReadErrorEndsTheReader) {
  auto tp = add_touchpad("event0", "Touchpad", 0x05c4);
  ASSERT_TRUE(spawn());
  out.close();
  tp->push({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}});
  EXPECT_TRUE(quillory_testing::eventually([&] { return tp->open_now() == 0; }));
  auto other = add_touchpad("event1", "Touchpad", 0x05c4);
  devices.remove(std::string(kDir) + "/event0");
  Collected fresh;
  ASSERT_TRUE(touchpad_linux::spawn_touchpad_reader(readers, fresh.sink(), running, 1.0, [] { return true; },
                                                    {.devices = &devices, .dir = kDir}));
  other->fail_reads(true);
  EXPECT_TRUE(quillory_testing::eventually([&] { return other->open_now() == 0; }));
}

TEST(BlockingSink, DeliversAndReportsAClosedQueue) {
  quillory_base::rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "sink"});
  auto [tx, rx] = quillory_base::rt::Channel<wire::InputEvent>::bounded(4);
  auto sink = touchpad_linux::blocking_sink(runtime, tx);
  EXPECT_TRUE(sink(wire::event::PointerButton{0, true}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (wire::InputEvent{wire::event::PointerButton{0, true}}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(sink(wire::event::PointerButton{0, false}));
}

}  // namespace
}  // namespace quillory_core::input::touchpad
