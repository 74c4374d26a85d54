#include "render/side_cursor.h"

#include <algorithm>

namespace quillory_render {

std::optional<PixelRect> cursor_rect(CursorPos pos, const Rect& p, const Rect& src, std::int32_t win_h,
                                     const CursorGeometry& image) {
  if (p.w <= 0 || p.h <= 0) return std::nullopt;
  const float sx = static_cast<float>(p.w) / static_cast<float>(std::max(src.w, 1));
  const float sy = static_cast<float>(p.h) / static_cast<float>(std::max(src.h, 1));
  const float top = static_cast<float>(win_h - (p.y + p.h));
  return PixelRect{pos.x * static_cast<float>(p.w) + static_cast<float>(p.x) - image.hot_x * sx,
                   pos.y * static_cast<float>(p.h) + top - image.hot_y * sy, image.width * sx, image.height * sy};
}

CursorTexture::~CursorTexture() {
  if (texture_) glDeleteTextures(1, &texture_);
}

void CursorTexture::sync(const CursorState& cursor) {
  const std::uint64_t gen = cursor.generation();
  if (generation_ == gen) return;
  generation_ = gen;
  const auto image = cursor.image();
  if (!image) {
    if (texture_) glDeleteTextures(1, &texture_);
    texture_ = 0;
    return;
  }
  if (!texture_) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image->width), static_cast<GLsizei>(image->height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, image->rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  geometry_ = {static_cast<float>(image->width), static_cast<float>(image->height), image->hot_x, image->hot_y};
}

}  // namespace quillory_render
