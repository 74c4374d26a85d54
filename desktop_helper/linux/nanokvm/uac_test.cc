#include "desktop_helper/linux/nanokvm/uac.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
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
namespace rt = quillory_base::rt;
namespace fs = std::filesystem;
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
  while (!done) {
    if (g.clock.wait_for_timers(1, std::chrono::milliseconds(50))) {
      g.clock.advance(*g.clock.next_deadline() - g.clock.now());
    }
  }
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

TEST(UacAddSpeaker, BindsAfterFourRefusals) {
  FakeGadget g(true, "ctrl.0", "0");
  g.refuse_binds = 4;
  auto [result, waited] = add_speaker(g);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(waited, uac::kUnbindSettle + 4 * uac::kBindRetry);

  FakeGadget never(true, "ctrl.0", "0");
  never.refuse_binds = 99;
  auto [failed, all] = add_speaker(never);
  EXPECT_EQ(failed, std::unexpected(std::string("bind: Device or resource busy (os error 16)")));
  EXPECT_EQ(all, uac::kUnbindSettle + 5 * uac::kBindRetry);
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
    gadget.emplace(function, "ctrl.0\n", chmask);
    auto b = BoardDouble::start({.user = "admin", .password = "pw", .port = 443, .mic = mic,
                                 .gadget = gadget->root.path() / "g0"});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }
  void round() { runtime.block_on(uac::round(*client, state.path(), gadget->gadget)); }
  // Waits for `task`, moving the manual clock to each wait it reaches; the
  // time moved in all.
  template <class T>
  rt::Clock::duration drive(rt::Task<T>& task) {
    rt::Clock::duration moved{};
    while (!task.is_finished()) {
      if (gadget->clock.wait_for_timers(1, std::chrono::milliseconds(50))) {
        auto step = *gadget->clock.next_deadline() - gadget->clock.now();
        moved += step;
        gadget->clock.advance(step);
      }
    }
    return moved;
  }
  void round_with_clock() {
    auto task = rt::spawn(runtime, uac::round(*client, state.path(), gadget->gadget), "round");
    drive(task);
    task.block();
  }
  std::size_t toggles() const { return board->server().count("POST", "/api/vm/device/virtual"); }

  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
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
