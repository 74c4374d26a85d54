#include "app/agent/tools/input.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "base/rt/rt.h"
#include "core/input/recording_device.h"
#include "testing/eventually.h"

namespace quillory::agent::input {
namespace {

namespace event = actions::wire::event;
namespace uinput = quillory_core::input::uinput;
using namespace std::chrono_literals;
using Rec = uinput::RecordingDevices;

actions::Step key(std::uint32_t code, bool down) { return actions::wire::InputEvent{event::Key{code, down}}; }
actions::Step button(std::uint8_t b, bool down) { return actions::wire::InputEvent{event::PointerButton{b, down}}; }
actions::Step motion(double x, double y) { return actions::wire::InputEvent{event::PointerMotion{x, y}}; }

struct Ev {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) { return os << e.type << ":" << e.code << "=" << e.value; }

// The events the recording devices were given, reports left out.
std::vector<Ev> events(const Rec& devices) {
  std::vector<Ev> out;
  for (const Rec::Call& c : devices.calls()) {
    if (c.kind != Rec::Call::Write) continue;
    std::vector<input_event> evs(c.bytes.size() / sizeof(input_event));
    std::memcpy(evs.data(), c.bytes.data(), evs.size() * sizeof(input_event));
    for (const input_event& e : evs)
      if (e.type != EV_SYN) out.push_back({e.type, e.code, e.value});
  }
  return out;
}

std::size_t count_calls(const Rec& devices, Rec::Call::Kind kind) {
  std::size_t n = 0;
  for (const Rec::Call& c : devices.calls()) n += c.kind == kind;
  return n;
}

class InputThreadTest : public ::testing::Test {
 protected:
  OpenInput open_recording() {
    return [this]() -> std::expected<client::DesktopInput, std::string> {
      ++opens;
      auto made = client::DesktopInput::create("/nonexistent/quillory-test.sock",
                                               {.devices = &devices, .pause = [](std::chrono::milliseconds) {}});
      if (!made) return std::unexpected(made.error().message);
      return std::move(*made);
    };
  }
  rt::Task<Result<void>> start(Script script, Consent consent = {}, std::optional<Display> display = {}) {
    return rt::spawn(runtime, thread.play(std::move(script), display, std::move(consent)), "play");
  }
  // A new device is made and its settle pause has begun (the idle wait's
  // timer is gone by then).
  void await_settle_timer() {
    ++made;
    ASSERT_TRUE(quillory_testing::eventually([&] { return opens.load() == made; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
  // … and let it pass.
  void settle() {
    await_settle_timer();
    clock.advance(kSettle);
  }

  int made = 0;

  std::atomic<int> opens{0};
  Rec devices;
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  InputThread thread{{.clock = &clock, .open = open_recording()}};
};

TEST_F(InputThreadTest, SettlesAfterCreationAndAfterAnIdleMinute) {
  auto first = start({key(30, true), key(30, false)});
  await_settle_timer();
  clock.advance(kSettle - 1ms);
  EXPECT_TRUE(events(devices).empty());  // the thread still sleeps on its settle timer
  clock.advance(1ms);
  EXPECT_EQ(first.block(), Result<void>{});
  EXPECT_EQ(events(devices), (std::vector<Ev>{{EV_KEY, 30, 1}, {EV_KEY, 30, 0}}));
  EXPECT_EQ(count_calls(devices, Rec::Call::Close), 0u);

  // A minute without requests drops the devices; the next request makes and
  // settles new ones.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kIdleRelease);
  ASSERT_TRUE(clock.wait_for_timers(1));  // waiting again, without a device
  EXPECT_EQ(count_calls(devices, Rec::Call::Close), 3u);
  devices.clear();
  auto second = start({key(31, true)});
  await_settle_timer();
  clock.advance(kSettle - 1ms);
  EXPECT_TRUE(events(devices).empty());
  clock.advance(1ms);
  EXPECT_EQ(second.block(), Result<void>{});
  EXPECT_EQ(opens.load(), 2);
}

TEST_F(InputThreadTest, ConsentWithdrawnDuringAWaitReleasesHeldInputAndStops) {
  std::atomic<bool> allowed{true};
  auto play = start({key(29, true), button(0, true), actions::Wait{10000}, key(30, true)}, [&] { return allowed.load(); });
  settle();
  const auto start_of_wait = clock.now();
  while (clock.now() - start_of_wait < 3s) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(kConsentSlice);
  }
  allowed = false;
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kConsentSlice);
  EXPECT_EQ(play.block(), std::unexpected(std::string(kConsentOffText)));
  EXPECT_LE(clock.now() - start_of_wait, 3s + kConsentSlice);
  EXPECT_EQ(events(devices), (std::vector<Ev>{{EV_KEY, 29, 1}, {EV_KEY, BTN_LEFT, 1}, {EV_KEY, BTN_LEFT, 0},
                                              {EV_KEY, 29, 0}}));
  EXPECT_EQ(count_calls(devices, Rec::Call::Close), 3u);
}

TEST_F(InputThreadTest, WaitsWithConsentOffFailAtOnceWithoutAHandleTheyPlayOut) {
  auto refused = start({actions::Wait{100}}, [] { return false; });
  settle();
  EXPECT_EQ(refused.block(), std::unexpected(std::string(kConsentOffText)));

  auto played = start({actions::Wait{100}, key(30, true)});
  settle();  // the refusal dropped the device
  for (int slice = 0; slice < 2; ++slice) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(kConsentSlice);
  }
  EXPECT_EQ(played.block(), Result<void>{});
  EXPECT_EQ(events(devices), (std::vector<Ev>{{EV_KEY, 30, 1}}));
}

TEST_F(InputThreadTest, ScriptsQueuedTogetherAreNotInterleaved) {
  auto a = start({key(30, true), actions::Wait{10}, key(30, false)});
  auto b = start({key(48, true), key(48, false)});
  settle();
  // The pause of script a, whichever of the two came first.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(10ms);
  EXPECT_EQ(a.block(), Result<void>{});
  EXPECT_EQ(b.block(), Result<void>{});
  const std::vector<Ev> ab{{EV_KEY, 30, 1}, {EV_KEY, 30, 0}, {EV_KEY, 48, 1}, {EV_KEY, 48, 0}};
  const std::vector<Ev> ba{{EV_KEY, 48, 1}, {EV_KEY, 48, 0}, {EV_KEY, 30, 1}, {EV_KEY, 30, 0}};
  const auto got = events(devices);
  EXPECT_TRUE(got == ab || got == ba) << ::testing::PrintToString(got);
}

TEST_F(InputThreadTest, PositionsMapOntoTheDisplayAsADirectCallWould) {
  auto play = start({motion(0.5, 0.5), motion(2.0, -1.0)}, {}, Display{.left = 0.5, .top = 0.0, .width = 0.5, .height = 1.0});
  settle();
  EXPECT_EQ(play.block(), Result<void>{});

  Rec direct;
  auto input = uinput::DesktopInput::create({.devices = &direct, .pause = [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(input);
  (*input)->pointer(0.75, 0.5);
  (*input)->pointer(1.0, 0.0);  // clamped by the interface, not refused
  EXPECT_EQ(events(devices), events(direct));
}

TEST_F(InputThreadTest, AfterStopNothingPlaysAndEveryRequestIsAnswered) {
  auto in_hand = start({key(30, true), actions::Wait{10000}, key(31, true)});
  settle();
  ASSERT_TRUE(clock.wait_for_timers(1));  // in the script's pause
  auto queued = start({key(32, true)});
  thread.stop();
  const Result<void> stopped = std::unexpected(std::string(kStoppedText));
  EXPECT_EQ(in_hand.block(), stopped);
  EXPECT_EQ(queued.block(), stopped);
  EXPECT_EQ(start({key(33, true)}).block(), stopped);
  thread.stop();
  for (const Ev& e : events(devices)) EXPECT_TRUE(e.code != 31 && e.code != 32 && e.code != 33) << e;
  EXPECT_EQ(opens.load(), 1);
}

TEST(InputThread, ABackEndThatCannotBeMadeIsTriedAgainNextTime) {
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  int tries = 0;
  InputThread thread{{.clock = &clock, .open = [&]() -> std::expected<client::DesktopInput, std::string> {
                        ++tries;
                        return std::unexpected(std::string("no uinput, no X"));
                      }}};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(runtime.block_on(thread.play({key(30, true)}, std::nullopt, {})),
              std::unexpected(std::string("This computer cannot inject input: no uinput, no X")));
  EXPECT_EQ(tries, 2);
}

TEST(PrepareAction, ToolsAndTheirRefusals) {
  const Frame frame{.image_width = 100, .image_height = 100};
  struct Case {
    std::string tool;
    json::Value args;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"click", {{"x", 1}, {"y", 1}}, std::nullopt},
      {"press_key", {{"keys", "alt+f4"}}, "The shortcut alt+f4 quits or closes the app. Give force: true to send it."},
      {"press_key", {{"keys", "alt+f4"}, {"force", true}}, std::nullopt},
      {"set_clipboard", {{"text", std::string(10000, 'x')}}, std::nullopt},
      {"set_clipboard", {{"text", std::string(10001, 'x')}}, "text is too long (10000 characters at most)"},
      {"set_clipboard", json::Value::object(), "missing string argument `text`"},
      {"hover", json::Value::object(), "unknown command \"hover\""},
      {"open_url", {{"url", "https://example.org"}}, "unknown command \"open_url\""},
  };
  for (const Case& c : cases) {
    const auto action = prepare_action(frame, c.tool, c.args);
    EXPECT_EQ(action ? std::nullopt : std::optional(action.error()), c.error) << c.tool << " " << c.args;
  }
  EXPECT_EQ(prepare_action(std::nullopt, "click", json::Value::object()).error(), "Take a screenshot first.");
  EXPECT_EQ(prepare_action(std::nullopt, "drag", json::Value::object()).error(), "Take a screenshot first.");
}

TEST(Perform, ClipboardGoesToItsWriterAndBatchActionsAreRefused) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  InputThread thread{{.open = [] { return std::expected<client::DesktopInput, std::string>(std::unexpected("none")); }}};
  std::string written;
  const WriteClipboard write = [&](std::string text) -> boost::asio::awaitable<Result<void>> {
    written = std::move(text);
    co_return Result<void>{};
  };
  EXPECT_EQ(runtime.block_on(perform(&thread, Action{Action::Clipboard{"hello"}}, std::nullopt, {}, write)),
            Result<void>{});
  EXPECT_EQ(written, "hello");
  EXPECT_EQ(
      runtime.block_on(perform(&thread, Action{Action::OpenUrl{"https://example.org", {}}}, std::nullopt, {}, write)),
      std::unexpected(std::string(kBatchOnlyText)));
  EXPECT_EQ(runtime.block_on(perform(&thread, Action{Action::ClickElement{"OK", {}, 100}}, std::nullopt, {}, write)),
            std::unexpected(std::string(kBatchOnlyText)));
  // Without a thread a script is not played; the clipboard needs none.
  EXPECT_EQ(runtime.block_on(perform(nullptr, Action{Action::Steps{{key(30, true)}}}, std::nullopt, {}, write)),
            std::unexpected(std::string(kStoppedText)));
  EXPECT_EQ(runtime.block_on(perform(nullptr, Action{Action::Clipboard{"again"}}, std::nullopt, {}, write)),
            Result<void>{});
}

TEST(KeyboardSteps, ClickSelectAllEraseTypeAndTab) {
  const Frame frame{.image_width = 100, .image_height = 100};
  const auto script = keyboard_steps(frame, 10, 20, "Ada", true);
  ASSERT_TRUE(script);
  Script want = *actions::click(frame, json::Value{{"x", 10}, {"y", 20}});
  want.push_back(actions::Wait{300});
  const auto add = [&](Result<Script> part) { std::ranges::move(*part, std::back_inserter(want)); };
  add(actions::press_key(json::Value{{"keys", "ctrl+a"}}));
  want.push_back(actions::Wait{40});
  add(actions::press_key(json::Value{{"keys", "backspace"}}));
  want.push_back(actions::Wait{40});
  add(actions::type_text(json::Value{{"text", "Ada"}}));
  want.push_back(actions::Wait{100});
  add(actions::press_key(json::Value{{"keys", "tab"}}));
  EXPECT_EQ(*script, want);
  EXPECT_EQ(keyboard_steps(std::nullopt, 1, 1, "x", false).error(),
            "Take a screenshot first: x/y are pixels of the last screenshot.");
  EXPECT_EQ(keyboard_steps(frame, 1, 1, std::string(10001, 'x'), false).error(),
            "text is too long (10000 characters at most); use set_clipboard and paste");
}

}  // namespace
}  // namespace quillory::agent::input
