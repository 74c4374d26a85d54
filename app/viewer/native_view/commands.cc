#include "app/viewer/native_view/commands.h"

#include <cstdint>
#include <string>

#include "app/viewer/native_view/render.h"
#include "app/viewer/native_view/windows.h"

namespace quillory::native_view {
namespace {

commands::Result native_view_rect_body(const windows::Windows& windows, const commands::Call& call) {
  const auto id = call.arg<std::uint64_t>("id");
  render::native_view_rect(call.app(), call.window(), windows.owner(id), id, call.arg<std::int32_t>("x"),
                           call.arg<std::int32_t>("y"), call.arg<std::int32_t>("w"),
                           call.arg<std::int32_t>("h"));
  return commands::ok_null();
}

commands::Result mac_video_rect_body(const commands::Call&) { return commands::ok_null(); }

}  // namespace

void install_native_view_commands(commands::Dispatcher& d, const windows::Windows& windows) {
  d.set_sync("native_view_rect",
             [&windows](const commands::Call& call) { return native_view_rect_body(windows, call); });
  d.set_sync("mac_video_rect", mac_video_rect_body);
}

}  // namespace quillory::native_view
