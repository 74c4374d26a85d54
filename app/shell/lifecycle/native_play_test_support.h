#pragma once

// A fixture for tests of two whole apps whose viewer plays the session in a native player's
// window: the host on an X server of its own, covered by one window that records the input
// reaching it, and the test's own connections to both X servers.
//
//   class Player : public quillory_testing::NativePlay {};
//   TEST_F(Player, Something) {
//     ASSERT_NO_FATAL_FAILURE(start_covered_host(0x3070c0, ButtonPressMask));
//     ASSERT_NO_FATAL_FAILURE(connect_native_viewer({.exe = QUILLORY_APP_EXE}));
//     ASSERT_TRUE(eventually([&] { return player_wid(viewer_->pid(), "quillory-render") != 0; }, 30s));
//     ASSERT_NO_FATAL_FAILURE(open_viewer_screen());
//   }
//
// It includes Xlib, whose macros (None, Bool, Status) break headers that use those words:
// include it after every other header. For test programs marked WHOLE_APP and NETNS that link
// X11. Thread: the test's thread.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/files.h"
#include "testing/procfs.h"
// Xlib's macros last, after every header that might use those words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/x11.h"
#include "testing/x11_screen.h"

namespace quillory_testing {

// The window given with --wid ("--wid X" or "--wid=X", in hex) to the living process named
// `name` below `pid`; 0 without one.
inline ::Window player_wid(pid_t pid, const std::string& name) {
  const std::filesystem::path proc("/proc");
  for (pid_t p : descendants(pid)) {
    if (!process_alive(p)) continue;
    std::string comm = slurp(proc / std::to_string(p) / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string raw = slurp(proc / std::to_string(p) / "cmdline");
    std::vector<std::string> words;
    for (std::size_t at = 0; at < raw.size();) {
      const std::size_t end = std::min(raw.find('\0', at), raw.size());
      words.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 0; i < words.size(); i++) {
      std::string value;
      if (words[i] == "--wid" && i + 1 < words.size()) value = words[i + 1];
      if (words[i].starts_with("--wid=")) value = words[i].substr(6);
      if (!value.empty()) return static_cast<::Window>(std::stoull(value, nullptr, 16));
    }
  }
  return 0;
}

class NativePlay : public TwoApps {
 protected:
  // The size of the host's screen, in pixels.
  static constexpr int kHostW = 1280, kHostH = 720;

  // The host started online on an X server of its own of kHostW × kHostH, covered by one
  // window, cover_, of colour `rgb` (0xRRGGBB) that selects `events` (ButtonPressMask, …) on
  // the test's connection host_x_.
  void start_covered_host(unsigned long rgb, long events) {
    const auto screen = host_screen(std::to_string(kHostW) + "x" + std::to_string(kHostH) + "x24");
    ASSERT_FALSE(screen.empty());
    ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
    host_x_ = std::make_unique<quillory_testing::Screen>(screen);
    ASSERT_NE(host_x_->display(), nullptr);
    cover_ = fill_screen(host_x_->display(), rgb);
    XSelectInput(host_x_->display(), cover_, events);
    XSync(host_x_->display(), False);
  }

  // The viewer started as `setup` says with the native player on, connected to the host and
  // let in by it.
  void connect_native_viewer(AppSetup setup) {
    setup.config = R"("native_video": true)" + (setup.config.empty() ? "" : ", " + setup.config);
    ASSERT_NO_FATAL_FAILURE(start_viewer(std::move(setup)));
    ASSERT_NO_FATAL_FAILURE(type_and_connect());
    ASSERT_NO_FATAL_FAILURE(decide("allow"));
  }

  // The test's connection viewer_x_ to the viewer's X server.
  void open_viewer_screen() {
    viewer_x_ = std::make_unique<quillory_testing::Screen>(xvfb_->display());
    ASSERT_NE(viewer_x_->display(), nullptr);
  }

  std::unique_ptr<quillory_testing::Screen> host_x_, viewer_x_;
  ::Window cover_ = 0;
};

}  // namespace quillory_testing
