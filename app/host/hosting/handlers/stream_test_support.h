#pragma once

// What the tests and the benchmark of the stream start share: the host's
// screen (a private X server, with a connection of the test's own that
// paints it), the software encoder's 720p request, the end a session's
// teardown gives its stream, and the ffmpeg processes left running.
//
//   auto screen = HostScreen::start();           // SetUpTestSuite
//   quillory_testing::fill_screen(screen->painter(), 0xff0000);
//   auto req = software_720p();
//   end_stream(*ctx.children, *ctx.libav, *ctx.tasks);   // TearDown
//
// Include it last: it brings in Xlib, whose macros break other headers.
// Thread: the test's.

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "app/host/hosting/libav.h"
#include "app/shared/process/children.h"
#include "app/shared/state/state.h"
#include "core/service/wire.h"
#include "testing/procfs.h"
#include "testing/xvfb.h"

#include <X11/Xlib.h>  // last: its macros

namespace quillory::host::handlers {

// A private 1280x720 X server as the host's display: DISPLAY names it, and
// the variables that would send a capture to a Wayland session are unset.
inline std::expected<quillory_testing::Xvfb, std::string> start_host_display() {
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("WAYLAND_DISPLAY");
  auto x = quillory_testing::Xvfb::start("1280x720x24");
  if (x) ::setenv("DISPLAY", x->display().c_str(), 1);
  return x;
}

// The host's display and the test's own connection to it, which paints it.
class HostScreen {
 public:
  static std::expected<std::unique_ptr<HostScreen>, std::string> start() {
    auto x = start_host_display();
    if (!x) return std::unexpected(x.error());
    std::unique_ptr<HostScreen> screen(new HostScreen(std::move(*x)));
    screen->painter_ = XOpenDisplay(nullptr);
    if (screen->painter_ == nullptr) return std::unexpected("no connection to " + screen->display());
    return screen;
  }
  HostScreen(const HostScreen&) = delete;
  HostScreen& operator=(const HostScreen&) = delete;
  ~HostScreen() {
    if (painter_ != nullptr) XCloseDisplay(painter_);
  }

  const std::string& display() const { return xvfb_.display(); }
  Display* painter() const { return painter_; }

 private:
  explicit HostScreen(quillory_testing::Xvfb xvfb) : xvfb_(std::move(xvfb)) {}

  quillory_testing::Xvfb xvfb_;
  Display* painter_ = nullptr;
};

// The software encoder's H.264 stream of the whole 1280x720 screen at 30 fps
// and 4000 kbit/s, its media over the session, without audio.
inline quillory_core::service::wire::StreamReq software_720p() {
  quillory_core::service::wire::StreamReq r;
  r.codec = "h264";
  r.encoder = "software";
  r.width = 1280;
  r.height = 720;
  r.fps = 30;
  r.bitrate_kbps = 4000;
  r.media_over_session = true;
  r.transmit_audio = false;
  return r;
}

// What a session's teardown does to its stream: its children drained, the
// in-process encoder stopped, its tasks dropped.
inline void end_stream(process::StreamChildren& children,
                       state::Locked<std::shared_ptr<libav::LibavHost>>& libav,
                       media_packets::TaskList& tasks) {
  process::drain_procs(children);
  std::shared_ptr<libav::LibavHost> host;
  {
    std::lock_guard lock(libav.mu);
    host = std::move(libav.value);
  }
  if (host) host->stop();
  std::lock_guard lock(tasks.mu);
  tasks.value.clear();
}

// The live ffmpeg processes this program started (other test programs may
// run their own at the same time).
inline std::size_t ffmpeg_processes() {
  std::size_t n = 0;
  for (pid_t pid : quillory_testing::descendants(::getpid())) {
    std::ifstream comm(std::filesystem::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    if (comm >> name && name == "ffmpeg" && quillory_testing::process_alive(pid)) ++n;
  }
  return n;
}

}  // namespace quillory::host::handlers
