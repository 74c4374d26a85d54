// The agent's keyboard tools through XTest (no uinput here) into a real GTK3
// application under Xvfb.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/agent/tools/input.h"
#include "base/rt/rt.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_test.h"

namespace quillory::agent::input {
namespace {

using quillory_testing::eventually;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TextFields : public quillory_testing::XvfbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_xvfb("800x600x24"));
    state_ = dir_.path() / "fields";
    auto child = quillory_testing::Child::spawn({QUILLORY_TEXT_FIELDS, state_.string()});
    ASSERT_TRUE(child) << child.error();
    fields_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return read_file(state_).starts_with("ready 1\n"); }, 20s));
  }
  Result<void> play(Result<Script> script) {
    EXPECT_TRUE(script) << script.error();
    if (!script) return std::unexpected(script.error());
    return runtime_.block_on(thread_.play(std::move(*script), std::nullopt, [] { return true; }));
  }
  std::string state() { return read_file(state_); }

  quillory_testing::TempDir dir_;
  quillory_testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  quillory_testing::ScopedEnv uinput_off_{"QUILLORY_UINPUT", "0"};
  std::filesystem::path state_;
  std::optional<quillory_testing::Child> fields_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  InputThread thread_{{.open = [] {
    auto made = client::DesktopInput::create("/nonexistent/quillory-test.sock");
    if (!made) return std::expected<client::DesktopInput, std::string>(std::unexpected(made.error().message));
    return std::expected<client::DesktopInput, std::string>(std::move(*made));
  }}};
};

TEST_F(TextFields, TypeTextFillsTwoFieldsAndSelectAllClearsOne) {
  ASSERT_EQ(play(actions::type_text(json::Value{{"text", "Ada\tLovelace"}})), Result<void>{});
  EXPECT_TRUE(eventually([&] { return state() == "ready 1\nfirst Ada\nsecond Lovelace\n"; })) << state();
  ASSERT_EQ(play(actions::press_key(json::Value{{"keys", "ctrl+a"}})), Result<void>{});
  ASSERT_EQ(play(actions::press_key(json::Value{{"keys", "backspace"}})), Result<void>{});
  EXPECT_TRUE(eventually([&] { return state() == "ready 1\nfirst Ada\nsecond \n"; })) << state();
}

}  // namespace
}  // namespace quillory::agent::input
