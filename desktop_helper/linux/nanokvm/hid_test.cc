// HID reports of input events, byte for byte, and their writing to device
// files that are FIFOs read by the test.
#include "desktop_helper/linux/nanokvm/hid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace hid = quillory_desktop_helper::linux::nanokvm::hid;
namespace wire = quillory_core::service::wire;
namespace event = wire::event;
using hid::Device;
using hid::Report;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const Report& r) { return Bytes(r.used().begin(), r.used().end()); }

std::vector<Bytes> all_bytes(const std::vector<Report>& reports) {
  std::vector<Bytes> out;
  for (const auto& r : reports) out.push_back(bytes_of(r));
  return out;
}

wire::InputEvent key(std::uint32_t code, bool down) { return wire::InputEvent{event::Key{code, down}}; }

TEST(HidReports, SevenKeysCarryTheFirstSixAndReleasingOneShowsTheSeventh) {
  hid::Reports state;
  // A … G: Linux codes 30, 48, 46, 32, 18, 33, 34.
  const std::uint32_t codes[] = {30, 48, 46, 32, 18, 33, 34};
  Report last;
  for (auto c : codes) last = state.apply(key(c, true)).at(0);
  EXPECT_EQ(bytes_of(last), (Bytes{0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  EXPECT_EQ(bytes_of(state.apply(key(30, false)).at(0)), (Bytes{0, 0, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
}

TEST(HidReports, KeyPressedTwiceIsHeldOnceAndReleasingAnUnheldKeyReportsTheState) {
  hid::Reports state;
  state.apply(key(30, true));
  EXPECT_EQ(bytes_of(state.apply(key(30, true)).at(0)), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ(state.keys, (Bytes{0x04}));
  EXPECT_EQ(bytes_of(state.apply(key(48, false)).at(0)), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
  // Modifiers are bits, not keys.
  EXPECT_EQ(bytes_of(state.apply(key(29, true)).at(0)), (Bytes{0x01, 0, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(state.apply(key(126, true)).at(0)), (Bytes{0x81, 0, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(state.apply(key(29, false)).at(0)), (Bytes{0x80, 0, 0x04, 0, 0, 0, 0, 0}));
}

TEST(HidReports, KeyTableRows) {
  struct Case {
    std::uint32_t code;
    std::optional<std::uint8_t> usage;
  };
  const Case cases[] = {
      {1, 0x29},    {2, 0x1E},    {10, 0x26},   {11, 0x27},   {14, 0x2A},   {16, 0x14},   {25, 0x13},
      {28, 0x28},   {29, 0xE0},   {38, 0x0F},   {42, 0xE1},   {50, 0x10},   {54, 0xE5},   {56, 0xE2},
      {59, 0x3A},   {68, 0x43},   {69, 0x53},   {83, 0x63},   {86, 0x64},   {87, 0x44},   {88, 0x45},
      {89, 0x87},   {92, 0x8A},   {94, 0x8B},   {96, 0x58},   {99, 0x46},   {100, 0xE6},  {103, 0x52},
      {105, 0x50},  {111, 0x4C},  {113, 0x7F},  {114, 0x81},  {115, 0x80},  {116, 0x66},  {119, 0x48},
      {121, 0x85},  {124, 0x89},  {125, 0xE3},  {126, 0xE7},  {127, 0x65},  {183, 0x68},  {194, 0x73},
      {0, {}},      {84, {}},     {85, {}},     {90, {}},     {91, {}},     {95, {}},     {101, {}},
      {112, {}},    {118, {}},    {120, {}},    {128, {}},    {182, {}},    {195, {}},
      {std::numeric_limits<std::uint32_t>::max(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hid::usage_of_key(c.code), c.usage) << c.code;
    hid::Reports state;
    EXPECT_EQ(state.apply(key(c.code, true)).size(), c.usage ? 1u : 0u) << c.code;
  }
}

TEST(HidReports, CharacterTable) {
  using U = std::optional<std::pair<std::uint8_t, bool>>;
  struct Case {
    char32_t ch;
    U key;
  };
  const Case cases[] = {
      {U'a', U{{0x04, false}}}, {U'z', U{{0x1D, false}}}, {U'A', U{{0x04, true}}},  {U'Z', U{{0x1D, true}}},
      {U'1', U{{0x1E, false}}}, {U'9', U{{0x26, false}}}, {U'0', U{{0x27, false}}}, {U'\t', U{{0x2B, false}}},
      {U'\n', U{{0x28, false}}}, {U'\r', U{{0x28, false}}}, {U' ', U{{0x2C, false}}}, {U'!', U{{0x1E, true}}},
      {U'@', U{{0x1F, true}}},  {U')', U{{0x27, true}}},  {U'_', U{{0x2D, true}}},  {U'+', U{{0x2E, true}}},
      {U'|', U{{0x31, true}}},  {U'"', U{{0x34, true}}},  {U'~', U{{0x35, true}}},  {U'/', U{{0x38, false}}},
      {U'?', U{{0x38, true}}},  {0x7F, U{}},              {U'é', U{}},              {0x01, U{}},
      {0x1B, U{}},              {U'€', U{}},
  };
  for (const auto& c : cases) EXPECT_EQ(hid::usage_of_char(c.ch), c.key) << static_cast<std::uint32_t>(c.ch);
}

TEST(HidReports, ShiftedCharacterSendsFourReports) {
  hid::Reports state;
  const auto reports = state.apply(wire::InputEvent{event::Char{U'A'}});
  EXPECT_EQ(all_bytes(reports), (std::vector<Bytes>{{0x02, 0, 0, 0, 0, 0, 0, 0},
                                                    {0x02, 0, 0x04, 0, 0, 0, 0, 0},
                                                    {0x02, 0, 0, 0, 0, 0, 0, 0},
                                                    {0x00, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(all_bytes(state.apply(wire::InputEvent{event::Char{U'a'}})),
            (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}));
  // A held Shift stays held, and the letter arrives shifted.
  state.apply(key(42, true));
  EXPECT_EQ(all_bytes(state.apply(wire::InputEvent{event::Char{U'a'}})),
            (std::vector<Bytes>{{0x02, 0, 0x04, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_TRUE(state.apply(wire::InputEvent{event::Char{0x7F}}).empty());
  EXPECT_TRUE(state.apply(wire::InputEvent{event::Char{U'é'}}).empty());
}

TEST(HidReports, AbsoluteMotionIsClampedAndRoundedAwayFromZero) {
  struct Case {
    double x, y;
    Bytes bytes;
  };
  const Case cases[] = {
      {1.5, -0.2, {0, 0xFF, 0x7F, 0, 0, 0}},
      {0.5, 0.0, {0, 0x00, 0x40, 0, 0, 0}},  // 16383.5 → 16384
      {0.0, 1.0, {0, 0, 0, 0xFF, 0x7F, 0}},
      {std::numeric_limits<double>::quiet_NaN(), 0.25, {0, 0, 0, 0x00, 0x20, 0}},  // 8191.75 → 8192
  };
  for (const auto& c : cases) {
    hid::Reports state;
    const auto reports = state.apply(wire::InputEvent{event::PointerMotion{c.x, c.y}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].device, Device::Absolute);
    EXPECT_EQ(bytes_of(reports[0]), c.bytes) << c.x << "," << c.y;
  }
}

TEST(HidReports, RelativeMovementIsSplitIntoSteps) {
  hid::Reports state;
  const auto reports = state.apply(wire::InputEvent{event::PointerRelative{300, -10}});
  EXPECT_EQ(all_bytes(reports), (std::vector<Bytes>{{0, 127, 0xF6, 0}, {0, 127, 0, 0}, {0, 46, 0, 0}}));
  for (const auto& r : reports) EXPECT_EQ(r.device, Device::Relative);
  EXPECT_TRUE(state.apply(wire::InputEvent{event::PointerRelative{0.4, -0.4}}).empty());
  EXPECT_EQ(all_bytes(state.apply(wire::InputEvent{event::PointerRelative{-0.5, 0.5}})),
            (std::vector<Bytes>{{0, 0xFF, 1, 0}}));
  EXPECT_TRUE(state.apply(wire::InputEvent{event::PointerRelative{std::numeric_limits<double>::quiet_NaN(), 0}})
                  .empty());
  EXPECT_EQ(state.x, 0);
  EXPECT_EQ(state.y, 0);
}

// A move or scroll far past the screen is carried only to the limit, so one
// event cannot keep the gadget busy for minutes.
TEST(HidReports, HugeMovesAndScrollsAreBounded) {
  struct Case {
    wire::InputEvent event;
    std::size_t reports;
    std::int64_t first_sum, second_sum;  // relative: dx and dy; scroll: wheel steps and 0
  };
  constexpr double kHuge = 1e300;
  const std::int64_t r = hid::kRelativeLimit, w = hid::kWheelLimit;
  const Case cases[] = {
      {wire::InputEvent{event::PointerRelative{kHuge, -kHuge}}, 33, r, -r},
      {wire::InputEvent{event::PointerRelative{-kHuge, 5}}, 33, -r, 5},
      {wire::InputEvent{event::PointerRelative{std::numeric_limits<double>::infinity(), 0}}, 33, r, 0},
      {wire::InputEvent{event::PointerRelative{4097, 0}}, 33, r, 0},
      {wire::InputEvent{event::PointerRelative{4096, 0}}, 33, r, 0},
      {wire::InputEvent{event::PointerRelative{4000, 0}}, 32, 4000, 0},
      {wire::InputEvent{event::Scroll{0, kHuge, 0, 0}}, 9, -w, 0},
      {wire::InputEvent{event::Scroll{0, -kHuge, 0, 0}}, 9, w, 0},
      {wire::InputEvent{event::Scroll{0, -102400, 0, 0}}, 9, w, 0},
  };
  for (const auto& c : cases) {
    hid::Reports state;
    const auto reports = state.apply(c.event);
    EXPECT_EQ(reports.size(), c.reports);
    std::int64_t first = 0, second = 0;
    for (const auto& report : reports) {
      if (report.device == Device::Relative) {
        first += static_cast<std::int8_t>(report.bytes[1]);
        second += static_cast<std::int8_t>(report.bytes[2]);
      } else {
        first += static_cast<std::int8_t>(report.bytes[5]);
      }
    }
    EXPECT_EQ(first, c.first_sum);
    EXPECT_EQ(second, c.second_sum);
  }
}

TEST(HidReports, ScrollCarriesTheRestIntoTheNextEvent) {
  hid::Reports state;
  state.apply(wire::InputEvent{event::PointerMotion{0.5, 0.5}});
  const wire::InputEvent down{event::Scroll{0, 30, 0, 0}};
  EXPECT_TRUE(state.apply(down).empty());
  EXPECT_NEAR(state.wheel_rest, -0.3, 1e-9);
  EXPECT_TRUE(state.apply(down).empty());
  EXPECT_TRUE(state.apply(down).empty());
  EXPECT_EQ(all_bytes(state.apply(down)), (std::vector<Bytes>{{0, 0x00, 0x40, 0x00, 0x40, 0xFF}}));

  hid::Reports up;
  EXPECT_EQ(all_bytes(up.apply(wire::InputEvent{event::Scroll{0, -250, 0, 0}})),
            (std::vector<Bytes>{{0, 0, 0, 0, 0, 2}}));
  EXPECT_NEAR(up.wheel_rest, 0.5, 1e-9);
  EXPECT_EQ(all_bytes(up.apply(wire::InputEvent{event::Scroll{0, -50, 0, 0}})),
            (std::vector<Bytes>{{0, 0, 0, 0, 0, 1}}));
  EXPECT_NEAR(up.wheel_rest, 0.0, 1e-9);
  // 300 steps at once: 127, 127, 46.
  EXPECT_EQ(all_bytes(up.apply(wire::InputEvent{event::Scroll{0, -30000, 0, 0}})),
            (std::vector<Bytes>{{0, 0, 0, 0, 0, 127}, {0, 0, 0, 0, 0, 127}, {0, 0, 0, 0, 0, 46}}));
}

TEST(HidReports, ButtonsMapToBitsAndOthersAreLeft) {
  struct Case {
    std::uint8_t button;
    std::uint8_t bit;
  };
  for (const Case c : {Case{1, 0x02}, Case{2, 0x04}, Case{3, 0x01}, Case{0, 0x01}, Case{255, 0x01}}) {
    hid::Reports state;
    auto pressed = state.apply(wire::InputEvent{event::PointerButton{c.button, true}});
    EXPECT_EQ(bytes_of(pressed.at(0)), (Bytes{c.bit, 0, 0, 0, 0, 0})) << int(c.button);
    auto released = state.apply(wire::InputEvent{event::PointerButton{c.button, false}});
    EXPECT_EQ(bytes_of(released.at(0)), (Bytes{0, 0, 0, 0, 0, 0}));
  }
  hid::Reports state;
  state.apply(wire::InputEvent{event::PointerButton{1, true}});
  EXPECT_EQ(all_bytes(state.apply(wire::InputEvent{event::PointerRelative{1, 2}})),
            (std::vector<Bytes>{{0x02, 1, 2, 0}}));
}

TEST(HidReports, ControllerAndGestureEventsSendNothing) {
  hid::Reports state;
  EXPECT_TRUE(state.apply(wire::InputEvent{event::Gamepad{}}).empty());
  EXPECT_TRUE(state.apply(wire::InputEvent{event::GamepadSlot{}}).empty());
  EXPECT_TRUE(state.apply(wire::InputEvent{event::GamepadDisconnect{}}).empty());
  EXPECT_TRUE(state.apply(wire::InputEvent{event::Gesture{}}).empty());
}

// The three device files as FIFOs, each with a non-blocking reader.
class HidGadget : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.keyboard = dir.path() / "hidg0";
    devices.relative = dir.path() / "hidg1";
    devices.absolute = dir.path() / "hidg2";
  }
  void make_fifo(const std::filesystem::path& p, int& reader) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  void make_all() {
    make_fifo(devices.keyboard, readers[0]);
    make_fifo(devices.relative, readers[1]);
    make_fifo(devices.absolute, readers[2]);
  }
  void TearDown() override {
    for (int fd : readers)
      if (fd >= 0) ::close(fd);
  }
  // Everything written to device `i` so far.
  Bytes drain(int i) {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(readers[i], buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  quillory_testing::TempDir dir;
  quillory_desktop_helper::linux::nanokvm::Devices devices;
  int readers[3] = {-1, -1, -1};
};

TEST_F(HidGadget, ReportsReachTheirDevices) {
  make_all();
  {
    hid::Gadget gadget(devices, hid::kHostWaitMs);
    gadget.apply(key(30, true));
    gadget.apply(key(30, false));
    gadget.apply(wire::InputEvent{event::PointerRelative{5, -3}});
    gadget.apply(wire::InputEvent{event::PointerMotion{1.0, 0.0}});
  }
  EXPECT_EQ(drain(0), (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(drain(1), (Bytes{0, 5, 0xFD, 0}));
  EXPECT_EQ(drain(2), (Bytes{0, 0xFF, 0x7F, 0, 0, 0}));
}

TEST_F(HidGadget, DroppingReleasesHeldKeysAndButtons) {
  make_all();
  {
    hid::Gadget gadget(devices, hid::kHostWaitMs);
    gadget.apply(wire::InputEvent{event::PointerMotion{0.5, 0.0}});
    gadget.apply(key(29, true));
    gadget.apply(wire::InputEvent{event::PointerButton{3, true}});
    drain(0);
    drain(2);
  }
  EXPECT_EQ(drain(0), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(drain(2), (Bytes{0, 0x00, 0x40, 0, 0, 0}));
  EXPECT_TRUE(drain(1).empty());
}

TEST_F(HidGadget, MissingRelativeMouseIsSkippedAndNeverReopened) {
  make_fifo(devices.keyboard, readers[0]);
  make_fifo(devices.absolute, readers[2]);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::hid");
  logs->take();
  hid::Gadget gadget(devices, hid::kHostWaitMs);
  EXPECT_TRUE(logs->contains("kvm: cannot open the HID gadget path=" + devices.relative.string()));
  make_fifo(devices.relative, readers[1]);
  gadget.apply(wire::InputEvent{event::PointerRelative{5, 5}});
  gadget.apply(wire::InputEvent{event::PointerButton{0, true}});
  gadget.apply(wire::InputEvent{event::Scroll{0, 100, 0, 0}});
  gadget.apply(key(30, true));
  EXPECT_TRUE(drain(1).empty());
  EXPECT_EQ(drain(2), (Bytes{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(drain(0), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST_F(HidGadget, BusyDeviceGetsOneWaitThenTheReportIsDropped) {
  make_all();
  // Fill the keyboard FIFO so that nothing more fits.
  const int filler = ::open(devices.keyboard.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::size_t filled = 0;
  const std::uint8_t block[512] = {0x55};
  for (;;) {
    const ssize_t n = ::write(filler, block, sizeof block);
    if (n < 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  ::close(filler);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::hid", spdlog::level::debug);
  quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::hid")->set_level(spdlog::level::debug);
  logs->take();
  hid::Gadget gadget(devices, hid::kHostWaitMs);
  gadget.apply(key(30, true));
  EXPECT_TRUE(logs->contains("kvm: a HID report was dropped error="));
  EXPECT_EQ(drain(0).size(), filled);  // the report never followed the filler
  // The state counts it as delivered, and the next report carries it whole.
  gadget.apply(key(48, true));
  EXPECT_EQ(drain(0), (Bytes{0, 0, 0x04, 0x05, 0, 0, 0, 0}));
  // The other devices were not held up.
  gadget.apply(wire::InputEvent{event::PointerRelative{1, 1}});
  EXPECT_EQ(drain(1), (Bytes{0, 1, 1, 0}));
}

TEST_F(HidGadget, DeviceWithoutReaderFailsToOpen) {
  ASSERT_EQ(::mkfifo(devices.keyboard.c_str(), 0600), 0);
  EXPECT_FALSE(hid::open(devices.keyboard));
  EXPECT_FALSE(hid::open(dir.path() / "missing"));
}

}  // namespace
