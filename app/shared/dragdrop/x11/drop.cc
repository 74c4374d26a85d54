#include "app/shared/dragdrop/x11/drop.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "app/shared/dragdrop/internal/log.h"
#include "app/shared/dragdrop/x11/conn.h"

namespace quillory::dragdrop::x11::drop {

namespace {

namespace os = clipboard::os::linux;
using conn::Data;
using internal::logger;
using Clock = std::chrono::steady_clock;

struct Atoms {
  std::uint32_t selection, aware, proxy, enter, position, status, leave, drop, finished, type_list, copy;
  conn::Served served;
  explicit Atoms(const Conn& c)
      : selection(c.atom("XdndSelection")),
        aware(c.atom("XdndAware")),
        proxy(c.atom("XdndProxy")),
        enter(c.atom("XdndEnter")),
        position(c.atom("XdndPosition")),
        status(c.atom("XdndStatus")),
        leave(c.atom("XdndLeave")),
        drop(c.atom("XdndDrop")),
        finished(c.atom("XdndFinished")),
        type_list(c.atom("XdndTypeList")),
        copy(c.atom("XdndActionCopy")),
        served{.targets = c.atom("TARGETS"),
               .uri_list = c.atom("text/uri-list"),
               .gnome = c.atom("x-special/gnome-copied-files"),
               .plain = c.atom("text/plain;charset=utf-8"),
               .utf8 = c.atom("UTF8_STRING")} {}
  std::array<std::uint32_t, 3> offered() const { return {served.uri_list, served.gnome, served.plain}; }
};

std::optional<std::uint32_t> first_item(const Conn& c, std::uint32_t window, std::uint32_t property,
                                        std::uint32_t type) {
  auto items = c.prop_longs(window, property, type);
  if (!items || items->empty()) return std::nullopt;
  return static_cast<std::uint32_t>(items->front());
}

std::optional<Target> aware_target(const Conn& c, std::uint32_t aware, std::uint32_t window,
                                   std::uint32_t receiver) {
  auto version = first_item(c, receiver, aware, XCB_ATOM_ATOM);
  if (!version || *version < kMinVersion) return std::nullopt;
  return Target{.window = window, .receiver = receiver, .version = *version};
}

struct Pointer {
  std::int16_t x = 0, y = 0;
  std::uint32_t child = XCB_NONE;
};

std::optional<Pointer> query_pointer(const Conn& c, std::uint32_t window) {
  auto* reply = xcb_query_pointer_reply(c.c(), xcb_query_pointer(c.c(), window), nullptr);
  if (reply == nullptr) return std::nullopt;
  Pointer out{.x = reply->root_x, .y = reply->root_y, .child = reply->child};
  std::free(reply);
  return out;
}

// The deepest XDND-aware window under the pointer, and where the pointer is.
std::pair<std::optional<Target>, Pointer> find_target(const Conn& c, const Atoms& a) {
  auto best = target_of(c, a.aware, a.proxy, c.root());
  auto at = query_pointer(c, c.root());
  if (!at) return {best, Pointer{}};
  const Pointer root = *at;
  for (int depth = 0; at && at->child != XCB_NONE && depth < kMaxDepth; ++depth) {
    const std::uint32_t child = at->child;
    if (auto found = target_of(c, a.aware, a.proxy, child)) best = found;
    at = query_pointer(c, child);
  }
  return {best, root};
}

bool is_client(const xcb_generic_event_t& e, std::uint32_t type) {
  if ((e.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(e);
  return m.type == type && m.format == 32;
}

// Serves the request when it is one for the drag selection.
bool serve(const Conn& c, const Atoms& a, const Data& data, const xcb_generic_event_t& e) {
  if ((e.response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
  const auto& request = reinterpret_cast<const xcb_selection_request_event_t&>(e);
  if (request.selection != a.selection) return false;
  c.answer(request, a.served, data);
  return true;
}

// One drop once the source owns the selection.
class Dropper {
 public:
  Dropper(const Conn& c, const Atoms& a, const Data& data, std::uint32_t time)
      : c_(c), a_(a), data_(data), time_(time) {}

  std::expected<bool, std::string> run() {
    auto [target, at] = find_target(c_, a_);
    if (!target) {
      logger()->info("drag: no window at the drop point takes a drop (x: {}, y: {})", at.x, at.y);
      return false;
    }
    target_ = *target;
    at_ = at;
    version_ = std::min(kVersion, target_.version);
    logger()->info("drag: an XDND drop (window: {}, proxy: {}, version: {}, x: {}, y: {})", target_.window,
                   target_.receiver != target_.window, version_, at.x, at.y);
    const auto o = a_.offered();
    send(a_.enter, {c_.window(), version_ << 24, o[0], o[1], o[2]});
    position();
    if (!accepted()) {
      logger()->info("drag: the window at the drop point refused the files");
      send(a_.leave, {c_.window(), 0, 0, 0, 0});
      return false;
    }
    return finished();
  }

 private:
  void send(std::uint32_t type, const std::array<std::uint32_t, 5>& data) {
    c_.send_client(target_.receiver, target_.window, type, data);
  }
  void position() {
    const auto xy = (static_cast<std::uint32_t>(static_cast<std::uint16_t>(at_.x)) << 16) |
                    static_cast<std::uint16_t>(at_.y);
    send(a_.position, {c_.window(), 0, xy, time_, a_.copy});
  }

  // The position phase: true once the target accepts.
  bool accepted() {
    const auto until = Clock::now() + kAcceptWait;
    std::optional<Clock::time_point> repeat;
    while (Clock::now() < until) {
      auto event = c_.next_event(repeat ? std::min(*repeat, until) : until);
      if (!event) {
        if (c_.broken()) return false;
        if (repeat && Clock::now() >= *repeat) {
          repeat.reset();
          position();
        }
        continue;
      }
      repeat.reset();
      if (is_client(*event, a_.status)) {
        const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(*event);
        if ((m.data.data32[1] & 1u) != 0) return true;
        repeat = Clock::now() + kRepeatAfter;
      } else if (serve(c_, a_, data_, *event)) {
        served_ = true;
      }
    }
    return false;
  }

  // The drop phase.
  std::expected<bool, std::string> finished() {
    send(a_.drop, {c_.window(), 0, time_, 0, 0});
    const auto until = Clock::now() + kFinishWait;
    while (auto event = c_.next_event(until)) {
      if (is_client(*event, a_.finished)) {
        const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(*event);
        const bool took = version_ >= 5 ? (m.data.data32[1] & 1u) != 0 : true;
        logger()->info("drag: the XDND drop ended (took: {}, served: {})", took, served_);
        return took;
      }
      if (serve(c_, a_, data_, *event)) served_ = true;
    }
    if (served_) {
      logger()->info("drag: no XdndFinished, but the target has the file list");
      return true;
    }
    send(a_.leave, {c_.window(), 0, 0, 0, 0});
    return std::unexpected(std::string(kNotEnded));
  }

  const Conn& c_;
  const Atoms& a_;
  const Data& data_;
  const std::uint32_t time_;
  Target target_;
  Pointer at_;
  std::uint32_t version_ = kVersion;
  bool served_ = false;
};

bool own_selection(const Conn& c, std::uint32_t selection, std::uint32_t time) {
  xcb_set_selection_owner(c.c(), c.window(), selection, time);
  auto* reply = xcb_get_selection_owner_reply(c.c(), xcb_get_selection_owner(c.c(), selection), nullptr);
  if (reply == nullptr) return false;
  const bool ours = reply->owner == c.window();
  std::free(reply);
  return ours;
}

}  // namespace

std::optional<Target> target_of(const Conn& c, std::uint32_t xdnd_aware, std::uint32_t xdnd_proxy,
                                std::uint32_t window) {
  if (auto proxy = first_item(c, window, xdnd_proxy, XCB_ATOM_WINDOW); proxy && *proxy != XCB_NONE) {
    // A proxy counts only when it names itself: a stale property may name
    // any window that now holds that id.
    if (first_item(c, *proxy, xdnd_proxy, XCB_ATOM_WINDOW) == *proxy) {
      return aware_target(c, xdnd_aware, window, *proxy);
    }
  }
  return aware_target(c, xdnd_aware, window, window);
}

std::expected<bool, std::string> Source::drop_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard one(one_drop_);
  auto c = Conn::open();
  if (!c) return std::unexpected(std::string(kNoDisplay));
  const Atoms a(*c);
  const Data data = os::payloads(paths);
  const auto offered = a.offered();
  xcb_change_property(c->c(), XCB_PROP_MODE_REPLACE, c->window(), a.type_list, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(offered.size()), offered.data());
  const std::uint32_t time = c->server_time();
  if (!own_selection(*c, a.selection, time)) return std::unexpected(std::string(kNoSelection));
  window_.store(c->window());
  auto result = Dropper(*c, a, data, time).run();
  window_.store(0);
  return result;
}

}  // namespace quillory::dragdrop::x11::drop
