// The viewer's clipboard state of a play on a manual clock, without a
// display: the watch's schedule and its end, the host's offers and
// failures, the progress pace, the gate's part of a play, the sends of an
// offer to a host that stays silent or stops, and the take refusals that
// come before any fetch.

#include "app/viewer/clipboard/client.h"

#include <gtest/gtest.h>

#include "app/shared/clipboard/os.h"
#include "app/viewer/clipboard/client_test_support.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/ui_events.h"

namespace quillory::clipboard::client {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;

// Each test uses play ids of its own.
std::uint64_t fresh_id() {
  static std::atomic<std::uint64_t> next{1000};
  return next++;
}

class ClientSync : public ::testing::Test {
 protected:
  App app() { return test::app(events, runtime.executor(), &clock, sends); }

  struct Play {
    std::uint64_t id;
    rt::Receiver<wire::DataMsg> rx;
  };
  Play start(std::vector<std::string> features = {"clip"}, bool game = false, KeySink keys = {}) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    const std::uint64_t id = fresh_id();
    records.on_play_start(app(), id, features, game, std::move(tx), std::move(keys));
    return Play{id, std::move(rx)};
  }

  // The records of the test's plays go before the runtime and the clock
  // they use.
  void TearDown() override { records.clear(); }

  // The messages the play sent so far, once at least `n` are there.
  static std::vector<wire::DataMsg> sent(Play& p, std::size_t n, std::vector<wire::DataMsg>& seen) {
    qt::eventually([&] {
      while (auto m = p.rx.try_recv()) seen.push_back(std::move(*m));
      return seen.size() >= n;
    });
    return seen;
  }

  static wire::DataMsg offer(std::uint32_t clip, std::vector<std::string> names = {}, bool paste = false) {
    return data::ClipOffer{.clip = clip, .kind = "files", .count = static_cast<std::uint32_t>(names.size()),
                           .total = 10, .names = std::move(names), .text = {}, .paste = paste};
  }

  rt::ManualClock clock;
  file_send::Service sends;  // the plays' part sends, outliving the runtime's
  os::Clipboard clipboard;  // the desktop's, which the plays' pastes and takes use
  private_tmp::PrivateTmp tmp{rt::system_clock()};  // the takes' pull folders
  Plays records{clipboard, tmp};  // outlives the runtime, whose watches use it
  rt::Runtime runtime;
  qt::UiEvents events;
};

TEST_F(ClientSync, WatchAsksAtItsScheduleWithOrWithoutClip) {
  // The watch of the first play keeps sleeping while the second one's runs.
  std::vector<Play> plays;
  plays.reserve(2);
  for (auto features : {std::vector<std::string>{"clip"}, std::vector<std::string>{"drop"}}) {
    Play& p = plays.emplace_back(start(features));
    const std::size_t watches = plays.size();
    std::vector<wire::DataMsg> seen;
    const wire::DataMsg watch = data::ClipWatch{true};
    EXPECT_EQ(sent(p, 1, seen).size(), 1u);
    // At 1.5 s, 5.5 s, 25.5 s and 45.5 s: each gap one sleep.
    for (auto gap : {1500ms, 4000ms, 20000ms, 20000ms}) {
      ASSERT_TRUE(clock.wait_for_timers(watches));
      clock.advance(gap - 1ms);
      EXPECT_EQ(p.rx.size(), 0u);
      clock.advance(1ms);
      sent(p, seen.size() + 1, seen);
    }
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& m : seen) EXPECT_EQ(m, watch);
    EXPECT_EQ(records.with_play(p.id, [](PlayClip& pc) { return pc.clip_feature; }), features[0] == "clip");
  }
}

// The plays' stop ends the watches the plays' starts began.
TEST_F(ClientSync, TheStopEndsTheWatches) {
  Play first = start();
  Play second = start({"drop"});
  ASSERT_TRUE(clock.wait_for_timers(2));
  rt::spawn(runtime, records.stop()).block();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(ClientSync, GameModeKeepsNothing) {
  Play p = start({"clip"}, /*game=*/true);
  EXPECT_FALSE(records.with_play(p.id, [](PlayClip&) {}));
  EXPECT_FALSE(p.rx.try_recv());
  records.on_msg(app(), p.id, offer(5));
  EXPECT_TRUE(events.named("clip-offer").empty());
  EXPECT_TRUE(records.gate(p.id, wire::InputEvent(wire::event::Key{.code = 47, .down = true})));
  auto taken = rt::spawn(runtime, records.clip_take(app(), p.id, 5, "clipboard")).block();
  EXPECT_EQ(taken, std::unexpected(std::string("session not found")));
  EXPECT_TRUE(events.named("clip-done").empty());
}

TEST_F(ClientSync, EightOffersKeptAndTheNinthEmptiesTheTable) {
  Play p = start();
  for (std::uint32_t c = 1; c <= 8; ++c) records.on_msg(app(), p.id, offer(c));
  auto ids = [&] {
    return *records.with_play(p.id, [](PlayClip& pc) {
      std::vector<std::uint32_t> out;
      for (const auto& [id, _] : pc.host_offers) out.push_back(id);
      return out;
    });
  };
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  records.on_msg(app(), p.id, offer(9));
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(events.named("clip-offer").size(), 9u);
}

TEST_F(ClientSync, OfferEventShowsFiveNamesAndPasteOffersRaiseNothing) {
  Play p = start();
  records.on_msg(app(), p.id, offer(3, {"a", "b", "c/d", "e", "f", "g", "h"}));
  records.on_msg(app(), p.id, offer(4));
  records.on_msg(app(), p.id, offer(5, {"x"}, /*paste=*/true));
  auto got = events.named("clip-offer");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(),
            R"({"clip":3,"count":7,"id":)" + std::to_string(p.id) +
                R"(,"kind":"files","names":["a","b","d","e","f"],"total":10})");
  EXPECT_TRUE(got[1]["names"].empty());
  EXPECT_FALSE(records.with_play(p.id, [](PlayClip& pc) { return pc.host_offers.contains(5); }).value());
}

TEST_F(ClientSync, HostFailureReachesOnlyTheCurrentFetch) {
  Play p = start();
  auto older = records.host_pull(app(), p.id, 7, 100, "receive");
  auto current = records.host_pull(app(), p.id, 8, 100, "receive");
  ASSERT_TRUE(older && current);
  records.on_msg(app(), p.id, data::ClipDone{.clip = 7, .ok = false, .error = "late"});
  records.on_msg(app(), p.id, data::ClipDone{.clip = 8, .ok = true, .error = ""});
  EXPECT_EQ(older->sender_failed(), std::nullopt);
  EXPECT_EQ(current->sender_failed(), std::nullopt);
  records.on_msg(app(), p.id, data::ClipDone{.clip = 8, .ok = false, .error = ""});
  EXPECT_EQ(current->sender_failed(), "the other computer could not send the item");
  records.on_msg(app(), p.id, data::ClipDone{.clip = 8, .ok = false, .error = std::string(300, 'e')});
  EXPECT_EQ(current->sender_failed(), std::string(200, 'e'));
  // A cancel reaches the newest fetch only.
  records.clip_cancel(p.id);
  EXPECT_TRUE(current->cancel->load());
  EXPECT_FALSE(older->cancel->load());
}

TEST_F(ClientSync, ProgressRaisesAtOnceThenEvery200ms) {
  auto progress = progress_fn(app(), 77, "receive");
  for (int i = 0; i <= 20; ++i) {  // 0 .. 1000 ms, every 50 ms
    (*progress)(static_cast<std::uint64_t>(i), 20);
    clock.advance(50ms);
  }
  auto got = events.named("clip-progress");
  ASSERT_EQ(got.size(), 6u);  // 0, 200, 400, 600, 800, 1000 ms
  std::vector<std::uint64_t> done;
  for (const auto& e : got) done.push_back(e["done"].get<std::uint64_t>());
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 4, 8, 12, 16, 20}));
  EXPECT_EQ(got[0]["phase"], "receive");
}

TEST_F(ClientSync, RestartedPlayKeepsTheNewRecord) {
  auto [old_tx, old_rx] = rt::Channel<wire::DataMsg>::bounded(64);
  auto [new_tx, new_rx] = rt::Channel<wire::DataMsg>::bounded(64);
  const std::uint64_t id = fresh_id();
  records.on_play_start(app(), id, {"clip"}, false, old_tx, {});
  ASSERT_TRUE(qt::eventually([&] { return old_rx.size() == 1; }));
  old_rx = {};  // the first session ended
  records.on_play_start(app(), id, {"clip"}, false, new_tx, {});
  ASSERT_TRUE(qt::eventually([&] { return new_rx.size() == 1; }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(1500ms);  // the old watch's send fails now
  ASSERT_TRUE(qt::eventually([&] { return new_rx.size() == 2; }));
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(records.data_tx(id), std::optional(new_tx));
  // The new session ends too: its watch removes the record at its next turn.
  new_rx = {};
  clock.advance(4000ms);
  EXPECT_TRUE(qt::eventually([&] { return !records.data_tx(id); }));
}

TEST_F(ClientSync, GateHoldsTheChordOnlyWithClip) {
  Play with = start({"clip"});
  Play without = start({});
  auto key = [](std::uint32_t code, bool down) { return wire::InputEvent(wire::event::Key{.code = code, .down = down}); };
  EXPECT_TRUE(records.gate(without.id, key(29, true)));
  EXPECT_TRUE(records.gate(without.id, key(47, true)));
  EXPECT_TRUE(records.gate(without.id, key(47, false)));
  EXPECT_TRUE(records.gate(with.id, wire::InputEvent(wire::event::PointerButton{.button = 0, .down = true})));
  EXPECT_TRUE(records.gate(with.id, key(29, true)));
  EXPECT_FALSE(records.gate(with.id, key(47, true)));
  EXPECT_FALSE(records.gate(with.id, key(47, false)));
  EXPECT_TRUE(records.gate(with.id, key(29, false)));
}

// A silent host: five sends about 0.7 s apart, then "the host does not
// answer" a little after 4 s (inline) or 5 s; the offer leaves the store.
TEST_F(ClientSync, SilentHostDoesNotAnswer) {
  std::vector<Play> plays;
  plays.reserve(2);
  for (bool inline_item : {true, false}) {
    Play& p = plays.emplace_back(start());
    const std::size_t watches = plays.size();
    std::vector<wire::DataMsg> seen;
    sent(p, 1, seen);  // the watch
    auto prepared = std::make_shared<const offers::Prepared>(
        offers::Prepared::from_content(model::Text{inline_item ? "short" : std::string(7000, 'x')}, {}).value());
    auto task = rt::spawn(runtime, records.send_offer(app(), p.id, "send", prepared, inline_item,
                                              [](const offers::Prepared& pr, std::uint32_t clip) {
                                                return wire::DataMsg(pr.offer(clip, true));
                                              }));
    const auto began = clock.now();
    while (!task.is_finished()) {  // the watches' sleeps and the send's poll
      if (!clock.wait_for_timers(watches + 1, 1s)) continue;
      clock.advance(250ms);
    }
    auto outcome = task.block();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, Outcome(false, "the host does not answer"));
    const auto took = clock.now() - began;
    EXPECT_GT(took, inline_item ? 4s : 5s);
    EXPECT_LE(took, inline_item ? 4500ms : 5500ms);
    std::size_t offers_sent = 0;
    while (auto m = p.rx.try_recv()) offers_sent += std::holds_alternative<data::ClipOffer>(*m) ? 1 : 0;
    EXPECT_EQ(offers_sent, 5u);
    EXPECT_TRUE(records.with_play(p.id, [](PlayClip& pc) { return pc.waiters.empty(); }).value());
  }
}

// The host asks for the part and then nothing moves for 60 s.
TEST_F(ClientSync, StalledFetchStopsAndTheOfferGoes) {
  Play p = start();
  auto prepared = std::make_shared<const offers::Prepared>(
      offers::Prepared::from_content(model::Text{std::string(7000, 'x')}, {}).value());
  std::atomic<std::uint32_t> clip{0};
  auto task = rt::spawn(runtime, records.send_offer(app(), p.id, "send", prepared, false,
                                            [&](const offers::Prepared& pr, std::uint32_t c) {
                                              clip = c;
                                              return wire::DataMsg(pr.offer(c, true));
                                            }));
  ASSERT_TRUE(qt::eventually([&] { return clip.load() != 0; }));
  records.on_msg(app(), p.id, data::ClipGet{.clip = clip, .index = 0, .xfer = 99});
  const auto began = clock.now();
  // The play's watch sleeps on the clock too: time moves only once the send's poll sleeps as
  // well, or the clock could run 60 s ahead before the send's first look.
  while (!task.is_finished()) {
    if (!clock.wait_for_timers(2, 1s)) continue;
    clock.advance(250ms);
  }
  auto outcome = task.block();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Outcome(false, "the transfer stopped"));
  EXPECT_GT(clock.now() - began, 60s);
  EXPECT_EQ(records.with_play(p.id, [&](PlayClip& pc) { return pc.offers->find(clip) == nullptr; }), true);
  EXPECT_FALSE(events.named("clip-progress").empty());
}

TEST_F(ClientSync, TakeRefusalsBeforeAnyFetch) {
  Play p = start();
  auto take = [&](std::uint32_t clip) { return rt::spawn(runtime, records.clip_take(app(), p.id, clip, "clipboard")).block(); };
  EXPECT_EQ(take(5), std::unexpected(std::string("the host has a newer clipboard item")));
  EXPECT_TRUE(events.named("clip-done").empty());
  records.on_msg(app(), p.id, data::ClipOffer{.clip = 6, .kind = "text", .count = 1, .total = 1'048'577, .names = {},
                                      .text = {}, .paste = false});
  records.on_msg(app(), p.id, data::ClipOffer{.clip = 7, .kind = "image", .count = 1, .total = 16'777'217, .names = {},
                                      .text = {}, .paste = false});
  records.on_msg(app(), p.id, data::ClipOffer{.clip = 8, .kind = "files", .count = 1001, .total = 1, .names = {}, .text = {},
                                      .paste = false});
  records.on_msg(app(), p.id, data::ClipOffer{.clip = 9, .kind = "fi\"le", .count = 1, .total = 1, .names = {}, .text = {},
                                      .paste = false});
  EXPECT_EQ(take(6), std::unexpected(std::string("the text is too long")));
  EXPECT_EQ(take(7), std::unexpected(std::string("the image is too large")));
  EXPECT_EQ(take(8), std::unexpected(std::string("too many files, or too large")));
  EXPECT_EQ(take(9), std::unexpected(std::string(R"(unknown item "fi\"le")")));
  auto done = events.named("clip-done");
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0]["error"], "the text is too long");
  EXPECT_EQ(done[0]["phase"], "take");
  EXPECT_EQ(done[0]["ok"], false);
  EXPECT_EQ(done[0]["clipboard"], false);
  // The offers stay: the user may try again.
  EXPECT_TRUE(records.with_play(p.id, [](PlayClip& pc) { return pc.host_offers.size() == 4; }).value());
}

// At their bounds the takes are accepted: the part or the manifest is asked
// for (a cancel then ends them), where one more is refused before any fetch.
TEST_F(ClientSync, TakesAtTheirBoundsAreAccepted) {
  Play p = start();
  std::vector<wire::DataMsg> seen;
  sent(p, 1, seen);  // the watch
  const std::vector<data::ClipOffer> cases = {
      {.clip = 21, .kind = "text", .count = 1, .total = 1'048'576, .names = {}, .text = {}, .paste = false},
      {.clip = 22, .kind = "image", .count = 1, .total = 16'777'216, .names = {}, .text = {}, .paste = false},
      {.clip = 23, .kind = "files", .count = 1000, .total = 2'147'483'648ull, .names = {"big"}, .text = {},
       .paste = false},
  };
  for (const auto& offer : cases) {
    SCOPED_TRACE(offer.kind);
    records.on_msg(app(), p.id, offer);
    auto task = rt::spawn(runtime, records.clip_take(app(), p.id, offer.clip, "download"));
    std::optional<data::ClipGet> asked;
    ASSERT_TRUE(qt::eventually([&] {
      while (auto m = p.rx.try_recv()) {
        if (auto* get = std::get_if<data::ClipGet>(&*m)) asked = *get;
      }
      return asked.has_value();
    }));
    EXPECT_EQ(asked->clip, offer.clip);
    EXPECT_EQ(asked->index, offer.kind == "files" ? offers::kManifestIndex : 0u);
    records.clip_cancel(p.id);
    EXPECT_EQ(task.block(), std::unexpected(std::string("cancelled")));
  }
  auto done = events.named("clip-done");
  ASSERT_EQ(done.size(), cases.size());
  for (const auto& d : done) EXPECT_EQ(d["error"], "cancelled");
}

}  // namespace
}  // namespace quillory::clipboard::client
