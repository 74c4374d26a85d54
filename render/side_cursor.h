#pragma once

// The locally drawn host cursor: where its image goes over the picture, and
// the main thread's GL copy of the image.
//
//   texture.sync(state.CURSOR);                    // each turn; rebuilds on change
//   if (auto r = cursor_rect(pos, placement, src, win_h, texture.size())) paint(*r);
//
// cursor_rect is pure; CursorTexture is main thread only (GL context current).

#include <GLES2/gl2.h>

#include <cstdint>
#include <optional>

#include "render/state.h"

namespace quillory_render {

// One GUI point in window pixels.
inline constexpr float kPixelsPerPoint = 1.25f;

// A rectangle in window pixels, y from the top.
struct PixelRect {
  float x = 0, y = 0, w = 0, h = 0;
};

struct CursorGeometry {
  float width = 0, height = 0;  // image size in image pixels
  float hot_x = 0, hot_y = 0;
};

// Where the cursor image goes: scaled like the picture, its hotspot on the
// position. `placement` is the picture's place (GL coordinates, y from the
// bottom), `src` the picture's own size, `win_h` the window height. Nothing
// when the placement is empty.
std::optional<PixelRect> cursor_rect(CursorPos pos, const Rect& placement, const Rect& src, std::int32_t win_h,
                                     const CursorGeometry& image);

// The GL texture of the current cursor image, rebuilt only when the image's
// generation moves.
class CursorTexture {
 public:
  CursorTexture() = default;
  ~CursorTexture();
  CursorTexture(const CursorTexture&) = delete;
  CursorTexture& operator=(const CursorTexture&) = delete;

  void sync(const CursorState& cursor);
  // The texture, or 0 when there is no image.
  GLuint texture() const { return texture_; }
  const CursorGeometry& geometry() const { return geometry_; }

 private:
  GLuint texture_ = 0;
  CursorGeometry geometry_;
  std::optional<std::uint64_t> generation_;
};

}  // namespace quillory_render
