#include "core/input/uinput.h"

#include <gtest/gtest.h>
#include <linux/uinput.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/input/recording_device.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace quillory_core::input::uinput {
namespace {

using Call = RecordingDevices::Call;
using quillory_testing::ScopedEnv;

constexpr std::size_t kPointer = 0, kMouse = 1, kKeyboard = 2;

Ev key(std::uint16_t code, std::int32_t v) { return {EV_KEY, code, v}; }
Ev rel(std::uint16_t code, std::int32_t v) { return {EV_REL, code, v}; }
Ev abs(std::uint16_t code, std::int32_t v) { return {EV_ABS, code, v}; }

// The events of one report on one device.
struct Batch {
  std::size_t device;
  std::vector<Ev> events;
  bool operator==(const Batch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Batch& b) {
  os << "device " << b.device << ":";
  for (const Ev& e : b.events) os << " " << e;
  return os;
}

// The writes of `calls`, checked to be event writes each followed by its own
// SYN_REPORT write on the same device, with zero timestamps.
std::vector<Batch> batches(const std::vector<Call>& calls) {
  std::vector<Batch> out;
  bool want_report = false;
  for (const Call& c : calls) {
    if (c.kind != Call::Write) continue;
    EXPECT_EQ(c.bytes.size() % sizeof(input_event), 0u);
    std::vector<input_event> events(c.bytes.size() / sizeof(input_event));
    std::memcpy(events.data(), c.bytes.data(), events.size() * sizeof(input_event));
    for (const input_event& e : events) {
      EXPECT_EQ(e.time.tv_sec, 0);
      EXPECT_EQ(e.time.tv_usec, 0);
    }
    if (want_report) {
      EXPECT_EQ(events.size(), 1u);
      EXPECT_EQ(out.back().device, c.device);
      if (events.size() == 1) {
        EXPECT_EQ((Ev{events[0].type, events[0].code, events[0].value}), (Ev{EV_SYN, SYN_REPORT, 0}));
      }
      want_report = false;
      continue;
    }
    Batch b{c.device, {}};
    for (const input_event& e : events) b.events.push_back({e.type, e.code, e.value});
    EXPECT_FALSE(b.events.empty());
    out.push_back(std::move(b));
    want_report = true;
  }
  EXPECT_FALSE(want_report) << "a batch without its report";
  return out;
}

// Keeps the environment of every test apart from the caller's: no switch, no
// X display to fall back to.
class DesktopInputTest : public ::testing::Test {
 protected:
  // A fresh object on fresh devices, with the set-up calls forgotten.
  std::unique_ptr<DesktopInput> make() {
    devices_ = RecordingDevices();
    auto input = DesktopInput::create(options());
    EXPECT_TRUE(input) << (input ? "" : input.error().message);
    if (!input) return nullptr;
    devices_.clear();
    return std::move(*input);
  }
  Options options() {
    return {.path = "/run/test/uinput", .devices = &devices_, .pause = [this](auto d) { pauses_.push_back(d); }};
  }

  ScopedEnv uinput_{"QUILLORY_UINPUT", std::nullopt};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  RecordingDevices devices_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// What each device's set-up must look like, built from the kernel's structs.
std::vector<std::byte> abs_setup(std::uint16_t axis) {
  uinput_abs_setup s;
  std::memset(&s, 0, sizeof s);
  s.code = axis;
  s.absinfo.maximum = 65535;
  s.absinfo.resolution = 1;
  const auto* p = reinterpret_cast<const std::byte*>(&s);
  return {p, p + sizeof s};
}
std::vector<std::byte> dev_setup(const char* name) {
  uinput_setup s;
  std::memset(&s, 0, sizeof s);
  s.id = {BUS_USB, 0x1234, 0x5678, 0x0111};
  std::strcpy(s.name, name);
  const auto* p = reinterpret_cast<const std::byte*>(&s);
  return {p, p + sizeof s};
}

TEST_F(DesktopInputTest, CreatesPointerMouseAndKeyboardWithTheExactRequests) {
  auto input = DesktopInput::create(options());
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_FALSE((*input)->uses_xtest());

  const auto set = [](std::size_t d, unsigned long request, unsigned long value) {
    return Call{.kind = Call::IoctlValue, .device = d, .request = request, .value = value};
  };
  const auto payload = [](std::size_t d, unsigned long request, std::vector<std::byte> bytes) {
    return Call{.kind = Call::IoctlPayload, .device = d, .request = request, .bytes = std::move(bytes)};
  };
  const auto open = [](std::size_t d) { return Call{.kind = Call::Open, .device = d, .path = "/run/test/uinput"}; };
  std::vector<Call> want;
  for (std::size_t d : {kPointer, kMouse}) {
    want.push_back(open(d));
    want.push_back(set(d, UI_SET_EVBIT, EV_KEY));
    for (unsigned long b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) want.push_back(set(d, UI_SET_KEYBIT, b));
    if (d == kPointer) {
      want.push_back(set(d, UI_SET_PROPBIT, INPUT_PROP_DIRECT));
      want.push_back(set(d, UI_SET_EVBIT, EV_ABS));
      for (std::uint16_t axis : {ABS_X, ABS_Y}) {
        want.push_back(set(d, UI_SET_ABSBIT, axis));
        want.push_back(payload(d, UI_ABS_SETUP, abs_setup(axis)));
      }
      want.push_back(payload(d, UI_DEV_SETUP, dev_setup("Quillory Virtual Pointer")));
    } else {
      want.push_back(set(d, UI_SET_EVBIT, EV_REL));
      for (unsigned long axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) want.push_back(set(d, UI_SET_RELBIT, axis));
      want.push_back(payload(d, UI_DEV_SETUP, dev_setup("Quillory Virtual Mouse")));
    }
    want.push_back(set(d, UI_DEV_CREATE, 0));
  }
  want.push_back(open(kKeyboard));
  want.push_back(set(kKeyboard, UI_SET_EVBIT, EV_KEY));
  for (unsigned long k = 1; k <= 248; ++k) want.push_back(set(kKeyboard, UI_SET_KEYBIT, k));
  want.push_back(payload(kKeyboard, UI_DEV_SETUP, dev_setup("Quillory Virtual Keyboard")));
  want.push_back(set(kKeyboard, UI_DEV_CREATE, 0));

  const auto calls = devices_.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(calls[i] == want[i]) << "call " << i << " request " << calls[i].request << " device "
                                     << calls[i].device;
  }
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)}));
}

TEST_F(DesktopInputTest, RefusedUinputWithoutADisplayGivesTheCombinedText) {
  const struct {
    const char* name;
    std::function<void(RecordingDevices&)> setup;
    std::optional<std::string> uinput_env;
    std::error_code code;
    std::string reason;
    std::size_t closed;  // devices made and closed again
  } cases[] = {
      {"open refused", [](auto& d) { d.refuse_open(std::make_error_code(std::errc::permission_denied)); }, {},
       std::make_error_code(std::errc::permission_denied), "Permission denied", 0},
      {"keyboard not created",
       [](auto& d) { d.fail_ioctl(UI_DEV_CREATE, std::make_error_code(std::errc::operation_not_permitted), 2); }, {},
       std::make_error_code(std::errc::operation_not_permitted), "UI_DEV_CREATE: Operation not permitted", 3},
      {"abs axis refused",
       [](auto& d) { d.fail_ioctl(UI_ABS_SETUP, std::make_error_code(std::errc::invalid_argument)); }, {},
       std::make_error_code(std::errc::invalid_argument), "UI_ABS_SETUP: Invalid argument", 1},
      {"switched off", [](auto&) {}, "0", std::make_error_code(std::errc::operation_not_supported),
       "QUILLORY_UINPUT=0", 0},
  };
  for (const auto& c : cases) {
    RecordingDevices devices;
    c.setup(devices);
    ScopedEnv sw("QUILLORY_UINPUT", c.uinput_env);
    Options o = options();
    o.devices = &devices;
    auto input = DesktopInput::create(std::move(o));
    ASSERT_FALSE(input) << c.name;
    EXPECT_EQ(input.error().code, c.code) << c.name;
    EXPECT_EQ(input.error().message,
              "cannot open /dev/uinput (" + c.reason +
                  ") and XTest is not available (no X display (DISPLAY is not set)). Install the Quillory .deb or "
                  ".rpm (it adds a udev rule), or add this user to the input group")
        << c.name;
    const auto calls = devices.calls();
    const auto closes = std::count_if(calls.begin(), calls.end(), [](const Call& k) { return k.kind == Call::Close; });
    EXPECT_EQ(static_cast<std::size_t>(closes), c.closed) << c.name;
    if (c.uinput_env) {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DesktopInputTest, RealFilesThatAreNotUinputAreRefused) {
  quillory_testing::TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a device";
  const struct {
    std::string path;
    std::errc code;
    std::string reason;
  } cases[] = {
      {(dir.path() / "missing").string(), std::errc::no_such_file_or_directory, "No such file or directory"},
      {(dir.path() / "plain").string(), std::errc::inappropriate_io_control_operation,
       "UI_SET_EVBIT: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    auto input = DesktopInput::create({.path = c.path});
    ASSERT_FALSE(input) << c.path;
    EXPECT_TRUE(input.error().code == c.code) << c.path << ": " << input.error().code;
    EXPECT_TRUE(input.error().message.starts_with("cannot open /dev/uinput (" + c.reason + ") and XTest"))
        << input.error().message;
  }
}

TEST_F(DesktopInputTest, OnlyTheSwitchValueZeroSkipsUinput) {
  for (const char* value : {"00", "false", "", "1", " 0"}) {
    ScopedEnv sw("QUILLORY_UINPUT", value);
    RecordingDevices devices;
    Options o = options();
    o.devices = &devices;
    auto input = DesktopInput::create(std::move(o));
    ASSERT_TRUE(input) << value;
    EXPECT_FALSE((*input)->uses_xtest()) << value;
  }
}

// One row: operations on a fresh object, the reports they must give.
struct BatchCase {
  const char* name;
  std::function<void(DesktopInput&)> run;
  std::vector<Batch> want;
};

TEST_F(DesktopInputTest, EventBatchesOfEachOperation) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const BatchCase cases[] = {
      {"keys outside 1..248 are ignored", [](auto& in) { in.key(0, true), in.key(249, true), in.key(249, false); }, {}},
      {"key 248 is sent", [](auto& in) { in.key(248, true); }, {{kKeyboard, {key(248, 1)}}}},
      {"key 1 press and release", [](auto& in) { in.key(1, true), in.key(1, false); },
       {{kKeyboard, {key(1, 1)}}, {kKeyboard, {key(1, 0)}}}},
      {"a held key pressed again is sent again", [](auto& in) { in.key(30, true), in.key(30, true); },
       {{kKeyboard, {key(30, 1)}}, {kKeyboard, {key(30, 1)}}}},
      {"buttons 0, 1, 2 and 7", [](auto& in) { in.button(0, true), in.button(1, true), in.button(2, false), in.button(7, true); },
       {{kMouse, {key(BTN_LEFT, 1)}}, {kMouse, {key(BTN_RIGHT, 1)}}, {kMouse, {key(BTN_MIDDLE, 0)}},
        {kMouse, {key(BTN_LEFT, 1)}}}},
      {"pointer clamps to the range", [](auto& in) { in.pointer(-0.5, 2.0); }, {{kPointer, {abs(ABS_X, 0), abs(ABS_Y, 65535)}}}},
      {"pointer truncates", [](auto& in) { in.pointer(0.5, 0.5); }, {{kPointer, {abs(ABS_X, 32767), abs(ABS_Y, 32767)}}}},
      {"pointer NaN is 0", [](auto& in) { in.pointer(kNaN, 1.0); }, {{kPointer, {abs(ABS_X, 0), abs(ABS_Y, 65535)}}}},
      {"relative below a half gives nothing", [](auto& in) { in.pointer_relative(0.4, -0.4); }, {}},
      {"relative half rounds away from zero", [](auto& in) { in.pointer_relative(0.5, 0); }, {{kMouse, {rel(REL_X, 1)}}}},
      {"relative both axes", [](auto& in) { in.pointer_relative(-0.5, 2.5); }, {{kMouse, {rel(REL_X, -1), rel(REL_Y, 3)}}}},
      {"relative saturates, NaN is 0", [](auto& in) { in.pointer_relative(kNaN, 1e12); }, {{kMouse, {rel(REL_Y, kI32Max)}}}},
      {"scroll fractions add up to a notch down on the third call",
       [](auto& in) { in.scroll(0, 40), in.scroll(0, 40), in.scroll(0, 40); }, {{kMouse, {rel(REL_WHEEL, -1)}}}},
      {"scroll keeps the rest of 1.5 notches right", [](auto& in) { in.scroll(150, 0), in.scroll(50, 0); },
       {{kMouse, {rel(REL_HWHEEL, 1)}}, {kMouse, {rel(REL_HWHEEL, 1)}}}},
      {"scroll up, then both wheels vertical first", [](auto& in) { in.scroll(0, -100), in.scroll(-200, 300); },
       {{kMouse, {rel(REL_WHEEL, 1)}}, {kMouse, {rel(REL_WHEEL, -3), rel(REL_HWHEEL, -2)}}}},
      {"a NaN delta leaves its axis", [](auto& in) { in.scroll(50, 0), in.scroll(kNaN, 0), in.scroll(50, 0); },
       {{kMouse, {rel(REL_HWHEEL, 1)}}}},
      {"an infinite delta leaves its axis", [](auto& in) { in.scroll(0, 60), in.scroll(1, -kInf), in.scroll(0, 40); },
       {{kMouse, {rel(REL_WHEEL, -1)}}}},
      {"type A adds Shift in one report", [](auto& in) { in.type_char(U'A'); },
       {{kKeyboard, {key(42, 1), key(30, 1), key(30, 0), key(42, 0)}}}},
      {"type A with the left Shift held", [](auto& in) { in.key(42, true), in.type_char(U'A'); },
       {{kKeyboard, {key(42, 1)}}, {kKeyboard, {key(30, 1), key(30, 0)}}}},
      {"type a with the right Shift held", [](auto& in) { in.key(54, true), in.type_char(U'a'); },
       {{kKeyboard, {key(54, 1)}}, {kKeyboard, {key(30, 1), key(30, 0)}}}},
      {"type a newline", [](auto& in) { in.type_char(U'\n'); }, {{kKeyboard, {key(28, 1), key(28, 0)}}}},
      {"type a character without a key", [](auto& in) { in.type_char(U'é'); }, {}},
      {"flush releases left, right, middle in one report",
       [](auto& in) { in.button(2, true), in.button(1, true), in.button(0, true), in.flush_held(); },
       {{kMouse, {key(BTN_MIDDLE, 1)}}, {kMouse, {key(BTN_RIGHT, 1)}}, {kMouse, {key(BTN_LEFT, 1)}},
        {kMouse, {key(BTN_LEFT, 0), key(BTN_RIGHT, 0), key(BTN_MIDDLE, 0)}}}},
      {"a released button is not released again", [](auto& in) { in.button(1, true), in.button(1, false), in.flush_held(); },
       {{kMouse, {key(BTN_RIGHT, 1)}}, {kMouse, {key(BTN_RIGHT, 0)}}}},
  };
  for (const auto& c : cases) {
    auto input = make();
    ASSERT_TRUE(input);
    c.run(*input);
    const auto got = batches(devices_.calls());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(DesktopInputTest, AFailedWriteLosesItsBatchAndReportButKeepsTheState) {
  auto input = make();
  ASSERT_TRUE(input);
  devices_.fail_writes(true);
  input->key(30, true);
  input->scroll(0, 100);
  devices_.fail_writes(false);
  EXPECT_TRUE(devices_.calls().empty());
  EXPECT_EQ(input->held_keys(), (std::unordered_set<std::uint16_t>{30}));
  input->scroll(0, 50);  // the lost notch does not come back
  input->flush_held();
  EXPECT_EQ(batches(devices_.calls()), (std::vector<Batch>{{kKeyboard, {key(30, 0)}}}));
}

TEST_F(DesktopInputTest, HeldKeysAndButtons) {
  auto input = make();
  ASSERT_TRUE(input);
  input->key(0, true);
  input->key(249, true);
  EXPECT_TRUE(input->held_keys().empty());
  input->button(7, true);
  EXPECT_EQ(input->held_buttons(), kHeldLeft);
  input->button(2, true);
  input->button(1, true);
  EXPECT_EQ(input->held_buttons(), kHeldLeft | kHeldMiddle | kHeldRight);
  input->button(0, false);
  EXPECT_EQ(input->held_buttons(), kHeldMiddle | kHeldRight);
  input->key(42, true);
  input->type_char(U'b');
  EXPECT_EQ(input->held_keys(), (std::unordered_set<std::uint16_t>{42}));
}

// The order of the held keys is unspecified: compare the release report as a set.
std::vector<Ev> sorted(std::vector<Ev> v) {
  std::sort(v.begin(), v.end(), [](const Ev& a, const Ev& b) { return a.code < b.code; });
  return v;
}

TEST_F(DesktopInputTest, FlushHeldReleasesTheButtonFirstThenAllKeysInOneReport) {
  auto input = make();
  ASSERT_TRUE(input);
  input->key(30, true);
  input->key(42, true);
  input->button(0, true);
  devices_.clear();
  input->flush_held();
  auto got = batches(devices_.calls());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Batch{kMouse, {key(BTN_LEFT, 0)}}));
  EXPECT_EQ(got[1].device, kKeyboard);
  EXPECT_EQ(sorted(got[1].events), (std::vector<Ev>{key(30, 0), key(42, 0)}));
  EXPECT_TRUE(input->held_keys().empty());
  EXPECT_EQ(input->held_buttons(), 0);

  devices_.clear();
  input->flush_held();
  EXPECT_TRUE(devices_.calls().empty());

  // More keys than fit the small batch still go in one report.
  for (std::uint16_t k = 2; k <= 9; ++k) input->key(k, true);
  devices_.clear();
  input->flush_held();
  got = batches(devices_.calls());
  ASSERT_EQ(got.size(), 1u);
  std::vector<Ev> want;
  for (std::uint16_t k = 2; k <= 9; ++k) want.push_back(key(k, 0));
  EXPECT_EQ(sorted(got[0].events), want);
}

TEST_F(DesktopInputTest, DroppingReleasesWhatItHoldsBeforeTheDevicesClose) {
  auto input = make();
  ASSERT_TRUE(input);
  input->key(30, true);
  input->button(2, true);
  devices_.clear();
  input.reset();
  const auto calls = devices_.calls();
  const auto got = batches(calls);
  EXPECT_EQ(got, (std::vector<Batch>{{kMouse, {key(BTN_MIDDLE, 0)}}, {kKeyboard, {key(30, 0)}}}));
  ASSERT_EQ(calls.size(), 7u);  // two batches of two writes, three closes
  for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(calls[i].kind, Call::Close);
}

}  // namespace
}  // namespace quillory_core::input::uinput
