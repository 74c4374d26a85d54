#pragma once

// What every test of received files checks when it ends, failures too: the
// spool budgets it used (by default those its spools share, spool_budgets())
// are back at 0, all permits of the save limiter it used (by default the one
// its inboxes share, save_limiter()) are free, and no spool or save part file
// is left in the folders the test used.
//
//   class MyTest : public ::testing::Test {
//     void TearDown() override { quillory_testing::expect_spools_released({dir.path()}); }
//   };
//
// Saves hold their permit on the blocking pool until they end, so the
// permits are waited for (quillory_testing::eventually). Header-only: a test
// program that includes it links quillory_app_files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shared/files/save.h"
#include "app/shared/files/spool.h"
#include "testing/eventually.h"

namespace quillory_testing {

// The ".part" files anywhere below `dir` (spool files and unfinished saves).
inline std::vector<std::filesystem::path> part_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".part") out.push_back(it->path());
  }
  return out;
}

// The budgets the spools of a test program share, as the app's share its
// state's: .budgets = &quillory_testing::spool_budgets().
inline quillory::files::SpoolBudgets& spool_budgets() {
  static quillory::files::SpoolBudgets budgets;
  return budgets;
}

// The save limiter the inboxes of a test program share, as the app's share
// its state's: .saves = &quillory_testing::save_limiter().
inline quillory::files::SaveLimiter& save_limiter() {
  static quillory::files::SaveLimiter saves;
  return saves;
}

inline void expect_spools_released(const std::vector<std::filesystem::path>& dirs,
                                   quillory::files::SpoolBudgets& budgets = spool_budgets(),
                                   quillory::files::SaveLimiter& saves = save_limiter()) {
  EXPECT_TRUE(eventually([&] { return saves.available() == quillory::files::kSaves; }))
      << "save permits still taken: " << quillory::files::kSaves - saves.available();
  EXPECT_TRUE(eventually([&] { return budgets.idle(); }))
      << "spool budgets held: transfers " << budgets.SPOOL_TRANSFERS.now() << ", chunks "
      << budgets.SPOOL_CHUNKS.now() << ", bytes " << budgets.SPOOL_BYTES.now() << ", queued "
      << budgets.QUEUED_SPOOL_BYTES.now();
  for (const auto& dir : dirs) {
    for (const auto& p : part_files(dir)) ADD_FAILURE() << "left behind: " << p;
  }
}

}  // namespace quillory_testing
