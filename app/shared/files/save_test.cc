#include "app/shared/files/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/shared/files/received_dir.h"
#include "base/short_names.h"
#include "testing/files.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::files {
namespace {

using quillory_testing::slurp;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

void touch(const fs::path& p) { std::ofstream(p) << "taken"; }

class SaveTest : public ::testing::Test {
 protected:
  void TearDown() override { quillory_testing::expect_spools_released({spool.path(), out.path()}); }

  // Saves `content` as `name` into `out` through the spool (in chunks of
  // three bytes) or straight from memory.
  SpoolResult<Saved> save(bool spooled, std::string_view name, std::string_view content) {
    if (!spooled) return save_received_file_in(out.path(), name, bytes(content));
    DiskChunks chunks(SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()});
    for (std::size_t at = 0, i = 0; at < content.size(); at += 3, ++i)
      if (auto put = chunks.insert(static_cast<std::uint32_t>(i), bytes(content.substr(at, 3))); !put)
        return std::unexpected(put.error());
    return chunks.save_in(out.path(), name, content.size());
  }

  quillory_testing::TempDir spool;
  quillory_testing::TempDir out;
};

TEST_F(SaveTest, ATakenNameGetsTheNextFreeNumber) {
  struct Case {
    std::vector<std::string> taken;
    std::string name;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
      {{"notes"}, "notes", "notes (1)"},
      {{}, "../escape.txt", "escape.txt"},  // a name nobody made safe is made so
  };
  for (bool spooled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (spooled ? " spooled" : " from memory"));
      for (const auto& t : c.taken) touch(out.path() / t);
      auto saved = save(spooled, c.name, "content!");
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(saved->path, out.path() / c.saved);
      EXPECT_EQ(saved->bytes, 8u);
      EXPECT_EQ(slurp(saved->path), "content!");
      for (const auto& t : c.taken) EXPECT_EQ(slurp(out.path() / t), "taken");
      fs::remove_all(out.path());
      fs::create_directories(out.path());
    }
  }
}

// A folder entry holds 255 bytes; a received name may use all of them, and
// neither the number of a taken name nor the temporary file may push it over.
TEST_F(SaveTest, NamesUpToTheLongestEntrySaveAndLongerOnesAreShortened) {
  const std::string e_acute = "\u00e9";  // two bytes
  struct Case {
    const char* what;
    std::vector<std::string> taken;
    std::string name;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"250 bytes", {}, std::string(246, 'a') + ".txt", std::string(246, 'a') + ".txt"},
      {"255 bytes", {}, std::string(251, 'b') + ".txt", std::string(251, 'b') + ".txt"},
      {"255 bytes without an extension", {}, std::string(255, 'c'), std::string(255, 'c')},
      {"255 bytes, taken", {std::string(251, 'd') + ".txt"}, std::string(251, 'd') + ".txt",
       std::string(247, 'd') + " (1).txt"},
      {"256 bytes", {}, std::string(252, 'f') + ".txt", std::string(251, 'f') + ".txt"},
      {"a character across the cut", {}, std::string(250, 'g') + e_acute + ".txt",
       std::string(250, 'g') + ".txt"},
      {"an extension longer than the entry", {}, "h." + std::string(300, 'x'), "." + std::string(254, 'x')},
  };
  for (bool spooled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (spooled ? " spooled" : " from memory"));
      for (const auto& t : c.taken) touch(out.path() / t);
      auto saved = save(spooled, c.name, "content!");
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(saved->path, out.path() / c.saved);
      EXPECT_LE(c.saved.size(), 255u);
      EXPECT_EQ(slurp(saved->path), "content!");
      // The saved file and what was there before, nothing else.
      EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out.path()), {})),
                c.taken.size() + 1);
      fs::remove_all(out.path());
      fs::create_directories(out.path());
    }
  }
}

TEST_F(SaveTest, ZeroChunksGiveAnEmptyFile) {
  DiskChunks none(SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()});
  auto saved = none.save_in(out.path(), "empty.txt", 0);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(fs::file_size(saved->path), 0u);
  EXPECT_TRUE(fs::is_empty(spool.path()));
}

TEST_F(SaveTest, SavedFilesHaveTheDefaultPermissions) {
  const mode_t mask = ::umask(022);
  auto saved = save(true, "m.bin", "0123456789");
  ::umask(mask);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SaveTest, TheSearchForAFreeNameEndsAfterTenThousandNames) {
  touch(out.path() / "x.bin");
  for (std::size_t n = 1; n < kNameTries; ++n) touch(out.path() / ("x (" + std::to_string(n) + ").bin"));
  for (bool spooled : {false, true}) {
    auto saved = save(spooled, "x.bin", "abc");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "no free file name");
  }
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out.path()), {})), kNameTries);
  touch(out.path() / "y.bin");
  EXPECT_TRUE(save(true, "y.bin", "abc"));  // other names still save
}

TEST(SaveSlot, SixtyFourPermitsThenNoneUntilOneComesBack) {
  SaveLimiter saves;
  std::vector<quillory_base::rt::Permit> held;
  while (auto p = saves.slot()) held.push_back(std::move(*p));
  EXPECT_EQ(held.size(), kSaves);
  EXPECT_FALSE(saves.slot());
  held.pop_back();
  EXPECT_TRUE(saves.slot());
}

TEST(ReceivedDir, TheOlderFolderIsRenamedOnce) {
  quillory_testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path older = home.path() / "Quillory Al\u0131nanlar";
  fs::create_directories(older);
  touch(older / "kept.txt");
  const fs::path dir = received_dir();
  EXPECT_EQ(dir, home.path() / "Quillory Received");
  EXPECT_EQ(slurp(dir / "kept.txt"), "taken");
  EXPECT_FALSE(fs::exists(older));
  // Once the new folder exists an older one is left alone.
  fs::create_directories(older);
  touch(older / "other.txt");
  EXPECT_EQ(received_dir(), dir);
  EXPECT_TRUE(fs::exists(older / "other.txt"));
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
}

TEST(ReceivedDir, MadeWhenMissing) {
  quillory_testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_TRUE(fs::is_directory(received_dir()));
}

}  // namespace
}  // namespace quillory::files
