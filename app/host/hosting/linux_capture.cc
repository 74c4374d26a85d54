#include "app/host/hosting/linux_capture.h"

#include <utility>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/capture/session.h"
#include "desktop_helper/unix/client.h"

namespace quillory::host::linux_capture {

bool kms_wanted_by(std::optional<std::string_view> variable, bool service, bool wayland) {
  if (variable == std::optional<std::string_view>("0")) return false;
  if (!service) return false;
  if (variable == std::optional<std::string_view>("1")) return true;
  return wayland;
}

bool kms_wanted(const std::filesystem::path& socket) {
  auto variable = quillory_base::sys::env(kServiceVariable);
  if (variable && !quillory_base::text::is_valid_utf8(*variable)) variable.reset();
  const bool service = quillory_desktop_helper::unix::client::available(socket);
  return kms_wanted_by(variable, service, quillory_core::capture::is_wayland());
}

bool LinuxCapture::set_bitrate(std::uint32_t kbps) {
  if (auto* kms = std::get_if<Kms>(&impl_)) {
    kms->set_bitrate(kbps);
    return true;
  }
  auto& wayland = std::get<Wayland>(impl_);
  return wayland && wayland->set_bitrate(kbps);
}

void LinuxCapture::set_short_gop(bool on) {
  if (auto* wayland = std::get_if<Wayland>(&impl_); wayland && *wayland) (*wayland)->set_short_gop(on);
}

void LinuxCapture::request_keyframe() {
  if (auto* kms = std::get_if<Kms>(&impl_)) {
    kms->request_idr();
    return;
  }
  if (auto& wayland = std::get<Wayland>(impl_)) (void)wayland->request_keyframe();
}

boost::asio::awaitable<void> LinuxCapture::stop() && {
  if (auto* kms = std::get_if<Kms>(&impl_)) {
    std::optional<Kms> handle(std::move(*kms));
    // Joining the handle's client thread may wait for a read in hand.
    auto drop = [&handle] { handle.reset(); };
    co_await rt::spawn_blocking(std::move(drop));
    co_return;
  }
  Wayland wayland = std::move(std::get<Wayland>(impl_));
  if (wayland) co_await std::move(*wayland).stop();
}

}  // namespace quillory::host::linux_capture
