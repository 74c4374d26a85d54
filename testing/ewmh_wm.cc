#include "testing/ewmh_wm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quillory_testing {

struct EwmhWm::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t check = 0;
  xcb_atom_t client_list = 0, active = 0;
  int stop_fd = -1;
  std::vector<xcb_window_t> managed;
  ~State() {
    if (c != nullptr) xcb_disconnect(c);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

void set_windows(xcb_connection_t* c, xcb_window_t on, xcb_atom_t property, const std::vector<xcb_window_t>& ws) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, on, property, XCB_ATOM_WINDOW, 32, ws.size(), ws.data());
}

}  // namespace

std::expected<std::unique_ptr<EwmhWm>, std::string> EwmhWm::start(const std::string& display) {
  auto s = std::make_unique<State>();
  int screen = 0;
  s->c = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(s->c) != 0) return std::unexpected("cannot open " + display);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(s->c));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&roots);
  s->root = roots.data->root;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (auto* e = xcb_request_check(s->c, xcb_change_window_attributes_checked(s->c, s->root, XCB_CW_EVENT_MASK, &mask))) {
    std::free(e);
    return std::unexpected(std::string("another window manager runs"));
  }
  s->check = xcb_generate_id(s->c);
  xcb_create_window(s->c, XCB_COPY_FROM_PARENT, s->check, s->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t supporting = intern(s->c, "_NET_SUPPORTING_WM_CHECK");
  set_windows(s->c, s->root, supporting, {s->check});
  set_windows(s->c, s->check, supporting, {s->check});
  s->client_list = intern(s->c, "_NET_CLIENT_LIST");
  s->active = intern(s->c, "_NET_ACTIVE_WINDOW");
  const std::vector<xcb_atom_t> supported{s->client_list, s->active};
  xcb_change_property(s->c, XCB_PROP_MODE_REPLACE, s->root, intern(s->c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32,
                      supported.size(), supported.data());
  set_windows(s->c, s->root, s->client_list, {});
  xcb_flush(s->c);
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  return std::unique_ptr<EwmhWm>(new EwmhWm(std::move(s)));
}

EwmhWm::EwmhWm(std::unique_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::jthread([this] { run(); });
}

EwmhWm::~EwmhWm() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
  thread_.join();
}

void EwmhWm::run() {
  State& s = *state_;
  auto publish = [&](xcb_window_t active) {
    set_windows(s.c, s.root, s.client_list, s.managed);
    if (active != XCB_NONE) set_windows(s.c, s.root, s.active, {active});
    clients_ = s.managed.size();
    xcb_flush(s.c);
  };
  auto forget = [&](xcb_window_t w) {
    const auto it = std::ranges::find(s.managed, w);
    if (it == s.managed.end()) return;
    s.managed.erase(it);
    publish(XCB_NONE);
  };
  for (;;) {
    pollfd fds[2] = {{xcb_get_file_descriptor(s.c), POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    xcb_generic_event_t* ev = xcb_poll_for_event(s.c);
    if (ev == nullptr) {
      if (xcb_connection_has_error(s.c) != 0) return;
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      continue;
    }
    switch (ev->response_type & 0x7f) {
      case XCB_MAP_REQUEST: {
        const auto* m = reinterpret_cast<xcb_map_request_event_t*>(ev);
        xcb_map_window(s.c, m->window);
        if (std::ranges::find(s.managed, m->window) == s.managed.end()) s.managed.push_back(m->window);
        publish(m->window);
        break;
      }
      case XCB_CONFIGURE_REQUEST: {
        const auto* r = reinterpret_cast<xcb_configure_request_event_t*>(ev);
        const std::uint32_t values[] = {static_cast<std::uint32_t>(r->x), static_cast<std::uint32_t>(r->y), r->width,
                                        r->height};
        xcb_configure_window(s.c, r->window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(s.c);
        break;
      }
      case XCB_UNMAP_NOTIFY:
        forget(reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window);
        break;
      case XCB_DESTROY_NOTIFY:
        forget(reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window);
        break;
      case XCB_CLIENT_MESSAGE: {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type != s.active) break;
        ++requests_;
        if (refuse_ || std::ranges::find(s.managed, m->window) == s.managed.end()) break;
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(s.c, m->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        publish(m->window);
        break;
      }
      default:
        break;
    }
    std::free(ev);
  }
}

}  // namespace quillory_testing
