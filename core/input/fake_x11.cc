// A stand-in for the X client and XTest libraries, loaded by the XTest tests
// through xtest::Libraries in place of both. It answers the entry points the
// back-end resolves and records what it was asked; the quillory_fake_x11_*
// functions let the test set the root size and read the records.
#include <cstdint>

namespace {

struct State {
  unsigned width = 0, height = 0;
  int geometry_status = 1;
  int geometry_calls = 0;
  int motions = 0;
  int last_x = -1, last_y = -1, last_screen = 0;
};
State state;
char display_stand_in;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* XOpenDisplay(const char*) { return &display_stand_in; }
__attribute__((visibility("default"))) int XCloseDisplay(void*) { return 0; }
__attribute__((visibility("default"))) int XFlush(void*) { return 1; }
__attribute__((visibility("default"))) unsigned long XDefaultRootWindow(void*) { return 0x1; }
__attribute__((visibility("default"))) int XGetGeometry(void*, unsigned long, unsigned long* root, int* x, int* y,
                                                         unsigned* width, unsigned* height, unsigned* border,
                                                         unsigned* depth) {
  ++state.geometry_calls;
  *root = 0x1;
  *x = *y = 0;
  *width = state.width;
  *height = state.height;
  *border = 0;
  *depth = 24;
  return state.geometry_status;
}
__attribute__((visibility("default"))) int XTestQueryExtension(void*, int*, int*, int*, int*) { return 1; }
__attribute__((visibility("default"))) int XTestFakeMotionEvent(void*, int screen, int x, int y, unsigned long) {
  ++state.motions;
  state.last_screen = screen;
  state.last_x = x;
  state.last_y = y;
  return 1;
}
__attribute__((visibility("default"))) int XTestFakeRelativeMotionEvent(void*, int, int, unsigned long) { return 1; }
__attribute__((visibility("default"))) int XTestFakeButtonEvent(void*, unsigned, int, unsigned long) { return 1; }
__attribute__((visibility("default"))) int XTestFakeKeyEvent(void*, unsigned, int, unsigned long) { return 1; }

// What the next XGetGeometry reports: a size, and its status (0 fails).
__attribute__((visibility("default"))) void quillory_fake_x11_set_geometry(unsigned width, unsigned height,
                                                                           int status) {
  state.width = width;
  state.height = height;
  state.geometry_status = status;
}
__attribute__((visibility("default"))) int quillory_fake_x11_geometry_calls() { return state.geometry_calls; }
// The last absolute move: x, y, screen; returns how many there were.
__attribute__((visibility("default"))) int quillory_fake_x11_last_motion(int* x, int* y, int* screen) {
  *x = state.last_x;
  *y = state.last_y;
  *screen = state.last_screen;
  return state.motions;
}

}  // extern "C"
