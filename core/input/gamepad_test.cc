#include "core/input/gamepad.h"

#include <gtest/gtest.h>
#include <linux/uinput.h>

#include <cstring>
#include <vector>

#include "core/input/recording_device.h"
#include "testing/log_capture.h"

namespace quillory_core::input::uinput {
namespace {

using Call = RecordingDevices::Call;
using types::EmulationTarget;
using types::GamepadKind;
using types::GamepadState;

std::vector<Ev> events_of(const Call& c) {
  std::vector<input_event> raw(c.bytes.size() / sizeof(input_event));
  std::memcpy(raw.data(), c.bytes.data(), raw.size() * sizeof(input_event));
  std::vector<Ev> out;
  for (const auto& e : raw) out.push_back({e.type, e.code, e.value});
  return out;
}

std::vector<Call> writes(const std::vector<Call>& calls) {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.kind == Call::Write) out.push_back(c);
  return out;
}

// The UI_DEV_SETUP payload of the recorded calls.
uinput_setup setup_of(const std::vector<Call>& calls) {
  uinput_setup s{};
  for (const Call& c : calls)
    if (c.kind == Call::IoctlPayload && c.request == UI_DEV_SETUP) std::memcpy(&s, c.bytes.data(), sizeof s);
  return s;
}

TEST(UinputGamepad, BuildsFifteenKeysAndSixAxesInOrderThenCreates) {
  RecordingDevices devices;
  auto pad = UinputGamepad::new_target(GamepadKind::Xbox, false, {.devices = &devices});
  ASSERT_TRUE(pad);
  const auto calls = devices.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Call::Open);
  EXPECT_EQ(calls.front().path, "/dev/uinput");
  std::vector<unsigned long> keys, abs_bits, abs_setup;
  std::vector<std::pair<int, int>> ranges;
  for (const Call& c : calls) {
    if (c.kind == Call::IoctlValue && c.request == UI_SET_KEYBIT) keys.push_back(c.value);
    if (c.kind == Call::IoctlValue && c.request == UI_SET_ABSBIT) abs_bits.push_back(c.value);
    if (c.kind == Call::IoctlPayload && c.request == UI_ABS_SETUP) {
      uinput_abs_setup a{};
      std::memcpy(&a, c.bytes.data(), sizeof a);
      abs_setup.push_back(a.code);
      ranges.push_back({a.absinfo.minimum, a.absinfo.maximum});
      EXPECT_EQ(a.absinfo.resolution, 1);
      EXPECT_EQ(a.absinfo.fuzz, a.code <= ABS_RY && a.code != ABS_Z ? 16 : 0) << a.code;
    }
  }
  EXPECT_EQ(keys, (std::vector<unsigned long>(kPadKeys.begin(), kPadKeys.end())));
  const std::vector<unsigned long> axes = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ};
  EXPECT_EQ(abs_bits, axes);
  EXPECT_EQ(abs_setup, axes);
  EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{
                        {-32768, 32767}, {-32768, 32767}, {-32768, 32767}, {-32768, 32767}, {0, 255}, {0, 255}}));
  EXPECT_EQ(calls.back().kind, Call::IoctlValue);
  EXPECT_EQ(calls.back().request, UI_DEV_CREATE);
  EXPECT_TRUE(writes(calls).empty()) << "no settling write";
}

TEST(UinputGamepad, CarriesTheIdentityOfItsLayout) {
  struct Case {
    bool ds4;
    const char* name;
    std::uint16_t vendor, product, version;
  };
  for (const Case& c : {Case{false, "Quillory Virtual Gamepad", 0x045e, 0x028e, 0x0114},
                        Case{true, "Quillory Wireless Controller", 0x054c, 0x05c4, 0x8111}}) {
    RecordingDevices devices;
    ASSERT_TRUE(UinputGamepad::new_target(GamepadKind::Standard, c.ds4, {.devices = &devices}));
    const uinput_setup s = setup_of(devices.calls());
    EXPECT_STREQ(s.name, c.name);
    EXPECT_EQ(s.id.bustype, BUS_USB);
    EXPECT_EQ(s.id.vendor, c.vendor);
    EXPECT_EQ(s.id.product, c.product);
    EXPECT_EQ(s.id.version, c.version);
    EXPECT_EQ(s.ff_effects_max, 0u);
  }
}

TEST(UinputGamepad, AppliesTheFullStateInOneWriteAndOneReport) {
  RecordingDevices devices;
  auto pad = UinputGamepad::new_target(GamepadKind::Ds4, true, {.devices = &devices});
  ASSERT_TRUE(pad);
  devices.clear();
  (*pad)->apply({.buttons = types::kButtonWest | types::kButtonNorth | types::kButtonDpadRight,
                 .left_x = -5,
                 .left_y = 32767,
                 .right_x = 7,
                 .right_y = -32768,
                 .left_trigger = 1,
                 .right_trigger = 255});
  const auto w = writes(devices.calls());
  ASSERT_EQ(w.size(), 2u);
  const auto batch = events_of(w[0]);
  ASSERT_EQ(batch.size(), 21u);
  std::vector<Ev> want;
  for (std::uint16_t code : kPadKeys)
    want.push_back({EV_KEY, code, code == 308 || code == 307 || code == 547 ? 1 : 0});
  want.insert(want.end(), {{EV_ABS, ABS_X, -5},
                           {EV_ABS, ABS_Y, -32767},
                           {EV_ABS, ABS_RX, 7},
                           {EV_ABS, ABS_RY, 32767},
                           {EV_ABS, ABS_Z, 1},
                           {EV_ABS, ABS_RZ, 255}});
  EXPECT_EQ(batch, want);
  EXPECT_EQ(events_of(w[1]), (std::vector<Ev>{{EV_SYN, SYN_REPORT, 0}}));
}

TEST(UinputGamepad, AFailedWriteDropsThatStateOnly) {
  RecordingDevices devices;
  auto pad = UinputGamepad::new_target(GamepadKind::Xbox, false, {.devices = &devices});
  ASSERT_TRUE(pad);
  devices.clear();
  devices.fail_writes(true);
  (*pad)->apply({.buttons = 1});
  devices.fail_writes(false);
  (*pad)->apply({.buttons = 2});
  const auto w = writes(devices.calls());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(events_of(w[0])[1], (Ev{EV_KEY, 305, 1}));
}

TEST(CreateVirtualPad, ResolvesTheLayoutFromKindAndTarget) {
  struct Case {
    GamepadKind kind;
    EmulationTarget target;
    const char* name;
  };
  for (const Case& c : {Case{GamepadKind::Ds5, EmulationTarget::Auto, kDs4PadName},
                        Case{GamepadKind::Unknown, EmulationTarget::Auto, kXboxPadName},
                        Case{GamepadKind::Xbox, EmulationTarget::Ds4, kDs4PadName},
                        Case{GamepadKind::Ds4, EmulationTarget::Xbox360, kXboxPadName}}) {
    RecordingDevices devices;
    auto pad = types::create_virtual_pad_target(c.kind, c.target, {.devices = &devices});
    EXPECT_EQ(pad->kind(), c.kind);
    EXPECT_EQ(dynamic_cast<types::RecordingPad*>(pad.get()), nullptr);
    EXPECT_STREQ(setup_of(devices.calls()).name, c.name);
  }
}

TEST(CreateVirtualPad, WithoutUinputWarnsOnceAndRecords) {
  auto logs = quillory_testing::capture_logs("quillory_core::input::gamepad");
  logs->take();
  for (const std::error_code ec : {std::make_error_code(std::errc::no_such_file_or_directory),
                                   std::make_error_code(std::errc::permission_denied)}) {
    RecordingDevices devices;
    devices.refuse_open(ec);
    auto pad = types::create_virtual_pad_target(GamepadKind::Ds4, EmulationTarget::Auto, {.devices = &devices});
    auto* recording = dynamic_cast<types::RecordingPad*>(pad.get());
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->kind(), GamepadKind::Ds4);
    pad->apply({.buttons = 1});
    EXPECT_EQ(recording->applied(), 1u);
    EXPECT_EQ(logs->take(),
              (std::vector<std::string>{"uinput virtual pad unavailable (" + ec.message() + "); using recording backend"}));
  }
}

TEST(CreateVirtualPad, AFailingSetUpStepLeavesNoDevice) {
  RecordingDevices devices;
  devices.fail_ioctl(UI_DEV_CREATE, std::make_error_code(std::errc::invalid_argument));
  auto pad = types::create_virtual_pad_target(GamepadKind::Xbox, EmulationTarget::Auto, {.devices = &devices});
  EXPECT_NE(dynamic_cast<types::RecordingPad*>(pad.get()), nullptr);
  EXPECT_EQ(devices.calls().back().kind, Call::Close);
}

}  // namespace
}  // namespace quillory_core::input::uinput
