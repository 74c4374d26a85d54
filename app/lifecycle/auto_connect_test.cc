#include "app/lifecycle/auto_connect.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/lifecycle/handlers.h"
#include "app/lifecycle/window_focus.h"
#include "testing/temp_dir.h"

namespace quillory::lifecycle {
namespace {

struct Want {
  std::string id, pw, mode;
  bool nofullscreen;
};

TEST(AutoConnectArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Want> want;
  } cases[] = {
      {{"quillory", "--connect", "123456789", "--mode", "GAME", "--no-fullscreen"},
       Want{"123456789", "", "game", true}},
      {{"quillory", "--connect", "123456789", "--mode", "tv"}, Want{"123456789", "", "remote", false}},
      {{"quillory", "--connect", "1", "--connect-pw", "s3cret", "--nofullscreen"}, Want{"1", "s3cret", "remote", true}},
      {{"quillory", "--connect-pw", "pw", "--mode", "game", "--connect"}, std::nullopt},
      {{"quillory", "--connect", "--mode", "game"}, Want{"--mode", "", "game", false}},
      {{"quillory", "--connect", "111", "--connect", "222"}, Want{"111", "", "remote", false}},
      {{"quillory", "--connect=123456789"}, std::nullopt},
      {{"quillory"}, std::nullopt},
      {{"--connect", "42"}, Want{"42", "", "remote", false}},  // the program name is examined too
      {{"quillory", "--mode", "game", "--mode", "remote", "--connect", "7"}, Want{"7", "", "game", false}},
      {{"quillory", "--connect", "7", "--mode"}, Want{"7", "", "remote", false}},
  };
  for (const auto& c : cases) {
    auto got = auto_connect(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(got.has_value(), c.want.has_value()) << joined;
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id) << joined;
    EXPECT_EQ(got->pw, c.want->pw) << joined;
    EXPECT_EQ(got->mode, c.want->mode) << joined;
    EXPECT_EQ(got->nofullscreen, c.want->nofullscreen) << joined;
  }
}

TEST(AutoConnectArgs, PasswordIsOverwrittenInTheArgumentVector) {
  char a0[] = "quillory", a1[] = "--connect-pw", a2[] = "--connect-pw", a3[] = "hunter2", a4[] = "--connect",
       a5[] = "9";
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  scrub_secret_args(6, argv);
  EXPECT_STREQ(argv[1], "--connect-pw");
  EXPECT_STREQ(argv[2], "");
  EXPECT_STREQ(argv[3], "");
  EXPECT_EQ(std::memcmp(a3, "\0\0\0\0\0\0\0", sizeof a3), 0);
  EXPECT_STREQ(argv[5], "9");
}

TEST(AutoConnectCell, WrittenOnce) {
  EXPECT_FALSE(auto_connect_target().has_value());
  EXPECT_TRUE(set_auto_connect_target(AutoConnect{.id = "1", .pw = "", .mode = "remote", .nofullscreen = false}));
  EXPECT_FALSE(set_auto_connect_target(std::nullopt));
  ASSERT_TRUE(auto_connect_target().has_value());
  EXPECT_EQ(auto_connect_target()->id, "1");
}

TEST(WindowFocusSet, UpdateReportsWhetherAnyWindowHasFocus) {
  WindowFocus f;
  EXPECT_TRUE(f.update("main", true));
  EXPECT_TRUE(f.update("main", true));  // once only
  EXPECT_TRUE(f.update("session-1", true));
  EXPECT_TRUE(f.update("main", false));
  EXPECT_FALSE(f.update("session-1", false));
  EXPECT_FALSE(f.update("never-there", false));
  EXPECT_FALSE(f.remove("main"));
}

TEST(AutoConnectTarget, MarkerSuppressesOneDelivery) {
  quillory_testing::TempDir dir;
  const auto config = dir.path() / "config.json";
  const AutoConnect recorded{.id = "123456789", .pw = "pw", .mode = "game", .nofullscreen = true};
  std::ofstream(dir.path() / ".skip-autoconnect").close();
  EXPECT_FALSE(auto_connect_target(config, recorded));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".skip-autoconnect"));
  auto again = auto_connect_target(config, recorded);
  ASSERT_TRUE(again);
  EXPECT_EQ(quillory_base::json::write(*again), R"({"id":"123456789","pw":"pw","mode":"game","nofullscreen":true})");
  EXPECT_FALSE(auto_connect_target(config, std::nullopt));
}

}  // namespace
}  // namespace quillory::lifecycle
