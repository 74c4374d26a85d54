#include "app/shared/state/state.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/rt/test_support.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace quillory::state {
namespace {

using rt::LockRuleBreach;
using rt::test_support::LockRuleRecorder;

PlaySession test_play(rt::Sender<wire::InputEvent> input_tx = {}) {
  return PlaySession{.input_tx = std::move(input_tx),
                     .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
}

TEST(AppStateIds, PlayIdsStartAtZeroAndAreNeverReused) {
  AppState s;
  const auto first = take_id(s.next_play_id);
  {
    std::lock_guard lock(s.plays_mu);
    s.plays.emplace(first, test_play());
  }
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(take_entry(s.plays_mu, s.plays, first).has_value());  // the first play ended
  EXPECT_FALSE(take_entry(s.plays_mu, s.plays, first).has_value());
  EXPECT_EQ(take_id(s.next_play_id), 1u);
  EXPECT_EQ(take_id(s.next_play_id), 2u);
}

TEST(AppStateIds, PromptCountersStartAtZeroEachAndAreNeverReused) {
  AppState s;
  for (auto* counter : {&s.next_approval_id, &s.next_password_prompt_id}) {
    EXPECT_EQ(take_id(*counter), 0u);
    EXPECT_EQ(take_id(*counter), 1u);
  }
  // An answered prompt leaves its id spent.
  auto [tx, rx] = rt::Oneshot<std::optional<std::string>>::make();
  const auto id = take_id(s.next_password_prompt_id);
  {
    std::lock_guard lock(s.password_prompts_mu);
    s.password_prompts.emplace(id, std::move(tx));
  }
  auto answer = take_entry(s.password_prompts_mu, s.password_prompts, id);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->send(std::nullopt));
  EXPECT_EQ(take_id(s.next_password_prompt_id), id + 1);
  EXPECT_EQ(take_id(s.next_play_id), 0u);  // the counters are separate
}

// Records whether a counted lock was held when it was destroyed.
struct DropProbe {
  int* held_at_drop = nullptr;
  DropProbe() = default;
  explicit DropProbe(int* out) : held_at_drop(out) {}
  DropProbe(DropProbe&& o) noexcept : held_at_drop(std::exchange(o.held_at_drop, nullptr)) {}
  DropProbe& operator=(DropProbe&& o) noexcept {
    std::swap(held_at_drop, o.held_at_drop);
    return *this;
  }
  ~DropProbe() {
    if (held_at_drop) *held_at_drop = rt::counted_locks_held();
  }
};

TEST(AppStateSlots, ReplacedAndTakenValuesDieAfterTheUnlock) {
  CountedMutex mu;
  int first = -1, second = -1, entry = -1;
  DropProbe slot(&first);
  replace(mu, slot, DropProbe(&second));  // result discarded: dies at the end of the statement
  EXPECT_EQ(first, 0);
  { auto held = take(mu, slot); }
  EXPECT_EQ(second, 0);
  std::map<int, DropProbe> map;
  map.emplace(7, DropProbe(&entry));
  take_entry(mu, map, 7);
  EXPECT_EQ(entry, 0);
  EXPECT_TRUE(map.empty());
}

// Waits forever; sets `*ended` when its frame unwinds (the task was aborted).
asio::awaitable<void> park(rt::Semaphore* never, std::atomic<bool>* ended) {
  struct Mark {
    std::atomic<bool>* ended;
    ~Mark() { ended->store(true); }
  } mark{ended};
  auto permit = co_await never->acquire();
}

TEST(AppStateSlots, TheReplacedHostLoopIsAbortedWhenItsHandleGoes) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "st"});
  AppState s;
  rt::Semaphore never(0);
  std::atomic<bool> ended1{false}, ended2{false};
  auto none = replace(s.host_loop_mu, s.host_loop, std::optional<OwnedTask>(rt::spawn(runtime, park(&never, &ended1))));
  EXPECT_FALSE(none.has_value());
  auto old = replace(s.host_loop_mu, s.host_loop, std::optional<OwnedTask>(rt::spawn(runtime, park(&never, &ended2))));
  ASSERT_TRUE(old.has_value());
  old.reset();
  EXPECT_TRUE(rt::test_support::eventually([&] { return ended1.load(); }));
  auto last = take(s.host_loop_mu, s.host_loop);
  EXPECT_FALSE(s.host_loop.has_value());
  EXPECT_FALSE(ended2.load());
  last.reset();
  EXPECT_TRUE(rt::test_support::eventually([&] { return ended2.load(); }));
}

// The private temporary directory is the state's own: one state sweeps the
// old files once, on its first use, and the next state (the next run) again.
TEST(AppStatePrivateTmp, EachStateSweepsOnItsFirstUseOnly) {
  quillory_testing::TempDir run;
  quillory_testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", run.path().string());
  const auto put_old = [](const fs::path& p) {
    std::ofstream(p) << "old";
    fs::last_write_time(p, fs::file_time_type::clock::now() - private_tmp::kSweepAge - std::chrono::hours(1));
  };
  AppState first;
  const auto dir = first.private_tmp.dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, run.path() / "quillory");
  put_old(*dir / "video-0123456789abcdef.sdp");
  ASSERT_TRUE(first.private_tmp.dir());
  EXPECT_TRUE(fs::exists(*dir / "video-0123456789abcdef.sdp"));
  AppState second;
  const auto again = second.private_tmp.dir();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *dir);
  EXPECT_FALSE(fs::exists(*dir / "video-0123456789abcdef.sdp"));
}

TEST(ConnInfo, AdmittedAtRevisionOneAndOnlyRealChangesRaiseIt) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  auto c = ConnInfo::admitted("peer-1", false, true, at);
  EXPECT_EQ(c.peer, "peer-1");
  EXPECT_EQ(c.since_ms, 1'700'000'000'123u);
  EXPECT_EQ(c.revision, 1u);
  EXPECT_EQ(c.mode, ConnMode::Remote);
  EXPECT_FALSE(c.view_only);
  EXPECT_TRUE(c.no_files);
  ASSERT_NE(c.changed, nullptr);
  EXPECT_FALSE(c.set_view_only(false));
  EXPECT_EQ(c.revision, 1u);
  EXPECT_TRUE(c.set_view_only(true));
  EXPECT_EQ(c.revision, 2u);
  c.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(c.set_view_only(false));
  EXPECT_EQ(c.revision, std::numeric_limits<std::uint64_t>::max());
  const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  EXPECT_EQ(ConnInfo::admitted("p", false, false, before_epoch).since_ms, 0u);
}

TEST(ConnInfo, ModeIsWrittenByItsName) {
  EXPECT_EQ(json::write(ConnMode::Remote), R"("remote")");
  EXPECT_EQ(json::write(ConnMode::Game), R"("game")");
  EXPECT_EQ(json::read<ConnMode>(R"("game")").value(), ConnMode::Game);
  EXPECT_EQ(static_cast<int>(ConnMode::Remote), 0);
  EXPECT_EQ(static_cast<int>(ConnMode::Game), 1);
}

TEST(Restream, TagsAreTheVariantIndex) {
  EXPECT_EQ(Restream(restream::Resolution{1280, 720}).index(), 0u);
  EXPECT_EQ(Restream(restream::Encoder{"vaapi"}).index(), 1u);
  EXPECT_EQ(Restream(restream::Codec{"h265"}).index(), 2u);
  EXPECT_EQ(Restream(restream::Fps{30}).index(), 3u);
  EXPECT_EQ(Restream(restream::Bitrate{8000}).index(), 4u);
  EXPECT_EQ(Restream(restream::Quality{wire::QualityPref::Quality}).index(), 5u);
  EXPECT_EQ(Restream(restream::Audio{true, false}).index(), 6u);
  EXPECT_EQ(Restream(restream::Monitor{1}).index(), 7u);
  EXPECT_EQ(Restream(restream::Window{std::nullopt}).index(), 8u);
  EXPECT_EQ(Restream(restream::Adapt{true, 1920, 1080}).index(), 9u);
}

TEST(PlaySession, StartsWithItsChannelsAndNothingElse) {
  auto [tx, rx] = rt::Channel<wire::InputEvent>::bounded(4);
  auto play = test_play(tx);
  EXPECT_TRUE(play.input_tx.try_send(wire::InputEvent(wire::event::Char{U'a'})).has_value());
  EXPECT_TRUE(play.alive->load());
  EXPECT_FALSE(play.render_child.has_child());
  EXPECT_FALSE(play.sdp_path.has_value());
  EXPECT_TRUE(play.sdp_files->value.empty());
  EXPECT_EQ(play.render_codec->value, "");
  EXPECT_EQ(play.render_seed->value, RenderSeed{});
  EXPECT_EQ(play.render_seed->value.pacing, Pacing::Unset);
  EXPECT_EQ(play.reader_id, nullptr);
  EXPECT_EQ(play.respawn_lock->available(), 1u);
  EXPECT_EQ(play.revision, 0u);
  EXPECT_FALSE(play.view_only);
  // A copied seed carries all three values.
  RenderSeed seed{.fit_mode = "contain", .view_rect = ViewRect{1, 2, 3, 4}, .pacing = Pacing::On};
  RenderSeed copy = seed;
  EXPECT_EQ(copy, seed);
}

TEST(ChatHistory, KeepsTheNewestLines) {
  AppState s;
  for (std::size_t i = 0; i < kChatHistoryLimit + 3; ++i)
    append_chat(s, ChatLine{.peer = "p", .text = std::to_string(i), .sent = i % 2 == 0});
  std::lock_guard lock(s.chat_history_mu);
  ASSERT_EQ(s.chat_history.size(), kChatHistoryLimit);
  EXPECT_EQ(s.chat_history.front().text, "3");
  EXPECT_EQ(s.chat_history.back().text, std::to_string(kChatHistoryLimit + 2));
}

asio::awaitable<void> hold_plays_across_wait(AppState* s, rt::Semaphore* go) {
  std::lock_guard lock(s->plays_mu);
  auto permit = co_await go->acquire();
}

TEST(AppStateLockRule, AMemberLockHeldAcrossACoAwaitIsReported) {
  ASSERT_TRUE(rt::lock_check_enabled());
  LockRuleRecorder breaches;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "st"});
  AppState s;
  rt::Semaphore go(0);
  auto task = rt::spawn(runtime, hold_plays_across_wait(&s, &go), "hold");
  ASSERT_TRUE(rt::test_support::eventually([&] { return go.waiting() == 1; }));
  EXPECT_TRUE(
      rt::test_support::eventually([&] { return breaches.count(LockRuleBreach::HeldAfterHandler) > 0; }));
  go.add_permits(1);
  runtime.block_on(task.join()).value();
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
}

TEST(AppStateLockRule, TwoMemberLocksOnOneThreadAreReported) {
  ASSERT_TRUE(rt::lock_check_enabled());
  LockRuleRecorder breaches;
  AppState s;
  {
    std::lock_guard one(s.peer_profiles_mu);
    EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
    std::lock_guard two(s.connections_mu);
    EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 1);
  }
  {
    std::lock_guard one(s.plays_mu);
    (void)s.one_time_password.get();  // the password's lock is a member lock too
  }
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 2);
  // One after the other is the rule kept.
  { std::lock_guard one(s.peer_profiles_mu); }
  { std::lock_guard two(s.peer_ids_mu); }
  { std::lock_guard three(s.connections_mu); }
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 2);
}

}  // namespace
}  // namespace quillory::state
