#pragma once

// The Linux screen capture that runs outside any encoder child: the desktop
// service's KMS capture (it grabs and encodes, the app holds its handle) or
// the in-process Wayland capture; and the test that picks the service's KMS
// capture.
//
//   if (linux_capture::kms_wanted()) …;                       // service present and wanted
//   linux_capture::LinuxCapture cap(std::move(handle));      // or a WaylandCapture
//   cap.set_bitrate(6000);
//   co_await std::move(cap).stop();                          // ends it; never fails
//
// Dropping a LinuxCapture without stop() still ends it (the KMS handle's
// connection closes; the Wayland capture ends in the background); only stop()
// waits for the desktop's screen-cast session to be closed.
//
// Thread-safety: one owner; the controls from any thread the owner allows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/capture/wayland.h"
#include "desktop_helper/linux/client.h"
#include "desktop_helper/unix/socket.h"

namespace quillory::host::linux_capture {

// Exactly "0" never uses the service's KMS capture, exactly "1" always does
// when the service is present; anything else follows the session type.
inline constexpr char kServiceVariable[] = "QUILLORY_KMS_SERVICE";

// The rule of kms_wanted: `variable` the value of kServiceVariable (none when
// unset or not text), `service` whether the service's socket exists,
// `wayland` whether the desktop session is Wayland.
bool kms_wanted_by(std::optional<std::string_view> variable, bool service, bool wayland);

// Whether the desktop service's KMS capture is to be used. `socket` exists for tests.
bool kms_wanted(const std::filesystem::path& socket = quillory_desktop_helper::unix::kSocketPath);

class LinuxCapture {
 public:
  using Kms = quillory_desktop_helper::linux::client::CaptureHandle;
  using Wayland = std::unique_ptr<quillory_core::capture::WaylandCapture>;

  explicit LinuxCapture(Kms kms) : impl_(std::move(kms)) {}
  explicit LinuxCapture(Wayland wayland) : impl_(std::move(wayland)) {}
  LinuxCapture(LinuxCapture&&) noexcept = default;
  LinuxCapture& operator=(LinuxCapture&&) noexcept = default;

  bool is_kms() const { return std::holds_alternative<Kms>(impl_); }

  // KMS: queued to the service, true. Wayland: whether the encoder took it.
  bool set_bitrate(std::uint32_t kbps);
  // Wayland only: a key frame every 500 ms while on. The KMS kind has no GOP control.
  void set_short_gop(bool on);
  // One key frame; fire and forget.
  void request_keyframe();

  // Ends the capture: the KMS handle is dropped on the blocking pool (its
  // client thread is joined there); the Wayland capture's orderly stop is
  // awaited (bounded by the capture itself).
  boost::asio::awaitable<void> stop() &&;

 private:
  std::variant<Kms, Wayland> impl_;
};

}  // namespace quillory::host::linux_capture
