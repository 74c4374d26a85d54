#include "app/shared/files/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::files {
namespace {

using quillory_testing::eventually;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// What the chunks of `spool` hold, in index order, read as a finished
// transfer reads them; a failed read is a failed expectation.
std::vector<std::string> chunk_texts(DiskChunks& spool) {
  auto order = spool.read_chunks();
  EXPECT_TRUE(order);
  if (!order) return {};
  std::vector<std::string> out;
  for (const DiskChunk& c : *order) {
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(spool.read_chunk(c, got));
    out.push_back(text_of(got));
  }
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    quillory_testing::expect_spools_released({dir.path()});
    quillory_testing::expect_spools_released({dir.path()}, budgets);
  }
  SpoolPlace own() { return {.budgets = &budgets, .dir = dir.path()}; }
  // What the spool files in the folder hold together.
  std::size_t spool_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }

  quillory_testing::TempDir dir;
  SpoolBudgets budgets;
};

TEST_F(SpoolTest, ASameLengthRepeatTouchesNoBudgetAnotherLengthFails) {
  DiskChunks spool(own());
  ASSERT_TRUE(spool.insert(0, bytes("hello")));
  EXPECT_EQ(budgets.SPOOL_CHUNKS.now(), 1u);
  EXPECT_EQ(budgets.SPOOL_BYTES.now(), 5u);
  ASSERT_TRUE(spool.insert(0, bytes("HELLO")));  // the first copy stays
  EXPECT_EQ(budgets.SPOOL_CHUNKS.now(), 1u);
  EXPECT_EQ(budgets.SPOOL_BYTES.now(), 5u);
  auto changed = spool.insert(0, bytes("hell"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "retransmitted chunk changed length");
  EXPECT_FALSE(changed.error().retryable());

  EXPECT_EQ(chunk_texts(spool), (std::vector<std::string>{"hello"}));
}

TEST_F(SpoolTest, ChunksComeBackInIndexOrderWhateverTheirArrival) {
  DiskChunks spool(own());
  for (auto [index, data] : std::vector<std::pair<std::uint32_t, std::string>>{{2, "cc"}, {0, "a"}, {1, "bbb"}})
    ASSERT_TRUE(spool.insert(index, bytes(data)));
  EXPECT_EQ(spool.chunks().at(2), (DiskChunk{.offset = 0, .length = 2}));
  EXPECT_EQ(chunk_texts(spool), (std::vector<std::string>{"a", "bbb", "cc"}));
  // Finalised: no more chunks.
  auto late = spool.insert(3, bytes("d"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "transfer spool is already finalized");
}

// A spool without budgets keeps budgets of its own, which no other spool
// shares, through a move: the writer and the file that a move-assignment
// replaces go before the budgets they hold.
TEST_F(SpoolTest, ASpoolWithoutBudgetsKeepsItsOwnThroughAMove) {
  DiskChunks a(SpoolPlace{.budgets = nullptr, .dir = dir.path()});
  ASSERT_TRUE(a.insert(0, bytes("one")));
  DiskChunks b(SpoolPlace{.budgets = nullptr, .dir = dir.path()});
  ASSERT_TRUE(b.insert(0, bytes("two")));
  b = std::move(a);
  EXPECT_EQ(chunk_texts(b), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(budgets.idle());  // the fixture's budgets are not theirs
}

TEST_F(SpoolTest, TheSixtyFifthSpoolIsRefusedWithRealWriters) {
  std::vector<DiskChunks> spools;
  for (std::uint64_t i = 0; i < kSpoolTransfers; ++i) {
    spools.emplace_back(SpoolPlace{.budgets = &budgets, .dir = dir.path()});
    ASSERT_TRUE(spools.back().insert(0, bytes("x"))) << i;
  }
  EXPECT_EQ(budgets.SPOOL_TRANSFERS.now(), kSpoolTransfers);
  DiskChunks one_more(SpoolPlace{.budgets = &budgets, .dir = dir.path()});
  auto refused = one_more.insert(0, bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many inbound file transfers");
  // Every writer got its chunk onto the disk.
  EXPECT_TRUE(eventually([&] { return spool_files() == kSpoolTransfers; }));
  spools.pop_back();  // a slot comes free with its spool
  EXPECT_TRUE(one_more.insert(0, bytes("x")));
}

TEST_F(SpoolTest, TheChunkAndByteBudgetsRefuseWithoutHoldingAnything) {
  struct Case {
    const char* name;
    std::uint64_t chunks_limit, bytes_limit;
    std::vector<std::string> chunks;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"chunks", 2, kSpoolBytes, {"a", "b", "c"}},
      {"bytes", kSpoolChunks, 10, {"123456", "7890", "x"}},
      {"bytes in one chunk", kSpoolChunks, 4, {"12345"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    budgets.SPOOL_CHUNKS.limit = c.chunks_limit;
    budgets.SPOOL_BYTES.limit = c.bytes_limit;
    {
      DiskChunks spool(own());
      for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i)
        ASSERT_TRUE(spool.insert(static_cast<std::uint32_t>(i), bytes(c.chunks[i])));
      const auto held_chunks = budgets.SPOOL_CHUNKS.now();
      const auto held_bytes = budgets.SPOOL_BYTES.now();
      auto refused = spool.insert(static_cast<std::uint32_t>(c.chunks.size() - 1), bytes(c.chunks.back()));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "inbound transfer storage budget exceeded");
      EXPECT_FALSE(refused.error().retryable());
      EXPECT_EQ(budgets.SPOOL_CHUNKS.now(), held_chunks);
      EXPECT_EQ(budgets.SPOOL_BYTES.now(), held_bytes);
    }
    EXPECT_TRUE(budgets.idle());
  }
}

TEST_F(SpoolTest, AFullWriterQueueDropsTheChunkAndKeepsTheSpool) {
  DiskChunks spool(own());
  ASSERT_TRUE(spool.insert(0, bytes("first")));
  // Everything the writers may have queued is queued: the next chunk cannot wait.
  ASSERT_TRUE(eventually([&] { return budgets.QUEUED_SPOOL_BYTES.now() == 0; }));
  budgets.QUEUED_SPOOL_BYTES.used = budgets.QUEUED_SPOOL_BYTES.limit;
  auto full = spool.insert(1, bytes("second"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "inbound file writer queue is full; resend chunk");
  EXPECT_TRUE(full.error().retryable());
  EXPECT_FALSE(spool.chunks().contains(1));
  EXPECT_EQ(budgets.SPOOL_CHUNKS.now(), 1u);
  // Room again: the resent chunk is taken.
  budgets.QUEUED_SPOOL_BYTES.used = 0;
  ASSERT_TRUE(spool.insert(1, bytes("second")));
  auto order = spool.read_chunks();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->size(), 2u);
}

TEST_F(SpoolTest, DroppingASpoolThatStillWritesDeletesItsFile) {
  {
    DiskChunks spool(own());
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(spool.insert(i, std::vector<std::uint8_t>(1000, 'z')));
    ASSERT_TRUE(eventually([&] { return spool_files() == 1; }));
  }
  EXPECT_EQ(spool_files(), 0u);
  EXPECT_TRUE(budgets.idle());
}

TEST_F(SpoolTest, ASpoolWithoutChunksNeedsNoFile) {
  DiskChunks spool(own());
  auto order = spool.read_chunks();
  ASSERT_TRUE(order);
  EXPECT_TRUE(order->empty());
  EXPECT_EQ(spool_files(), 0u);
  EXPECT_EQ(budgets.SPOOL_TRANSFERS.now(), 0u);
}

TEST_F(SpoolTest, AWriterThatCannotMakeItsFileFailsTheLaterChunksAndTheFinish) {
  DiskChunks spool(SpoolPlace{.budgets = &budgets, .dir = dir.path() / "missing"});
  ASSERT_TRUE(spool.insert(0, bytes("a")));  // offered; the writer fails on it
  std::uint32_t next = 1;
  ASSERT_TRUE(eventually([&] {
    auto put = spool.insert(next++, bytes("b"));
    return !put && put.error().text() == "inbound file writer failed";
  }));
  auto finished = spool.read_chunks();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().os, std::errc::no_such_file_or_directory);
}

TEST(SpoolDir, AnOwnerOnlyFolderOfTheCacheDirectoryEmptiedOnItsFirstUse) {
  quillory_testing::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const auto expected = cache.path() / "dev.quillory.app" / "spool";
  std::filesystem::create_directories(expected);
  std::ofstream(expected / "receive-0123456789abcdef.part") << "left by a crash";
  auto dir = spool_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, expected);
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Later uses in the run keep what the running transfers write.
  std::ofstream(expected / "receive-fedcba9876543210.part") << "a running transfer";
  ASSERT_TRUE(spool_dir());
  EXPECT_FALSE(std::filesystem::is_empty(expected));
  std::filesystem::remove(expected / "receive-fedcba9876543210.part");
}

}  // namespace
}  // namespace quillory::files
