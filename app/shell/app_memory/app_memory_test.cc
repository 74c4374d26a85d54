#include "app/shell/app_memory/app_memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace quillory::app_memory {
namespace {

TEST(AppMemoryStat, ParentComesAfterTheLastParenthesis) {
  EXPECT_EQ(imp::parse_stat_parent("42 (a) b) (c) S 17 42 42 0 -1"), 17u);
  EXPECT_EQ(imp::parse_stat_parent("42 (sh) R +9 1"), 9u);
  EXPECT_EQ(imp::parse_stat_parent("42 (sh) R"), std::nullopt);
  EXPECT_EQ(imp::parse_stat_parent("42 sh R 7"), std::nullopt);
  EXPECT_EQ(imp::parse_stat_parent("42 (sh) R 4294967296"), std::nullopt);
  EXPECT_EQ(imp::parse_stat_parent("42 (sh) R 7x"), std::nullopt);
}

TEST(AppMemoryPss, SplitFiguresBeforeThePssLineAreIgnored) {
  EXPECT_EQ(imp::parse_pss_kib("Rss: 900 kB\nPss_Anon: 5 kB\nPss_File: 6 kB\nPss:   1234 kB\n"), 1234u);
  EXPECT_EQ(imp::parse_pss_kib("Rss: 900 kB\n"), std::nullopt);
  EXPECT_EQ(imp::parse_pss_kib("Pss: lots kB\nPss: 3 kB\n"), std::nullopt);
  EXPECT_EQ(imp::parse_statm_pages("100 25 3 1 0 9 0\n"), 25u);
  EXPECT_EQ(imp::parse_statm_pages("100"), std::nullopt);
}

TEST(AppMemoryDescendants, FollowsChainsAndStopsAtCyclesAndOrphans) {
  const Pid root = 10;
  ParentTable table{{10, 1}, {11, 10}, {12, 11}, {5, 12}, {20, 1}, {21, 99}, {30, 31}, {31, 30}, {40, 40}};
  EXPECT_EQ(descendants(root, table), (std::set<Pid>{5, 10, 11, 12}));
  EXPECT_EQ(descendants(root, {}), (std::set<Pid>{10}));
  // A chain longer than the walk limit is not followed to the root.
  ParentTable deep;
  for (Pid p = 100; p < 200; ++p) deep[p + 1] = p;
  deep[100] = root;
  EXPECT_FALSE(descendants(root, {{200, 199}, {199, 10}}).empty());
  std::set<Pid> got = descendants(root, deep);
  EXPECT_TRUE(got.contains(150));  // found through ancestors found earlier in the pass
}

TEST(AppMemoryTotal, CountsAtLeastThisProcess) {
  std::uint64_t own = imp::pss(static_cast<Pid>(getpid()));
  EXPECT_GT(own, 0u);
  EXPECT_GE(imp::total(), own / 2);
  EXPECT_EQ(imp::parent(static_cast<Pid>(getpid())), static_cast<Pid>(getppid()));
}

}  // namespace
}  // namespace quillory::app_memory
