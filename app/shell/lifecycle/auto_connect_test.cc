#include "app/shell/lifecycle/auto_connect.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shell/lifecycle/handlers.h"
#include "app/shell/lifecycle/window_focus.h"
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

// Arguments as main() gets them: each in writable memory of its own.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : bytes_(args.begin(), args.end()) {
    for (auto& b : bytes_) ptrs_.push_back(b.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(bytes_.size()); }
  char** argv() { return ptrs_.data(); }
  // What argument `i` reads now, and whether every byte it had is zero.
  std::string at(int i) const { return ptrs_[static_cast<std::size_t>(i)]; }
  bool zeroed(int i) const {
    const auto& b = bytes_[static_cast<std::size_t>(i)];
    return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
  }

 private:
  std::vector<std::string> bytes_;
  std::vector<char*> ptrs_;
};

constexpr const char kJoin[] = "quillory://j/AbCdEfGhIjKlMnOpQrStUv#s3cretS3cretS3cret";

// Every argument that carries a secret is zero bytes afterwards; the others
// read as before.
TEST(AutoConnectArgs, SecretsAreOverwrittenInTheArgumentVector) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> scrubbed;
  } cases[] = {
      {{"quillory", "--connect-pw", "--connect-pw", "hunter2", "--connect", "9"}, {2, 3}},
      {{"quillory", kJoin}, {1}},
      {{"quillory", "quillory://j/AbCdEfGhIjKlMnOpQrStUv?s=s3cretS3cretS3cret"}, {1}},
      {{"quillory", "  QUILLORY:garbled#s3cretS3cretS3cret"}, {1}},  // no valid link, still a secret's place
      {{"quillory", "--connect", "9", kJoin, "--connect-pw", "pw"}, {3, 5}},  // not the launch link, still blanked
      {{"quillory", "https://quillory.example/j/x#s3cret", "--connect", "quillory"}, {}},
      {{"quillory://j/AbCdEfGhIjKlMnOpQrStUv#s3cretS3cretS3cret"}, {}},  // the program's own name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    Argv a(c.args);
    scrub_secret_args(a.argc(), a.argv());
    for (int i = 0; i < a.argc(); ++i) {
      const bool scrubbed = std::find(c.scrubbed.begin(), c.scrubbed.end(), i) != c.scrubbed.end();
      if (scrubbed) {
        EXPECT_TRUE(a.zeroed(i)) << i;
      } else {
        EXPECT_EQ(a.at(i), c.args[static_cast<std::size_t>(i)]) << i;
      }
    }
  }
}

// The command line's requests are read before the scrub; the vector is
// scrubbed afterwards.
TEST(AutoConnectArgs, TheCommandLineIsReadThenScrubbed) {
  {
    Argv a({"quillory", kJoin});
    const CommandLine line = take_command_line(a.argc(), a.argv());
    EXPECT_EQ(line.link, std::optional<std::string>(kJoin));
    EXPECT_FALSE(line.target.has_value());
    EXPECT_TRUE(a.zeroed(1));
  }
  {
    Argv a({"quillory", "--connect", "123456789", "--connect-pw", "hunter2", "--mode", "game"});
    const CommandLine line = take_command_line(a.argc(), a.argv());
    EXPECT_FALSE(line.link.has_value());
    ASSERT_TRUE(line.target.has_value());
    EXPECT_EQ(line.target->id, "123456789");
    EXPECT_EQ(line.target->pw, "hunter2");
    EXPECT_EQ(line.target->mode, "game");
    EXPECT_TRUE(a.zeroed(4));
    EXPECT_EQ(a.at(2), "123456789");
  }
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
