#pragma once

// The accessibility desktop of the agent's desktop tests, switched on: the
// desktop started (Xvfb, a private session bus, its accessibility bus
// launcher), then this process connected to its accessibility bus once,
// which switches the accessibility on before the application under test
// starts.
//
//   auto started = ax_linux::test::start_switched_on(desktop_, "1280x720x24", dir_.path());
//   ASSERT_TRUE(started) << started.error();
//   auto pid = desktop_.open(QUILLORY_TEXT_FIELDS, state_);
//
// Thread: the test's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "app/agent/reader/ax_linux.h"
#include "testing/atspi_desktop.h"
#include "testing/eventually.h"

namespace quillory::account::ax_linux::test {

// Starts `desktop` with a screen of `geometry` and `home` as HOME, then
// connects until the accessibility bus answers (up to 20 s); the error of
// the step that failed.
inline std::expected<void, std::string> start_switched_on(quillory_testing::AtspiDesktop& desktop,
                                                          const std::string& geometry,
                                                          const std::filesystem::path& home) {
  auto started = desktop.start(geometry, home);
  if (!started) return started;
  if (!quillory_testing::eventually([] { return connect().has_value(); }, std::chrono::seconds(20),
                                    std::chrono::milliseconds(100)))
    return std::unexpected(std::string("no answer from the accessibility bus"));
  return {};
}

}  // namespace quillory::account::ax_linux::test
