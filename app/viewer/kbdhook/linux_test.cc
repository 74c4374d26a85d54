#include "app/viewer/kbdhook/linux.h"

#include <linux/input.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/viewer/controllers/pads.h"
#include "app/viewer/io_cmds/capture.h"
#include "base/rt/clock.h"
#include "core/input/scripted_evdev.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::kbdhook::linux {
namespace {

using namespace std::chrono_literals;
using Handle = evdev::ScriptedDevices::Handle;
using wire::InputEvent;
namespace event = wire::event;
using Events = std::vector<InputEvent>;

constexpr char kDir[] = "/scripted/input";

evdev::ScriptedDevices::Spec keyboard(std::string name) {
  return {.name = std::move(name), .keys = {KEY_ESC, KEY_A, KEY_Q, KEY_Z, KEY_F12, KEY_LEFTCTRL, KEY_RIGHTCTRL}};
}

evdev::Event press(std::uint16_t code) { return {EV_KEY, code, 1}; }
evdev::Event repeat(std::uint16_t code) { return {EV_KEY, code, 2}; }
evdev::Event release(std::uint16_t code) { return {EV_KEY, code, 0}; }
InputEvent key(std::uint32_t code, bool down) { return event::Key{.code = code, .down = down}; }

// One input channel of a play, drained by the test.
struct Play {
  Play() {
    auto [t, r] = quillory_base::rt::Channel<InputEvent>::bounded(256);
    tx = std::move(t);
    rx = std::move(r);
  }
  // Everything received so far plus what arrives until `n` events are in.
  Events until(std::size_t n) {
    (void)quillory_testing::eventually([&] {
      drain();
      return got.size() >= n;
    });
    return got;
  }
  Events now() {
    drain();
    return got;
  }
  void drain() {
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
  }
  InputSender tx;
  quillory_base::rt::Receiver<InputEvent> rx;
  Events got;
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    flags.FOCUSED.store(true);
    env.emit = [this](std::string_view name) {
      std::lock_guard lock(mu);
      emitted.emplace_back(name);
    };
    env.devices = &devices;
    env.dir = kDir;
    env.clock = &clock;
    env.setxkbmap = (tmp.path() / "no-such-setxkbmap").string();
  }
  void TearDown() override {
    hooks.disable();
    EXPECT_TRUE(quillory_testing::eventually([this] { return hooks.running_threads() == 0; }));
  }

  std::shared_ptr<Handle> add(const std::string& entry, evdev::ScriptedDevices::Spec spec) {
    return devices.add(std::string(kDir) + "/" + entry, std::move(spec));
  }
  // Arms for `play_id` and engages; waits until `dev` is grabbed.
  void arm(Play& play, std::uint64_t play_id, const std::shared_ptr<Handle>& dev, bool mouse = false) {
    hooks.enable(env, play.tx, mouse, play_id, false);
    hooks.engage(env);
    ASSERT_TRUE(quillory_testing::eventually([&] { return dev->grabbed(); }));
  }
  std::vector<std::string> events_emitted() {
    std::lock_guard lock(mu);
    return emitted;
  }
  // Pushes events and waits until the thread has taken them (a marker key
  // press and release of Esc come back from the host side).
  void settle(Play& play, const std::shared_ptr<Handle>& dev) {
    const std::size_t before = play.now().size();
    dev->push({press(KEY_ESC), release(KEY_ESC)});
    auto got = play.until(before + 2);
    ASSERT_GE(got.size(), before + 2);
    play.got.resize(got.size() - 2);
  }
  void write_setxkbmap(const std::string& layout) {
    const auto path = tmp.path() / "setxkbmap";
    std::ofstream(path) << "#!/bin/sh\necho 'rules:      evdev'\necho 'model:      pc105'\necho 'layout:     " << layout
                        << "'\necho 'options:    grp:alt_shift_toggle'\n";
    ::chmod(path.c_str(), 0755);
    env.setxkbmap = path.string();
  }

  quillory_testing::TempDir tmp;
  evdev::ScriptedDevices devices;
  quillory_base::rt::ManualClock clock;
  Env env;
  std::mutex mu;
  std::vector<std::string> emitted;
  io_cmds::Capture capture;  // last: its threads use what is above
  Hooks& hooks = capture.hooks();
  Flags& flags = hooks.flags();
};

TEST(CapturedDevices, EmptyBeforeTheFirstScan) { EXPECT_TRUE(Hooks().captured_input_devices().empty()); }

TEST_F(Capture, GrabsKeyboardsAndMiceOnlyWhenAsked) {
  auto pad = add("event0", {.name = "USB Gamepad", .keys = {BTN_SOUTH, KEY_A}});
  auto power = add("event1", {.name = "Power Button", .keys = {KEY_POWER}});
  auto mouse = add("event2", {.name = "USB Mouse", .keys = {BTN_LEFT, BTN_RIGHT}, .rels = {REL_X, REL_Y}});
  auto kbd = add("event3", keyboard(""));
  add("js0", keyboard("not an event device"));
  Play play;
  arm(play, 1, kbd);
  EXPECT_EQ(hooks.captured_input_devices(), std::vector<std::string>{"input"});  // a nameless device is "input"
  EXPECT_FALSE(pad->grabbed());
  EXPECT_FALSE(power->grabbed());
  EXPECT_FALSE(mouse->grabbed());
  hooks.disable();
  ASSERT_TRUE(quillory_testing::eventually([this] { return hooks.running_threads() == 0; }));
  EXPECT_EQ(kbd->open_now(), 0);
  EXPECT_EQ(hooks.captured_input_devices(), std::vector<std::string>{"input"});  // the last list stays
  Play second;
  arm(second, 2, mouse, /*mouse=*/true);
  EXPECT_EQ(hooks.captured_input_devices(), (std::vector<std::string>{"USB Mouse", "input"}));
  mouse->push({{EV_REL, REL_X, 3}, {EV_REL, REL_Y, -2}, {EV_REL, REL_X, 4}, {EV_REL, REL_WHEEL, 1}, press(BTN_LEFT),
               {EV_SYN, SYN_REPORT, 0}});
  EXPECT_EQ(second.until(3), (Events{event::Scroll{.dx = 0, .dy = -100}, event::PointerButton{.button = 0, .down = true},
                                     event::PointerRelative{.dx = 7, .dy = -2}}));
  hooks.disable();  // the thread's end releases the held button
  EXPECT_EQ(second.until(4).back(), (InputEvent{event::PointerButton{.button = 0, .down = false}}));
}

TEST_F(Capture, FocusLostAndBackWithinTheGraceKeepsTheEngagement) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_A)});
  ASSERT_EQ(play.until(1), (Events{key(KEY_A, true)}));
  flags.FOCUSED.store(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  EXPECT_EQ(play.until(2), (Events{key(KEY_A, true), key(KEY_A, false)}));  // released on the host
  clock.advance(100ms);
  flags.FOCUSED.store(true);
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed(); }));
  EXPECT_TRUE(flags.ENGAGED.load());
  EXPECT_EQ(events_emitted(), std::vector<std::string>{"kbd-engaged"});
  flags.FOCUSED.store(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  clock.advance(250ms);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !flags.ENGAGED.load(); }));
  EXPECT_EQ(events_emitted(), (std::vector<std::string>{"kbd-engaged", "kbd-released"}));
  // The second ungrab flushed again what the device still holds.
  EXPECT_EQ(play.now(), (Events{key(KEY_A, true), key(KEY_A, false), key(KEY_A, false)}));
}

TEST_F(Capture, CtrlAltZReleasesWithoutZAndStopsKioskReengagement) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_LEFTCTRL), press(KEY_LEFTALT), press(KEY_Z)});
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  EXPECT_EQ(events_emitted(), (std::vector<std::string>{"kbd-engaged", "kbd-released"}));
  EXPECT_TRUE(flags.MANUAL_DISENGAGE.load());
  // Ctrl and Alt went down, then every key the device holds comes up with
  // the flush (as the device reports them); Z never went down on the host.
  const auto got = play.until(5);
  for (const auto& e : got) EXPECT_NE(e, key(KEY_Z, true));
  EXPECT_EQ(Events(got.begin(), got.begin() + 5), (Events{key(KEY_LEFTCTRL, true), key(KEY_LEFTALT, true),
                                                          key(KEY_LEFTCTRL, false), key(KEY_Z, false),
                                                          key(KEY_LEFTALT, false)}));
  hooks.engage(env);
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed(); }));
  EXPECT_FALSE(flags.MANUAL_DISENGAGE.load());
  EXPECT_EQ(events_emitted().back(), "kbd-engaged");
}

TEST_F(Capture, RightAltDoesNotCountAsAlt) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_LEFTCTRL), press(KEY_RIGHTALT), press(KEY_Z), release(KEY_Z)});
  EXPECT_EQ(play.until(4), (Events{key(KEY_LEFTCTRL, true), key(KEY_RIGHTALT, true), key(KEY_Z, true), key(KEY_Z, false)}));
  EXPECT_TRUE(kbd->grabbed());
}

TEST_F(Capture, RightCtrlDoubleTapWithinASecondReleases) {
  struct Case {
    std::chrono::milliseconds gap;
    bool releases;
  } cases[] = {{900ms, true}, {1100ms, false}};
  for (const auto& c : cases) {
    auto kbd = add("event0", keyboard("Keyboard"));
    Play play;
    arm(play, 1, kbd);
    kbd->push({press(KEY_RIGHTCTRL), release(KEY_RIGHTCTRL)});
    ASSERT_EQ(play.until(2).size(), 2u);
    clock.advance(c.gap);
    kbd->push({press(KEY_RIGHTCTRL), release(KEY_RIGHTCTRL)});
    if (c.releases) {
      ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); })) << c.gap.count();
      EXPECT_EQ(events_emitted().back(), "kbd-released");
      EXPECT_TRUE(flags.MANUAL_DISENGAGE.load());
    } else {
      EXPECT_EQ(play.until(4), (Events{key(KEY_RIGHTCTRL, true), key(KEY_RIGHTCTRL, false), key(KEY_RIGHTCTRL, true),
                                       key(KEY_RIGHTCTRL, false)}));
      EXPECT_TRUE(kbd->grabbed());
    }
    hooks.disable();
    ASSERT_TRUE(quillory_testing::eventually([this] { return hooks.running_threads() == 0; }));
    clock.advance(2s);
  }
}

TEST_F(Capture, CtrlShiftF12TogglesFullScreenAndDropsItsRepeats) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_LEFTCTRL), press(KEY_LEFTSHIFT), press(KEY_F12), repeat(KEY_F12), repeat(KEY_F12)});
  settle(play, kbd);
  EXPECT_EQ(play.now(), (Events{key(KEY_LEFTCTRL, true), key(KEY_LEFTSHIFT, true)}));
  EXPECT_EQ(events_emitted(), (std::vector<std::string>{"kbd-engaged", "fullscreen-toggle"}));
  EXPECT_TRUE(flags.ENGAGED.load());
  kbd->push({press(KEY_Q)});  // Ctrl+Shift+Q leaves
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  EXPECT_EQ(events_emitted().back(), "kbd-leave");
  EXPECT_FALSE(flags.MANUAL_DISENGAGE.load());
}

TEST_F(Capture, GermanLayoutGivesCharactersAndShortcutsKeys) {
  write_setxkbmap("de");
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_Z), release(KEY_Z)});
  EXPECT_EQ(play.until(1), (Events{event::Char{.ch = U'y'}}));
  // One event at a time: the shortcut test reads what the device holds now.
  kbd->push({press(KEY_LEFTCTRL)});
  ASSERT_EQ(play.until(2).size(), 2u);
  kbd->push({press(KEY_Z)});
  ASSERT_EQ(play.until(3).size(), 3u);
  kbd->push({release(KEY_Z), release(KEY_LEFTCTRL)});
  EXPECT_EQ(play.until(5), (Events{event::Char{.ch = U'y'}, key(KEY_LEFTCTRL, true), key(KEY_Z, true), key(KEY_Z, false),
                                   key(KEY_LEFTCTRL, false)}));
  kbd->push({press(KEY_RIGHTALT)});
  ASSERT_EQ(play.until(6).size(), 6u);
  kbd->push({press(KEY_Q), release(KEY_Q), release(KEY_RIGHTALT)});
  const auto got = play.until(8);
  EXPECT_EQ(Events(got.begin() + 5, got.end()), (Events{key(KEY_RIGHTALT, true), event::Char{.ch = U'@'},
                                                        key(KEY_RIGHTALT, false)}));
}

TEST_F(Capture, ACharacterKeyStaysTextWhileCtrlJoinsItsRepeats) {
  write_setxkbmap("de");
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_A)});
  ASSERT_EQ(play.until(1).size(), 1u);
  kbd->push({press(KEY_LEFTCTRL)});
  ASSERT_EQ(play.until(2).size(), 2u);
  kbd->push({repeat(KEY_A), release(KEY_A), release(KEY_LEFTCTRL)});
  EXPECT_EQ(play.until(4), (Events{event::Char{.ch = U'a'}, key(KEY_LEFTCTRL, true), event::Char{.ch = U'a'},
                                   key(KEY_LEFTCTRL, false)}));
}

TEST_F(Capture, KioskStartEngagesUntilReleasedByHand) {
  flags.KIOSK_ENGAGE.store(true);
  flags.FOCUSED.store(false);  // a kiosk session counts as focused
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  hooks.enable(env, play.tx, false, 1, false);
  EXPECT_TRUE(flags.ENGAGED.load());
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed(); }));
  EXPECT_EQ(events_emitted(), std::vector<std::string>{"kbd-engaged"});
  kbd->push({press(KEY_LEFTCTRL), press(KEY_LEFTALT), press(KEY_Z)});
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  clock.advance(2s);
  kbd->push({release(KEY_Z), release(KEY_LEFTALT), release(KEY_LEFTCTRL)});
  // Turns go on without re-engaging: MANUAL_DISENGAGE holds the kiosk back.
  ASSERT_TRUE(quillory_testing::eventually([this] { return hooks.captured_input_devices().size() == 1; }));
  EXPECT_FALSE(flags.ENGAGED.load());
  EXPECT_EQ(events_emitted(), (std::vector<std::string>{"kbd-engaged", "kbd-released"}));
}

TEST_F(Capture, KeysOfTheOwningWindowGoToTheArmedPlayWhileNoDeviceIsGrabbed) {
  write_setxkbmap("us");
  // A keyboard the capture holds but, not engaged, does not grab yet.
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  EXPECT_FALSE(io_cmds::window_key(capture, "session-1", KEY_A, true));  // nothing armed
  hooks.enable(env, play.tx, false, 1, false);
  capture.owner() = io_cmds::CaptureOwner{1, "session-1"};
  struct Step {
    const char* window;
    std::uint16_t code;
    bool down;
    bool taken;
  } steps[] = {{"session-1", KEY_A, true, true},        {"session-1", KEY_A, true, true},  // a repeat
               {"session-1", KEY_A, false, true},       {"main", KEY_A, true, false},
               {"session-1", KEY_LEFTSHIFT, true, true}, {"session-1", KEY_A, true, true},
               {"session-1", KEY_A, false, true},       {"session-1", KEY_LEFTSHIFT, false, true}};
  for (const auto& s : steps)
    EXPECT_EQ(io_cmds::window_key(capture, s.window, s.code, s.down), s.taken) << s.window << s.code;
  EXPECT_EQ(play.until(5), (Events{event::Char{.ch = U'a'}, event::Char{.ch = U'a'}, key(KEY_LEFTSHIFT, true),
                                   event::Char{.ch = U'A'}, key(KEY_LEFTSHIFT, false)}));
  // Once the capture grabs the keyboard the window sees none of its keys, and
  // what it sees (another program's input) is the page's.
  hooks.engage(env);
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed() && flags.GRABBING.load(); }));
  EXPECT_FALSE(io_cmds::window_key(capture, "session-1", KEY_A, true));
  hooks.disable();
  EXPECT_FALSE(io_cmds::window_key(capture, "session-1", KEY_A, true));
}

TEST_F(Capture, WindowKeysKeepTheChordsAndAreReleasedWhenControlEnds) {
  Play play;
  hooks.enable(env, play.tx, false, 1, false);
  capture.owner() = io_cmds::CaptureOwner{1, "session-1"};
  // Ctrl+Alt+Z: released, Z never reaches the host, and the page has the keys again.
  for (std::uint16_t code : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_Z})
    EXPECT_TRUE(io_cmds::window_key(capture, "session-1", code, true));
  EXPECT_EQ(play.until(5), (Events{key(KEY_LEFTCTRL, true), key(KEY_LEFTALT, true), key(KEY_LEFTCTRL, false),
                                   key(KEY_Z, false), key(KEY_LEFTALT, false)}));
  EXPECT_EQ(events_emitted(), std::vector<std::string>{"kbd-released"});
  EXPECT_FALSE(io_cmds::window_key(capture, "session-1", KEY_Z, false));
  EXPECT_FALSE(io_cmds::window_key(capture, "session-1", KEY_A, true));
  // Engaged again: a held key is released on the host when the window loses
  // the focus and when control ends.
  hooks.engage(env);
  play.got.clear();
  EXPECT_TRUE(io_cmds::window_key(capture, "session-1", KEY_LEFTSHIFT, true));
  io_cmds::window_focus_lost(capture, "main");  // not the owner: nothing changes
  io_cmds::window_focus_lost(capture, "session-1");
  EXPECT_TRUE(io_cmds::window_key(capture, "session-1", KEY_LEFTCTRL, true));
  hooks.disable();
  EXPECT_EQ(play.until(4), (Events{key(KEY_LEFTSHIFT, true), key(KEY_LEFTSHIFT, false), key(KEY_LEFTCTRL, true),
                                   key(KEY_LEFTCTRL, false)}));
  // Ctrl+Shift+Q leaves; Ctrl+Shift+F12 toggles full screen.
  hooks.enable(env, play.tx, false, 1, false);
  for (std::uint16_t code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_F12, KEY_Q})
    EXPECT_TRUE(io_cmds::window_key(capture, "session-1", code, true));
  const auto emitted = events_emitted();
  EXPECT_EQ(std::vector<std::string>(emitted.end() - 2, emitted.end()),
            (std::vector<std::string>{"fullscreen-toggle", "kbd-leave"}));
}

TEST_F(Capture, AGameModePlayGetsTheWindowsKeysAsKeyCodes) {
  write_setxkbmap("us");
  state::AppState st;
  struct Case {
    bool game;
    Events want;
  } cases[] = {
      {false, {key(KEY_LEFTSHIFT, true), event::Char{.ch = U'A'}, event::Char{.ch = U'!'}, key(KEY_LEFTSHIFT, false)}},
      {true,
       {key(KEY_LEFTSHIFT, true), key(KEY_A, true), key(KEY_A, false), key(KEY_1, true), key(KEY_1, false),
        key(KEY_LEFTSHIFT, false)}},
  };
  auto focused = [](const std::string&) -> std::optional<bool> { return true; };
  auto window_of = [](std::uint64_t) { return std::string("session-1"); };
  for (const auto& c : cases) {
    Play play;
    st.plays.erase(1);
    st.plays.emplace(1, state::PlaySession{.input_tx = play.tx,
                                           .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})},
                                           .game_mode = c.game});
    ASSERT_EQ(io_cmds::capture_start(capture, env, st, "session-1", 1, false, focused, window_of), std::nullopt);
    for (auto [code, down] : {std::pair{KEY_LEFTSHIFT, true}, {KEY_A, true}, {KEY_A, false}, {KEY_1, true},
                              {KEY_1, false}, {KEY_LEFTSHIFT, false}})
      EXPECT_TRUE(io_cmds::window_key(capture, "session-1", code, down)) << code;
    EXPECT_EQ(play.until(c.want.size()), c.want) << "game " << c.game;
    // The release chord works the same in game mode.
    for (std::uint16_t code : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_Z})
    EXPECT_TRUE(io_cmds::window_key(capture, "session-1", code, true));
    EXPECT_EQ(events_emitted().back(), "kbd-released") << "game " << c.game;
    io_cmds::capture_stop(capture, "session-1");
  }
}

TEST_F(Capture, StartNeedsTheFocusedWindowOfAnExistingPlay) {
  state::AppState st;
  auto focused = [](const std::string& label) -> std::optional<bool> {
    if (label == "unknown") return std::nullopt;
    return label == "main";
  };
  auto window_of = [](std::uint64_t id) { return id == 5 ? std::string("session-5") : std::string("main"); };
  struct Case {
    const char* window;
    std::uint64_t play;
    std::string error;
  } cases[] = {{"session-5", 5, io_cmds::kFocusFirst}, {"main", 5, io_cmds::kFocusFirst},
               {"unknown", 3, io_cmds::kFocusFirst}, {"main", 3, "session not found"}};
  for (const auto& c : cases)
    EXPECT_EQ(io_cmds::capture_start(capture, env, st, c.window, c.play, false, focused, window_of), c.error) << c.window;
  EXPECT_FALSE(flags.RUNNING.load());
}

TEST_F(Capture, ASecondStartMovesTheCaptureAndMemoryIsPerPlay) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play first, second;
  arm(first, 1, kbd);  // engaged
  hooks.enable(env, second.tx, false, 2, false);
  EXPECT_FALSE(flags.ENGAGED.load());  // another play: nothing remembered
  ASSERT_TRUE(quillory_testing::eventually([&] { return hooks.running_threads() == 1 && !kbd->grabbed(); }));
  hooks.engage(env);
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed(); }));
  kbd->push({press(KEY_A), release(KEY_A)});
  EXPECT_EQ(second.until(2), (Events{key(KEY_A, true), key(KEY_A, false)}));
  EXPECT_TRUE(first.now().empty());
  hooks.disable();  // play 2 remembered engaged
  hooks.enable(env, first.tx, false, 2, false);
  EXPECT_TRUE(flags.ENGAGED.load());
  hooks.enable(env, first.tx, false, 1, false);
  EXPECT_FALSE(flags.ENGAGED.load());
}

TEST_F(Capture, StopFromAForeignWindowChangesNothing) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  {
    std::lock_guard lock(capture.owner_mutex());
    arm(play, 1, kbd);
    capture.owner() = io_cmds::CaptureOwner{1, "session-1"};
  }
  io_cmds::capture_stop(capture, "main");
  io_cmds::release_capture_window(capture, "main");
  EXPECT_TRUE(flags.RUNNING.load());
  EXPECT_TRUE(kbd->grabbed());
  io_cmds::release_capture_window(capture, "session-1");
  EXPECT_FALSE(flags.RUNNING.load());
  EXPECT_FALSE(capture.owner().has_value());
  EXPECT_TRUE(quillory_testing::eventually([&] { return kbd->open_now() == 0; }));
}

TEST_F(Capture, SplitViewRoutesALockedKeyboardToItsPlay) {
  auto a = add("event0", keyboard("Keyboard A"));
  auto b = add("event1", keyboard("Keyboard B"));
  Play arming, other;
  std::size_t panes = 2;
  env.pane_count = [&panes] { return panes; };
  env.play_sender = [&other](std::uint64_t id) -> std::optional<InputSender> {
    if (id == 9) return other.tx;
    return std::nullopt;
  };
  controllers::Locks locks;
  env.kbm_lock_owner = [&locks](const std::string& dev) { return locks.kbm_owner(dev); };
  locks.set_kbm("Keyboard B", 9);
  arm(arming, 1, b);
  b->push({press(KEY_A), release(KEY_A)});
  a->push({press(KEY_Q), release(KEY_Q)});
  EXPECT_EQ(other.until(2), (Events{key(KEY_A, true), key(KEY_A, false)}));
  EXPECT_EQ(arming.until(2), (Events{key(KEY_Q, true), key(KEY_Q, false)}));
  panes = 1;
  b->push({press(KEY_Z), release(KEY_Z)});
  EXPECT_EQ(arming.until(4).back(), key(KEY_Z, false));
  EXPECT_EQ(other.now().size(), 2u);
  hooks.disable();  // the thread calls the routing functions, which point into this test
  EXPECT_TRUE(quillory_testing::eventually([this] { return hooks.running_threads() == 0; }));
}

TEST_F(Capture, ADeviceFoundWhileReleasedStaysReleased) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  flags.FOCUSED.store(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !kbd->grabbed(); }));
  auto late = add("event1", keyboard("Late Keyboard"));
  clock.advance(1s);
  ASSERT_TRUE(quillory_testing::eventually([this] { return hooks.captured_input_devices().size() == 2; }));
  EXPECT_FALSE(late->grabbed());
  EXPECT_EQ(late->grab_calls(), (std::vector<bool>{true, false}));
  flags.FOCUSED.store(true);
  hooks.engage(env);  // the scan's second passed the focus grace: engaged again by the user
  ASSERT_TRUE(quillory_testing::eventually([&] { return kbd->grabbed() && late->grabbed(); }));
}

TEST_F(Capture, AGrabThatFailsIsRetriedAtTheNextScan) {
  auto busy = add("event0", keyboard("Busy Keyboard"));
  busy->fail_grabs(true);
  auto kbd = add("event1", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  EXPECT_EQ(hooks.captured_input_devices(), std::vector<std::string>{"Keyboard"});
  busy->fail_grabs(false);
  clock.advance(1s);
  ASSERT_TRUE(quillory_testing::eventually([&] { return busy->grabbed(); }));
  EXPECT_EQ(hooks.captured_input_devices(), (std::vector<std::string>{"Keyboard", "Busy Keyboard"}));
}

TEST_F(Capture, AnUnpluggedKeyboardIsDroppedAtOnceAndTakenBackWhenItReturns) {
  auto a = add("event0", keyboard("Keyboard A"));
  auto b = add("event1", keyboard("Keyboard B"));
  Play play;
  arm(play, 1, b);
  devices.remove(std::string(kDir) + "/event0");
  ASSERT_TRUE(quillory_testing::eventually([&] { return a->open_now() == 0; }));
  EXPECT_EQ(hooks.captured_input_devices(), std::vector<std::string>{"Keyboard B"});
  auto back = add("event0", keyboard("Keyboard A"));
  clock.advance(1s);
  ASSERT_TRUE(quillory_testing::eventually([&] { return back->grabbed(); }));
  EXPECT_EQ(hooks.captured_input_devices(), (std::vector<std::string>{"Keyboard B", "Keyboard A"}));
}

TEST_F(Capture, ThreadEndReleasesHeldKeysOnTheHost) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  kbd->push({press(KEY_LEFTCTRL), press(KEY_A)});
  ASSERT_EQ(play.until(2).size(), 2u);
  hooks.disable();
  ASSERT_TRUE(quillory_testing::eventually([this] { return hooks.running_threads() == 0; }));
  EXPECT_EQ(play.until(4), (Events{key(KEY_LEFTCTRL, true), key(KEY_A, true), key(KEY_LEFTCTRL, false), key(KEY_A, false)}));
  EXPECT_FALSE(kbd->grabbed());
}

TEST_F(Capture, StopJoinsTheThreadsAndTheDevicesAreTheObjectsOwn) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  EXPECT_TRUE(Hooks().captured_input_devices().empty());  // another one holds nothing of this one's
  hooks.stop();
  EXPECT_EQ(hooks.running_threads(), 0);  // joined before stop() returned
  EXPECT_EQ(kbd->open_now(), 0);
  EXPECT_EQ(hooks.captured_input_devices(), std::vector<std::string>{"Keyboard"});
}

TEST_F(Capture, AnotherCapturesFlagsAndDisarmingLeaveThisOneArmed) {
  auto kbd = add("event0", keyboard("Keyboard"));
  Play play;
  arm(play, 1, kbd);
  Hooks other;
  EXPECT_FALSE(other.flags().RUNNING.load());
  EXPECT_FALSE(other.flags().ENGAGED.load());
  EXPECT_FALSE(other.flags().FOCUSED.load());
  other.flags().KIOSK_ENGAGE.store(true);
  (void)other.disable();
  EXPECT_EQ(flags.GEN.load(), 1u);
  EXPECT_TRUE(flags.RUNNING.load());
  EXPECT_TRUE(flags.ENGAGED.load());
  EXPECT_FALSE(flags.KIOSK_ENGAGE.load());
  // Still taking keys: the other one's disarming did not end this one's thread.
  kbd->push({press(KEY_A), release(KEY_A)});
  EXPECT_EQ(play.until(2), (Events{key(KEY_A, true), key(KEY_A, false)}));
  EXPECT_TRUE(kbd->grabbed());
  EXPECT_EQ(hooks.running_threads(), 1);
}

}  // namespace
}  // namespace quillory::kbdhook::linux
