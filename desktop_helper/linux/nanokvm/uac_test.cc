#include "desktop_helper/linux/nanokvm/uac.h"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "desktop_helper/linux/nanokvm/update.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/kvm/fake_gadget.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
namespace uac = nanokvm::uac;
namespace local = nanokvm::local;
using namespace quillory_base::short_names;
using quillory_testing::put_file;
using quillory_testing::slurp;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::FakeGadget;

namespace {

// Runs add_speaker on a thread of its own, moving the manual clock through
// each of its waits; the time it waited in all.
std::pair<std::expected<void, std::string>, rt::Clock::duration> add_speaker(FakeGadget& g) {
  std::expected<void, std::string> result;
  std::atomic<bool> done = false;
  auto start = g.clock.now();
  std::thread t([&] {
    result = uac::add_speaker(g.gadget);
    done = true;
  });
  while (!done) g.clock.advance_to_next_deadline(std::chrono::milliseconds(50));
  t.join();
  return {result, g.clock.now() - start};
}

TEST(UacReady, FollowsTheLinkTheBindingAndTheCaptureMask) {
  struct Case {
    bool function;
    std::string udc, chmask;
    bool mic, speaker;
  } cases[] = {
      {true, "ctrl.0\n", "3\n", true, true},   {true, "ctrl.0", "3", true, true},
      {true, "ctrl.0\n", "1", true, false},     {true, "ctrl.0\n", "2\n", true, false},
      {true, "", "3", false, false},             {true, "\n", "3", false, false},
      {false, "ctrl.0\n", "3", false, false},
  };
  for (const auto& c : cases) {
    FakeGadget g(c.function, c.udc, c.chmask);
    EXPECT_EQ(uac::mic_ready(g.gadget), c.mic) << c.udc << "/" << c.chmask;
    EXPECT_EQ(uac::speaker_ready(g.gadget), c.speaker) << c.udc << "/" << c.chmask;
  }
}

TEST(UacReady, OnlyZeroTurnsTheAudioOff) {
  FakeGadget g(true, "ctrl.0", "3");
  for (auto [value, on] : {std::pair<std::optional<std::string>, bool>{"0", false}, {"00", true}, {"false", true},
                           {"", true}, {std::nullopt, true}}) {
    quillory_testing::ScopedEnv env("QUILLORY_KVM_AUDIO", value);
    EXPECT_EQ(uac::audio_off(), !on) << value.value_or("unset");
    EXPECT_EQ(uac::mic_ready(g.gadget), on);
    EXPECT_EQ(uac::speaker_ready(g.gadget), on);
  }
}

TEST(UacAddSpeaker, WritesTheCaptureSideAndBindsTheSameController) {
  FakeGadget g(true, "ctrl.0\n", "1");
  auto [result, waited] = add_speaker(g);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(g.taken(), (std::vector<std::pair<std::string, std::string>>{{"UDC", "\n"},
                                                                        {"functions/uac2.usb0/c_chmask", "3"},
                                                                        {"functions/uac2.usb0/c_srate", "48000"},
                                                                        {"functions/uac2.usb0/c_ssize", "2"},
                                                                        {"UDC", "ctrl.0"}}));
  EXPECT_EQ(waited, uac::kUnbindSettle);
  EXPECT_EQ(fs::read_symlink(g.link()), g.fn());
  EXPECT_TRUE(g.fn().is_absolute());
  EXPECT_EQ(slurp(g.fn() / "c_chmask"), "3");
  EXPECT_TRUE(uac::speaker_ready(g.gadget));
}

TEST(UacAddSpeaker, UnboundGadgetTakesTheFirstListedController) {
  FakeGadget g(true, "", "0");
  ASSERT_TRUE(add_speaker(g).first);
  EXPECT_EQ(g.taken().back(), (std::pair<std::string, std::string>{"UDC", "ctrl.0"}));
  fs::remove(g.root.path() / "udc/ctrl.0");
  FakeGadget none(true, "", "0");
  fs::remove(none.root.path() / "udc/ctrl.0");
  EXPECT_EQ(add_speaker(none).first, std::unexpected(std::string("no USB device controller")));
  EXPECT_TRUE(none.taken().empty());
}

// The keyboard and mouse are functions of the same gadget: a controller that
// keeps refusing the gadget with its audio function gets the HID functions
// alone, and one that refuses those too gets the gadget back as it was.
TEST(UacAddSpeaker, RefusedBindsFallBackToTheHidFunctionsAlone) {
  const std::string busy = "bind: Device or resource busy (os error 16)";
  struct Case {
    int refusals;
    bool ok, bound, linked;
    int retries;  // waits of kBindRetry
  } cases[] = {
      {4, true, true, true, 4},
      {5, false, true, false, 5},
      {9, false, true, false, 9},
      {10, false, false, true, 10},
      {99, false, false, true, 10},
  };
  for (const auto& c : cases) {
    FakeGadget g(true, "ctrl.0", "0");
    g.refuse_binds = c.refusals;
    auto [result, waited] = add_speaker(g);
    EXPECT_EQ(result.has_value(), c.ok) << c.refusals;
    if (!c.ok) {
      EXPECT_EQ(result, std::unexpected(busy)) << c.refusals;
    }
    EXPECT_EQ(uac::bound(g.gadget), c.bound) << c.refusals;
    EXPECT_EQ(uac::linked(g.gadget), c.linked) << c.refusals;
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(g.link()), g.fn()) << c.refusals;
    }
    EXPECT_EQ(waited, uac::kUnbindSettle + c.retries * uac::kBindRetry) << c.refusals;
    EXPECT_EQ(g.taken().back(), (std::pair<std::string, std::string>{"UDC", "ctrl.0"})) << c.refusals;
  }
}

TEST(UacAddSpeaker, KeepsTheFirstErrorAndStillBinds) {
  FakeGadget g(true, "ctrl.0", "0");
  fs::remove(g.fn() / "c_srate");
  fs::create_directory(g.fn() / "c_srate");
  g.refuse_binds = 99;
  auto [result, waited] = add_speaker(g);
  EXPECT_EQ(result, std::unexpected(std::string("c_srate: Is a directory (os error 21)")));
  auto writes = g.taken();
  EXPECT_EQ(writes.back().first, "UDC");
  EXPECT_EQ(writes.back().second, "ctrl.0");
  // c_ssize is skipped after the failure.
  for (const auto& w : writes) EXPECT_NE(w.first, "functions/uac2.usb0/c_ssize");

  // A refused unbind touches nothing else.
  FakeGadget unbind(true, "ctrl.0", "0");
  unbind.gadget.write = [](const fs::path&, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  };
  EXPECT_EQ(uac::add_speaker(unbind.gadget), std::unexpected(std::string("unbind: Permission denied (os error 13)")));
  EXPECT_EQ(fs::read_symlink(unbind.link()), unbind.fn());
}

TEST(UacState, WrittenWholeAndReadStrictly) {
  quillory_testing::TempDir dir;
  EXPECT_FALSE(uac::load(dir.path()));
  uac::save(dir.path(), {.mic_turned_on = true});
  EXPECT_EQ(slurp(dir.path() / "audio.json"), R"({"mic_turned_on":true})");
  EXPECT_FALSE(fs::exists(dir.path() / "audio.json.tmp"));
  EXPECT_TRUE(uac::load(dir.path()));
  for (auto bad : {"", "{}", R"({"mic_turned_on":true,"mic_turned_on":true})", "{", R"({"mic_turned_on":1})",
                   R"({"mic_turned_on":false})"}) {
    put_file(dir.path() / "audio.json", bad);
    EXPECT_FALSE(uac::load(dir.path())) << bad;
  }
  put_file(dir.path() / "audio.json", R"({"other":3,"mic_turned_on":true})");
  EXPECT_TRUE(uac::load(dir.path()));
  // A folder in the way: saving fails quietly.
  quillory_testing::TempDir blocked;
  fs::create_directory(blocked.path() / "audio.json");
  uac::save(blocked.path(), {.mic_turned_on = true});
  EXPECT_FALSE(uac::load(blocked.path()));
}

class Keeper : public ::testing::Test {
 protected:
  void start(bool mic, bool function, std::string chmask = "0") {
    board.reset();  // its port is taken again
    gadget.emplace(function, "ctrl.0\n", chmask);
    auto b = BoardDouble::start({.user = "admin", .password = "pw", .port = 443, .mic = mic,
                                 .gadget = gadget->root.path() / "g0"});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }
  void round() { runtime.block_on(uac::round(*client, state.path(), gadget->gadget, repairs)); }
  // Waits for `task`, moving the manual clock to each wait it reaches; the
  // time moved in all.
  template <class T>
  rt::Clock::duration drive(rt::Task<T>& task) {
    rt::Clock::duration moved{};
    while (!task.is_finished()) {
      if (gadget->clock.wait_for_timers(1, std::chrono::milliseconds(10))) {
        auto step = *gadget->clock.next_deadline() - gadget->clock.now();
        moved += step;
        gadget->clock.advance(step);
      }
    }
    return moved;
  }
  void round_with_clock() {
    auto task = rt::spawn(runtime, uac::round(*client, state.path(), gadget->gadget, repairs), "round");
    drive(task);
    task.block();
  }
  std::size_t toggles() const { return board->server().count("POST", "/api/vm/device/virtual"); }

  // Passes of the keeper 10 s apart, as its loop makes them: which of them
  // touched the gadget, and after which one it was first bound.
  struct Passes {
    std::vector<int> acted;
    std::optional<int> first_bound;
  };
  Passes passes(int count, const std::function<void(int)>& before = nullptr) {
    Passes out;
    for (int pass = 0; pass < count; ++pass) {
      if (pass > 0) gadget->clock.advance(uac::kRoundEvery);
      if (before) before(pass);
      const auto writes = gadget->taken().size();
      round_with_clock();
      if (gadget->taken().size() != writes) out.acted.push_back(pass);
      if (!out.first_bound && uac::bound(gadget->gadget)) out.first_bound = pass;
      if (uac::speaker_ready(gadget->gadget)) break;
    }
    return out;
  }

  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  uac::Repairs repairs;
  std::optional<FakeGadget> gadget;
  std::unique_ptr<BoardDouble> board;
  std::shared_ptr<local::Local> client = std::make_shared<local::Local>("admin", "pw");
  quillory_testing::TempDir state;
  std::shared_ptr<quillory_testing::LogCapture> logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::uac");
};

TEST_F(Keeper, TurnsTheMicrophoneOnOnceThenAddsTheSpeaker) {
  start(false, false);
  logs->take();
  round();
  EXPECT_EQ(toggles(), 1u);
  EXPECT_TRUE(board->mic());
  EXPECT_TRUE(uac::load(state.path()));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm: the NanoKVM microphone is on"}));
  // The board added the function; the next pass adds the speaker.
  ASSERT_TRUE(uac::mic_ready(gadget->gadget));
  EXPECT_FALSE(uac::speaker_ready(gadget->gadget));
  round_with_clock();
  EXPECT_TRUE(uac::speaker_ready(gadget->gadget));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm: the USB speaker is on"}));
  EXPECT_EQ(toggles(), 1u);
  round();
  EXPECT_TRUE(logs->take().empty());
}

TEST_F(Keeper, MicrophoneAlreadyOnIsNotToggled) {
  start(true, false);
  logs->take();
  round();
  EXPECT_EQ(toggles(), 0u);
  EXPECT_TRUE(uac::load(state.path()));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm: the NanoKVM microphone is on"}));
}

TEST_F(Keeper, RememberedMicrophoneNeverAsksTheBoard) {
  start(false, false);
  uac::save(state.path(), {.mic_turned_on = true});
  round();
  round();
  EXPECT_TRUE(board->server().requests().empty());
}

TEST_F(Keeper, WaitsForTheStreamToEnd) {
  start(true, true, "1");
  ++nanokvm::update::LIVE;
  round();
  EXPECT_TRUE(gadget->taken().empty());
  --nanokvm::update::LIVE;
  round_with_clock();
  EXPECT_TRUE(uac::speaker_ready(gadget->gadget));
}

// A controller that refuses a number of binds and then takes them: the
// keyboard and mouse come back as soon as it takes one, the speaker once it
// takes the gadget with its audio function, each retried with a growing wait.
TEST_F(Keeper, RefusedBindsAreRetriedUntilTheKeyboardAndTheSpeakerAreBack) {
  struct Case {
    int refusals;
    std::vector<int> acted;  // the passes, 10 s apart, that touched the gadget
    int first_bound;         // the pass after which the gadget was bound
  } cases[] = {
      // The HID functions bind alone at once; the speaker follows 10 s later.
      {5, {0, 1}, 0},
      // Unbound after the first pass; bound with the speaker at the next.
      {10, {0, 1}, 1},
      // The second pass binds the HID functions alone, the third adds the speaker.
      {15, {0, 1, 2}, 1},
      // Waits of 10, 20 and 40 s between the binds.
      {20, {0, 1, 3}, 3},
      {35, {0, 1, 3, 7, 8}, 7},
  };
  for (const auto& c : cases) {
    start(true, true, "1");
    repairs = {};
    gadget->refuse_binds = c.refusals;
    const auto got = passes(12);
    EXPECT_EQ(got.acted, c.acted) << c.refusals;
    EXPECT_EQ(got.first_bound, c.first_bound) << c.refusals;
    EXPECT_TRUE(uac::speaker_ready(gadget->gadget)) << c.refusals;
    EXPECT_EQ(fs::read_symlink(gadget->link()), gadget->fn()) << c.refusals;
    EXPECT_FALSE(repairs.bind.pending() || repairs.audio.pending()) << c.refusals;
  }
}

TEST_F(Keeper, TheWaitBetweenBindsStopsGrowingAtItsLimit) {
  start(true, true, "1");
  gadget->refuse_binds = 1'000'000;
  // The first pass leaves the gadget unbound; the waits double from 10 s.
  auto got = passes(60);
  std::vector<int> gaps;
  for (std::size_t i = 1; i < got.acted.size(); ++i) gaps.push_back(got.acted[i] - got.acted[i - 1]);
  ASSERT_GE(gaps.size(), 6u);
  EXPECT_EQ(std::vector<int>(gaps.begin(), gaps.begin() + 5), (std::vector<int>{1, 2, 4, 8, 8}));
  for (int gap : gaps) EXPECT_LE(gap * uac::kRoundEvery, uac::kRebindMax);
  EXPECT_FALSE(uac::bound(gadget->gadget));
}

// Binding takes nothing away from a viewer: it goes on while a stream runs;
// adding the speaker again (an unbind) waits for the stream's end.
TEST_F(Keeper, AStreamHoldsTheSpeakerButNotTheKeyboard) {
  start(true, true, "1");
  gadget->refuse_binds = 15;
  auto got = passes(6, [](int pass) {
    if (pass == 1) ++nanokvm::update::LIVE;
    if (pass == 4) --nanokvm::update::LIVE;
  });
  EXPECT_EQ(got.acted, (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(got.first_bound, 1);
  EXPECT_TRUE(uac::speaker_ready(gadget->gadget));
}

TEST_F(Keeper, TheKeeperSaysWhatABindLeftBehind) {
  start(true, true, "1");
  gadget->refuse_binds = 15;
  logs->take();
  passes(6);
  const std::string busy = "Device or resource busy (os error 16)";
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{
                "kvm: cannot add the USB speaker error=bind: " + busy,
                "kvm: the USB gadget is unbound; the keyboard and mouse are away until it binds",
                "kvm: the USB gadget is bound again",
                "kvm: the USB gadget is bound without its audio function",
                "kvm: the USB speaker is on",
            }));
}

TEST_F(Keeper, TurnOnTogglesAndAddsTheSpeaker) {
  start(false, false);
  uac::save(state.path(), {.mic_turned_on = true});  // not consulted: the board is asked all the same
  auto task = rt::spawn(runtime, uac::turn_on(*client, state.path(), gadget->gadget), "turn_on");
  drive(task);
  auto result = task.block();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(toggles(), 1u);
  EXPECT_TRUE(uac::speaker_ready(gadget->gadget));
  EXPECT_TRUE(uac::load(state.path()));
}

TEST_F(Keeper, TurnOnFailsWhenTheGadgetStaysUnbound) {
  start(true, true, "3");
  put_file(gadget->root.path() / "g0/UDC", "");
  auto task = rt::spawn(runtime, uac::turn_on(*client, state.path(), gadget->gadget), "turn_on");
  EXPECT_EQ(drive(task), std::chrono::seconds(10));
  EXPECT_EQ(task.block(), std::unexpected(std::string("the NanoKVM did not add the USB audio function")));
  EXPECT_TRUE(gadget->taken().empty());
}

TEST(UacTurnOn, NoGadget) {
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  local::Local client("admin", "pw");
  quillory_testing::TempDir dir;
  uac::Gadget gadget{.dir = dir.path() / "g0"};
  EXPECT_EQ(runtime.block_on(uac::turn_on(client, dir.path(), gadget)), std::unexpected(std::string("no USB gadget")));
}

}  // namespace

namespace {

TEST(UacSpawn, AudioOffStartsNothing) {
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::uac");
  logs->take();
  quillory_testing::ScopedEnv env("QUILLORY_KVM_AUDIO", "0");
  quillory_testing::TempDir dir;
  auto keeper = uac::spawn(std::make_shared<local::Local>("admin", "pw"), dir.path(),
                           uac::Gadget{.dir = dir.path() / "g0"});
  EXPECT_FALSE(keeper);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm: the USB audio is off (QUILLORY_KVM_AUDIO=0)"}));
}

}  // namespace

namespace {

// c_chmask that cannot be written keeps the speaker off for good: every pass
// unbinds, fails, binds again and warns, 10 s apart.
TEST(UacSpawn, ALastingFailureIsTriedAgainEveryTenSeconds) {
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::uac");
  logs->take();
  FakeGadget g(true, "ctrl.0\n", "0");
  fs::remove(g.fn() / "c_chmask");
  fs::create_directory(g.fn() / "c_chmask");
  quillory_testing::TempDir dir;
  auto keeper = uac::spawn(std::make_shared<local::Local>("admin", "pw"), dir.path(), g.gadget);
  ASSERT_TRUE(keeper);
  std::vector<rt::Clock::duration> waits;
  int sleeps = 0;
  while (sleeps < 3) {
    ASSERT_TRUE(g.clock.wait_for_timers(1, std::chrono::seconds(30)));
    const auto step = *g.clock.next_deadline() - g.clock.now();
    waits.push_back(step);
    // The third sleep is left pending: the keeper stops in it.
    if (step == uac::kRoundEvery && ++sleeps == 3) break;
    g.clock.advance(step);
  }
  keeper.reset();
  const std::string warning = "kvm: cannot add the USB speaker error=c_chmask: Is a directory (os error 21)";
  EXPECT_EQ(logs->take(), std::vector<std::string>(3, warning));
  std::vector<rt::Clock::duration> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {uac::kUnbindSettle, uac::kRoundEvery});
  EXPECT_EQ(waits, want);
  std::size_t binds = 0;
  for (const auto& [file, bytes] : g.taken()) binds += file == "UDC" && bytes == "ctrl.0";
  EXPECT_EQ(binds, 3u);
}

}  // namespace
