#pragma once

// The agent's tools on the accessibility desktop of a desktop test: a
// 1280 × 720 screen switched on, one test program open on it, and the App
// allowed to act there with the desktop's own input.
//
//   QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
//   auto opened = test::open_for_agent(desktop_, dir_.path(), QUILLORY_TEXT_FIELDS, state_, app, input_);
//   ASSERT_TRUE(opened) << opened.error();
//
// Thread: the test's.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/agent/reader/ax_desktop_test_support.h"
#include "app/agent/tools/agent.h"
#include "testing/atspi_desktop.h"

namespace quillory::agent::test {

// Starts `desktop` switched on with a 1280 × 720 screen and `home` as HOME,
// opens `program` there (writing `state`), then lets `app` act on it: the
// agent allowed, `input` its input and the screen its one display. The
// error of the step that failed.
inline std::expected<void, std::string> open_for_agent(quillory_testing::AtspiDesktop& desktop,
                                                       const std::filesystem::path& home,
                                                       const std::string& program,
                                                       const std::filesystem::path& state, App& app,
                                                       input::InputThread& input) {
  auto started = account::ax_linux::test::start_switched_on(desktop, "1280x720x24", home);
  if (!started) return started;
  auto opened = desktop.open(program, state);
  if (!opened) return std::unexpected(opened.error());
  app.allow_agent = [] { return true; };
  app.input = &input;
  app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1280, .height = 720}}; };
  return {};
}

}  // namespace quillory::agent::test
