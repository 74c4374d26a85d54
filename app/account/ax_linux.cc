#include "app/account/ax_linux.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text/text.h"
#include "core/agent/screens.h"
#include "core/capture/session.h"

namespace quillory::account::ax_linux {
namespace {

namespace screens = quillory_core::agent::screens;
namespace text = quillory_base::text;

constexpr xcb_atom_t kWindowType = 33;  // WINDOW
constexpr xcb_atom_t kStringType = 31;  // STRING
constexpr xcb_atom_t kWmName = 39;
constexpr xcb_atom_t kWmClass = 67;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom_if_exists(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return r ? r->atom : XCB_ATOM_NONE;
}

// What a property holds: 32-bit items, or the bytes of an 8-bit one;
// nothing for a missing property, another format or a failed read.
struct Property {
  std::vector<std::uint32_t> items;
  std::string bytes;
};

Property read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  Property out;
  if (property == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, kMaxPropertyItems), nullptr), &std::free);
  if (!r) return out;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  const int length = xcb_get_property_value_length(r.get());
  if (data == nullptr || length <= 0) return out;
  if (r->format == 32) {
    const auto* items = reinterpret_cast<const std::uint32_t*>(data);
    out.items.assign(items, items + length / 4);
  } else if (r->format == 8) {
    out.bytes.assign(data, static_cast<std::size_t>(length));
  }
  return out;
}

std::string title_of(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  std::string title = text::from_utf8_lossy(read_property(c, w, net_wm_name, utf8).bytes);
  while (!title.empty() && title.back() == '\0') title.pop_back();
  if (!title.empty()) return title;
  return text::from_utf8_lossy(read_property(c, w, kWmName, kStringType).bytes);
}

// The class part of "instance\0class\0".
std::string class_of(xcb_connection_t* c, xcb_window_t w) {
  const std::string hint = read_property(c, w, kWmClass, kStringType).bytes;
  const auto split = hint.find('\0');
  if (split == std::string::npos) return {};
  const std::string_view rest = std::string_view(hint).substr(split + 1);
  return text::from_utf8_lossy(rest.substr(0, rest.find('\0')));
}

std::optional<std::uint32_t> display_of(xcb_connection_t* c, xcb_window_t w, xcb_window_t root,
                                        const std::vector<screens::Screen>& displays, double sw, double sh) {
  if (displays.size() == 1) return 1;
  if (displays.empty() || !(sw > 0.0) || !(sh > 0.0)) return std::nullopt;
  Reply<xcb_translate_coordinates_reply_t> r(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &std::free);
  if (!r) return std::nullopt;
  const double fx = r->dst_x / sw, fy = r->dst_y / sh;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& p = displays[i].placement;
    if (p && p->x <= fx && fx < p->x + p->width && p->y <= fy && fy < p->y + p->height)
      return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<windows::Window>, std::string> list_windows() {
  if (quillory_core::capture::is_wayland()) return std::unexpected(std::string(kWaylandText));
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  if (!conn || xcb_connection_has_error(conn.get()) != 0) return std::unexpected(std::string(kNoDisplayText));
  xcb_connection_t* c = conn.get();
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::unexpected(std::string(kNoDisplayText));
  const xcb_screen_t& screen = *roots.data;
  const xcb_window_t root = screen.root;

  const auto active_items = read_property(c, root, atom_if_exists(c, "_NET_ACTIVE_WINDOW"), kWindowType).items;
  const std::uint32_t active = active_items.empty() ? 0 : active_items.front();
  const bool ewmh = atom_if_exists(c, "_NET_SUPPORTING_WM_CHECK") != XCB_ATOM_NONE;
  const auto clients = read_property(c, root, atom_if_exists(c, "_NET_CLIENT_LIST"), kWindowType).items;
  xcb_atom_t utf8 = atom_if_exists(c, "UTF8_STRING");
  if (utf8 == XCB_ATOM_NONE) utf8 = XCB_GET_PROPERTY_TYPE_ANY;
  const xcb_atom_t net_wm_name = atom_if_exists(c, "_NET_WM_NAME");
  const auto displays = screens::list();
  const double sw = screen.width_in_pixels, sh = screen.height_in_pixels;

  std::vector<windows::Window> out;
  for (std::size_t i = 0; i < clients.size() && i < windows::kMaxWindows; ++i) {
    const xcb_window_t w = clients[i];
    out.push_back(windows::Window{.app = class_of(c, w),
                                  .title = title_of(c, w, net_wm_name, utf8),
                                  .display = display_of(c, w, root, displays, sw, sh),
                                  .id = w,
                                  .focused = w == active});
  }
  conn.reset();
  if (!ewmh) return std::unexpected(std::string(kNoEwmhText));
  return out;
}

}  // namespace quillory::account::ax_linux
