#pragma once

// The whole app started for the idle benchmarks: in a private network
// namespace with an X server and a session bus of its own, the test build's
// app with the stand-in GL libraries, left until its start-up probes of the
// encoders have ended (their ffmpeg or gst-launch children are gone).
//
//   auto desktop = enter_idle_desktop("idle cpu");
//   if (!desktop) return 1;
//   quillory_testing::AppDriver app(idle_app_options(desktop->x.display(), desktop->bus.address(), tmp.path()));
//   if (!start_until_idle(app, "idle cpu")) return 1;   // or app.start(), then wait_for_probes(app.pid())

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "testing/app_driver.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/procfs.h"
#include "testing/xvfb.h"

namespace quillory_idle_bench {

struct IdleDesktop {
  quillory_testing::Xvfb x;
  quillory_testing::DbusSession bus;
};

// Enters a private network namespace (only loopback) and starts the X server
// and the session bus; none, with a line on stderr (`what` names the
// benchmark), when one of them fails.
inline std::optional<IdleDesktop> enter_idle_desktop(const std::string& what) {
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return std::nullopt;
  }
  auto x = quillory_testing::Xvfb::start();
  auto bus = quillory_testing::DbusSession::start();
  if (!x || !bus) {
    std::fprintf(stderr, "%s: no desktop\n", what.c_str());
    return std::nullopt;
  }
  return IdleDesktop{std::move(*x), std::move(*bus)};
}

inline quillory_testing::AppDriverOptions idle_app_options(const std::string& display, const std::string& bus,
                                                           const std::filesystem::path& dir) {
  return {.exe = QUILLORY_APP_EXE,
          .display = display,
          .bus = bus,
          .dir = dir,
          .env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                  std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES},
          .args = {}};
}

// Whether an encoder probe (an ffmpeg or gst-launch child) still runs below `pid`.
inline bool has_probe_child(pid_t pid) {
  for (pid_t c : quillory_testing::descendants(pid)) {
    const std::string comm = quillory_testing::slurp("/proc/" + std::to_string(c) + "/comm");
    if (comm.starts_with("ffmpeg") || comm.starts_with("gst-launch")) return true;
  }
  return false;
}

// Waits (up to two minutes) until no probe runs below `pid`; the seconds it waited.
inline double wait_for_probes(pid_t pid) {
  using namespace std::chrono_literals;
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < 120s && has_probe_child(pid)) std::this_thread::sleep_for(200ms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Starts `app` and waits for its start-up probes to end, printing how long
// they took; false, with a line on stderr (`what` names the benchmark), when
// the app did not start.
inline bool start_until_idle(quillory_testing::AppDriver& app, const std::string& what) {
  if (auto started = app.start(); !started) {
    std::fprintf(stderr, "%s: the app did not start: %s\n", what.c_str(), started.error().c_str());
    return false;
  }
  // Idle means after the start-up probes of the encoders: their children are gone.
  std::printf("start-up probes ended after %.1f s\n", wait_for_probes(app.pid()));
  return true;
}

}  // namespace quillory_idle_bench
