#pragma once

// The cursor side channel of a host stream whose frames carry no pointer:
// a thread named "quillory-cursor" watches the X11 pointer (libX11 and
// XFixes) and sends CursorPos, CursorHidden and CursorShape (a PNG) to the
// viewer, which draws the pointer itself.
//
//   auto run = workers.start_cursor();
//   workers.keep_cursor(host::cursor::spawn(ctx.data_tx, run));   // runs while the flag is true
//
// Log target quillory_app::host::cursor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/host/hosting/cursor_sync/cursor_sync.h"
#include "base/rt/thread.h"

namespace quillory::host::cursor {

inline constexpr char kThreadName[] = "quillory-cursor";
inline constexpr auto kPassInterval = std::chrono::milliseconds(16);

// What encode_shape needs of an XFixes cursor image.
struct Image {
  std::uint32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::span<const unsigned long> pixels;
};

// CursorShape for an image of 1 to 256 pixels a side with pixel data (the
// first width × height pixels converted), scale 1.0; none otherwise or when
// the PNG cannot be made.
std::optional<cursor_sync::wire::data::CursorShape> encode_shape(const Image& image);

// Starts the thread and hands it to the caller, who joins it once `run` has
// turned false; a thread that cannot start is ignored (an empty Thread). It
// ends within a pass when `run` turns false or a stop is requested, when the
// data channel closes, or at once when the X display (DISPLAY) cannot be
// opened.
[[nodiscard]] quillory_base::rt::Thread spawn(cursor_sync::DataTx tx, std::shared_ptr<std::atomic<bool>> run);

// The thread's body.
void run(cursor_sync::DataTx tx, const std::shared_ptr<std::atomic<bool>>& run_flag);

}  // namespace quillory::host::cursor
