#pragma once

// The automatic frame rate of a play: the refresh rate of this machine's
// first monitor, snapped to 30, 60 or 120.
//
//   std::uint32_t fps = co_await play::client_auto_fps(*app.main_thread());
//   play::auto_fps_from_refresh(59940)   // 60
//
// Thread: client_auto_fps from a task of the runtime, never the GTK main
// thread (which answers it); the pure functions anywhere.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace quillory::shell {
class MainThread;
}

namespace quillory::play {

// The rate taken when none can be measured.
inline constexpr std::uint32_t kFallbackFps = 60;

// 30, 60 or 120, whichever is nearest to `measured`; ties keep the lower
// (45 → 30, 90 → 60).
std::uint32_t snap_fps(std::uint32_t measured);

// From the refresh rate of monitor 0 in millihertz (none: no display or no
// monitor 0): round(rate / 1000) for a rate above 0, else 60; then snapped.
std::uint32_t auto_fps_from_refresh(std::optional<int> millihertz);

// Asks GDK on the main thread for monitor 0 of the default display; 60 when
// the job cannot be posted or is dropped unrun.
boost::asio::awaitable<std::uint32_t> client_auto_fps(shell::MainThread& main_thread);

}  // namespace quillory::play
