#pragma once

// The whole app started for the idle benchmarks: the test build's app with the
// stand-in GL libraries, left until its start-up probes of the encoders have
// ended (their ffmpeg or gst-launch children are gone).
//
//   quillory_testing::AppDriver app(idle_app_options(x->display(), bus->address(), tmp.path()));
//   if (!app.start()) …
//   const double probing = wait_for_probes(app.pid());   // seconds it took

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/app_driver.h"
#include "testing/files.h"
#include "testing/procfs.h"

namespace quillory_idle_bench {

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

}  // namespace quillory_idle_bench
