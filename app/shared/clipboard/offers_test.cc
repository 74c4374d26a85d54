// Preparing offers and serving their parts: the inline rule, the store's
// limits, and ClipGet answered (or not) as file transfers over a lossy link
// to a real Inbox.

#include "app/shared/clipboard/offers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shared/clipboard/exchange_test_support.h"
#include "base/json/json.h"
#include "base/log/limited.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::clipboard::offers {
namespace {

using namespace std::chrono_literals;
using testing_support::ClipPair;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 60s, 2ms); }
bool allow_all(const fs::path&) { return true; }

std::shared_ptr<const Prepared> text_offer(std::string t) {
  auto p = Prepared::from_content(model::Text{std::move(t)}, allow_all);
  EXPECT_TRUE(p.has_value());
  return std::make_shared<const Prepared>(std::move(*p));
}

TEST(TextFitsInline, CountsTheQuotesAndEveryEscape) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"5,998 letters: 6,000 bytes with the quotes", std::string(5998, 'a'), true},
      {"5,999 letters", std::string(5999, 'a'), false},
      {"3,000 double quotes: 6,002 bytes escaped", std::string(3000, '"'), false},
      {"2,999 backslashes: 6,000 bytes", std::string(2999, '\\'), true},
      {"999 control characters (\\u00XX) and 4 letters", std::string(999, '\x01') + "abcd", true},
      {"1,000 control characters", std::string(1000, '\x01'), false},
      {"more than 6,000 bytes", std::string(6001, 'a'), false},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_fits_inline(c.text), c.fits);
    // The count agrees with the session's JSON writer.
    EXPECT_EQ(quillory_base::json::write(c.text).size() <= kInlineMax, c.fits);
  }
  const std::string unicode = "\u00e9\u4e2d\U0001F600";  // 2 + 3 + 4 bytes
  std::string t;
  while (t.size() + unicode.size() <= 5998) t += unicode;
  EXPECT_EQ(text_fits_inline(t), quillory_base::json::write(t).size() <= kInlineMax);
}

TEST(PreparedFromContent, TextsUpTo1024KBAreOfferedWithTheirPart) {
  auto at_limit = Prepared::from_content(model::Text{std::string(1'048'576, 'x')}, allow_all);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->kind, "text");
  EXPECT_EQ(at_limit->count, 1u);
  EXPECT_EQ(at_limit->total, 1'048'576u);
  EXPECT_TRUE(at_limit->text.empty());
  ASSERT_EQ(at_limit->parts.size(), 1u);
  EXPECT_EQ(at_limit->parts[0]->name, "clipboard.txt");
  EXPECT_EQ(at_limit->parts[0]->size, 1'048'576u);
  EXPECT_FALSE(part(*at_limit, kManifestIndex).has_value());

  auto over = Prepared::from_content(model::Text{std::string(1'048'577, 'x')}, allow_all);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the text is longer than 1024 KB");

  auto short_text = text_offer("hello");
  const auto offer = short_text->offer(77, true);
  EXPECT_EQ(offer, (wire::data::ClipOffer{.clip = 77, .kind = "text", .count = 1, .total = 5, .names = {},
                                          .text = "hello", .paste = true}));
}

TEST(PreparedFromContent, AnImageIsOnePngPart) {
  auto p = Prepared::from_content(model::Image{.width = 2, .height = 1, .rgba = std::vector<std::uint8_t>(8, 200)},
                                  allow_all);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kind, "image");
  ASSERT_EQ(p->parts.size(), 1u);
  EXPECT_EQ(p->parts[0]->name, "clipboard.png");
  EXPECT_EQ(p->total, p->parts[0]->size);
  const auto& png = *std::get<file_send::SharedBytes>(p->parts[0]->source);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
}

TEST(PreparedFiles, AFolderOfTwoFilesHasCountThreeAndPartsOneAndTwo) {
  quillory_testing::TempDir dir;
  const fs::path folder = dir.path() / "Photos";
  fs::create_directory(folder);
  ASSERT_TRUE(quillory_testing::put_file(folder / "a.jpg", "aaa"));
  ASSERT_TRUE(quillory_testing::put_file(folder / "b.jpg", "bbbbb"));
  auto p = Prepared::files({folder}, allow_all);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->kind, "files");
  EXPECT_EQ(p->count, 3u);
  EXPECT_EQ(p->total, 8u);
  EXPECT_EQ(p->names, (std::vector<std::string>{"Photos"}));
  EXPECT_FALSE(part(*p, 0).has_value());
  ASSERT_TRUE(part(*p, 1).has_value());
  EXPECT_EQ(part(*p, 1)->name, "a.jpg");
  EXPECT_EQ(part(*p, 2)->name, "b.jpg");
  EXPECT_EQ(part(*p, 2)->size, 5u);
  EXPECT_FALSE(part(*p, 3).has_value());
  auto manifest = part(*p, kManifestIndex);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->name, "manifest.json");
  EXPECT_EQ(p->top_entries(), (std::vector<std::pair<std::string, bool>>{{"Photos", true}}));

  auto failed = Prepared::files({dir.path() / "missing"}, allow_all);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no file to send");
}

TEST(PreparedFiles, ShowsTheFirstFiveNamesCutTo80Characters) {
  quillory_testing::TempDir dir;
  std::vector<fs::path> paths;
  const std::string long_name = std::string(90, 'n') + ".txt";
  for (std::string name : {long_name, std::string("b"), std::string("c"), std::string("d"), std::string("e"),
                           std::string("f")}) {
    ASSERT_TRUE(quillory_testing::put_file(dir.path() / name, "x"));
    paths.push_back(dir.path() / name);
  }
  auto p = Prepared::files(paths, allow_all);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->names, (std::vector<std::string>{std::string(80, 'n'), "b", "c", "d", "e"}));
}

class OffersTest : public ::testing::Test {
 protected:
  file_send::Service sends;  // the stores', outliving the runtime's sends
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "offers"}};
};

TEST_F(OffersTest, TheFifthOfferEvictsTheOldestAndAnOffer1800SecondsOldIsUnknown) {
  rt::ManualClock clock;
  auto logs = quillory_testing::capture_logs("quillory_app::clipboard");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(16);
  Offers store(sends, runtime.executor(), clock);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(store.add(text_offer("t" + std::to_string(i))));
  for (auto id : ids) EXPECT_NE(id, 0u);
  logs->take();
  store.serve(tx, ids[0], 0, 9, nullptr, {});
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "clipboard: a ClipGet for an unknown offer (clip: " + std::to_string(ids[0]) + ")"}));
  clock.advance(1799s);
  store.serve(tx, ids[1], 0, 0, nullptr, {});  // known: xfer 0 says nothing
  EXPECT_TRUE(logs->take().empty());
  clock.advance(1s);
  store.serve(tx, ids[1], 0, 0, nullptr, {});
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "clipboard: a ClipGet for an unknown offer (clip: " + std::to_string(ids[1]) + ")"}));
  EXPECT_TRUE(store.sending().empty());
}

TEST_F(OffersTest, UnknownPartsAreLoggedAndNotAnsweredAndXferZeroIsSilent) {
  quillory_testing::TempDir dir;
  fs::create_directory(dir.path() / "F");
  ASSERT_TRUE(quillory_testing::put_file(dir.path() / "F" / "a", "a"));
  auto logs = quillory_testing::capture_logs("quillory_app::clipboard");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(16);
  rt::ManualClock clock;
  Offers store(sends, runtime.executor(), clock);
  const auto text = store.add(text_offer("hi"));
  auto files = Prepared::files({dir.path() / "F"}, allow_all);
  ASSERT_TRUE(files.has_value());
  const auto list = store.add(std::make_shared<const Prepared>(std::move(*files)));
  struct Case {
    const char* name;
    std::uint32_t clip;
    std::uint32_t index;
  };
  const std::vector<Case> cases = {
      {"the manifest of a text", text, kManifestIndex},
      {"a folder entry", list, 0},
      {"the index equal to the count", list, 2},
      {"past the only part of a text", text, 1},
  };
  logs->take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.serve(tx, c.clip, c.index, 5, nullptr, {});
    EXPECT_EQ(logs->take(), (std::vector<std::string>{"clipboard: a ClipGet for an unknown part (clip: " +
                                                       std::to_string(c.clip) + ", index: " +
                                                       std::to_string(c.index) + ")"}));
    clock.advance(quillory_base::log::kLimitedEvery);  // each case a line of its own, not one of a flood
  }
  store.serve(tx, list, 1, 0, nullptr, {});
  EXPECT_TRUE(logs->take().empty());
  EXPECT_TRUE(store.sending().empty());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(OffersTest, ANinthParallelSendOfOneStoreIsNotServed) {
  // Nobody reads the session's queue: every send waits in it.
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1);
  Offers store(sends, runtime.executor());
  const auto clip = store.add(text_offer(std::string(100'000, 'q')));
  for (std::uint32_t xfer = 1; xfer <= 9; ++xfer) store.serve(tx, clip, 0, xfer, nullptr, {});
  EXPECT_EQ(store.sending(), (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(OffersTest, AFailedSendAnswersClipDoneAndReportsTheLocalRead) {
  quillory_testing::TempDir dir;
  ASSERT_TRUE(quillory_testing::put_file(dir.path() / "gone.txt", "soon gone"));
  auto files = Prepared::files({dir.path() / "gone.txt"}, allow_all);
  ASSERT_TRUE(files.has_value());
  fs::remove(dir.path() / "gone.txt");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(16);
  Offers store(sends, runtime.executor());
  const auto clip = store.add(std::make_shared<const Prepared>(std::move(*files)));
  std::vector<fs::path> read;
  store.serve(tx, clip, 0, 31, nullptr, [&](const fs::path& p) { read.push_back(p); });
  EXPECT_EQ(read, (std::vector<fs::path>{dir.path() / "gone.txt"}));
  auto got = runtime.block_on(rx.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, wire::DataMsg(wire::data::ClipDone{.clip = clip, .ok = false,
                                                      .error = "the other computer could not send the item"}));
  ASSERT_TRUE(eventually([&] { return store.sending().empty(); }));
}

class ServeTest : public OffersTest {
 protected:
  void TearDown() override { quillory_testing::expect_spools_released({spool.path(), saves.path()}); }
  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
};

TEST_F(ServeTest, TwoClipGetsWithOneXferGiveOneTransferAndAfterItEndsASecond) {
  ClipPair pair(runtime, sends,
                {.link = {.a_to_b = {.drop = 0.03, .reorder = 0.03}, .b_to_a = {.drop = 0.03}},
                 .saves = saves.path(),
                 .spool = spool.path()});
  const std::string body(50'000, 'z');
  const auto clip = pair.offers->add(text_offer(body));
  pair.offers->serve(pair.a(), clip, 0, 4242, nullptr, {});
  pair.offers->serve(pair.a(), clip, 0, 4242, nullptr, {});  // while the first is being sent
  ASSERT_TRUE(eventually([&] { return pair.offers->sending().empty(); }));
  ASSERT_TRUE(eventually([&] { return !pair.b_events.named("file-recv").empty(); }));
  const auto recv = pair.b_events.named("file-recv");
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0]["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / std::string(recv[0]["name"])), body);
  EXPECT_EQ(pair.b_events.named("file-begin").size(), 1u);
  // Once it has ended, the same id is served again.
  pair.offers->serve(pair.a(), clip, 0, 4242, nullptr, {});
  EXPECT_EQ(pair.offers->sending(), (std::set<std::uint32_t>{4242}));
  ASSERT_TRUE(eventually([&] { return pair.offers->sending().empty(); }));
}

}  // namespace
}  // namespace quillory::clipboard::offers
