#include "app/viewer/play/auto_fps.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/shell/gtk/main_thread_async.h"

namespace quillory::play {

std::uint32_t snap_fps(std::uint32_t measured) {
  const auto distance = [measured](std::uint32_t to) {
    return measured > to ? measured - to : to - measured;
  };
  std::uint32_t pick = 30;
  if (distance(60) < distance(pick)) pick = 60;
  if (distance(120) < distance(pick)) pick = 120;
  return pick;
}

std::uint32_t auto_fps_from_refresh(std::optional<int> millihertz) {
  if (!millihertz || *millihertz <= 0) return snap_fps(kFallbackFps);
  const double hz = std::round(static_cast<double>(*millihertz) / 1000.0);
  return snap_fps(static_cast<std::uint32_t>(std::clamp(hz, 0.0, 4294967295.0)));
}

boost::asio::awaitable<std::uint32_t> client_auto_fps(shell::MainThread& main_thread) {
  auto read_refresh = []() -> std::optional<int> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return gdk_monitor_get_refresh_rate(monitor);
  };
  auto refresh = co_await shell::on_main(main_thread, std::move(read_refresh));
  if (!refresh) co_return kFallbackFps;
  co_return auto_fps_from_refresh(*refresh);
}

}  // namespace quillory::play
