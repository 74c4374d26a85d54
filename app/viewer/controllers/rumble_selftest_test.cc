#include "app/viewer/controllers/rumble_selftest.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "app/viewer/controllers/pads.h"
#include "app/viewer/controllers/rumble_pad_test_support.h"
#include "base/log/log.h"
#include "base/proc/proc.h"
#include "testing/temp_dir.h"

namespace quillory::controllers {
namespace {

using namespace std::chrono_literals;

class Messages final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) == "quillory::controllers")
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

const std::vector<std::string> kSteps = {
    "rumble self-test: bringing up SDL2 controller subsystem",
    "rumble self-test: FULL rumble \u2192 slot 0 for 1.2 s (feel the pad now)",
    "rumble self-test: stop",
    "rumble self-test: done",
};

TEST(RumbleSelftest, RumblesSlotZeroFullThenStopsAndLogsEachStep) {
  PadService service;
  SdlPads* pads = service.get();
  ASSERT_NE(pads, nullptr);
  auto pad = TestPad::plug(pads);
  ASSERT_TRUE(pad);
  ASSERT_EQ(pads->snapshot().front().uuid, pad->uuid);
  auto sink = std::make_shared<Messages>();
  quillory_base::log::add_sink(sink);
  run_rumble_selftest(service, {.settle = 1ms, .rumble = 100ms, .tail = 1ms});
  EXPECT_EQ(sink->take(), kSteps);
  ASSERT_TRUE(pad->got_since(0, {43520, 43520}));  // 255 at the default level 2
  EXPECT_TRUE(pad->got_since(1, {0, 0}));
}

// The built program, with QUILLORY_RUMBLE_TEST present but empty: it runs the
// self-test and exits instead of starting the app.
TEST(RumbleSelftestProgram, EmptyVariableRunsTheSelftestInsteadOfTheApp) {
  quillory_testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "config" / "dev.quillory.app");
  // A configured choice keeps start-up from launching the GL probe child.
  std::ofstream(dir.path() / "config" / "dev.quillory.app" / "config.json") << R"({"ui_hardware_accel": true})";
  quillory_base::proc::Command cmd(QUILLORY_EXE);
  cmd.env("QUILLORY_RUMBLE_TEST", "")
      .env("XDG_CONFIG_HOME", (dir.path() / "config").string())
      .env("XDG_DATA_HOME", (dir.path() / "data").string())
      .env("QUILLORY_LOG", std::nullopt)
      .env("NO_COLOR", "1")
      .env("DISPLAY", std::nullopt)
      .env("WAYLAND_DISPLAY", std::nullopt)
      .stdin_from(quillory_base::proc::Stdio::Null)
      .stdout_to(quillory_base::proc::Stdio::Pipe)
      .die_with_parent();
  auto child = quillory_base::proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  quillory_base::proc::LineReader reader(child->take_stdout());
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) {
    if (!*line) break;
    lines.push_back(**line);
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|DEBUG) quillory::controllers: (.*))");
  std::vector<std::string> messages;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, layout)) << l;
    messages.push_back(std::string(m[1]) + " " + std::string(m[2]));
  }
  // The controller thread reports its start; without a pad both requests
  // find no pad for slot 0.
  const std::vector<std::string> want = {
      "INFO " + kSteps[0],
      "INFO controllers: SDL gamepad subsystem up (event-driven input + rumble)",
      "INFO " + kSteps[1],
      "DEBUG rumble: no SDL pad for slot slot=0 guid= pads=0",
      "INFO " + kSteps[2],
      "DEBUG rumble: no SDL pad for slot slot=0 guid= pads=0",
      "INFO " + kSteps[3],
  };
  EXPECT_EQ(messages, want);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << "the app's logging started";
}

}  // namespace
}  // namespace quillory::controllers
