#include <string>
#include <utility>

#include "app/host/hosting/handlers/wayland_start.h"
#include "core/capture/wayland.h"

namespace quillory::host::handlers::wayland_start {

// The in-process capture: a screen-cast session of the desktop read by a
// GStreamer pipeline in this process.
boost::asio::awaitable<std::expected<capture::Started, std::string>> in_process_start(capture::StartRequest request) {
  auto started = co_await capture::start(std::move(request));
  co_return started;
}

}  // namespace quillory::host::handlers::wayland_start
