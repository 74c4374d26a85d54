#include "app/shared/dragdrop/x11/conn.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillory::dragdrop::x11::conn {

namespace {

namespace os = clipboard::os::linux;

// The longest single poll of next_event, so a deadline far off still looks
// at the connection now and then.
constexpr std::chrono::milliseconds kPollMax{1000};

}  // namespace

std::unique_ptr<Conn> Conn::open() {
  auto display = os::open_display();
  if (!display) return nullptr;
  const std::uint32_t window = os::helper_window(*display, XCB_EVENT_MASK_PROPERTY_CHANGE);
  return std::unique_ptr<Conn>(new Conn(std::move(display), window));
}

Conn::~Conn() {
  xcb_destroy_window(c(), window_);
  // A round trip before the close: the server may drop requests it has not
  // read when it sees the connection end, and the last one is often the
  // XdndLeave a target waits for.
  std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
}

std::uint32_t Conn::root() const { return display_->screen->root; }

std::uint32_t Conn::atom(std::string_view name) const { return os::atom(c(), name); }

std::optional<Prop> Conn::prop(std::uint32_t window, std::uint32_t property, std::uint32_t type, bool del) const {
  auto* reply = xcb_get_property_reply(c(), xcb_get_property(c(), del ? 1 : 0, window, property, type, 0, kPropUnits),
                                       nullptr);
  if (reply == nullptr) return std::nullopt;
  Prop out{.type = reply->type, .format = reply->format, .bytes = {}};
  const auto items = static_cast<std::size_t>(reply->value_len);
  const std::size_t unit = reply->format == 8 ? 1 : reply->format == 16 ? 2 : reply->format == 32 ? 4 : 0;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
  const std::size_t length = std::min<std::size_t>(items * unit, xcb_get_property_value_length(reply));
  out.bytes.assign(bytes, length);
  std::free(reply);
  if (out.type == XCB_NONE || items == 0) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint64_t>> Conn::prop_longs(std::uint32_t window, std::uint32_t property,
                                                           std::uint32_t type) const {
  auto got = prop(window, property, type, false);
  if (!got || got->type != type || got->format != 32) return std::nullopt;
  std::vector<std::uint64_t> out(got->bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t item = 0;
    std::memcpy(&item, got->bytes.data() + i * 4, 4);
    out[i] = item;
  }
  return out;
}

void Conn::send_client(std::uint32_t dest, std::uint32_t window, std::uint32_t type,
                       const std::array<std::uint32_t, 5>& data) const {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  std::copy(data.begin(), data.end(), event.data.data32);
  xcb_send_event(c(), 0, dest, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c());
}

std::uint32_t Conn::server_time() const {
  const std::uint32_t property = atom("QUILLORY_TIME");
  xcb_change_property(c(), XCB_PROP_MODE_APPEND, window_, property, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c());
  const auto deadline = std::chrono::steady_clock::now() + kTimeWait;
  while (Event event = next_event(deadline)) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
    if (change.window == window_ && change.atom == property) return change.time;
  }
  return XCB_CURRENT_TIME;
}

Event Conn::next_event(Deadline deadline) const {
  for (;;) {
    if (auto* event = xcb_poll_for_event(c())) return Event(event);
    if (broken()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return nullptr;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    left = std::clamp(left, std::chrono::milliseconds{1}, kPollMax);
    pollfd fd{xcb_get_file_descriptor(c()), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

Event Conn::next_event_or_stop(const quillory_base::proc::WakeFd& wake) const {
  return Event(os::next_event_or_stop(*display_, wake));
}

void Conn::answer(const xcb_selection_request_event_t& request, const Served& served, const Data& data) const {
  xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  const std::string* payload = nullptr;
  if (request.target == served.uri_list) payload = &data.uri_list;
  else if (request.target == served.gnome) payload = &data.gnome;
  else if (request.target == served.plain || request.target == served.utf8) payload = &data.plain;
  if (request.target == served.targets) {
    auto list = served.list();
    list.push_back(served.targets);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
  } else if (payload != nullptr) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        static_cast<std::uint32_t>(payload->size()), payload->data());
  } else {
    property = XCB_NONE;
  }
  os::notify_selection(c(), request, property);
}

}  // namespace quillory::dragdrop::x11::conn
