#pragma once

// Screen capture on a Wayland desktop, inside this process: a screen-cast
// session (portal, or Mutter for a virtual screen), a GStreamer pipeline from
// its PipeWire node through the encoder to RTP over UDP, and live controls.
//
//   auto started = co_await capture::start({.restore_token = token, .host = "127.0.0.1",
//                                           .encoder = fragment, .port = port});
//   if (!started) report(started.error());
//   auto& [cap, next_token] = *started;
//   cap->set_bitrate(4000);
//   co_await std::move(*cap).stop();   // bounded: never hangs on a silent desktop service
//
// Thread-safety: start runs on a runtime worker (its watchers are spawned on
// the current runtime; slow waits go to the blocking pool); the controls may
// be called from any thread; stop is called once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quillory_core::capture {

struct StartRequest {
  std::optional<std::string> restore_token{};  // from the previous portal capture
  std::string host;                            // RTP destination
  std::string encoder;                         // GStreamer encoder + payloader, encoder named "venc"
  std::uint16_t port = 0;                      // RTP destination port
  std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_size{};  // a virtual screen of this size
};

// One running capture. Dropping it without stop() ends it without waiting.
class WaylandCapture {
 public:
  virtual ~WaylandCapture() = default;
  // Sets the encoder's bitrate (kbit/s); false when it has no such property.
  virtual bool set_bitrate(std::uint32_t kbps) = 0;
  // While on, a key frame every 500 ms.
  virtual void set_short_gop(bool on) = 0;
  // One key frame now; false when the encoder did not take the request.
  virtual bool request_keyframe() = 0;
  // Ends the pipeline, then the screen-cast session; returns when both are done.
  virtual boost::asio::awaitable<void> stop() && = 0;
};

struct Started {
  std::unique_ptr<WaylandCapture> capture;
  std::optional<std::string> restore_token;  // the token to pass next time
};

// Starts the capture; the error is the text shown to the user.
boost::asio::awaitable<std::expected<Started, std::string>> start(StartRequest request);

// Whether a monitor is connected: a DRM connector under `sysfs`/class/drm
// whose status reads "connected". Reads sysfs; never fails (false).
bool has_monitor(const std::filesystem::path& sysfs = "/sys");

}  // namespace quillory_core::capture
