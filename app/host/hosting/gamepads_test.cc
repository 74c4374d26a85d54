#include "app/host/hosting/gamepads.h"

#include <gtest/gtest.h>
#include <linux/uinput.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/input/gamepad.h"
#include "core/input/recording_device.h"
#include "testing/log_capture.h"

namespace quillory::host {
namespace {

namespace ev = wire::event;
using quillory_core::input::uinput::RecordingDevices;
using Call = RecordingDevices::Call;
using host_input::PadSlots;
using types::EmulationTarget;
using types::GamepadKind;
using types::GamepadState;

struct Ev {
  std::uint16_t type, code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

// What one uinput file was made as: its name and ids.
struct Made {
  std::size_t device;
  std::string name;
  std::uint16_t vendor, product;
};

// The host's pads of one session over recording device files.
class Pads : public ::testing::Test {
 protected:
  void SetUp() override { devices.clear(); }

  void feed(wire::InputEvent e) {
    host_input::apply_pad_event(slots, e, outbox, [this](GamepadKind k, EmulationTarget t) {
      return types::create_virtual_pad_target(k, t, {.devices = &devices});
    });
  }

  std::vector<Made> made() const {
    std::vector<Made> out;
    for (const Call& c : devices.calls()) {
      if (c.kind != Call::IoctlPayload || c.request != UI_DEV_SETUP) continue;
      uinput_setup s{};
      std::memcpy(&s, c.bytes.data(), sizeof s);
      out.push_back({c.device, s.name, s.id.vendor, s.id.product});
    }
    return out;
  }
  std::vector<std::size_t> closed() const {
    std::vector<std::size_t> out;
    for (const Call& c : devices.calls())
      if (c.kind == Call::Close) out.push_back(c.device);
    return out;
  }
  // The event batches written to `device` (reports left out).
  std::vector<std::vector<Ev>> applied(std::size_t device) const {
    std::vector<std::vector<Ev>> out;
    for (const Call& c : devices.calls()) {
      if (c.kind != Call::Write || c.device != device) continue;
      std::vector<input_event> raw(c.bytes.size() / sizeof(input_event));
      std::memcpy(raw.data(), c.bytes.data(), raw.size() * sizeof(input_event));
      if (raw.size() == 1 && raw[0].type == EV_SYN) continue;
      std::vector<Ev> batch;
      for (const auto& e : raw) batch.push_back({e.type, e.code, e.value});
      out.push_back(batch);
    }
    return out;
  }
  static std::int32_t value_of(const std::vector<Ev>& batch, std::uint16_t type, std::uint16_t code) {
    for (const Ev& e : batch)
      if (e.type == type && e.code == code) return e.value;
    ADD_FAILURE() << "no event " << type << "/" << code;
    return -1;
  }

  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  RecordingDevices devices;
  rt::Channel<wire::DataMsg>::Receiver inbox;
  DataSender outbox = [this] {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(8);
    inbox = std::move(rx);
    return std::move(tx);
  }();
  PadSlots slots;
};

ev::GamepadSlot slot_event(std::uint8_t slot, GamepadKind kind, EmulationTarget target, GamepadState state = {}) {
  return ev::GamepadSlot{.slot = slot, .kind = kind, .target = target, .state = state};
}

TEST_F(Pads, ASlotAboveThreeCreatesNothing) {
  feed(slot_event(4, GamepadKind::Xbox, EmulationTarget::Auto, {.buttons = 1}));
  feed(ev::GamepadDisconnect{.slot = 4});
  EXPECT_TRUE(devices.calls().empty());
}

TEST_F(Pads, TheFirstDs4SlotCreatesTheSonyDeviceAndAppliesTheState) {
  feed(slot_event(1, GamepadKind::Ds4, EmulationTarget::Auto, {.buttons = types::kButtonSouth}));
  const auto m = made();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "Quillory Wireless Controller");
  EXPECT_EQ(m[0].vendor, 0x054c);
  EXPECT_EQ(m[0].product, 0x05c4);
  const auto batches = applied(m[0].device);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(value_of(batches[0], EV_KEY, BTN_SOUTH), 1);
  EXPECT_EQ(slots.at(0), nullptr);
  ASSERT_NE(slots.at(1), nullptr);
  EXPECT_EQ(slots.at(1)->layout, types::ResolvedTarget::Ds4);
}

TEST_F(Pads, ALayoutChangeReplacesTheDeviceAndAKindChangeDoesNot) {
  feed(slot_event(1, GamepadKind::Ds4, EmulationTarget::Auto));
  feed(slot_event(1, GamepadKind::Ds5, EmulationTarget::Auto, {.buttons = types::kButtonEast}));
  ASSERT_EQ(made().size(), 1u) << "Ds5 with auto keeps the DualShock 4 device";
  EXPECT_TRUE(closed().empty());
  EXPECT_EQ(applied(0).size(), 2u);

  feed(slot_event(1, GamepadKind::Xbox, EmulationTarget::Auto, {.buttons = types::kButtonNorth}));
  const auto m = made();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].name, "Quillory Virtual Gamepad");
  EXPECT_EQ(m[1].vendor, 0x045e);
  EXPECT_EQ(m[1].product, 0x028e);
  EXPECT_EQ(closed(), (std::vector<std::size_t>{0}));
  const auto batches = applied(m[1].device);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(value_of(batches[0], EV_KEY, BTN_NORTH), 1);
  // Made first, then the old device goes, then the state.
  const auto calls = devices.calls();
  std::size_t create = 0, close = 0, write = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].device != 1 && calls[i].kind != Call::Close) continue;
    if (calls[i].kind == Call::IoctlValue && calls[i].request == UI_DEV_CREATE) create = i;
    if (calls[i].kind == Call::Close) close = i;
    if (calls[i].kind == Call::Write && write == 0) write = i;
  }
  EXPECT_LT(create, close);
  EXPECT_LT(close, write);
}

TEST_F(Pads, WireValuesBecomeDeviceValues) {
  feed(slot_event(0, GamepadKind::Xbox, EmulationTarget::Xbox360,
                  {.buttons = types::kButtonWest | types::kButtonNorth, .left_y = 32767, .right_y = -32768}));
  const auto batches = applied(0);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(value_of(batches[0], EV_ABS, ABS_Y), -32767);
  EXPECT_EQ(value_of(batches[0], EV_ABS, ABS_RY), 32767);
  EXPECT_EQ(value_of(batches[0], EV_KEY, 308), 1) << "bit 2";
  EXPECT_EQ(value_of(batches[0], EV_KEY, 307), 1) << "bit 3";
  EXPECT_EQ(value_of(batches[0], EV_KEY, BTN_SOUTH), 0);
}

TEST_F(Pads, ADisconnectReleasesEverythingAndKeepsTheDevice) {
  feed(slot_event(2, GamepadKind::Ds4, EmulationTarget::Ds4,
                  {.buttons = types::kButtonMask, .left_x = 100, .left_y = -100, .right_x = 5, .right_y = 6,
                   .left_trigger = 200, .right_trigger = 255}));
  feed(ev::GamepadDisconnect{.slot = 2});
  feed(ev::GamepadDisconnect{.slot = 3});  // empty: ignored
  const auto batches = applied(0);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].size(), 21u);
  int keys = 0;
  for (const Ev& e : batches[1]) {
    EXPECT_EQ(e.value, 0) << e;
    keys += e.type == EV_KEY;
  }
  EXPECT_EQ(keys, 15);
  EXPECT_TRUE(closed().empty());
  EXPECT_NE(slots.at(2), nullptr);
}

TEST_F(Pads, AStateWithoutASlotMakesAnXboxPadInAnEmptySlotZero) {
  feed(ev::Gamepad{.state = {.buttons = 1}});
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].name, "Quillory Virtual Gamepad");
  EXPECT_EQ(applied(0).size(), 1u);
}

TEST_F(Pads, AStateWithoutASlotGoesToTheDs4PadOfSlotZero) {
  feed(slot_event(0, GamepadKind::Ds4, EmulationTarget::Auto));
  feed(ev::Gamepad{.state = {.buttons = types::kButtonEast}});
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].name, "Quillory Wireless Controller");
  const auto batches = applied(made()[0].device);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(value_of(batches[1], EV_KEY, BTN_EAST), 1);
}

TEST_F(Pads, WithoutUinputEachCreationWarnsOnceAndRecordingPadsTakeTheStates) {
  auto logs = quillory_testing::capture_logs("quillory_core::input::gamepad");
  logs->take();
  devices.refuse_open(std::make_error_code(std::errc::no_such_file_or_directory));
  feed(slot_event(0, GamepadKind::Ds4, EmulationTarget::Auto, {.buttons = 1}));
  feed(slot_event(0, GamepadKind::Ds4, EmulationTarget::Auto, {.buttons = 2}));
  feed(slot_event(1, GamepadKind::Xbox, EmulationTarget::Auto, {.buttons = 3}));
  feed(ev::GamepadDisconnect{.slot = 1});
  EXPECT_EQ(logs->take().size(), 2u);
  auto* zero = dynamic_cast<types::RecordingPad*>(slots.at(0)->pad.get());
  auto* one = dynamic_cast<types::RecordingPad*>(slots.at(1)->pad.get());
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(zero->applied(), 2u);
  EXPECT_EQ(zero->last(), (GamepadState{.buttons = 2}));
  EXPECT_EQ(one->applied(), 2u);
  EXPECT_EQ(one->last(), GamepadState{});
}

TEST_F(Pads, WithdrawnControlNeutralisesEveryOccupiedSlot) {
  feed(slot_event(0, GamepadKind::Xbox, EmulationTarget::Auto, {.buttons = 1}));
  feed(slot_event(3, GamepadKind::Ds4, EmulationTarget::Auto, {.left_trigger = 9}));
  host_input::neutral_all(slots);
  for (std::size_t device : {0u, 1u}) {
    const auto batches = applied(device);
    ASSERT_EQ(batches.size(), 2u);
    for (const Ev& e : batches.back()) EXPECT_EQ(e.value, 0);
  }
}

// A controller whose force feedback the test scripts.
class RumblingPad final : public types::VirtualGamepad {
 public:
  class Reader final : public types::RumbleReader {
   public:
    explicit Reader(std::deque<types::Rumble> script) : script_(std::move(script)) {}
    std::optional<types::Rumble> next() override {
      if (script_.empty()) return std::nullopt;
      auto r = script_.front();
      script_.pop_front();
      return r;
    }

   private:
    std::deque<types::Rumble> script_;
  };
  types::GamepadKind kind() const override { return types::GamepadKind::Ds4; }
  void apply(const types::GamepadState&) override {}
  std::unique_ptr<types::RumbleReader> rumble_reader() override {
    return std::make_unique<Reader>(std::deque<types::Rumble>{{200, 10}, {0, 0}});
  }
};

TEST_F(Pads, ARumbleReaderIsForwardedToTheViewerWithItsSlotWaitingWhileTheQueueIsFull) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1);
  {
    DataSender sender = std::move(tx);  // from here on the forward thread holds the only sender
    host_input::apply_pad_event(slots, slot_event(2, GamepadKind::Ds4, EmulationTarget::Auto), sender,
                                [](GamepadKind, EmulationTarget) { return std::make_unique<RumblingPad>(); });
  }
  // One fits; the second waits until the first is taken, and then the reader ends.
  auto got = runtime.block_on([](auto& rx) -> boost::asio::awaitable<std::vector<wire::DataMsg>> {
    std::vector<wire::DataMsg> out;
    while (auto m = co_await rx.recv()) out.push_back(std::move(*m));
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<wire::DataMsg>{wire::data::Rumble{.slot = 2, .large = 200, .small = 10},
                                             wire::data::Rumble{.slot = 2, .large = 0, .small = 0}}));
}

TEST_F(Pads, APadWithoutAReaderSendsNoRumble) {
  auto logs = quillory_testing::capture_logs("quillory::host::gamepads");
  logs->take();
  feed(slot_event(0, GamepadKind::Ds4, EmulationTarget::Auto));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"rumble: pad has NO rumble_reader (not DS4 backend?)"}));
  EXPECT_EQ(inbox.size(), 0u);
}

}  // namespace
}  // namespace quillory::host
