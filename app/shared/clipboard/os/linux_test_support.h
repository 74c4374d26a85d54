#pragma once

// A second X client that takes the CLIPBOARD selection and then reads no
// events at all, for tests that a reader does not wait on a stalled owner.
//
//   clipboard::os::linux::test::SilentOwner silent;  // owns CLIPBOARD until it goes
//   EXPECT_FALSE(read_clipboard_text(clipboard));
//
// Thread: the test's; the X server of the test's DISPLAY.

#include <xcb/xcb.h>

#include "app/shared/clipboard/os/linux.h"

namespace quillory::clipboard::os::linux::test {

class SilentOwner {
 public:
  // Connects, makes a window and takes CLIPBOARD with it; the server has the
  // request when this returns.
  SilentOwner() : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t window = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_set_selection_owner(conn_, window, atom(conn_, "CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(conn_);
  }
  // Disconnects, which gives the selection up.
  ~SilentOwner() { xcb_disconnect(conn_); }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

 private:
  xcb_connection_t* conn_;
};

}  // namespace quillory::clipboard::os::linux::test
