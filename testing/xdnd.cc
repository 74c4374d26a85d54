#include "testing/xdnd.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "testing/locked.h"
#include "testing/xvfb.h"

namespace quillory_testing {

namespace {

using Clock = std::chrono::steady_clock;

xcb_screen_t* screen_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                      nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t out = reply->atom;
  std::free(reply);
  return out;
}

std::string name_of(xcb_connection_t* c, xcb_atom_t atom) {
  auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  if (reply == nullptr) return {};
  std::string out(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
  std::free(reply);
  return out;
}

void set_u32(xcb_connection_t* c, xcb_window_t w, std::string_view name, xcb_atom_t type, std::uint32_t value) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, name), type, 32, 1, &value);
}

// A window over the whole of `parent` (the root's size for the root).
xcb_window_t make_window(xcb_connection_t* c, xcb_window_t parent, bool mapped, std::uint32_t event_mask) {
  xcb_screen_t* screen = screen_of(c);
  if (parent == 0) parent = screen->root;
  std::uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
  if (auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), nullptr)) {
    width = geo->width;
    height = geo->height;
    std::free(geo);
  }
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {event_mask};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, parent, 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, values);
  if (mapped) xcb_map_window(c, w);
  return w;
}

// The next event within `until`, or null.
xcb_generic_event_t* wait_event(xcb_connection_t* c, Clock::time_point until) {
  for (;;) {
    if (auto* e = xcb_poll_for_event(c)) return e;
    const auto now = Clock::now();
    if (now >= until || xcb_connection_has_error(c)) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    (void)::poll(&fd, 1, static_cast<int>(std::min<long>(left, 50)));
  }
}

void send_client(xcb_connection_t* c, xcb_window_t to, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = to;
  e.type = type;
  std::copy(data.begin(), data.end(), e.data.data32);
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

}  // namespace

namespace {

// The program's X server, stopped (and reaped) when the last test is done,
// before the test program looks for children still running.
std::optional<Xvfb>& program_server() {
  static std::optional<Xvfb> server;
  return server;
}

class ProgramDisplayEnd : public ::testing::Environment {
 public:
  void TearDown() override { program_server().reset(); }
};

[[maybe_unused]] ::testing::Environment* const PROGRAM_DISPLAY_END =
    ::testing::AddGlobalTestEnvironment(new ProgramDisplayEnd);

}  // namespace

void use_program_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto started = Xvfb::start();
    if (!started) {
      std::fprintf(stderr, "no X server for the program: %s\n", started.error().c_str());
      std::exit(1);
    }
    program_server().emplace(std::move(*started));
  });
  if (program_server()) ::setenv("DISPLAY", program_server()->display().c_str(), 1);
}

// ---- XWindows ------------------------------------------------------------------

XWindows::XWindows() : conn_(xcb_connect(nullptr, nullptr)) { root_ = screen_of(conn_)->root; }
XWindows::~XWindows() { xcb_disconnect(conn_); }

std::uint32_t XWindows::window(std::uint32_t parent, const std::vector<std::pair<std::string, std::uint32_t>>& atoms,
                               const std::vector<std::pair<std::string, std::uint32_t>>& windows, bool mapped) {
  const xcb_window_t w = make_window(conn_, parent, mapped, 0);
  for (const auto& [name, value] : atoms) set_u32(conn_, w, name, XCB_ATOM_ATOM, value);
  for (const auto& [name, value] : windows) set_u32(conn_, w, name, XCB_ATOM_WINDOW, value);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // a round trip: all made
  return w;
}

void XWindows::set_proxy(std::uint32_t window, std::uint32_t proxy) {
  set_u32(conn_, window, "XdndProxy", XCB_ATOM_WINDOW, proxy);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XWindows::warp(int x, int y) {
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool XWindows::grab_pointer() {
  auto* reply = xcb_grab_pointer_reply(conn_,
                                       xcb_grab_pointer(conn_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                        XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                       nullptr);
  const bool ok = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  return ok;
}

void XWindows::ungrab_pointer() {
  xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// ---- DropTarget ----------------------------------------------------------------

std::vector<std::string> DropTarget::Log::types(std::string_view of_type) const {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (of_type.empty() || m.type == of_type) out.push_back(m.type);
  }
  return out;
}

std::vector<DropTarget::Message> DropTarget::Log::of(std::string_view type) const {
  std::vector<Message> out;
  for (const auto& m : messages) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

DropTarget::DropTarget(Script script) : script_(std::move(script)), conn_(xcb_connect(nullptr, nullptr)) {
  window_ = make_window(conn_, script_.parent, script_.mapped, XCB_EVENT_MASK_PROPERTY_CHANGE);
  if (script_.version != 0) set_u32(conn_, window_, "XdndAware", XCB_ATOM_ATOM, script_.version);
  if (script_.self_proxy) set_u32(conn_, window_, "XdndProxy", XCB_ATOM_WINDOW, window_);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  thread_ = std::thread([this] { run(); });
}

DropTarget::~DropTarget() {
  stop_ = true;
  thread_.join();
  xcb_disconnect(conn_);
}

DropTarget::Log DropTarget::log() const { return copy_locked(mu_, log_); }

std::string DropTarget::atom_name(std::uint32_t atom) const { return name_of(conn_, atom); }

void DropTarget::run() {
  while (!stop_) {
    xcb_generic_event_t* e = wait_event(conn_, Clock::now() + std::chrono::milliseconds(50));
    if (e == nullptr) continue;
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) on_message(e);
    std::free(e);
  }
}

void DropTarget::on_message(const void* event) {
  const auto& m = *static_cast<const xcb_client_message_event_t*>(event);
  Message got{.type = name_of(conn_, m.type), .window = m.window, .data = {}, .at = Clock::now()};
  std::copy(m.data.data32, m.data.data32 + 5, got.data.begin());
  {
    std::lock_guard lock(mu_);
    log_.messages.push_back(got);
  }
  const xcb_window_t source = got.data[0];
  if (got.type == "XdndPosition") {
    const std::size_t i = std::min(positions_++, script_.accepts.size() - 1);
    const std::uint32_t accept = script_.accepts[i] ? 1u : 0u;
    send_client(conn_, source, intern(conn_, "XdndStatus"),
                {window_, accept, 0, 0, accept != 0 ? intern(conn_, "XdndActionCopy") : 0u});
  } else if (got.type == "XdndDrop") {
    for (const auto& target : script_.reads) {
      Read r = read(got.data[2], target);
      std::lock_guard lock(mu_);
      log_.reads[target] = std::move(r);
    }
    if (script_.finish == Finish::Never) return;
    const bool took = script_.finish == Finish::Took;
    send_client(conn_, source, intern(conn_, "XdndFinished"),
                {window_, took ? 1u : 0u, took ? intern(conn_, "XdndActionCopy") : 0u, 0, 0});
    std::lock_guard lock(mu_);
    log_.finished = true;
  }
}

DropTarget::Read DropTarget::read(std::uint32_t time, const std::string& target) {
  const xcb_atom_t property = intern(conn_, "XDND_READ");
  xcb_convert_selection(conn_, window_, intern(conn_, "XdndSelection"), intern(conn_, target), property, time);
  xcb_flush(conn_);
  Read out;
  const auto until = Clock::now() + script_.read_wait;
  while (xcb_generic_event_t* e = wait_event(conn_, until)) {
    const bool note = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    if (note) out.property = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
    std::free(e);
    if (note) break;
  }
  if (out.property == XCB_NONE) return out;
  auto* reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 1, window_, out.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
  if (reply == nullptr) return out;
  out.type = name_of(conn_, reply->type);
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
  out.bytes.assign(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return out;
}

// ---- DragSource ----------------------------------------------------------------

DragSource::DragSource(Script script) : script_(std::move(script)), conn_(xcb_connect(nullptr, nullptr)) {
  xcb_screen_t* screen = screen_of(conn_);
  window_ = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(conn_, window_);
  const xcb_atom_t selection = intern(conn_, "XdndSelection");
  xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
  ready_ = owner != nullptr && owner->owner == window_;
  std::free(owner);
  if (ready_ && script_.grab) {
    auto* grab = xcb_grab_pointer_reply(conn_,
                                        xcb_grab_pointer(conn_, 0, window_, 0, XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                        nullptr);
    ready_ = grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(grab);
  }
  thread_ = std::thread([this] { run(); });
}

DragSource::~DragSource() {
  stop_ = true;
  thread_.join();
  xcb_disconnect(conn_);
}

void DragSource::release() {
  xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void DragSource::run() {
  while (!stop_) {
    xcb_generic_event_t* e = wait_event(conn_, Clock::now() + std::chrono::milliseconds(50));
    if (e == nullptr) continue;
    if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST && script_.answer != Answer::Silent) {
      const auto& r = *reinterpret_cast<const xcb_selection_request_event_t*>(e);
      xcb_atom_t property = r.property;
      if (script_.answer == Answer::UriList) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                            static_cast<std::uint32_t>(script_.uri_list.size()), script_.uri_list.data());
      } else if (script_.answer == Answer::Incr) {
        const std::uint32_t size = 1u << 20;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, property, intern(conn_, "INCR"), 32, 1,
                            &size);
      } else {
        property = XCB_NONE;
      }
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = r.time;
      n.requestor = r.requestor;
      n.selection = r.selection;
      n.target = r.target;
      n.property = property;
      xcb_send_event(conn_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(conn_);
    }
    std::free(e);
  }
}

}  // namespace quillory_testing
