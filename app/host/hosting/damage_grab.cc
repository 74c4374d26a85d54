#include "app/host/hosting/damage_grab.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quillory::host::damage_grab {

namespace {

constexpr int kBytesPerPixel = 4;

// A reply XCB allocated, freed when dropped.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

bool number(std::string_view t, int& out) {
  if (t.empty()) return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() && out >= 0;
}

struct Rect {
  int x, y, w, h;
  bool meets(int ox, int oy, int ow, int oh) const {
    return ox < x + w && x < ox + ow && oy < y + h && y < oy + oh;
  }
  bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

}  // namespace

std::optional<Input> parse_input(std::string_view text) {
  const auto colon = text.rfind(':');
  const auto plus = text.find('+', colon == std::string_view::npos ? 0 : colon);
  Input in;
  in.display = std::string(text.substr(0, plus));
  if (plus == std::string_view::npos) return in;
  const std::string_view offset = text.substr(plus + 1);
  const auto comma = offset.find(',');
  if (comma == std::string_view::npos || !number(offset.substr(0, comma), in.x) ||
      !number(offset.substr(comma + 1), in.y)) {
    return std::nullopt;
  }
  return in;
}

void draw_pointer(std::uint8_t* data, int stride, std::uint32_t width, std::uint32_t height, const std::uint32_t* argb,
                  int cursor_w, int cursor_h, int x, int y) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min<long>(x + cursor_w, width), y1 = std::min<long>(y + cursor_h, height);
  for (int py = y0; py < y1; ++py) {
    std::uint8_t* row = data + static_cast<std::ptrdiff_t>(py) * stride;
    const std::uint32_t* src = argb + static_cast<std::ptrdiff_t>(py - y) * cursor_w;
    for (int px = x0; px < x1; ++px) {
      const std::uint32_t p = src[px - x];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + px * kBytesPerPixel;
      const std::uint32_t keep = 255 - a;
      // Premultiplied: source plus what the pointer lets through.
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xff) + (d[0] * keep + 127) / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * keep + 127) / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * keep + 127) / 255));
    }
  }
}

struct DamageGrab::Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint8_t damage_event = 0;  // the DAMAGE extension's first event code
  std::uint8_t fixes_event = 0;   // XFIXES's
  std::uint8_t input_opcode = 0;  // the X Input extension's major opcode, which its events carry; 0: none
  xcb_damage_damage_t damage = 0;
  xcb_shm_seg_t seg = 0;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!conn) return;
    if (!xcb_connection_has_error(conn)) {
      if (damage) xcb_damage_destroy(conn, damage);
      if (seg) xcb_shm_detach(conn, seg);
      xcb_flush(conn);
    }
    xcb_disconnect(conn);
  }
};

namespace {

xcb_screen_t* nth_screen(xcb_connection_t* conn, int n) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (; it.rem; --n, xcb_screen_next(&it)) {
    if (n == 0) return it.data;
  }
  return nullptr;
}

bool four_bytes_a_pixel(xcb_connection_t* conn, std::uint8_t depth) {
  auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn));
  for (; it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32 && depth >= 24;
  }
  return false;
}

// An attached shared-memory segment of `bytes`, or nullptr (the server is
// elsewhere, in another IPC namespace, or refuses).
std::uint8_t* attach_shm(xcb_connection_t* conn, std::size_t bytes, xcb_shm_seg_t& seg) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!ext || !ext->present) return nullptr;
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* at = ::shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  seg = xcb_generate_id(conn);
  xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(id), 0));
  // Marked for removal now: it goes once both sides have detached, whatever happens.
  ::shmctl(id, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    seg = 0;
    ::shmdt(at);
    return nullptr;
  }
  return static_cast<std::uint8_t*>(at);
}

// The X Input extension, version 2, spoken directly: the two requests that
// ask for raw pointer motion and the one event that reports it.
xcb_extension_t input_extension{"XInputExtension", 0};
constexpr std::uint8_t kQueryVersion = 47;
constexpr std::uint8_t kSelectEvents = 46;
constexpr std::uint16_t kRawMotion = 17;
constexpr std::uint16_t kAllMasterDevices = 1;

// Sends one request of the extension, its whole body in `body` (a multiple
// of four bytes, its first four filled in by XCB); the sequence number.
template <class Body>
unsigned input_request(xcb_connection_t* conn, std::uint8_t opcode, bool has_reply, Body& body) {
  static_assert(sizeof(Body) % 4 == 0);
  iovec parts[3];
  parts[2] = {.iov_base = &body, .iov_len = sizeof body};
  const xcb_protocol_request_t request{
      .count = 1, .ext = &input_extension, .opcode = opcode, .isvoid = static_cast<std::uint8_t>(!has_reply)};
  return xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &request);
}

// Asks for the raw motion of every pointer, reported to `root` whichever
// window it happens over; the extension's major opcode, or 0 where the
// server has no version 2 of it.
std::uint8_t select_raw_motion(xcb_connection_t* conn, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &input_extension);
  if (!ext || !ext->present) return 0;
  struct {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
    std::uint16_t client_major = 2, client_minor = 0;
  } query;
  struct Version {
    std::uint8_t response_type, pad;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint16_t major, minor;
  };
  xcb_generic_error_t* err = nullptr;
  Reply<Version> version(
      static_cast<Version*>(xcb_wait_for_reply(conn, input_request(conn, kQueryVersion, true, query), &err)));
  std::free(err);
  if (!version || version->major < 2) return 0;
  struct {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
    std::uint32_t window;
    std::uint16_t masks = 1, pad = 0;
    std::uint16_t device = kAllMasterDevices, mask_words = 1;
    std::uint32_t mask = 1u << kRawMotion;
  } select{.window = root};
  xcb_generic_error_t* refused = xcb_request_check(conn, {input_request(conn, kSelectEvents, false, select)});
  if (refused) {
    std::free(refused);
    return 0;
  }
  return ext->major_opcode;
}

}  // namespace

std::expected<std::unique_ptr<DamageGrab>, std::string> DamageGrab::open(
    std::string_view input, std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  using Fail = std::unexpected<std::string>;
  const auto in = parse_input(input);
  if (!in) return Fail(fmt::format("the offset of `{}` is not x,y", input));
  std::unique_ptr<DamageGrab> g(new DamageGrab());
  g->c_ = std::make_unique<Connection>();
  Connection& c = *g->c_;
  int screen_no = 0;
  c.conn = xcb_connect(in->display.c_str(), &screen_no);
  if (xcb_connection_has_error(c.conn)) return Fail(fmt::format("display `{}` cannot be opened", in->display));
  xcb_screen_t* screen = nth_screen(c.conn, screen_no);
  if (!screen) return Fail(fmt::format("display `{}` cannot be opened", in->display));
  if (!four_bytes_a_pixel(c.conn, screen->root_depth)) return Fail("the screen is not 32 bits per pixel");
  c.root = screen->root;
  const int sw = screen->width_in_pixels, sh = screen->height_in_pixels;
  const auto w = size ? static_cast<int>(size->first) : sw - in->x;
  const auto h = size ? static_cast<int>(size->second) : sh - in->y;
  if (w <= 0 || h <= 0 || in->x + w > sw || in->y + h > sh) return Fail("the area lies outside the screen");
  g->x_ = in->x;
  g->y_ = in->y;
  g->width_ = static_cast<std::uint32_t>(w);
  g->height_ = static_cast<std::uint32_t>(h);
  g->damaged_ = changed_rows::ChangedRows(h);

  // What changed: damage reports of the root window (its bounding box,
  // reported when it grows) and the pointer's changes of shape.
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c.conn, &xcb_damage_id);
  if (!damage || !damage->present) return Fail("no DAMAGE extension");
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c.conn, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return Fail("no XFIXES extension");
  c.damage_event = damage->first_event;
  c.fixes_event = fixes->first_event;
  // Each extension wants its version asked before its first request.
  Reply<xcb_xfixes_query_version_reply_t> fv(xcb_xfixes_query_version_reply(
      c.conn, xcb_xfixes_query_version(c.conn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  Reply<xcb_damage_query_version_reply_t> dv(xcb_damage_query_version_reply(
      c.conn, xcb_damage_query_version(c.conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
  if (!fv) return Fail("no XFIXES extension");
  if (!dv) return Fail("no DAMAGE extension");
  c.damage = xcb_generate_id(c.conn);
  xcb_damage_create(c.conn, c.damage, c.root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  xcb_xfixes_select_cursor_input(c.conn, c.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  c.input_opcode = select_raw_motion(c.conn, c.root);

  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * kBytesPerPixel;
  g->shm_ = attach_shm(c.conn, bytes, c.seg);
  if (!g->shm_) g->copy_ = std::make_unique<std::uint8_t[]>(bytes);
  xcb_flush(c.conn);
  return g;
}

DamageGrab::~DamageGrab() {
  c_.reset();  // detaches the server first
  if (shm_) ::shmdt(shm_);
}

void DamageGrab::take_events() {
  const Rect area{x_, y_, static_cast<int>(width_), static_cast<int>(height_)};
  bool damaged = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_->conn)) {
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == c_->damage_event + XCB_DAMAGE_NOTIFY) {
      const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
      damaged = true;
      if (area.meets(d->area.x, d->area.y, d->area.width, d->area.height)) {
        changed_ = true;
        damaged_.add({d->area.y - y_, d->area.y + d->area.height - y_});
      }
    } else if (type == c_->fixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
      if (pointer_ && area.holds(pointer_->first, pointer_->second)) changed_ = true;
    } else if (type == XCB_GE_GENERIC) {
      const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      if (g->extension == c_->input_opcode && g->event_type == kRawMotion) moved_ = true;
    }
    std::free(e);
  }
  // Emptied at once, so that the next drawing is reported again; what was
  // drawn meanwhile is in the next grab either way.
  if (damaged) {
    xcb_damage_subtract(c_->conn, c_->damage, XCB_NONE, XCB_NONE);
    xcb_flush(c_->conn);
  }
}

bool DamageGrab::follows_motion() const { return c_->input_opcode != 0; }

DamageGrab::Clock::time_point DamageGrab::next_look() const {
  return pointer_asked_ + (follows_motion() ? kPointerLook : kPointerPoll);
}

void DamageGrab::look_for_pointer() {
  if (!changed_ && (moved_ || Clock::now() >= next_look())) follow_pointer();
}

void DamageGrab::follow_pointer() {
  moved_ = false;
  pointer_asked_ = Clock::now();
  Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_->conn, xcb_query_pointer(c_->conn, c_->root), nullptr));
  if (!p) return;
  const std::pair<int, int> now{p->root_x, p->root_y};
  if (pointer_ == now) return;
  const Rect area{x_, y_, static_cast<int>(width_), static_cast<int>(height_)};
  // Over the area now, or it was and has left: either way the picture differs.
  if (area.holds(now.first, now.second) || (pointer_ && area.holds(pointer_->first, pointer_->second))) {
    changed_ = true;
  }
  pointer_ = now;
}

bool DamageGrab::wait(Clock::time_point until, const quillory_base::proc::WakeFd* wake) {
  using Woke = quillory_base::proc::WakeFd::Woke;
  take_events();
  look_for_pointer();
  while (!changed_ && !xcb_connection_has_error(c_->conn)) {
    const auto now = Clock::now();
    if (now >= until) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(until, next_look()) - now).count();
    const int ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    const int fd = xcb_get_file_descriptor(c_->conn);
    if (wake) {
      if (wake->wait(fd, ms) == Woke::Woken) {
        take_events();
        break;
      }
    } else {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) break;
    }
    take_events();
    look_for_pointer();
  }
  return changed_;
}

std::expected<Picture, std::string> DamageGrab::grab() {
  xcb_connection_t* conn = c_->conn;
  const int stride = static_cast<int>(width_) * kBytesPerPixel;
  // The pointer first: where it is now decides which rows are copied.
  Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
      xcb_xfixes_get_cursor_image_reply(conn, xcb_xfixes_get_cursor_image(conn), nullptr));
  std::optional<Drawn> now;
  if (cur) {
    now = Drawn{cur->x - cur->xhot - x_, cur->y - cur->yhot - y_, cur->width, cur->height, cur->cursor_serial};
  }
  if (whole_) damaged_.add_all();
  // The pointer is drawn again, onto rows copied anew, when it moved or
  // changed or when copied rows cross it: the rows it was drawn on are
  // copied to take it off, those it goes on to draw it afresh.
  const bool redraw = whole_ || now != drawn_ || (drawn_ && damaged_.meets(drawn_->rows()));
  if (redraw) {
    if (drawn_) damaged_.add(drawn_->rows());
    if (now) damaged_.add(now->rows());
  }
  grabbed_ = damaged_.runs();
  damaged_.clear();
  // Any failure below leaves the picture unknown: the next grab copies it whole.
  whole_ = true;
  drawn_.reset();
  const auto x = static_cast<std::int16_t>(x_);
  const auto w = static_cast<std::uint16_t>(width_);
  auto row_y = [&](const Rows& r) { return static_cast<std::int16_t>(y_ + r.top); };
  auto rows_h = [](const Rows& r) { return static_cast<std::uint16_t>(r.bottom - r.top); };
  std::uint8_t* data = shm_ ? shm_ : copy_.get();
  bool ok = true;
  // All requests first, then their replies: one round trip however many runs.
  if (shm_) {
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(grabbed_.size());
    for (const Rows& r : grabbed_) {
      cookies.push_back(xcb_shm_get_image(conn, c_->root, x, row_y(r), w, rows_h(r), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          c_->seg, static_cast<std::uint32_t>(r.top) * static_cast<std::uint32_t>(stride)));
    }
    for (const auto& cookie : cookies) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(conn, cookie, &err));
      std::free(err);
      ok = ok && static_cast<bool>(r);
    }
  } else {
    std::vector<xcb_get_image_cookie_t> cookies;
    cookies.reserve(grabbed_.size());
    for (const Rows& r : grabbed_) {
      cookies.push_back(xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c_->root, x, row_y(r), w, rows_h(r), ~0u));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(conn, cookies[i], &err));
      std::free(err);
      const std::size_t bytes = static_cast<std::size_t>(stride) * rows_h(grabbed_[i]);
      if (!r || static_cast<std::size_t>(xcb_get_image_data_length(r.p)) < bytes) {
        ok = false;
        continue;
      }
      std::memcpy(data + static_cast<std::size_t>(grabbed_[i].top) * stride, xcb_get_image_data(r.p), bytes);
    }
  }
  if (!ok) return std::unexpected("the screen grab failed");
  changed_ = false;
  whole_ = false;
  drawn_ = now;
  if (cur) {
    pointer_ = std::pair<int, int>{cur->x, cur->y};
    pointer_asked_ = Clock::now();
    if (redraw) {
      draw_pointer(data, stride, width_, height_, xcb_xfixes_get_cursor_image_cursor_image(cur.p), now->w, now->h,
                   now->x, now->y);
    }
  }
  return Picture{.data = data, .stride = stride, .width = width_, .height = height_, .changed = grabbed_};
}

}  // namespace quillory::host::damage_grab
