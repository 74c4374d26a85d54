// The privacy lock against scripted event devices: the scan's choice of
// devices, the exit chord, and lock_loop over a socket pair with a manual
// clock for the refusal after an exit.
#include "desktop_helper/linux/privacy.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "desktop_helper/unix/served_pair_test_support.h"
#include "testing/eventually.h"
#include "testing/input/scripted_devices.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace privacy = quillory_desktop_helper::linux::privacy;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using quillory_desktop_helper::testing::ServedPair;
using quillory_testing::eventually;
using quillory_testing::ScriptedDevices;

namespace {

constexpr char kDir[] = "/dev/input";
constexpr std::uint32_t kUid = 1000;

TEST(PrivacyScan, GrabsKeyboardsMiceAndTouchDevicesOnly) {
  ScriptedDevices devices(kDir);
  auto own = quillory_testing::keyboard("event5", "Quillory Virtual Keyboard");
  auto own_pointer = quillory_testing::touch_screen("event6");
  own_pointer.name = "Quillory Virtual Pointer";
  auto abs_touchpad = quillory_testing::evdev("event7", "SynPS/2 Touchpad", {BTN_LEFT}, {}, {ABS_X, ABS_Y});
  auto rel_no_button = quillory_testing::evdev("event8", "Accelerometer", {}, {REL_X});
  const std::vector<std::pair<quillory_testing::EvdevDescription, bool>> cases = {
      {quillory_testing::keyboard("event0"), true},
      {quillory_testing::mouse("event1"), true},
      {quillory_testing::touch_screen("event2"), true},
      {quillory_testing::game_pad("event3"), false},
      {quillory_testing::power_button("event4"), false},
      {own, false},
      {own_pointer, false},
      {abs_touchpad, true},
      {rel_no_button, false},
      {quillory_testing::evdev("event9", "Esc only", {KEY_ESC}), true},
  };
  for (const auto& [spec, grab] : cases) devices.plug(spec);
  privacy::Grabs grabs;
  privacy::scan(grabs, devices, kDir);
  privacy::scan(grabs, devices, kDir);
  for (const auto& [spec, grab] : cases) {
    EXPECT_EQ(devices.grabbed(spec.entry), grab) << spec.name;
    EXPECT_EQ(devices.open_files(spec.entry), grab ? 1 : 0) << spec.name;
    EXPECT_EQ(devices.opens(spec.entry), 1) << spec.name << ": skipped devices are not examined again";
  }
  EXPECT_EQ(devices.opens("by-id"), 0);
  EXPECT_EQ(devices.opens("mice"), 0);
  grabs.drop_all();
  for (const auto& [spec, grab] : cases) EXPECT_FALSE(devices.grabbed(spec.entry)) << spec.name;
}

TEST(PrivacyScan, AHeldKeyDefersTheGrabToTheFirstScanAfterItsRelease) {
  ScriptedDevices devices(kDir);
  devices.plug(quillory_testing::keyboard("event0"));
  devices.hold("event0", KEY_A, true);
  privacy::Grabs grabs;
  for (int i = 0; i < 2; ++i) {
    privacy::scan(grabs, devices, kDir);
    EXPECT_FALSE(devices.grabbed("event0"));
    EXPECT_EQ(devices.open_files("event0"), 0);
  }
  devices.hold("event0", KEY_A, false);
  privacy::scan(grabs, devices, kDir);
  EXPECT_TRUE(devices.grabbed("event0"));
  EXPECT_EQ(devices.opens("event0"), 3);
}

TEST(PrivacyScan, ARefusedGrabIsTriedAgainAndUnpluggedDevicesAreReleased) {
  ScriptedDevices devices(kDir);
  auto busy = quillory_testing::mouse("event1");
  busy.refuse_grab = true;
  devices.plug(busy);
  devices.plug(quillory_testing::keyboard("event0"));
  devices.plug(quillory_testing::game_pad("event2"));
  privacy::Grabs grabs;
  privacy::scan(grabs, devices, kDir);
  EXPECT_FALSE(devices.grabbed("event1"));
  EXPECT_EQ(devices.open_files("event1"), 0);
  devices.plug(quillory_testing::mouse("event1"));
  privacy::scan(grabs, devices, kDir);
  EXPECT_TRUE(devices.grabbed("event1"));

  devices.unplug("event0");
  devices.unplug("event2");
  privacy::scan(grabs, devices, kDir);
  EXPECT_EQ(devices.open_files("event0"), 0);
  EXPECT_FALSE(grabs.grabbed.contains("/dev/input/event0"));
  EXPECT_FALSE(grabs.skipped.contains("/dev/input/event2"));
  // A new device on a path seen before is examined afresh.
  devices.plug(quillory_testing::keyboard("event2"));
  devices.plug(quillory_testing::keyboard("event0"));
  privacy::scan(grabs, devices, kDir);
  EXPECT_TRUE(devices.grabbed("event0"));
  EXPECT_TRUE(devices.grabbed("event2"));
}

TEST(PrivacyChord, EitherControlAltAndSuperWithAFreshP) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
    bool exit;
  };
  const std::vector<Case> cases = {
      {"left keys", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_P, 1}}, true},
      {"right keys", {{KEY_RIGHTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_RIGHTMETA, 1}, {KEY_P, 1}}, true},
      {"mixed, modifiers on repeat", {{KEY_RIGHTCTRL, 2}, {KEY_LEFTALT, 1}, {KEY_RIGHTMETA, 2}, {KEY_P, 1}}, true},
      {"P held first", {{KEY_P, 1}, {KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_P, 2}}, false},
      {"P held first, then fresh",
       {{KEY_P, 1}, {KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_P, 0}, {KEY_P, 1}}, true},
      {"no Super", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_P, 1}}, false},
      {"Alt released", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_LEFTALT, 0}, {KEY_P, 1}}, false},
      {"one Alt of two released",
       {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_RIGHTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_LEFTALT, 0}, {KEY_P, 1}},
       true},
      {"another key", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_O, 1}}, false},
  };
  for (const auto& c : cases) {
    privacy::Chord chord;
    bool exit = false;
    for (const auto& [code, value] : c.keys) exit = chord.feed(code, value) || exit;
    EXPECT_EQ(exit, c.exit) << c.name;
  }
}

// One lock_loop on a socket pair, with scripted devices, a manual clock and
// a seat user the test sets.
class Lock : public ServedPair {
 public:
  Lock(ScriptedDevices& devices, rt::ManualClock& clock, privacy::LastExit& exits, std::atomic<std::uint32_t>& seat)
      : ServedPair([&seat] { return std::optional<std::uint32_t>(seat.load()); },
                   [&devices, &clock, &exits](const unix::Stream& conn, const unix::AdmittedPeer& client) {
                     return privacy::lock_loop(conn, client,
                                               {.input_dir = kDir, .devices = &devices, .clock = &clock, .exits = &exits});
                   }) {}
  std::string state() {
    send(protocol::State{});
    return reply();
  }
};

constexpr char kAlive[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":true})";
constexpr char kEnded[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":false})";

class PrivacyLock : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_.plug(quillory_testing::keyboard("event0"));
    devices_.plug(quillory_testing::mouse("event1"));
    devices_.plug(quillory_testing::game_pad("event2"));
  }
  bool all_free() {
    for (const char* e : {"event0", "event1", "event2"})
      if (devices_.grabbed(e) || devices_.open_files(e) != 0) return false;
    return true;
  }
  ScriptedDevices devices_{kDir};
  rt::ManualClock clock_;
  privacy::LastExit exits_;
  std::atomic<std::uint32_t> seat_{kUid};
};

TEST_F(PrivacyLock, TheExitChordEndsItAndRefusesLocksForTenSeconds) {
  seat_ = ::getuid();  // the peer of a socket pair is this process
  {
    Lock lock(devices_, clock_, exits_, seat_);
    EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
    EXPECT_EQ(lock.state(), kAlive);
    ASSERT_TRUE(eventually([&] { return devices_.grabbed("event0") && devices_.grabbed("event1"); }));
    EXPECT_FALSE(devices_.grabbed("event2"));
    for (auto key : {KEY_RIGHTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_P}) devices_.press("event0", key, 1);
    ASSERT_TRUE(eventually([&] { return all_free(); }));  // the grab thread has ended
    EXPECT_EQ(lock.state(), kEnded);
    EXPECT_EQ(lock.reply(), "closed");
    EXPECT_TRUE(lock.end());
  }
  clock_.advance(9s + 999ms);
  {
    Lock lock(devices_, clock_, exits_, seat_);
    EXPECT_EQ(lock.reply(), R"({"r":"err","msg":"the person at this computer turned privacy mode off"})");
    EXPECT_EQ(lock.reply(), "closed");
  }
  EXPECT_TRUE(all_free());
  clock_.advance(1ms);
  Lock lock(devices_, clock_, exits_, seat_);
  EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
  EXPECT_EQ(lock.state(), kAlive);
}

TEST_F(PrivacyLock, ASeatSwitchEndsItAtTheNextState) {
  seat_ = ::getuid();
  Lock lock(devices_, clock_, exits_, seat_);
  EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
  EXPECT_EQ(lock.state(), kAlive);
  seat_ = ::getuid() + 1;
  EXPECT_EQ(lock.state(), kEnded);
  EXPECT_EQ(lock.reply(), "closed");
  EXPECT_TRUE(all_free());
  EXPECT_FALSE(exits_.at);  // no refusal follows a seat switch
}

TEST_F(PrivacyLock, AnyOtherRequestOrSilenceEndsItWithEveryDeviceFree) {
  seat_ = ::getuid();
  for (const protocol::Request& last : {protocol::Request{protocol::MachineInfo{}},
                                        protocol::Request{protocol::PrivacyLock{}},
                                        protocol::Request{protocol::Key{30, true}}}) {
    Lock lock(devices_, clock_, exits_, seat_);
    EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
    ASSERT_TRUE(eventually([&] { return devices_.grabbed("event0"); }));
    lock.send(last);
    EXPECT_EQ(lock.reply(), "closed") << protocol::op_name(last);
    EXPECT_TRUE(lock.end());
    EXPECT_TRUE(all_free());
  }
  Lock lock(devices_, clock_, exits_, seat_);
  EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
  EXPECT_EQ(lock.reply(), "closed");  // after the service's 5 s read time-out
  auto end = lock.end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(all_free());
}

TEST_F(PrivacyLock, DevicesPluggedDuringALockAreGrabbedAndUnpluggedOnesReleased) {
  seat_ = ::getuid();
  Lock lock(devices_, clock_, exits_, seat_);
  EXPECT_EQ(lock.reply(), R"({"r":"ok"})");
  ASSERT_TRUE(eventually([&] { return devices_.grabbed("event0"); }));
  devices_.unplug("event0");
  ASSERT_TRUE(eventually([&] { return devices_.open_files("event0") == 0; }));  // its read failed
  devices_.plug(quillory_testing::keyboard("event0"));
  devices_.plug(quillory_testing::touch_screen("event3"));
  const int scans = devices_.lists();
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return devices_.grabbed("event0") && devices_.grabbed("event3"); }));
  EXPECT_EQ(devices_.lists(), scans + 1);
  EXPECT_EQ(lock.state(), kAlive);
}

}  // namespace
