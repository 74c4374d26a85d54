#include "app/shared/clipboard/os/linux.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/internal/log.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::clipboard::os::linux {

std::unique_ptr<Display> open_display() {
  auto display = std::make_unique<Display>();
  int screen_number = 0;
  display->conn = xcb_connect(nullptr, &screen_number);
  if (display->broken()) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(display->conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  display->screen = it.data;
  return display;
}

std::uint32_t helper_window(const Display& display, std::uint32_t event_mask) {
  const xcb_window_t window = xcb_generate_id(display.conn);
  const std::uint32_t values[] = {0, 0, event_mask};
  xcb_create_window(display.conn, XCB_COPY_FROM_PARENT, window, display.screen->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, display.screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
  return window;
}

Display::~Display() {
  if (conn != nullptr) xcb_disconnect(conn);
}

bool Display::broken() const { return xcb_connection_has_error(conn) != 0; }

void notify_selection(xcb_connection_t* conn, const xcb_selection_request_event_t& request,
                      std::uint32_t property) {
  xcb_selection_notify_event_t note{};
  note.response_type = XCB_SELECTION_NOTIFY;
  note.time = request.time;
  note.requestor = request.requestor;
  note.selection = request.selection;
  note.target = request.target;
  note.property = property;
  xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
  xcb_flush(conn);
}

void EventDeleter::operator()(xcb_generic_event_t* event) const { std::free(event); }

namespace {

using internal::logger;

// How often the threads look at their stop token and at stalled transfers
// while no X event arrives.
constexpr int kPollSliceMs = 100;

// The next event, or nullptr after kPollSliceMs without one (and at once when
// the connection broke or a stop was asked for: see `ended`).
xcb_generic_event_t* next_event(const Display& display, const std::stop_token& stop, bool& ended) {
  if (auto* event = xcb_poll_for_event(display.conn)) return event;
  ended = display.broken() || stop.stop_requested();
  if (ended) return nullptr;
  pollfd fd{xcb_get_file_descriptor(display.conn), POLLIN, 0};
  (void)::poll(&fd, 1, kPollSliceMs);
  if (auto* event = xcb_poll_for_event(display.conn)) return event;
  ended = display.broken() || stop.stop_requested();
  return nullptr;
}

}  // namespace

xcb_generic_event_t* next_event_or_stop(const Display& display, const quillory_base::proc::WakeFd& wake) {
  for (;;) {
    if (auto* event = xcb_poll_for_event(display.conn)) return event;
    if (display.broken() || wake.stopped()) return nullptr;
    (void)wake.wait(xcb_get_file_descriptor(display.conn), -1);
  }
}

namespace {

// What an owner serves: its targets in the order TARGETS lists them after
// itself, each with its bytes (shared where targets carry the same bytes).
using Served = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;

// The atoms of an owner, interned once.
struct Atoms {
  xcb_atom_t clipboard, targets, incr;
  std::vector<xcb_atom_t> served;  // in the order of the Served list
  Atoms(xcb_connection_t* conn, const Served& what)
      : clipboard(atom(conn, "CLIPBOARD")), targets(atom(conn, "TARGETS")), incr(atom(conn, "INCR")) {
    for (const auto& [name, bytes] : what) served.push_back(atom(conn, name));
  }
};

// A conversion served piece by piece: the requestor deletes the property,
// the owner writes the next piece, an empty piece ends it.
struct Incremental {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  const std::string* data;
  std::size_t sent = 0;
  bool finished = false;  // the empty closing piece is written
  rt::Clock::time_point last;
};

class Owner {
 public:
  Owner(const Display& display, const Atoms& atoms, const Served& what)
      : display_(display), atoms_(atoms), what_(what), piece_(piece_size(display)) {}

  // Serves until the selection is lost, the connection breaks or a stop.
  void run(const std::stop_token& stop) {
    for (;;) {
      bool ended = false;
      Event event(next_event(display_, stop, ended));
      if (ended) return;
      drop_stalled();
      if (!event) continue;
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
          break;
        case XCB_PROPERTY_NOTIFY:
          next_piece(*reinterpret_cast<xcb_property_notify_event_t*>(event.get()));
          break;
        case XCB_SELECTION_CLEAR:
          return;
        default:
          break;  // errors of gone requestors, other events
      }
    }
  }

 private:
  static std::size_t piece_size(const Display& display) {
    // The request header and the property fields take 24 bytes.
    const std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(display.conn)) * 4;
    return std::min(kIncrAbove, max_request - 24);
  }

  const std::string* payload_of(xcb_atom_t target) const {
    for (std::size_t i = 0; i < atoms_.served.size(); ++i)
      if (atoms_.served[i] == target) return what_[i].second.get();
    return nullptr;
  }

  // Writes the answer's property (or refuses) and sends SelectionNotify.
  void answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    if (request.target == atoms_.targets) {
      std::vector<xcb_atom_t> list = {atoms_.targets};
      list.insert(list.end(), atoms_.served.begin(), atoms_.served.end());
      xcb_change_property(display_.conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
    } else if (const std::string* data = payload_of(request.target)) {
      if (data->size() > piece_) {
        start_incremental(request, property, data);
      } else {
        xcb_change_property(display_.conn, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target,
                            8, static_cast<std::uint32_t>(data->size()), data->data());
      }
    } else {
      property = XCB_NONE;
    }
    notify(request, property);
  }

  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    notify_selection(display_.conn, request, property);
  }

  void start_incremental(const xcb_selection_request_event_t& request, xcb_atom_t property, const std::string* data) {
    // A requestor asking again on the same property starts over.
    std::erase_if(transfers_, [&](const Incremental& t) {
      return t.requestor == request.requestor && t.property == property;
    });
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(display_.conn, request.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(data->size());
    xcb_change_property(display_.conn, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back({request.requestor, property, request.target, data, 0, false, rt::system_clock().now()});
  }

  void next_piece(const xcb_property_notify_event_t& change) {
    if (change.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Incremental& t) {
      return t.requestor == change.window && t.property == change.atom;
    });
    if (it == transfers_.end()) return;
    if (it->finished) {
      stop_watching(it->requestor);
      transfers_.erase(it);
      return;
    }
    const std::size_t n = std::min(piece_, it->data->size() - it->sent);
    xcb_change_property(display_.conn, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<std::uint32_t>(n), it->data->data() + it->sent);
    it->sent += n;
    it->finished = n == 0;
    it->last = rt::system_clock().now();
    if (it->finished) {
      stop_watching(it->requestor);
      transfers_.erase(it);
    }
    xcb_flush(display_.conn);
  }

  void stop_watching(xcb_window_t requestor) {
    const bool still_used = std::count_if(transfers_.begin(), transfers_.end(), [&](const Incremental& t) {
                              return t.requestor == requestor;
                            }) > 1;
    if (still_used) return;
    const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(display_.conn, requestor, XCB_CW_EVENT_MASK, &mask);
  }

  void drop_stalled() {
    const auto now = rt::system_clock().now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last < kNoProgress) {
        ++it;
        continue;
      }
      logger()->info("clipboard: an incremental transfer made no progress, dropped (sent: {}, size: {})", it->sent,
                     it->data->size());
      const xcb_window_t requestor = it->requestor;
      stop_watching(requestor);
      it = transfers_.erase(it);
      xcb_flush(display_.conn);
    }
  }

  const Display& display_;
  const Atoms& atoms_;
  const Served& what_;
  std::size_t piece_;
  std::vector<Incremental> transfers_;
};

std::string joined_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += '\n';
    out += quillory_base::text::from_utf8_lossy(path.native());
  }
  return out;
}

// Waits for the first event `wanted` accepts, for at most kNoProgress;
// nullptr when none came or the connection broke.
template <class Wanted>
Event wait_event(const Display& display, Wanted wanted) {
  const std::stop_token never;
  const auto until = rt::system_clock().now() + kNoProgress;
  while (rt::system_clock().now() < until) {
    bool ended = false;
    Event event(next_event(display, never, ended));
    if (ended) return nullptr;
    if (event && wanted(*event)) return event;
  }
  return nullptr;
}

struct PropertyValue {
  xcb_atom_t type = XCB_NONE;
  std::string data;
};

// Reads and deletes `property` of `window`: all of it, however long.
std::optional<PropertyValue> take_property(const Display& display, xcb_window_t window, xcb_atom_t property) {
  // A property comes in 4-byte units; ask for it in slices of 16 MiB.
  constexpr std::uint32_t kSliceUnits = 4u << 20;
  PropertyValue out;
  for (std::uint32_t offset = 0;;) {
    auto* reply = xcb_get_property_reply(
        display.conn,
        xcb_get_property(display.conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, kSliceUnits),
        nullptr);
    if (reply == nullptr) return std::nullopt;
    out.type = reply->type;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    // The value's length in bytes, whatever the format.
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
    out.data.append(bytes, length);
    const bool more = reply->bytes_after > 0;
    std::free(reply);
    if (!more) break;
    offset += static_cast<std::uint32_t>(length / 4);
  }
  xcb_delete_property(display.conn, window, property);
  xcb_flush(display.conn);
  return out;
}

// The pieces of an incremental transfer, until its empty closing piece.
std::optional<std::string> take_incremental(const Display& display, xcb_window_t window, xcb_atom_t property) {
  std::string out;
  for (;;) {
    Event event = wait_event(display, [&](const xcb_generic_event_t& e) {
      if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      return change.window == window && change.atom == property && change.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!event) {
      logger()->info("clipboard: the owner of the clipboard stopped sending, nothing read (read: {})", out.size());
      return std::nullopt;
    }
    auto piece = take_property(display, window, property);
    if (!piece) return std::nullopt;
    if (piece->data.empty()) return out;
    out += piece->data;
  }
}

}  // namespace

bool display_reachable() { return open_display() != nullptr; }

std::optional<std::string> read_target(std::string_view target) {
  auto display = open_display();
  if (!display) return std::nullopt;
  // Our own window, watching its properties for the pieces of a transfer.
  const xcb_window_t window = helper_window(*display, XCB_EVENT_MASK_PROPERTY_CHANGE);
  const xcb_atom_t property = atom(display->conn, "QUILLORY_CLIPBOARD");
  const xcb_atom_t incr = atom(display->conn, "INCR");
  xcb_convert_selection(display->conn, window, atom(display->conn, "CLIPBOARD"), atom(display->conn, target),
                        property, XCB_CURRENT_TIME);
  xcb_flush(display->conn);
  Event note = wait_event(*display, [](const xcb_generic_event_t& e) {
    return (e.response_type & 0x7f) == XCB_SELECTION_NOTIFY;
  });
  if (!note || reinterpret_cast<xcb_selection_notify_event_t*>(note.get())->property == XCB_NONE) return std::nullopt;
  auto value = take_property(*display, window, property);
  if (!value) return std::nullopt;
  if (value->type == incr) return take_incremental(*display, window, property);
  return std::move(value->data);
}

std::optional<std::vector<std::string>> read_targets() {
  auto raw = read_target("TARGETS");
  if (!raw || raw->size() % sizeof(xcb_atom_t) != 0) return std::nullopt;
  std::vector<xcb_atom_t> atoms(raw->size() / sizeof(xcb_atom_t));
  std::memcpy(atoms.data(), raw->data(), raw->size());
  auto display = open_display();
  if (!display) return std::nullopt;
  // Atoms are the server's: another connection names them alike. All names
  // are asked for before the first answer is awaited.
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(atoms.size());
  for (xcb_atom_t a : atoms) cookies.push_back(xcb_get_atom_name(display->conn, a));
  std::vector<std::string> names;
  for (const auto& cookie : cookies) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(display->conn, cookie, nullptr);
    if (reply == nullptr) continue;  // not an atom of this server: names nothing
    names.emplace_back(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
  }
  return names;
}

std::uint32_t atom(xcb_connection_t* conn, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) name = {};
  const auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t out = reply->atom;
  std::free(reply);
  return out;
}

Payloads payloads(const std::vector<std::filesystem::path>& paths) {
  return {encode::gnome_copied_files(paths), encode::uri_list(paths), joined_paths(paths)};
}

namespace {

// Body of every owner thread: takes the selection, reports, serves.
void serve_targets(const Served& what, std::promise<std::expected<void, std::string>>& report,
                   const std::stop_token& stop) {
  auto display = open_display();
  if (!display) {
    report.set_value(std::unexpected(std::string("no X display")));
    return;
  }
  const Atoms atoms(display->conn, what);
  const xcb_window_t window = helper_window(*display);
  xcb_set_selection_owner(display->conn, window, atoms.clipboard, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(display->conn, xcb_get_selection_owner(display->conn, atoms.clipboard), nullptr);
  const bool granted = owner != nullptr && owner->owner == window;
  std::free(owner);
  if (!granted) {
    report.set_value(std::unexpected(std::string("the X server did not give us the selection")));
    xcb_destroy_window(display->conn, window);
    return;
  }
  xcb_flush(display->conn);
  report.set_value({});
  Owner(*display, atoms, what).run(stop);
  if (!display->broken()) {
    xcb_destroy_window(display->conn, window);
    xcb_flush(display->conn);
  }
}

Served file_targets(Payloads what) {
  auto plain = std::make_shared<const std::string>(std::move(what.plain));
  return {{"x-special/gnome-copied-files", std::make_shared<const std::string>(std::move(what.gnome))},
          {"text/uri-list", std::make_shared<const std::string>(std::move(what.uri_list))},
          {"UTF8_STRING", plain},
          {"text/plain;charset=utf-8", plain}};
}

// Starts an owner thread for `what` in `owners` and waits for its start report.
std::expected<void, std::string> start_owner(rt::ThreadSet& owners, Served what) {
  auto report = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto started = report->get_future();
  auto shared = std::make_shared<const Served>(std::move(what));
  try {
    owners.start("clip-owner",
                 [report, shared](std::stop_token stop) { serve_targets(*shared, *report, stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (started.wait_for(kStartWait) != std::future_status::ready)
    return std::unexpected(std::string("the X owner did not start"));
  try {
    return started.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the X owner did not start"));
  }
}

}  // namespace

void serve(Payloads what, std::promise<std::expected<void, std::string>> report, std::stop_token stop) {
  serve_targets(file_targets(std::move(what)), report, stop);
}

std::expected<void, std::string> Helpers::set_files(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return std::unexpected(std::string("no file"));
  return start_owner(owners_, file_targets(payloads(paths)));
}

std::expected<void, std::string> Helpers::set_text(std::string text) {
  auto bytes = std::make_shared<const std::string>(std::move(text));
  return start_owner(owners_,
                     {{"UTF8_STRING", bytes}, {"text/plain;charset=utf-8", bytes}, {"text/plain", bytes}});
}

std::expected<void, std::string> Helpers::set_targets(Targets targets) {
  Served what;
  for (auto& [name, bytes] : targets) what.emplace_back(name, std::make_shared<const std::string>(std::move(bytes)));
  return start_owner(owners_, std::move(what));
}

std::expected<void, std::string> Helpers::set_png(std::string png) {
  return start_owner(owners_, {{"image/png", std::make_shared<const std::string>(std::move(png))}});
}

std::size_t Helpers::owners_running() const { return owners_.running(); }

void watch(std::stop_token stop, std::atomic<bool>& live, std::atomic<std::uint64_t>& count) {
  auto display = open_display();
  if (!display) {
    logger()->info("clipboard: no X display, no change events");
    return;
  }
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(display->conn, &xcb_xfixes_id);
  if (fixes == nullptr || !fixes->present) {
    logger()->info("clipboard: no XFixes, no change events");
    return;
  }
  // The server speaks XFixes to a client only after it told its version.
  std::free(xcb_xfixes_query_version_reply(display->conn, xcb_xfixes_query_version(display->conn, 5, 0), nullptr));
  const xcb_window_t window = helper_window(*display);
  xcb_xfixes_select_selection_input(display->conn, window, atom(display->conn, "CLIPBOARD"),
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  xcb_flush(display->conn);
  if (display->broken()) return;
  live.store(true);
  const std::uint8_t owner_changed = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
  const quillory_base::proc::WakeFd wake(stop);
  while (Event event{next_event_or_stop(*display, wake)}) {
    if ((event->response_type & 0x7f) == owner_changed) count.fetch_add(1);
  }
  // A count that no longer moves would make every later reading look like
  // "no change since": the callers go back to comparing contents.
  live.store(false);
  if (display->broken()) logger()->info("clipboard: the X connection of the change events broke");
}

std::optional<std::uint64_t> Helpers::change_count() {
  std::call_once(start_, [this] {
    try {
      watch_ = rt::Thread("clip-xfixes",
                          [this](std::stop_token stop) { watch(std::move(stop), live_, count_); });
    } catch (const std::system_error& e) {
      logger()->info("clipboard: the change watch cannot start (e: {})", e.what());
    }
  });
  if (!live_.load()) return std::nullopt;
  return count_.load();
}

}  // namespace quillory::clipboard::os::linux
