// The recordings folder, the names of recording files, and showing a
// recording with a stand-in xdg-open.
#include "app/shared/recording/recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/shared/logging/logging.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::recording {
namespace {

TEST(SafeName, MakesPeerNamesFitForFileNames) {
  struct Case {
    std::string in, out;
  };
  const std::string sixty_one(61, 'a');
  const std::vector<Case> cases{
      {"Office: PC", "Office- PC"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a-b-c-d-e-f-g-h-i-j"},
      {"tab\there\x01" "and\x7f" "del", "tab here and del"},
      {"C1 \xc2\x85 control", "C1 control"},
      {"left\u200Eright\u202Eover\u2066isolate\u2069", "leftrightoverisolate"},
      {"  many   spaces\n\nand lines  ", "many spaces and lines"},
      {"no\u3000break\u00A0space", "no break space"},
      {"", "session"},
      {" . .. ", "session"},
      {"...dots...", "dots"},
      {sixty_one, std::string(60, 'a')},
      {std::string(59, 'a') + " .b", std::string(59, 'a')},  // cut to 60, then trimmed
      {std::string(60, 'x') + "\u00e9", std::string(60, 'x')},
      {std::string(59, 'x') + "\u00e9\u00e9", std::string(59, 'x') + "\u00e9"},  // characters, not bytes
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

TEST(BaseName, IsTheProductThePeerAndTheLocalTime) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(base_name("Office: PC", t), "Quillory Office- PC 2024-03-01 14-05-09");
  EXPECT_EQ(base_name(" .. ", t), "Quillory session 2024-03-01 14-05-09");
}

TEST(Folder, IsTheConfiguredVideosFolderElseVideosInHome) {
  quillory_testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  quillory_testing::ScopedEnv home_env("HOME", home.string());
  quillory_testing::ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  quillory_testing::ScopedEnv profile_env("USERPROFILE", std::nullopt);
  struct Case {
    std::string dirs_file;  // user-dirs.dirs; "" for none
    fs::path want;
  };
  const std::vector<Case> cases{
      {"", home / "Videos" / "Quillory"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home / "Filme" / "Quillory"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"/srv/films\"\n", fs::path("/srv/films/Quillory")},
      {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n", home / "My \"Clips\"" / "Quillory"},
      {"XDG_VIDEOS_DIR=relative\n", home / "Videos" / "Quillory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs_file);
    fs::remove(config / "user-dirs.dirs");
    if (!c.dirs_file.empty()) std::ofstream(config / "user-dirs.dirs") << c.dirs_file;
    EXPECT_EQ(folder(), c.want);
  }
  EXPECT_FALSE(fs::exists(home)) << "the folder is not created";

  quillory_testing::ScopedEnv no_home("HOME", std::nullopt);
  quillory_testing::ScopedEnv profile("USERPROFILE", (dir.path() / "profile").string());
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(folder(), dir.path() / "profile" / "Videos" / "Quillory");
}

// xdg-open in front of PATH that notes its arguments.
class Reveal : public ::testing::Test {
 protected:
  Reveal() {
    tools_.script("xdg-open", "printf '%s\\n' \"$@\" >> '" + (dir_.path() / "opened").string() + "'");
  }
  std::string opened() const {
    std::ifstream in(dir_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::expected<void, std::string> reveal_path(const fs::path& path) {
    return reveal(path, recordings_, logging::open_dir);
  }

  quillory_testing::TempDir dir_;
  quillory_testing::FakeTools tools_;
  fs::path recordings_ = dir_.path() / "Videos" / "Quillory";
};

TEST_F(Reveal, AFileInTheFolderOpensTheFolder) {
  fs::create_directories(recordings_);
  const fs::path file = recordings_ / "Quillory Office 2024-03-01 14-05-09.mp4";
  std::ofstream(file).put('x');
  ASSERT_TRUE(reveal_path(file));
  EXPECT_TRUE(quillory_testing::eventually([&] { return opened() == recordings_.string() + "\n"; })) << opened();
}

TEST_F(Reveal, TheFolderItselfIsCreatedAndOpened) {
  for (const fs::path& path : {recordings_, recordings_ / "gone.mp4"}) {
    SCOPED_TRACE(path.string());
    fs::remove_all(recordings_);
    fs::remove(dir_.path() / "opened");
    ASSERT_TRUE(reveal_path(path));
    EXPECT_TRUE(fs::is_directory(recordings_));
    EXPECT_TRUE(quillory_testing::eventually([&] { return opened() == recordings_.string() + "\n"; })) << opened();
  }
}

TEST_F(Reveal, PathsElsewhereAreRefused) {
  fs::create_directories(recordings_ / "sub");
  std::ofstream(recordings_ / "sub" / "a.mp4").put('x');
  std::ofstream(dir_.path() / "Videos" / "b.mp4").put('x');
  for (const fs::path& path : {recordings_ / "sub" / "a.mp4", dir_.path() / "Videos" / "b.mp4", fs::path("/etc/passwd"),
                               fs::path("Quillory/a.mp4"), dir_.path() / "Videos"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(reveal_path(path), std::unexpected(std::string(kNotInFolder)));
  }
  // Anything opened would have been by now: the refused calls started nothing.
  ASSERT_TRUE(reveal_path(recordings_));
  EXPECT_TRUE(quillory_testing::eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), recordings_.string() + "\n");
}

}  // namespace
}  // namespace quillory::recording
