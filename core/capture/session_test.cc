// The session-type test against the environment, and the connected-monitor
// test against a sysfs tree of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/session.h"
#include "core/capture/wayland.h"
#include "testing/env.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace capture = quillory_core::capture;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;

namespace {

TEST(IsWayland, SessionTypeAndDisplayTable) {
  struct Case {
    std::optional<std::string> type, display;
    bool wayland;
  };
  const std::vector<Case> cases = {
      {"wayland", std::nullopt, true},
      {"Wayland", std::nullopt, true},
      {"WAYLAND", std::nullopt, true},
      {"x11", "wayland-0", true},       // the display wins over the type
      {"x11", std::nullopt, false},
      {"x11", "", false},
      {std::nullopt, "wayland-0", true},
      {std::nullopt, "", false},        // set but empty
      {std::nullopt, std::nullopt, false},
      {"waylandx", std::nullopt, false},  // one letter more
      {"waylan", std::nullopt, false},
      {" wayland", std::nullopt, false},
      {"wayl\xc3\xa1nd", std::nullopt, false},
      {"\xff\xfe", std::nullopt, false},  // not valid text
      {"\xff\xfe", "wayland-1", true},
      {"tty", "\xff", false},            // a display that is not valid text
  };
  for (const auto& c : cases) {
    ScopedEnv type("XDG_SESSION_TYPE", c.type);
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(capture::is_wayland(), c.wayland)
        << "XDG_SESSION_TYPE=" << c.type.value_or("<unset>") << " WAYLAND_DISPLAY=" << c.display.value_or("<unset>");
  }
}

// A sysfs root with one DRM entry per status text (nullopt: no status file).
void make_drm(const fs::path& root, const std::vector<std::optional<std::string>>& statuses) {
  fs::create_directories(root / "class" / "drm");
  int n = 0;
  for (const auto& s : statuses) {
    const auto entry = root / "class" / "drm" / ("card0-HDMI-A-" + std::to_string(++n));
    fs::create_directories(entry);
    if (s) std::ofstream(entry / "status") << *s;
  }
}

TEST(HasMonitor, ConnectorStatusTable) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> statuses;
    bool monitor;
  };
  const std::vector<Case> cases = {
      {"connected with a newline", {"connected\n"}, true},
      {"connected bare", {"connected"}, true},
      {"connected among others", {"disconnected\n", std::nullopt, "unknown\n", " connected \n"}, true},
      {"disconnected", {"disconnected\n"}, false},
      {"unknown", {"unknown\n"}, false},
      {"capitalised", {"Connected\n"}, false},
      {"no status files", {std::nullopt, std::nullopt}, false},
      {"empty status", {""}, false},
      {"no connectors", {}, false},
  };
  for (const auto& c : cases) {
    quillory_testing::TempDir dir;
    make_drm(dir.path(), c.statuses);
    EXPECT_EQ(capture::has_monitor(dir.path()), c.monitor) << c.name;
  }
}

TEST(HasMonitor, NoDrmDirectoryMeansNoMonitor) {
  quillory_testing::TempDir dir;
  EXPECT_FALSE(capture::has_monitor(dir.path()));
  EXPECT_FALSE(capture::has_monitor(dir.path() / "absent"));
}

TEST(HasMonitor, UnreadableEntriesAreSkipped) {
  quillory_testing::TempDir dir;
  make_drm(dir.path(), {std::nullopt, "connected\n"});
  // A status that is a directory cannot be read as text.
  fs::create_directories(dir.path() / "class" / "drm" / "card0-HDMI-A-1" / "status");
  EXPECT_TRUE(capture::has_monitor(dir.path()));
  fs::remove(dir.path() / "class" / "drm" / "card0-HDMI-A-2" / "status");
  EXPECT_FALSE(capture::has_monitor(dir.path()));
}

}  // namespace
