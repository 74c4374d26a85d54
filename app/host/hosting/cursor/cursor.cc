#include "app/host/hosting/cursor/cursor.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "app/host/hosting/cursor_pixels.h"
#include "app/shared/clipboard/encode.h"
#include "base/log/log.h"
#include "base/rt/thread.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef CursorShape  // X.h's request mask name; ours is the message

namespace quillory::host::cursor {

namespace wire = cursor_sync::wire;

std::optional<wire::data::CursorShape> encode_shape(const Image& image) {
  if (image.width < 1 || image.width > cursor_pixels::kMaxSide || image.height < 1 ||
      image.height > cursor_pixels::kMaxSide || image.pixels.empty()) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  if (image.pixels.size() < n) return std::nullopt;
  auto rgba = cursor_pixels::rgba(image.width, image.height, image.pixels.first(n));
  if (!rgba) return std::nullopt;
  // A cursor is at most kMaxSide square: far inside every limit of the encoder.
  auto bytes = clipboard::encode::png_from_rgba(image.width, image.height, *rgba, SIZE_MAX);
  if (!bytes) return std::nullopt;
  return wire::data::CursorShape{.w = image.width, .h = image.height, .hot_x = image.hot_x, .hot_y = image.hot_y,
                                 .rgba_png = std::move(*bytes), .scale = 1.0f};
}

void run(cursor_sync::DataTx tx, const std::shared_ptr<std::atomic<bool>>& run_flag) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    quillory_base::log::get("quillory_app::host::cursor")->warn("cursor side-channel: XOpenDisplay failed");
    return;
  }
  int ev = 0, err = 0;
  const bool xfixes = XFixesQueryExtension(d, &ev, &err) != 0;
  const Window root = DefaultRootWindow(d);
  unsigned width = 1, height = 1;
  {
    Window r;
    int x, y;
    unsigned w = 0, h = 0, b, depth;
    if (XGetGeometry(d, root, &r, &x, &y, &w, &h, &b, &depth) && w != 0 && h != 0) {
      width = w;
      height = h;
    }
  }
  cursor_sync::CursorPosition position;
  cursor_sync::ShapeSync shape;
  const cursor_sync::Encode<Image> encode = encode_shape;
  std::uint64_t last_serial = 0;
  auto& clock = quillory_base::rt::system_clock();
  while (run_flag->load()) {
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    const bool ok = XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) != 0;
    if (tx.is_closed()) break;
    const auto now = clock.now();
    if (ok && rx >= 0 && ry >= 0 && static_cast<unsigned>(rx) < width && static_cast<unsigned>(ry) < height) {
      const float fx = std::clamp(static_cast<float>(rx) / static_cast<float>(width), 0.0f, 1.0f);
      const float fy = std::clamp(static_cast<float>(ry) / static_cast<float>(height), 0.0f, 1.0f);
      position.publish(tx, std::pair{fx, fy}, now);
      if (xfixes) {
        XFixesCursorImage* img = XFixesGetCursorImage(d);
        std::optional<Image> image;
        if (img) {
          last_serial = img->cursor_serial;
          image = Image{.width = img->width, .height = img->height, .hot_x = img->xhot, .hot_y = img->yhot,
                        .pixels = img->pixels ? std::span<const unsigned long>(
                                                    img->pixels, static_cast<std::size_t>(img->width) * img->height)
                                              : std::span<const unsigned long>()};
        }
        shape.tick(tx, now, last_serial, image ? &*image : nullptr, encode);
        if (img) XFree(img);
      }
    } else {
      position.publish(tx, std::nullopt, now);
    }
    std::this_thread::sleep_for(kPassInterval);
  }
  XCloseDisplay(d);
}

quillory_base::rt::Thread spawn(cursor_sync::DataTx tx, std::shared_ptr<std::atomic<bool>> run_flag) {
  try {
    // Ends with its flag, a stop, the data channel or a missing display.
    return quillory_base::rt::Thread(kThreadName, [tx, run_flag](std::stop_token stop) {
      std::stop_callback halt(stop, [&run_flag] { run_flag->store(false); });
      run(tx, run_flag);
    });
  } catch (const std::system_error&) {
    return {};  // no side channel
  }
}

}  // namespace quillory::host::cursor
