#pragma once

// Process-wide flag of the service's public tunnels: true while the tunnel
// socket to the account server is up. Written by the tunnel carrier only; read
// anywhere (the "machine" reply reports it as tunnels_online).

#include <atomic>

namespace quillory_desktop_helper::tunnels {

inline std::atomic<bool> ONLINE{false};

}  // namespace quillory_desktop_helper::tunnels
