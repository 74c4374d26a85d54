// Pulls over a lossy link between two real Inboxes with the real file
// sender serving the offers: whole trees, silent and stalling offerers,
// refused transfers and their retry, cancels and failures with their
// clean-up; and the pull folders.

#include "app/shared/clipboard/pull.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "app/shared/clipboard/exchange_test_support.h"
#include "app/shared/files/save.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::clipboard::pull {
namespace {

using namespace std::chrono_literals;
using testing_support::ClipPair;
using testing_support::PairOptions;
namespace wire = quillory_core::service::wire;
namespace data = wire::data;
using PathsResult = std::expected<std::vector<fs::path>, std::string>;
using PathResult = std::expected<fs::path, std::string>;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
  return quillory_testing::eventually(pred, limit, 2ms);
}
bool allow_all(const fs::path&) { return true; }

// Every file and folder below `root` by relative path: file contents, "/"
// for a folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : quillory_testing::slurp(e.path());
  }
  return out;
}

// A pull running as a task, its result kept.
template <class T>
struct Running {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::Task<void>> task;

  void start(rt::Runtime& runtime, boost::asio::awaitable<T> op) {
    task.emplace(rt::spawn(runtime,
                           [](boost::asio::awaitable<T> op, auto result, auto done) -> boost::asio::awaitable<void> {
                             *result = co_await std::move(op);
                             done->store(true);
                           }(std::move(op), result, done),
                           "pull"));
  }
  // Moves `clock` on a tick at a time while the pull waits, until it ends.
  // The pull waits when a timer within a tick is pending (the inboxes keep
  // timers far ahead while a transfer is open).
  void drive(rt::ManualClock& clock) {
    auto pull_waits = [&] {
      const auto next = clock.next_deadline();
      return next && *next <= clock.now() + kTick;
    };
    for (int steps = 0; steps < 1000 && !done->load(); ++steps) {
      ASSERT_TRUE(eventually([&] { return done->load() || pull_waits(); }, 30s));
      if (done->load()) break;
      clock.advance(kTick);
    }
    ASSERT_TRUE(eventually([&] { return done->load(); }, 30s));
  }
};

class PullTest : public ::testing::Test {
 protected:
  void TearDown() override {
    quillory_testing::expect_spools_released({spool.path(), saves.path()});
  }
  // An offer of `paths` stored on side a.
  std::uint32_t offer_files(ClipPair& pair, const std::vector<fs::path>& paths, std::uint64_t* total = nullptr) {
    auto p = offers::Prepared::files(paths, allow_all);
    EXPECT_TRUE(p.has_value()) << p.error();
    if (total) *total = p->total;
    return pair.offers->add(std::make_shared<const offers::Prepared>(std::move(*p)));
  }
  PairOptions lossy() {
    return {.link = {.a_to_b = {.drop = 0.02, .duplicate = 0.01, .reorder = 0.02}, .b_to_a = {.drop = 0.02}},
            .saves = saves.path(), .spool = spool.path()};
  }

  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  quillory_testing::TempDir source;
  quillory_testing::TempDir dest;
  quillory_testing::TempDir work;
  file_send::Service sends;  // the pairs', outliving the runtime's sends
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "pull"}};
};

TEST_F(PullTest, ATreeOfFoldersEmptyFilesUnicodeNamesAndThreeHundredFilesArrivesIdentical) {
  // The offered tree.
  const fs::path top = source.path() / "Proj\u00e9t \u65e5\u672c";
  fs::create_directories(top / "deep" / "deeper" / "deepest");
  fs::create_directories(top / "empty folder");
  ASSERT_TRUE(quillory_testing::put_file(top / "deep" / "deeper" / "deepest" / "\u00fcber.txt", "tief"));
  ASSERT_TRUE(quillory_testing::put_file(top / "deep" / "nothing.txt", ""));
  ASSERT_TRUE(quillory_testing::put_file(top / "big.bin", [] {
    auto b = quillory_testing::random_bytes(200'000, 3);
    return std::string(b.begin(), b.end());
  }()));
  fs::create_directories(top / "many");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(quillory_testing::put_file(top / "many" / ("f" + std::to_string(i) + ".txt"),
                                           std::string(static_cast<std::size_t>(i % 7) * 100, 'a' + i % 26)));
  }
  ASSERT_TRUE(quillory_testing::put_file(source.path() / ".hidden", ""));
  ASSERT_TRUE(quillory_testing::put_file(source.path() / "\U0001F600 smile.txt", "smile"));

  ClipPair pair(runtime, sends, lossy());
  std::uint64_t total = 0;
  const auto clip = offer_files(pair, {top, source.path() / ".hidden", source.path() / "\U0001F600 smile.txt"}, &total);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::mutex reports_mu;
  Pull p = pair.pull(clip, total);
  p.progress = std::make_shared<const ProgressFn>([&](std::uint64_t done, std::uint64_t of) {
    std::lock_guard lock(reports_mu);
    reports.emplace_back(done, of);
  });
  auto made = runtime.block_on(p.files(dest.path(), work.path()));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, (std::vector<fs::path>{dest.path() / top.filename(), dest.path() / ".hidden",
                                          dest.path() / "\U0001F600 smile.txt"}));
  auto want = tree(source.path());
  EXPECT_EQ(tree(dest.path()), want);
  EXPECT_TRUE(fs::is_empty(work.path()));  // the manifest is gone
  {
    std::lock_guard lock(reports_mu);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
  }
  // Claimed transfers make no ordinary events; none was saved as a file.
  EXPECT_TRUE(pair.b_events.named("file-begin").empty());
  EXPECT_TRUE(pair.b_events.named("file-progress").empty());
  EXPECT_TRUE(pair.b_events.named("file-recv").empty());
  // Empty files were made without a request: the manifest and 300 - 43 + 3 files were asked for.
  std::size_t nonempty = 0;
  for (const auto& [path, body] : want) nonempty += (body != "/" && !body.empty());
  std::set<std::uint32_t> indexes;
  for (const auto& a : pair.asked()) indexes.insert(a.get.index);
  EXPECT_EQ(indexes.size(), nonempty + 1);
}

TEST_F(PullTest, ASilentOffererGetsThreeRequestsAboutFourSecondsApartThenNoAnswer) {
  rt::ManualClock clock;
  ClipPair pair(runtime, sends,
                {.link = {}, .saves = saves.path(), .spool = spool.path(), .serve = false, .clock = &clock});
  Running<PathResult> running;
  const Pull p = pair.pull(3, 10);
  running.start(runtime, p.part(10, work.path(), "x.txt", 10, 0, 0));
  running.drive(clock);
  const auto ended = pair.slots.stamp();
  ASSERT_TRUE(running.result->has_value());
  EXPECT_EQ(**running.result, PathResult(std::unexpected("no answer from the other computer")));
  const auto asked = pair.asked();
  ASSERT_EQ(asked.size(), 3u);
  std::set<std::uint32_t> ids;
  for (const auto& a : asked) ids.insert(a.get.xfer);
  EXPECT_EQ(ids.size(), 3u);
  // The offerer stamps a request when it arrives, and the clock may move on a
  // tick while one is on its way: each gap is the pull's own, more than
  // kSilenceMs and at most a tick more, give or take that tick.
  const auto tick = static_cast<std::uint64_t>(kTick.count());
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const auto gap = asked[i].at - asked[i - 1].at;
    EXPECT_GT(gap + tick, kSilenceMs);
    EXPECT_LE(gap, kSilenceMs + 2 * tick);
  }
  EXPECT_GT(ended - asked[0].at, 3 * kSilenceMs);
  EXPECT_LE(ended - asked[0].at, 3 * (kSilenceMs + 2 * tick));
  EXPECT_EQ(pair.slots.size(), 3u);  // three markers: late answers are thrown away
}

TEST_F(PullTest, ATransferThatStopsSendingEndsThirtySecondsAfterItsLastChunkWithoutANewRequest) {
  rt::ManualClock clock;
  PairOptions options{.link = {}, .saves = saves.path(), .spool = spool.path(), .serve = false, .clock = &clock};
  ClipPair pair(runtime, sends, options);
  // The stall is counted from the chunk's arrival at the pulling side: the
  // clock may move on while the chunk is still on its way.
  std::atomic<std::uint64_t> answered_at{0};
  pair.on_get = [&](const data::ClipGet& get) {
    auto tx = pair.a();
    (void)tx.try_send(data::FileBegin{.id = get.xfer, .name = "x.bin", .size = 10'000, .chunks = 5});
    (void)tx.try_send(data::FileChunk{.id = get.xfer, .index = 0, .data = std::vector<std::uint8_t>(2048, 1)});
  };
  pair.tap_b = [&](const wire::DataMsg& m) {
    if (std::holds_alternative<data::FileChunk>(m)) answered_at = pair.slots.stamp();
  };
  Running<PathResult> running;
  const Pull p = pair.pull(3, 10'000);
  running.start(runtime, p.part(10'000, work.path(), "x.bin", 10'000, 0, 0));
  running.drive(clock);
  EXPECT_EQ(**running.result, PathResult(std::unexpected("the transfer stopped")));
  EXPECT_EQ(pair.asked().size(), 1u);
  const auto ended = pair.slots.stamp();
  ASSERT_NE(answered_at, 0u);
  EXPECT_GE(ended - answered_at, kStallMs);
  // The pull looks at its transfer once a tick, and the clock moves on for
  // the inboxes' own timers as well: on a loaded machine it can pass a tick
  // while the chunk goes from the link to the pull, and another while the
  // pull's end reaches this test.
  EXPECT_LE(ended - answered_at, kStallMs + 4 * kTick.count());
}

// On the real clock: the first request goes unanswered for kSilenceMs.
TEST_F(PullTest, TheFirstRequestsLateTransferIsDiscardedAndThePullTakesTheSecond) {
  auto options = lossy();
  options.serve = false;
  ClipPair pair(runtime, sends, options);
  quillory_testing::FileSender sender(runtime.executor(), pair.a());
  pair.tap_a = [&sender](wire::DataMsg m) { sender.on_msg(std::move(m)); };
  const auto second = quillory_testing::random_bytes(9'000, 2);
  std::vector<std::uint32_t> ids;  // only the link's task touches it
  pair.on_get = [&](const data::ClipGet& get) {
    ids.push_back(get.xfer);
    if (ids.size() != 2) return;
    sender.send_file(ids[0], "late.bin", quillory_testing::random_bytes(9'000, 1));
    sender.send_file(ids[1], "late.bin", second);
  };
  const Pull p = pair.pull(5, 9'000);
  auto got = runtime.block_on(p.part(9'000, dest.path(), "late.bin", 9'000, 0, 0));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(quillory_testing::slurp(*got), std::string(second.begin(), second.end()));
  ASSERT_TRUE(eventually([&] { return sender.idle(); }));
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(pair.b_events.named("file-recv").empty());
  EXPECT_TRUE(pair.b_events.named("file-begin").empty());
  EXPECT_TRUE(fs::is_empty(saves.path()));
}

TEST_F(PullTest, ATransferRefusedAsIncompleteIsAskedForAgainAndTheRetrySucceeds) {
  ClipPair pair(runtime, sends, lossy());
  ASSERT_TRUE(quillory_testing::put_file(source.path() / "a.txt", "retried"));
  const auto clip = offer_files(pair, {source.path() / "a.txt"});
  // No save permit while the first transfer ends: it is refused.
  std::vector<rt::Permit> permits;
  while (auto permit = quillory_testing::save_limiter().slot()) permits.push_back(std::move(*permit));
  Running<PathResult> running;
  const Pull p = pair.pull(clip, 7);
  running.start(runtime, p.part(7, dest.path(), "a.txt", 7, 0, 0));
  ASSERT_TRUE(eventually([&] { return pair.asked().size() >= 2 || running.done->load(); }));
  permits.clear();
  ASSERT_TRUE(eventually([&] { return running.done->load(); }));
  ASSERT_TRUE(running.result->has_value());
  ASSERT_TRUE((*running.result)->has_value()) << (*running.result)->error();
  EXPECT_EQ(***running.result, dest.path() / "a.txt");
  EXPECT_EQ(quillory_testing::slurp(dest.path() / "a.txt"), "retried");
}

TEST_F(PullTest, AnExistingTopLevelFolderGivesANumberedFolder) {
  ClipPair pair(runtime, sends, lossy());
  fs::create_directories(source.path() / "Docs");
  ASSERT_TRUE(quillory_testing::put_file(source.path() / "Docs" / "a.txt", "new"));
  fs::create_directories(dest.path() / "Docs");
  ASSERT_TRUE(quillory_testing::put_file(dest.path() / "Docs" / "a.txt", "old"));
  const auto clip = offer_files(pair, {source.path() / "Docs"});
  auto made = runtime.block_on(pair.pull(clip).files(dest.path(), work.path()));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, (std::vector<fs::path>{dest.path() / "Docs (1)"}));
  EXPECT_EQ(quillory_testing::slurp(dest.path() / "Docs (1)" / "a.txt"), "new");
  EXPECT_EQ(quillory_testing::slurp(dest.path() / "Docs" / "a.txt"), "old");
}

TEST_F(PullTest, ACancelInTheThirdFileRemovesTheFirstTwoItems) {
  ClipPair pair(runtime, sends, lossy());
  std::vector<fs::path> paths;
  for (std::string name : {"one", "two", "three"}) {
    fs::create_directories(source.path() / name);
    ASSERT_TRUE(quillory_testing::put_file(source.path() / name / "f.txt", std::string(5000, name[0])));
    paths.push_back(source.path() / name);
  }
  std::uint64_t total = 0;
  const auto clip = offer_files(pair, paths, &total);
  Pull p = pair.pull(clip, total);
  // The cancel comes while the third file is asked for.
  auto cancel = p.cancel;
  p.progress = std::make_shared<const ProgressFn>([cancel](std::uint64_t done, std::uint64_t) {
    if (done >= 10'000) cancel->store(true);
  });
  auto made = runtime.block_on(p.files(dest.path(), work.path()));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "cancelled");
  EXPECT_TRUE(fs::is_empty(dest.path()));
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// A scripted offerer that answers the manifest request with `manifest` and
// refuses everything else with a ClipDone the owner stores.
TEST_F(PullTest, ListsThatFailEndWithTheirTextAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file before its folder", R"({"entries":[{"path":"a","dir":true},{"path":"b/c","size":3}]})",
       "a file comes before its folder: \"b/c\""},
      {"not a list", "[1,2]", "a bad list of files: invalid type: integer `1`, expected a sequence at line 1 column 3"},
      {"not JSON", "{", ""},
      {"a path that climbs out", R"({"entries":[{"path":"../x","size":1}]})", "a bad name in the list: \"../x\""},
      {"the other side fails the part", R"({"entries":[{"path":"d","dir":true},{"path":"d/e","size":4}]})",
       "the other computer could not send the item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = lossy();
    options.serve = false;
    ClipPair pair(runtime, sends, options);
    quillory_testing::FileSender sender(runtime.executor(), pair.a());
    pair.tap_a = [&sender](wire::DataMsg m) { sender.on_msg(std::move(m)); };
    Pull p = pair.pull(8);
    auto failed = p.failed;
    pair.on_get = [&, failed](const data::ClipGet& get) {
      if (get.index == offers::kManifestIndex) {
        sender.send_file(get.xfer, "manifest.json", std::vector<std::uint8_t>(c.manifest.begin(), c.manifest.end()));
      } else {
        std::lock_guard lock(failed->mu);
        failed->text = "the other computer could not send the item";
      }
    };
    auto made = runtime.block_on(p.files(dest.path(), work.path()));
    ASSERT_FALSE(made.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(made.error(), c.error);
    } else {
      EXPECT_TRUE(made.error().starts_with("a bad list of files: ")) << made.error();
    }
    EXPECT_TRUE(fs::is_empty(dest.path()));
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
}

TEST_F(PullTest, AClosedSessionEndsThePullAtItsRequest) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  rx.close();
  xfer::Slots slots;
  const Pull p{.tx = tx, .progress = nullptr, .total = 1, .clip = 1, .slots = &slots};
  auto got = runtime.block_on(p.part(1, work.path(), "x", 1, 0, 0));
  EXPECT_EQ(got, PathResult(std::unexpected("the session ended")));
  EXPECT_EQ(slots.size(), 0u);  // its session is gone: no marker is kept
}

// ---- pull folders ------------------------------------------------------------------

void set_age(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(PullFolders, FreshFolderRemovesFromTheKeepCountOnUnlessLiveAndMakesAPrivateOne) {
  quillory_testing::TempDir parent;
  Folders folders;  // outlives the LiveFolders it hands out
  // One folder in use, made the way owners get theirs.
  auto live = fresh_folder(folders, parent.path(), 100);
  ASSERT_TRUE(live.has_value()) << live.error();
  std::vector<fs::path> by_position;
  for (int i = 0; i < 4; ++i) {
    by_position.push_back(parent.path() / ("clip-0000000" + std::to_string(i)));
    fs::create_directory(by_position.back());
    ASSERT_TRUE(quillory_testing::put_file(by_position.back() / "inside", "x"));
  }
  by_position.insert(by_position.begin() + 3, live->path());  // the live one at position 3
  for (std::size_t i = 0; i < by_position.size(); ++i) set_age(by_position[i], std::chrono::seconds(60 * (i + 1)));
  ASSERT_TRUE(quillory_testing::put_file(parent.path() / "other", "kept"));

  auto fresh = fresh_folder(folders, parent.path(), 3);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  for (std::size_t i = 0; i < by_position.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::exists(by_position[i]), i != 4);
  }
  EXPECT_TRUE(fs::exists(parent.path() / "other"));
  EXPECT_TRUE(is_live(folders, fresh->path()));
  const Folders other;
  EXPECT_FALSE(is_live(other, fresh->path()));  // each table holds only its own
  EXPECT_EQ(fresh->path().parent_path(), parent.path());
  const std::string name = fresh->path().filename().string();
  ASSERT_EQ(name.size(), 13u);
  EXPECT_TRUE(name.starts_with("clip-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(fresh->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(parent.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Dropping a LiveFolder only unregisters it.
  const fs::path was = fresh->path();
  fresh = std::unexpected(std::string());
  EXPECT_FALSE(is_live(folders, was));
  EXPECT_TRUE(fs::exists(was));
}

TEST(PullFolders, ATwoDayOldFolderGoesEvenAtPositionZero) {
  quillory_testing::TempDir parent;
  Folders folders;
  const fs::path old = parent.path() / "clip-deadbeef";
  fs::create_directory(old);
  set_age(old, std::chrono::hours(48));
  auto fresh = fresh_folder(folders, parent.path(), 3);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fs::exists(old));
  // A folder from the future stays.
  const fs::path future = parent.path() / "clip-00c0ffee";
  fs::create_directory(future);
  set_age(future, -std::chrono::seconds(3600));
  auto again = fresh_folder(folders, parent.path(), 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(fresh->path()));  // live
}

TEST(PullFolders, EmptyFilesTakeTheFirstFreeNumberedName) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "empty"}};
  quillory_testing::TempDir folder;
  struct Case {
    std::string name;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {".env", {".env", ".env (1)", ".env (2)"}},
      {"notes.tar.gz", {"notes.tar.gz", "notes.tar (1).gz"}},
      {"README", {"README", "README (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& want : c.made) {
      auto got = runtime.block_on(empty_file(folder.path(), c.name));
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, folder.path() / want);
      EXPECT_EQ(fs::file_size(*got), 0u);
    }
  }
  auto missing = runtime.block_on(empty_file(folder.path() / "nope", "x"));
  EXPECT_EQ(missing, PathResult(std::unexpected("No such file or directory")));
}

}  // namespace
}  // namespace quillory::clipboard::pull
