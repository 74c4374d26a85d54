// One session side's file steps over the lossy session link: a scripted
// sender on side a, the Inbox on side b, the real session encoding between.

#include "app/shared/files/inbox.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <mutex>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/lossy_link.h"
#include "testing/mountns.h"
#include "testing/require.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"

namespace quillory::files::receive {
namespace {

using namespace std::chrono_literals;
using quillory_testing::FileSender;
using quillory_testing::LinkProfile;
using quillory_testing::LossyLink;
using quillory_testing::random_bytes;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 30s, 2ms); }

using Events = quillory_testing::UiEvents;

// The Inbox of side b and the sender of side a over one link.
class InboxOverLink {
 public:
  InboxOverLink(rt::Runtime& runtime, LossyLink::Options options, const fs::path& saves, const fs::path& spool,
                rt::Clock* clock = &rt::system_clock()) {
    link_.emplace(runtime.executor(), options);
    inbox_.emplace(InboxEnv{
        .peer = "Desk",
        .emit = [to = events_](std::string_view n, std::string p) { to->add(n, std::move(p)); },
        .offer = [tx = link_->b_sender()](wire::DataMsg m) mutable { (void)tx.try_send(std::move(m)); },
        .clipboard_seen = {},
        .clipboard_claim = {},
        .may_save = {},
        .announce_begin = true,
        .session_sid = 42,
        .save_dir = saves,
        .spool = SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool},
        .saves = &quillory_testing::save_limiter(),
        .limits = {},
        .executor = runtime.executor(),
        .clock = clock,
    });
    sender_.emplace(runtime.executor(), link_->a_sender(), *clock);
    link_->start([this](wire::DataMsg m) { sender_->on_msg(std::move(m)); },
                 [this](wire::DataMsg m) { to_inbox(std::move(m)); });
  }
  // Ends the link: nothing more arrives on either side.
  void stop() { link_.reset(); }

  FileSender& sender() { return *sender_; }
  LossyLink& link() { return *link_; }
  Inbox& inbox() { return *inbox_; }

 private:
  // A save runs on a blocking thread and may still emit (the session note
  // after "file-recv") when the test is done with this object: the events
  // live as long as the last job that may add to them.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();

 public:
  Events& events = *events_;

 private:
  void to_inbox(wire::DataMsg m) {
    std::visit(quillory_base::Overload{
                   [&](wire::data::FileBegin& b) { inbox_->on_begin(b); },
                   [&](wire::data::FileChunk& c) { inbox_->on_chunk(std::move(c)); },
                   [&](wire::data::FileEnd& e) { inbox_->on_end(e); },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(m));
  }

  // Declared so that the link, which calls into both, goes first.
  std::optional<Inbox> inbox_;
  std::optional<FileSender> sender_;
  std::optional<LossyLink> link_;
};

class InboxTest : public ::testing::Test {
 protected:
  void TearDown() override { quillory_testing::expect_spools_released({spool.path(), saves.path()}); }

  // `e` with the fixture's folders, runtime and clock; the hooks are the test's.
  InboxEnv env(InboxEnv e) {
    e.save_dir = saves.path();
    e.spool = SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()};
    e.executor = runtime.executor();
    e.clock = &rt::system_clock();
    e.saves = &limiter;
    return e;
  }

  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  SaveLimiter& limiter = quillory_testing::save_limiter();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "inbox"}};
};

TEST_F(InboxTest, AFileCrossesALossyLinkWholeAndIsReportedOnce) {
  struct Case {
    const char* name;
    LossyLink::Options options;
  };
  const std::vector<Case> cases = {
      {"clean", {}},
      {"lossy", {.a_to_b = {.drop = 0.05, .duplicate = 0.03, .reorder = 0.05}, .b_to_a = {.drop = 0.05}}},
      {"lossy and sealed",
       {.a_to_b = {.drop = 0.03, .duplicate = 0.02, .reorder = 0.03}, .b_to_a = {.drop = 0.03}, .sealed = true}},
  };
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const auto content = random_bytes(300'000, id);
    InboxOverLink side(runtime, c.options, saves.path(), spool.path());
    side.sender().send_file(id, "photo.jpg", content);
    ASSERT_TRUE(eventually([&] { return !side.events.named("file-recv").empty(); }));
    side.stop();
    const auto recv = side.events.named("file-recv");
    ASSERT_EQ(recv.size(), 1u) << recv.back().dump();
    EXPECT_EQ(recv[0]["ok"], true);
    EXPECT_EQ(recv[0]["bytes"], content.size());
    EXPECT_EQ(recv[0]["peer"], "Desk");
    EXPECT_EQ(recv[0]["xferId"], id);
    const std::string saved_name = recv[0]["name"];
    EXPECT_EQ(quillory_testing::slurp(saves.path() / saved_name), std::string(content.begin(), content.end()));
    ASSERT_EQ(side.events.named("session").size(), 1u);
    EXPECT_EQ(side.events.named("session")[0]["detail"], saved_name + " \u00b7 300000 B");
    EXPECT_EQ(side.events.named("file-begin").size(), 1u);
    EXPECT_FALSE(side.events.named("file-progress").empty());
    fs::remove(saves.path() / saved_name);
  }
}

TEST_F(InboxTest, ACompleteFileWhoseTwoEndsAreLostIsSavedOneSecondAfterItsLastChunk) {
  rt::ManualClock clock;
  const auto content = random_bytes(50'000, 7);
  const std::uint32_t chunks = FileSender::chunks_of(content.size());
  InboxOverLink side(runtime, {.clock = &clock}, saves.path(), spool.path(), &clock);
  side.sender().send_file(7, "notes.txt", content, /*with_ends=*/false);
  ASSERT_TRUE(eventually([&] {  // the sender's pacing waits on the clock
    clock.advance(1ms);
    return side.sender().acked(7) == chunks;
  }));  // the sender now reports success
  side.link().blackout(LossyLink::Side::A, 1h);
  side.sender().send_ends(7);
  ASSERT_TRUE(eventually([&] { return side.sender().idle(); }));
  EXPECT_TRUE(side.events.named("file-recv").empty());
  ASSERT_TRUE(eventually([&] {
    clock.advance(100ms);
    return !side.events.named("file-recv").empty();
  }));
  const auto recv = side.events.named("file-recv");
  EXPECT_EQ(recv[0]["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "notes.txt"), std::string(content.begin(), content.end()));
  EXPECT_EQ(side.sender().resends(), 0u);
}

TEST_F(InboxTest, AChunkHeldBackByTheAcknowledgementSpacingIsAcknowledgedWhenTheIntervalIsOver) {
  // A sender whose window is full sends nothing until it hears: the last
  // chunks before that pause must still be acknowledged.
  rt::ManualClock clock;
  std::mutex mu;
  std::vector<wire::data::FileAck> acks;
  InboxEnv e = env({.peer = "Desk", .offer = [&](wire::DataMsg m) {
                      std::lock_guard lock(mu);
                      if (auto* a = std::get_if<wire::data::FileAck>(&m)) acks.push_back(*a);
                    }});
  e.clock = &clock;
  Inbox inbox(std::move(e));
  auto acked = [&] {
    std::lock_guard lock(mu);
    return acks.size();
  };
  inbox.on_begin({.id = 9, .name = "a.bin", .size = 30, .chunks = 3});
  ASSERT_EQ(acked(), 1u);
  clock.advance(5ms);
  inbox.on_chunk({.id = 9, .index = 0, .data = std::vector<std::uint8_t>(10, 'a')});
  inbox.on_chunk({.id = 9, .index = 1, .data = std::vector<std::uint8_t>(10, 'b')});
  EXPECT_EQ(acked(), 1u);  // spaced: not yet
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(20ms);
  ASSERT_TRUE(eventually([&] { return acked() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(acks[1], (wire::data::FileAck{.id = 9, .got = 2, .high = 1, .missing = {}}));
}

TEST_F(InboxTest, ALostAnnouncementIsRepeatedBeforeAnyChunkGoes) {
  struct Case {
    const char* name;
    LinkProfile to_receiver;
    LinkProfile to_sender;
  };
  const std::vector<Case> cases = {
      {"first FileBegin lost", {.blackouts = {{.from = 0ms, .until = 1ms}}}, {}},
      {"first FileAck lost", {}, {.blackouts = {{.from = 0ms, .until = 1ms}}}},
      // No answer to either: the file goes unacknowledged, in JSON chunks.
      {"both FileBegin lost", {.blackouts = {{.from = 0ms, .until = 500ms}}}, {}},
  };
  std::uint32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    rt::ManualClock clock;
    const auto content = random_bytes(20'000, id);
    InboxOverLink side(runtime, {.a_to_b = c.to_receiver, .b_to_a = c.to_sender, .clock = &clock}, saves.path(),
                       spool.path(), &clock);
    side.sender().send_file(id, "memo.txt", content);
    ASSERT_TRUE(eventually([&] {  // the probe and the pacing wait on the clock
      clock.advance(2ms);
      return !side.events.named("file-recv").empty();
    }));
    side.stop();
    const auto recv = side.events.named("file-recv");
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0]["ok"], true);
    const std::string saved_name = recv[0]["name"];
    EXPECT_EQ(saved_name, "memo.txt");
    EXPECT_EQ(quillory_testing::slurp(saves.path() / saved_name), std::string(content.begin(), content.end()));
    fs::remove(saves.path() / saved_name);
  }
}

TEST_F(InboxTest, ATransferWhoseSenderFallsSilentIsReportedFailedOnceAtTheIdleLimit) {
  rt::ManualClock clock;
  Events events;
  InboxEnv e = env({.peer = "Desk", .emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); }});
  e.clock = &clock;
  Inbox inbox(std::move(e));
  inbox.on_begin({.id = 5, .name = "quiet.bin", .size = 30, .chunks = 3});
  inbox.on_chunk({.id = 5, .index = 0, .data = std::vector<std::uint8_t>(10, 'q')});
  // The owed acknowledgement first, then the idle limit.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(kIdleLimit - 1ms);
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  EXPECT_TRUE(events.named("file-recv").empty());
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !events.named("file-recv").empty(); }));
  EXPECT_EQ(events.named("file-recv")[0].dump(),
            R"({"bytes":0,"name":"quiet.bin","ok":false,"peer":"Desk","xferId":5})");
  EXPECT_EQ(inbox.open(), 0u);
  // Its late messages are stale: no second word.
  inbox.on_chunk({.id = 5, .index = 1, .data = std::vector<std::uint8_t>(10, 'q')});
  inbox.on_end({.id = 5});
  clock.advance(kIdleLimit);
  EXPECT_EQ(inbox.open(), 0u);
  EXPECT_EQ(events.named("file-recv").size(), 1u);
}

TEST_F(InboxTest, AnEndOfAWholeTransferIsAnsweredWithItsFinalAcknowledgementEachTime) {
  // A sender that lost the completing acknowledgement asks again with
  // FileEnd; it must hear the same answer however often it asks.
  Events events;
  std::mutex mu;
  std::vector<wire::DataMsg> offered;
  Inbox inbox(env({.peer = "Desk",
                   .emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); },
                   .offer = [&](wire::DataMsg m) {
                     std::lock_guard lock(mu);
                     offered.push_back(std::move(m));
                   }}));
  auto take = [&] {
    std::lock_guard lock(mu);
    return std::exchange(offered, {});
  };
  inbox.on_begin({.id = 6, .name = "whole.txt", .size = 4, .chunks = 2});
  inbox.on_chunk({.id = 6, .index = 0, .data = {'a', 'b'}});
  inbox.on_chunk({.id = 6, .index = 1, .data = {'c', 'd'}});
  take();
  const wire::DataMsg final_ack(wire::data::FileAck{.id = 6, .got = 2, .high = 1, .missing = {}});
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    inbox.on_end({.id = 6});
    EXPECT_EQ(take(), std::vector<wire::DataMsg>{final_ack});
  }
  ASSERT_TRUE(eventually([&] { return !events.named("file-recv").empty(); }));
  EXPECT_EQ(events.named("file-recv").size(), 1u);
  EXPECT_EQ(events.named("file-recv")[0]["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "whole.txt"), "abcd");
}

// A peer may name a file with every byte a folder entry holds: such a file
// is saved under its own name, inside the folder, with nothing beside it.
TEST_F(InboxTest, APeersNameOfTheLongestEntryIsSavedAsSent) {
  std::uint32_t id = 400;
  for (const std::string& name : {std::string(246, 'n') + ".bin", std::string(251, 'm') + ".bin",
                                  "../" + std::string(252, 'p')}) {
    SCOPED_TRACE(name.size());
    ++id;
    const auto content = random_bytes(5'000, id);
    InboxOverLink side(runtime, {}, saves.path(), spool.path());
    side.sender().send_file(id, name, content);
    ASSERT_TRUE(eventually([&] { return !side.events.named("file-recv").empty(); }));
    side.stop();
    const auto recv = side.events.named("file-recv");
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0]["ok"], true) << recv[0].dump();
    const std::string expected = name.starts_with("../") ? name.substr(3) : name;
    EXPECT_EQ(recv[0]["name"], expected);
    EXPECT_EQ(quillory_testing::slurp(saves.path() / expected), std::string(content.begin(), content.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(saves.path()), {}), 1);
    fs::remove(saves.path() / expected);
  }
}

// A clipboard pull that waits for one transfer id.
class RecordingClaim final : public Claim {
 public:
  void finish(std::optional<DiskChunks> spool, std::uint64_t bytes) override {
    std::string content;
    if (spool) {
      auto order = spool->read_chunks();
      for (const auto& c : order ? *order : std::vector<DiskChunk>{}) {
        std::vector<std::uint8_t> part;
        if (spool->read_chunk(c, part)) content.append(part.begin(), part.end());
      }
    }
    std::lock_guard lock(mu);
    finished.emplace_back(spool.has_value(), bytes, std::move(content));
  }
  std::mutex mu;
  std::vector<std::tuple<bool, std::uint64_t, std::string>> finished;  // guarded by mu
};

TEST_F(InboxTest, AClaimedTransferGoesToItsPullWithoutProgressOrSave) {
  auto claim = std::make_shared<RecordingClaim>();
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> seen;
  Events events;
  Inbox inbox(env({
      .peer = "Desk",
      .emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); },
      .offer = [](wire::DataMsg) {},
      .clipboard_seen =
          [&](std::uint32_t id, std::optional<std::uint64_t> bytes) {
            std::lock_guard lock(mu);
            seen.emplace_back(id, bytes);
            return id == 9;
          },
      .clipboard_claim = [&](std::uint32_t id) -> std::shared_ptr<Claim> { return id == 9 ? claim : nullptr; },
      .may_save = {},
      .announce_begin = true,
      .session_sid = std::nullopt,
  }));
  for (std::uint32_t id : {9u, 10u}) {
    inbox.on_begin({.id = id, .name = "clip.png", .size = 4, .chunks = 2});
    inbox.on_chunk({.id = id, .index = 0, .data = {'a', 'b'}});
    inbox.on_chunk({.id = id, .index = 1, .data = {'c', 'd'}});
    inbox.on_end({.id = id});
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(claim->mu);
    return !claim->finished.empty() && !events.named("file-recv").empty();
  }));
  {
    std::lock_guard lock(claim->mu);
    EXPECT_EQ(claim->finished, (std::vector<std::tuple<bool, std::uint64_t, std::string>>{{true, 4, "abcd"}}));
  }
  // Only the other transfer shows: its begin, its progress, its save.
  for (const char* name : {"file-begin", "file-progress", "file-recv"}) {
    SCOPED_TRACE(name);
    for (const auto& e : events.named(name)) EXPECT_EQ(e["xferId"], 10);
  }
  EXPECT_EQ(events.named("file-recv").size(), 1u);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "clip.png"), "abcd");
  {
    std::lock_guard lock(mu);
    const std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> expected = {
        {9, std::nullopt}, {9, 2}, {9, 4}, {10, std::nullopt}, {10, 2}, {10, 4}};
    EXPECT_EQ(seen, expected);  // the begin, then the bytes of every accepted chunk
  }
}

TEST_F(InboxTest, AnIncompleteClaimedTransferOrOneWithoutAPermitGivesThePullNothing) {
  auto claim = std::make_shared<RecordingClaim>();
  rt::ManualClock clock;
  InboxEnv e = env({
      .peer = "Desk",
      .emit = {},
      .offer = {},
      .clipboard_seen = [](std::uint32_t, std::optional<std::uint64_t>) { return true; },
      .clipboard_claim = [&](std::uint32_t) -> std::shared_ptr<Claim> { return claim; },
      .may_save = {},
      .announce_begin = false,
      .session_sid = std::nullopt,
  });
  e.clock = &clock;
  Inbox inbox(std::move(e));
  // Never begun: its end waits for the announcement, and without one the
  // idle limit closes it incomplete.
  inbox.on_chunk({.id = 1, .index = 0, .data = {'x'}});
  inbox.on_end({.id = 1});
  clock.wait_for_timers(1);
  clock.advance(kIdleLimit);
  // Its hand-over holds a permit until the claim has it and the job is gone.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(claim->mu);
    return claim->finished.size() == 1 && limiter.available() == kSaves;
  }));
  // Complete, but every permit is taken.
  std::vector<rt::Permit> permits;
  while (auto p = limiter.slot()) permits.push_back(std::move(*p));
  inbox.on_begin({.id = 2, .name = "a", .size = 1, .chunks = 1});
  inbox.on_chunk({.id = 2, .index = 0, .data = {'y'}});
  inbox.on_end({.id = 2});
  // The permits stay taken until the claim has its answer: the hand-over runs
  // on its own after on_end returns.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(claim->mu);
    return claim->finished.size() == 2;
  }));
  permits.clear();
  std::lock_guard lock(claim->mu);
  EXPECT_EQ(claim->finished, (std::vector<std::tuple<bool, std::uint64_t, std::string>>{{false, 1, ""}, {false, 0, ""}}));
}

TEST_F(InboxTest, EverySavePermitTakenReportsTheFileNotSaved) {
  Events events;
  Inbox inbox(env({.peer = "Desk", .emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); }}));
  std::vector<rt::Permit> permits;
  while (auto p = limiter.slot()) permits.push_back(std::move(*p));
  inbox.on_begin({.id = 4, .name = "b", .size = 1, .chunks = 1});
  inbox.on_chunk({.id = 4, .index = 0, .data = {'z'}});
  inbox.on_end({.id = 4});
  ASSERT_EQ(events.named("file-recv").size(), 1u);
  EXPECT_EQ(events.named("file-recv")[0].dump(), R"({"bytes":0,"name":"b","ok":false,"peer":"Desk","xferId":4})");
  EXPECT_TRUE(fs::is_empty(saves.path()));
}

// The permits are those of the limiter the Inbox is given: another app's
// limiter with every permit taken holds back none of its saves.
TEST_F(InboxTest, TheSavePermitsAreThoseOfTheGivenLimiter) {
  std::vector<rt::Permit> permits;
  while (auto p = limiter.slot()) permits.push_back(std::move(*p));
  SaveLimiter other;
  Events events;
  InboxEnv e = env({.peer = "Desk", .emit = [&](std::string_view n, std::string p) { events.add(n, std::move(p)); }});
  e.saves = &other;
  Inbox inbox(std::move(e));
  inbox.on_begin({.id = 5, .name = "c", .size = 1, .chunks = 1});
  inbox.on_chunk({.id = 5, .index = 0, .data = {'w'}});
  inbox.on_end({.id = 5});
  ASSERT_TRUE(eventually([&] { return events.named("file-recv").size() == 1 && other.available() == kSaves; }));
  EXPECT_EQ(events.named("file-recv")[0]["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "c"), "w");
  EXPECT_EQ(limiter.available(), 0u);
}

// A full disk, as the spool folder or as the received-files folder: the
// transfer is reported not saved, nothing partial stays, and the next one
// is received.
TEST(InboxDiskFull, AFullFileSystemFailsTheTransferAndTheNextOneArrives) {
  QUILLORY_REQUIRE(::geteuid() == 0, "a mount namespace needs root");
  ASSERT_TRUE(quillory_testing::enter_private_mountns());
  for (bool spool_full : {true, false}) {
    SCOPED_TRACE(spool_full ? "spool folder full" : "received folder full");
    const fs::path small = "/tmp/small", roomy = "/tmp/roomy";
    ASSERT_TRUE(quillory_testing::mount_tmpfs(small, 0700, 1 << 20));
    ASSERT_TRUE(quillory_testing::mount_tmpfs(roomy, 0700));
    const fs::path spool_dir = spool_full ? small : roomy;
    const fs::path save_dir = spool_full ? roomy : small;
    {
      // The runtime's threads start inside the namespace and see its mounts.
      rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "full"}};
      InboxOverLink side(runtime, {}, save_dir, spool_dir);
      side.sender().send_file(1, "big.bin", random_bytes(3 << 20, 1));
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : side.events.named("file-recv"))
          if (e["name"] == "big.bin") return true;
        return false;
      }));
      ASSERT_TRUE(eventually([&] { return side.sender().idle(); }));
      const auto small_file = random_bytes(20'000, 2);
      side.sender().send_file(2, "small.bin", small_file);
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : side.events.named("file-recv"))
          if (e["xferId"] == 2) return true;
        return false;
      }));
      side.stop();
      for (const auto& e : side.events.named("file-recv")) {
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["ok"], e["xferId"] == 2);
        if (e["ok"] == false) EXPECT_EQ(e["bytes"], 0);
      }
      EXPECT_EQ(quillory_testing::slurp(save_dir / "small.bin"), std::string(small_file.begin(), small_file.end()));
      EXPECT_FALSE(fs::exists(save_dir / "big.bin"));
    }
    quillory_testing::expect_spools_released({small, roomy});
    ASSERT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(::umount2(roomy.c_str(), MNT_DETACH), 0);
  }
}

}  // namespace
}  // namespace quillory::files::receive
