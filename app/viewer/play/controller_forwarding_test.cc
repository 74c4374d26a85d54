#include "app/viewer/play/controller_forwarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shared/state/state.h"
#include "app/viewer/controllers/rumble_pad_test_support.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"

namespace quillory::play::controller_forwarding {
namespace {

namespace ev = wire::event;
using types::EmulationTarget;
using types::GamepadKind;
using types::GamepadState;

ForwardPad pad(std::string id, std::uint8_t preferred, bool active = true, GamepadState state = {},
               std::uint8_t target = 0, GamepadKind kind = GamepadKind::Xbox) {
  return {.id = std::move(id), .state = state, .active = active, .target = target, .kind = kind,
          .preferred = preferred};
}

wire::InputEvent slot_ev(std::uint8_t slot, GamepadState state = {}, EmulationTarget target = EmulationTarget::Auto,
                         GamepadKind kind = GamepadKind::Xbox) {
  return ev::GamepadSlot{.slot = slot, .kind = kind, .target = target, .state = state};
}
wire::InputEvent gone(std::uint8_t slot) { return ev::GamepadDisconnect{.slot = slot}; }

std::string text(const std::vector<wire::InputEvent>& events) {
  std::string out;
  for (const auto& e : events) out += quillory_base::json::write(e) + "\n";
  return out;
}

TEST(MappedSlot, PreferredIndexOrDenseNumberingOfTheActivePads) {
  const std::vector<ForwardPad> pads = {pad("a", 3), pad("b", 1, false), pad("c", 2), pad("d", 2), pad("e", 0)};
  struct Case {
    const char* id;
    bool compact;
    std::optional<std::uint8_t> slot;
  };
  for (const Case& c : {Case{"a", false, 3}, Case{"b", false, 1}, Case{"x", false, std::nullopt},
                        Case{"e", true, 0}, Case{"c", true, 1}, Case{"d", true, 2}, Case{"a", true, 3},
                        Case{"b", true, std::nullopt}})
    EXPECT_EQ(mapped_slot(pads, c.id, c.compact), c.slot) << c.id << " compact=" << c.compact;
  std::vector<ForwardPad> many;
  for (int i = 0; i < 6; ++i) many.push_back(pad(std::string(1, char('p' + i)), 0));
  EXPECT_EQ(mapped_slot(many, "u", true), 3) << "capped at 3";
}

TEST(PreferredIndices, OrderPositionAmongPresentPadsElseAStableAutomaticIndex) {
  std::map<std::string, std::uint8_t> automatic;
  // Order position 5 among present pads gives 3; absent ones do not count.
  EXPECT_EQ(preferred_indices({"p0", "p1", "p2", "p3", "p4", "p5"}, {"p0", "gone", "p1", "p2", "p3", "p4", "p5"},
                              automatic),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 3, 3}));
  EXPECT_TRUE(automatic.empty());
  EXPECT_EQ(preferred_indices({"a", "b"}, {}, automatic), (std::vector<std::uint8_t>{0, 1}));
  // "a" went away: its index is free for a newcomer; "b" keeps its own.
  automatic.erase("a");
  EXPECT_EQ(preferred_indices({"b", "c"}, {}, automatic), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(preferred_indices({"b", "c", "d", "e"}, {}, automatic), (std::vector<std::uint8_t>{1, 0, 2, 3}));
  EXPECT_EQ(preferred_indices({"b", "c", "d", "e", "f"}, {}, automatic), (std::vector<std::uint8_t>{1, 0, 2, 3, 3}));
}

TEST(BuildPads, ActiveRuleTargetsAndDisabledPads) {
  const std::vector<controllers::PadView> snapshot = {
      {.uuid = "a", .state = {.buttons = 1}, .kind = GamepadKind::Ds4},
      {.uuid = "b", .state = {.buttons = 2}, .kind = GamepadKind::Xbox},
      {.uuid = "c", .state = {.buttons = 4}, .kind = GamepadKind::Standard}};
  const std::map<std::string, std::string> emulation = {{"a", "ds4"}, {"b", "xbox"}, {"c", "Xbox360"}};
  std::map<std::string, std::uint8_t> automatic;
  PassRules rules{.pane_count = 1,
                  .active_play = 9,
                  .play_id = 7,
                  .lock_owner = [](const std::string& id) -> std::optional<std::uint64_t> {
                    if (id == "a") return 7;
                    if (id == "b") return 8;
                    return std::nullopt;
                  },
                  .disabled = [](const std::string& id) { return id == "c"; }};
  auto pads = build_pads(snapshot, {}, emulation, rules, automatic);
  ASSERT_EQ(pads.size(), 3u);
  EXPECT_TRUE(pads[0].active && pads[1].active && pads[2].active) << "one pane: every pad";
  EXPECT_EQ(pads[0].target, 2);
  EXPECT_EQ(pads[1].target, 1);
  EXPECT_EQ(pads[2].target, 0) << "exact words only";
  EXPECT_EQ(pads[2].state, GamepadState{}) << "disabled";
  EXPECT_EQ(pads[1].state.buttons, 2u);
  rules.pane_count = 2;
  pads = build_pads(snapshot, {}, emulation, rules, automatic);
  EXPECT_TRUE(pads[0].active) << "locked here";
  EXPECT_FALSE(pads[1].active) << "locked to play 8";
  EXPECT_FALSE(pads[2].active) << "unlocked, and play 7 is not the active one";
  rules.active_play = 7;
  EXPECT_TRUE(build_pads(snapshot, {}, emulation, rules, automatic)[2].active);
  EXPECT_EQ(target_of("xbox360"), 1);
  EXPECT_EQ(target_of("auto"), 0);
}

TEST(ForwardState, SendsOnlyChangesUntilAResendPass) {
  ForwardState fs;
  fs.update({pad("a", 0), pad("b", 1)}, false, true);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(0), slot_ev(1)}));
  fs.update({pad("a", 0), pad("b", 1, true, {.buttons = 4})}, false, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(1, {.buttons = 4})}));
  fs.update({pad("a", 0), pad("b", 1, true, {.buttons = 4})}, false, false);
  EXPECT_TRUE(fs.events().empty());
  fs.update({pad("a", 0), pad("b", 1, true, {.buttons = 4})}, false, true);
  EXPECT_EQ(fs.events().size(), 2u);
  EXPECT_EQ(fs.rumble_pad(1), "b");
  EXPECT_EQ(fs.rumble_pad(2), std::nullopt);
}

TEST(ForwardState, UnpluggingTheFirstPadReleasesOnlyItsSlot) {
  ForwardState fs;
  fs.update({pad("a", 0), pad("b", 1)}, false, true);
  fs.update({pad("b", 1)}, false, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{gone(0)})) << text(fs.events());
  EXPECT_EQ(fs.rumble_pad(0), std::nullopt);
  EXPECT_EQ(fs.rumble_pad(1), "b");
}

TEST(ForwardState, ANewTargetDisconnectsThenSendsTheSlotInOnePass) {
  ForwardState fs;
  fs.update({pad("a", 2, true, {.buttons = 1})}, false, true);
  fs.update({pad("a", 2, true, {.buttons = 1}, 2)}, false, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{gone(2), slot_ev(2, {.buttons = 1}, EmulationTarget::Ds4)}));
}

TEST(ForwardState, APadThatTurnsInactiveRestsOnItsSlotOnce) {
  ForwardState fs;
  fs.update({pad("a", 0), pad("b", 1, true, {.buttons = 16})}, true, true);
  fs.update({pad("a", 0), pad("b", 1, false, {.buttons = 16})}, true, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(1)})) << text(fs.events());
  EXPECT_EQ(fs.rumble_pad(1), std::nullopt);
  fs.update({pad("a", 0), pad("b", 1, false, {.buttons = 16})}, true, true);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(0)})) << "no second neutral state";
  // Active again: sent in full even without a change.
  fs.update({pad("a", 0), pad("b", 1, true, {.buttons = 16})}, true, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(1, {.buttons = 16})}));
}

TEST(ForwardState, CompactSlotsMoveWhenAnotherPadNeedsThem) {
  ForwardState fs;
  fs.update({pad("a", 2), pad("b", 3)}, true, true);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{slot_ev(0), slot_ev(1)}));
  // "a" is given to another play: "b" moves down to slot 0.
  fs.update({pad("a", 2, false), pad("b", 3)}, true, false);
  EXPECT_EQ(fs.events(), (std::vector<wire::InputEvent>{gone(0), gone(1), slot_ev(0)})) << text(fs.events());
}

using Loops = controller_forwarding::Forwarding;

// The loop over SDL's virtual pads, with the play's input queue read by the test.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    sdl_ = service_.get();
    ASSERT_NE(sdl_, nullptr);
  }
  void TearDown() override {
    stop();
    for (auto& p : plugged_) sdl_->detach_virtual_pad(p->instance);
    EXPECT_TRUE(quillory_testing::eventually([&] { return sdl_->snapshot().empty(); }));
  }

  std::shared_ptr<controllers::TestPad> plug(std::uint16_t vendor, std::uint16_t product) {
    auto p = controllers::TestPad::plug(sdl_, {.vendor = vendor, .product = product, .name = "Pad"});
    if (p) plugged_.push_back(p);
    return p;
  }
  void unplug(const controllers::TestPad& p) { sdl_->detach_virtual_pad(p.instance); }

  LoopArgs args(std::size_t capacity = 256) {
    auto [tx, rx] = rt::Channel<wire::InputEvent>::bounded(capacity);
    auto [mtx, mrx] = rt::Channel<RumbleTriple>::bounded(64);
    input_rx_ = std::move(rx);
    rumble_tx_ = std::move(mtx);
    return LoopArgs{.state = &state_,
                    .play_id = kPlay,
                    .running = running_,
                    .input_tx = std::move(tx),
                    .rumble_rx = std::move(mrx),
                    .leave = [this] { ++leaves_; },
                    .pads = sdl_,
                    .locks = &locks_,
                    .clock = &clock_};
  }
  void start() {
    loop_ = std::thread([a = args()]() mutable { run(std::move(a)); });
  }
  void stop() {
    running_->store(false);
    if (loop_.joinable()) loop_.join();
  }

  // Every event the loop sent so far.
  std::vector<wire::InputEvent> sent() {
    while (auto e = input_rx_.try_recv()) got_.push_back(std::move(*e));
    return got_;
  }
  bool eventually_sent(const wire::InputEvent& want) {
    return quillory_testing::eventually([&] {
      auto all = sent();
      return std::find(all.begin(), all.end(), want) != all.end();
    });
  }
  // A resend pass, waited for: everything of the passes before it is in.
  void barrier(const wire::InputEvent& resent) {
    const std::size_t mark = sent().size();
    clock_.advance(kResendEvery);
    ASSERT_TRUE(quillory_testing::eventually([&] {
      auto all = sent();
      return std::find(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), resent) != all.end();
    }));
  }
  std::vector<wire::InputEvent> disconnects() {
    std::vector<wire::InputEvent> out;
    for (const auto& e : sent())
      if (std::holds_alternative<ev::GamepadDisconnect>(e)) out.push_back(e);
    return out;
  }
  bool state_is(const controllers::TestPad& p, std::uint32_t buttons) {
    return quillory_testing::eventually([&] {
      for (const auto& v : sdl_->snapshot())
        if (v.instance == p.instance) return v.state.buttons == buttons;
      return false;
    });
  }
  // The uuid-sorted position of `p` among the open pads.
  std::size_t position(const controllers::TestPad& p) {
    const auto list = sdl_->snapshot();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].instance == p.instance) return i;
    return 99;
  }

  static constexpr std::uint64_t kPlay = 7;
  static constexpr std::uint64_t kOther = 8;
  controllers::PadService service_;  // outlives the loops
  controllers::SdlPads* sdl_ = nullptr;
  std::vector<std::shared_ptr<controllers::TestPad>> plugged_;
  state::AppState state_;
  controllers::Locks locks_;
  rt::ManualClock clock_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  rt::Receiver<wire::InputEvent> input_rx_;
  rt::Sender<RumbleTriple> rumble_tx_;
  std::vector<wire::InputEvent> got_;
  std::atomic<int> leaves_{0};
  std::thread loop_;
};

TEST_F(Forwarding, OnePaneTwoPadsGetSlotsZeroAndOneAndUnpluggingTheFirstReleasesSlotZero) {
  auto a = plug(0x1234, 1);
  auto b = plug(0x1234, 2);
  ASSERT_TRUE(a && b);
  const auto& first = position(*a) == 0 ? a : b;
  const auto& second = position(*a) == 0 ? b : a;
  start();
  ASSERT_TRUE(eventually_sent(slot_ev(0, {}, EmulationTarget::Auto, GamepadKind::Standard)));
  ASSERT_TRUE(eventually_sent(slot_ev(1, {}, EmulationTarget::Auto, GamepadKind::Standard)));
  unplug(*first);
  ASSERT_TRUE(eventually_sent(gone(0)));
  ASSERT_TRUE(sdl_->set_virtual_button(second->instance, 0, true));
  ASSERT_TRUE(eventually_sent(slot_ev(1, {.buttons = 1}, EmulationTarget::Auto, GamepadKind::Standard)));
  barrier(slot_ev(1, {.buttons = 1}, EmulationTarget::Auto, GamepadKind::Standard));
  EXPECT_EQ(disconnects(), (std::vector<wire::InputEvent>{gone(0)})) << text(sent());
}

TEST_F(Forwarding, TwoPanesAPadLockedToTheOtherPlaySendsOneNeutralStateAndNoDisconnect) {
  auto a = plug(0x1234, 1);
  auto b = plug(0x1234, 2);
  ASSERT_TRUE(a && b);
  state_.pane_count = 2;
  state_.active_play = kPlay;
  state_.controller_order = {b->uuid, a->uuid};  // b first: slot 0, a slot 1
  ASSERT_TRUE(sdl_->set_virtual_button(a->instance, 0, true));
  ASSERT_TRUE(state_is(*a, types::kButtonSouth));
  start();
  const auto pressed = slot_ev(1, {.buttons = 1}, EmulationTarget::Auto, GamepadKind::Standard);
  ASSERT_TRUE(eventually_sent(pressed));
  locks_.set_controller(a->uuid, kOther);
  const auto neutral = slot_ev(1, {}, EmulationTarget::Auto, GamepadKind::Standard);
  ASSERT_TRUE(eventually_sent(neutral));
  barrier(slot_ev(0, {}, EmulationTarget::Auto, GamepadKind::Standard));
  barrier(slot_ev(0, {}, EmulationTarget::Auto, GamepadKind::Standard));
  const auto all = sent();
  EXPECT_EQ(std::count(all.begin(), all.end(), neutral), 1) << text(all);
  EXPECT_TRUE(disconnects().empty()) << text(all);
}

TEST_F(Forwarding, EmulationWordsBecomeTargetsAndAChangeReplacesTheSlotInOnePass) {
  auto a = plug(0x054c, 0x05c4);
  ASSERT_TRUE(a);
  state_.controller_emulation = {{a->uuid, "xbox"}};
  start();
  ASSERT_TRUE(eventually_sent(slot_ev(0, {}, EmulationTarget::Xbox360, GamepadKind::Ds4)));
  {
    std::lock_guard lock(state_.controller_emulation_mu);
    state_.controller_emulation = {{a->uuid, "ds4"}};
  }
  const std::size_t mark = sent().size();
  ASSERT_TRUE(eventually_sent(slot_ev(0, {}, EmulationTarget::Ds4, GamepadKind::Ds4)));
  const auto all = sent();
  const std::vector<wire::InputEvent> tail(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[0], gone(0));
  EXPECT_EQ(tail[1], slot_ev(0, {}, EmulationTarget::Ds4, GamepadKind::Ds4));
}

TEST_F(Forwarding, ADisabledPadKeepsItsSlotWithZeros) {
  auto a = plug(0x1234, 1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(sdl_->set_virtual_button(a->instance, 0, true));
  ASSERT_TRUE(state_is(*a, types::kButtonSouth));
  start();
  ASSERT_TRUE(eventually_sent(slot_ev(0, {.buttons = 1}, EmulationTarget::Auto, GamepadKind::Standard)));
  locks_.set_disabled({a->uuid});
  ASSERT_TRUE(eventually_sent(slot_ev(0, {}, EmulationTarget::Auto, GamepadKind::Standard)));
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(Forwarding, TheLeaveChordOnThePrimaryPadEmitsOnceWhileHeld) {
  auto a = plug(0x1234, 1);
  ASSERT_TRUE(a);
  start();
  // SDL's button numbers of left shoulder, right shoulder, back and start.
  for (int button : {9, 10, 4, 6}) ASSERT_TRUE(sdl_->set_virtual_button(a->instance, button, true));
  ASSERT_TRUE(state_is(*a, kLeaveChord));
  ASSERT_TRUE(quillory_testing::eventually([&] { return leaves_ == 1; }));
  barrier(slot_ev(0, {.buttons = kLeaveChord}, EmulationTarget::Auto, GamepadKind::Standard));
  EXPECT_EQ(leaves_, 1);
  ASSERT_TRUE(sdl_->set_virtual_button(a->instance, 6, false));
  ASSERT_TRUE(state_is(*a, kLeaveChord & ~types::kButtonStart));
  // The forwarder has taken the release before the chord comes back.
  barrier(slot_ev(0, {.buttons = kLeaveChord & ~types::kButtonStart}, EmulationTarget::Auto, GamepadKind::Standard));
  ASSERT_TRUE(sdl_->set_virtual_button(a->instance, 6, true));
  ASSERT_TRUE(quillory_testing::eventually([&] { return leaves_ == 2; }));
}

TEST_F(Forwarding, HostRumbleReachesThePadOfItsSlotAndTheEndOfThePlayStopsIt) {
  auto a = plug(0x1234, 1);
  auto b = plug(0x1234, 2);
  ASSERT_TRUE(a && b);
  state_.controller_order = {b->uuid, a->uuid};  // a holds slot 1
  start();
  ASSERT_TRUE(eventually_sent(slot_ev(1, {}, EmulationTarget::Auto, GamepadKind::Standard)));
  const std::size_t a_mark = a->count(), b_mark = b->count();
  ASSERT_TRUE(rumble_tx_.try_send(RumbleTriple{1, 255, 0}));
  const auto full = controllers::scaled_strength(255, 2);
  ASSERT_TRUE(a->got_since(a_mark, {full, 0}));
  EXPECT_EQ(b->since(b_mark), (std::vector<controllers::TestPad::Motors>{}));
  // b rumbles too (SDL hands a pad only changes of its motors, so the stop
  // below reaches only pads that run).
  ASSERT_TRUE(rumble_tx_.try_send(RumbleTriple{0, 0, 255}));
  ASSERT_TRUE(b->got_since(b_mark, {0, full}));
  stop();
  EXPECT_TRUE(a->got_since(a_mark, {0, 0}));
  EXPECT_TRUE(b->got_since(b_mark, {0, 0}));
  EXPECT_TRUE(disconnects().empty()) << "the end of a play sends no disconnect";
}

TEST_F(Forwarding, ShutDownEndsALoopThatWaitsOnAFullQueue) {
  auto a = plug(0x1234, 1);
  ASSERT_TRUE(a);
  Loops loops(service_);
  loops.spawn(args(1));
  ASSERT_TRUE(quillory_testing::eventually([&] { return input_rx_.size() == 1; }));
  ASSERT_TRUE(sdl_->set_virtual_button(a->instance, 0, true));
  ASSERT_TRUE(state_is(*a, types::kButtonSouth));  // the loop now waits for room
  loops.stop();                                    // returns once the loop has ended
  EXPECT_EQ(input_rx_.size(), 1u);
  loops.spawn(args());
  // Nothing starts after stop: the loop's arguments, its sender with them,
  // are dropped at once.
  EXPECT_EQ(input_rx_.try_recv().error(), rt::TryRecvError::Closed);
}

TEST_F(Forwarding, AStoppedForwardingLeavesAnotherOnesLoopsRunning) {
  auto a = plug(0x1234, 1);
  ASSERT_TRUE(a);
  Loops stopped(service_);
  Loops other(service_);
  stopped.stop();
  other.spawn(args());
  EXPECT_TRUE(eventually_sent(slot_ev(0, {}, EmulationTarget::Auto, GamepadKind::Standard)));
}

}  // namespace
}  // namespace quillory::play::controller_forwarding
