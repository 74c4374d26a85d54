#include <string>

#include "app/host/handlers/wayland_start.h"

namespace quillory::host::handlers::wayland_start {

// This build has no in-process Wayland capture: every start fails with its
// error text (the start reports it as a failed Wayland capture).
boost::asio::awaitable<std::expected<capture::Started, std::string>> in_process_start(capture::StartRequest request) {
  (void)request;
  co_return std::unexpected(std::string(kNoInProcessCapture));
}

}  // namespace quillory::host::handlers::wayland_start
