#include "render/cursor_payload.h"

namespace quillory_render {

std::optional<CursorImage> parse_cursor_img(std::string_view) { return std::nullopt; }

}  // namespace quillory_render
