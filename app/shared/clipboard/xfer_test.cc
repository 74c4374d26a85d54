// The claim table: expectations, markers and their pruning, the session
// test, the answers of Claim::finish, and claimed transfers arriving over a
// lossy link at a real Inbox.

#include "app/shared/clipboard/xfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shared/clipboard/exchange_test_support.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::clipboard::xfer {
namespace {

using namespace std::chrono_literals;
using quillory_testing::FileSender;
using quillory_testing::random_bytes;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 60s, 2ms); }

class XferTest : public ::testing::Test {
 protected:
  void TearDown() override { quillory_testing::expect_spools_released({spool.path(), saves.path()}); }

  // A spool holding `bytes` as one chunk.
  files::DiskChunks spool_of(const std::string& bytes) {
    files::DiskChunks chunks(files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()});
    EXPECT_TRUE(chunks.insert(0, std::vector<std::uint8_t>(bytes.begin(), bytes.end())).has_value());
    return chunks;
  }

  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  rt::ManualClock clock;
  file_send::Service sends;  // the pair's, outliving the runtime's sends
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "xfer"}};
};

TEST_F(XferTest, FinishAnswersTheFirstFailingCheckOrTheSavedPath) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::uint64_t limit;
    bool with_spool;
    std::string bytes;
    fs::path dir;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"no spool", 5, 5, false, "hello", saves.path(), std::unexpected("the transfer was not complete")},
      {"the size error wins over the limit", 3, 3, true, "hello", saves.path(),
       std::unexpected("the size is wrong (5 bytes, not 3)")},
      {"a manifest over its limit", std::nullopt, 4, true, "hello", saves.path(),
       std::unexpected("the item is too large")},
      {"a folder that is not there", 5, 5, true, "hello", saves.path() / "missing",
       std::unexpected("the file could not be saved")},
      {"saved", 5, 5, true, "hello", saves.path(), saves.path() / "part.bin"},
  };
  Slots slots(clock);
  std::uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending = slots.expect(tx, ++id, c.dir, "part.bin", c.size, c.limit);
    auto claim = slots.claim(tx, id);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim->stale());
    std::optional<files::DiskChunks> chunks;
    if (c.with_spool) chunks.emplace(spool_of(c.bytes));
    claim->finish(std::move(chunks), c.bytes.size());
    auto answer = pending.rx.try_recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
  }
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "part.bin"), "hello");
  fs::remove(saves.path() / "part.bin");
}

TEST_F(XferTest, AGivenUpIdIsSeenAndItsClaimIsStaleUntilTheMarkerExpires) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  Slots slots(clock);
  std::shared_ptr<Activity> activity;
  {
    Pending pending = slots.expect(tx, 7, saves.path(), "x", 1, 1);
    activity = pending.activity;
    EXPECT_TRUE(slots.seen(7, 0));
    EXPECT_NE(activity->last.load(), 0u);
  }
  EXPECT_FALSE(slots.seen(8, 0));
  clock.advance(1s);
  const auto last = activity->last.load();
  EXPECT_TRUE(slots.seen(7, 100));  // a marker: seen, nothing noted
  EXPECT_EQ(activity->last.load(), last);
  EXPECT_EQ(activity->received.load(), 0u);
  auto stale = slots.claim(tx, 7);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale());
  stale->finish(spool_of("late"), 4);  // thrown away
  clock.advance(598s);
  EXPECT_TRUE(slots.claim(tx, 7));  // 599 s
  clock.advance(1s);
  EXPECT_TRUE(slots.seen(7, 0));  // seen does not prune
  EXPECT_FALSE(slots.claim(tx, 7));  // claim does: 600 s
  EXPECT_FALSE(slots.seen(7, 0));
}

TEST_F(XferTest, AnotherSessionsTransferIsNotClaimedAndTheExpectationStays) {
  auto logs = quillory_testing::capture_logs("quillory_app::clipboard");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  auto [other, other_rx] = rt::Channel<wire::DataMsg>::bounded(4);
  Slots slots(clock);
  Pending pending = slots.expect(tx, 9, saves.path(), "x", std::nullopt, 10);
  logs->take();
  EXPECT_FALSE(slots.claim(other, 9));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"clipboard: a transfer from another session, ignored (xfer: 9)"}));
  EXPECT_FALSE(slots.expects(other, 9));
  EXPECT_TRUE(slots.expects(tx, 9));
  auto mine = slots.claim(tx, 9);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->stale());
  EXPECT_FALSE(slots.expects(tx, 9));  // claimed now
}

TEST_F(XferTest, AClosedSessionsExpectationGoesAtTheNextOperationAndItsPullSeesTheReplyClosed) {
  Slots slots(clock);
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  std::optional<Pending> pending = slots.expect(tx, 11, saves.path(), "x", 1, 1);
  {
    auto [gone, gone_rx] = rt::Channel<wire::DataMsg>::bounded(4);
    Pending lost = slots.expect(gone, 12, saves.path(), "x", 1, 1);
    gone_rx.close();
    EXPECT_TRUE(slots.seen(12, 0));  // seen does not prune
    Pending next = slots.expect(tx, 13, saves.path(), "y", 1, 1);
    EXPECT_EQ(lost.rx.try_recv().error(), rt::OneshotError::Closed);
    EXPECT_FALSE(slots.seen(12, 0));
  }
  // The session of a pull whose senders are all gone.
  auto [only, only_rx] = rt::Channel<wire::DataMsg>::bounded(4);
  Pending orphan = slots.expect(only, 14, saves.path(), "x", 1, 1);
  { auto drop = std::move(only); }
  EXPECT_EQ(slots.size(), 2u);  // 11 expected, 13 a marker; 12 and 14 pruned with their sessions
  EXPECT_EQ(orphan.rx.try_recv().error(), rt::OneshotError::Closed);
  EXPECT_EQ(pending->rx.try_recv().error(), rt::OneshotError::Empty);
}

// A transfer arriving under an expected, given-up or foreign id at a real
// Inbox behind a lossy link.
TEST_F(XferTest, TransfersUnderPullIdsReachThePullAreDiscardedOrSavedAsOrdinaryFiles) {
  using testing_support::ClipPair;
  auto logs = quillory_testing::capture_logs("quillory_app::clipboard");
  ClipPair pair(
      runtime, sends,
      {.link = {.a_to_b = {.drop = 0.03, .duplicate = 0.02, .reorder = 0.03}, .b_to_a = {.drop = 0.03}},
       .saves = saves.path(),
       .spool = spool.path(),
       .serve = false});
  FileSender sender(runtime.executor(), pair.a());
  pair.tap_a = [&sender](wire::DataMsg m) { sender.on_msg(std::move(m)); };
  quillory_testing::TempDir pulls;
  auto [elsewhere, elsewhere_rx] = rt::Channel<wire::DataMsg>::bounded(4);
  const auto bytes = random_bytes(20'000, 5);
  const std::string body(bytes.begin(), bytes.end());

  // A given-up id: nothing saved, nothing announced.
  { Pending given_up = pair.slots.expect(pair.b(), 501, pulls.path(), "late.bin", 20'000, 20'000); }
  // Another session's expectation: an ordinary file and a warning.
  Pending foreign = pair.slots.expect(elsewhere, 502, pulls.path(), "foreign.bin", 20'000, 20'000);
  // This session's: saved where the pull asked.
  Pending mine = pair.slots.expect(pair.b(), 503, pulls.path(), "mine.bin", 20'000, 20'000);
  logs->take();
  sender.send_file(501, "late.bin", bytes);
  sender.send_file(502, "foreign.bin", bytes);
  sender.send_file(503, "mine.bin", bytes);
  ASSERT_TRUE(eventually([&] { return !pair.b_events.named("file-recv").empty(); }));
  std::optional<Answer> answer;  // sent once the file is saved
  ASSERT_TRUE(eventually([&] {
    if (auto got = mine.rx.try_recv()) answer = std::move(*got);
    return answer.has_value();
  }));
  EXPECT_EQ(*answer, Answer(pulls.path() / "mine.bin"));
  EXPECT_EQ(quillory_testing::slurp(pulls.path() / "mine.bin"), body);
  const auto recv = pair.b_events.named("file-recv");
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0]["name"], "foreign.bin");
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "foreign.bin"), body);
  // An id that some pull expects makes no ordinary begin or progress, on
  // any session; only its end decides.
  EXPECT_TRUE(pair.b_events.named("file-begin").empty());
  EXPECT_TRUE(pair.b_events.named("file-progress").empty());
  ASSERT_TRUE(eventually([&] { return sender.idle(); }));
  EXPECT_FALSE(fs::exists(pulls.path() / "late.bin"));
  EXPECT_FALSE(fs::exists(saves.path() / "late.bin"));
  const auto lines = logs->take();
  EXPECT_NE(std::ranges::find(lines, "clipboard: a transfer from another session, ignored (xfer: 502)"), lines.end());
  fs::remove(saves.path() / "foreign.bin");
}

}  // namespace
}  // namespace quillory::clipboard::xfer
