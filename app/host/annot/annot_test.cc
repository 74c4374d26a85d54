// Annotations on the host's real shell under a private X server: the ticker
// opens, places, moves and closes the overlay windows as sessions draw and
// stream, with the display list from a stand-in xrandr; the windows' places
// are read back with xwininfo, a click is sent through them with xdotool and,
// the server having no compositor, what the screen shows around a stroke is
// read back from the root window. Also the UI's message form and the
// viewer's annot_send.
#include "app/host/annot/annot.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/web_view_test_support.h"
#include "base/proc/owned.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/require.h"
#include "testing/locked.h"
#include "testing/webkit_suite.h"
#include "testing/webview.h"

// Last: Xlib's macros (None, Bool, Status, …) must not meet the headers above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#include "testing/compositor_selection.h"
// clang-format on

namespace {

::Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The X window of a shown GTK window.
unsigned long xid_of(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

// Whether X window `upper` lies above `lower` among the root window's children
// (without a window manager, the toplevels themselves).
bool stacked_above(unsigned long upper, unsigned long lower) {
  ::Display* x = xdisplay();
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) == 0) return false;
  int upper_at = -1, lower_at = -1;
  for (unsigned i = 0; i < n; ++i) {  // bottom to top
    if (children[i] == upper) upper_at = static_cast<int>(i);
    if (children[i] == lower) lower_at = static_cast<int>(i);
  }
  XFree(children);
  return lower_at >= 0 && upper_at > lower_at;
}

// Whether X window `w` exists and is mapped (viewable).
bool viewable(unsigned long w) {
  GdkDisplay* display = gdk_display_get_default();
  XWindowAttributes a{};
  gdk_x11_display_error_trap_push(display);
  const Status got = XGetWindowAttributes(xdisplay(), w, &a);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  return got != 0 && !failed && a.map_state == IsViewable;
}

// A desktop of known content under the windows of a test: a window (left
// to the X server to paint, without a manager) tiled with a checkerboard of
// two colours in 16-pixel squares, at the bottom of the stack.
class Desktop {
 public:
  static constexpr unsigned long kLight = 0xe0c040, kDark = 0x3070c0;
  static constexpr int kSquare = 16;

  Desktop(int width, int height) {
    ::Display* x = xdisplay();
    const ::Window root = DefaultRootWindow(x);
    const int depth = DefaultDepth(x, DefaultScreen(x));
    tile_ = XCreatePixmap(x, root, 2 * kSquare, 2 * kSquare, static_cast<unsigned>(depth));
    GC gc = XCreateGC(x, tile_, 0, nullptr);
    for (int cell = 0; cell < 4; ++cell) {
      XSetForeground(x, gc, (cell == 0 || cell == 3) ? kLight : kDark);
      XFillRectangle(x, tile_, gc, (cell % 2) * kSquare, (cell / 2) * kSquare, kSquare, kSquare);
    }
    XFreeGC(x, gc);
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = tile_;
    attrs.override_redirect = True;
    window_ =
        XCreateWindow(x, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect, &attrs);
    XMapWindow(x, window_);
    XLowerWindow(x, window_);
    XSync(x, False);
  }
  ~Desktop() {
    XDestroyWindow(xdisplay(), window_);
    XFreePixmap(xdisplay(), tile_);
    XSync(xdisplay(), False);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  static unsigned long at(int x, int y) { return ((x / kSquare + y / kSquare) % 2 == 0) ? kLight : kDark; }

 private:
  Pixmap tile_ = 0;
  ::Window window_ = 0;
};

// A rectangle of screen pixels, right and bottom edges excluded.
struct Box {
  int left, top, right, bottom;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// What the screen shows (the root window's pixels, 0xRRGGBB) in `area`.
class Shot {
 public:
  explicit Shot(const Box& area)
      : area_(area),
        image_(XGetImage(xdisplay(), DefaultRootWindow(xdisplay()), area.left, area.top,
                         static_cast<unsigned>(area.right - area.left),
                         static_cast<unsigned>(area.bottom - area.top), AllPlanes, ZPixmap)) {}
  ~Shot() {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  unsigned long at(int x, int y) const {
    return image_ == nullptr ? ~0UL : XGetPixel(image_, x - area_.left, y - area_.top) & 0xffffff;
  }
  // The first pixel outside `spared` that is not the desktop's, as text; empty when there is none.
  std::string desktop_except(const std::vector<Box>& spared) const {
    if (image_ == nullptr) return "no image";
    for (int y = area_.top; y < area_.bottom; ++y) {
      for (int x = area_.left; x < area_.right; ++x) {
        if (std::ranges::any_of(spared, [&](const Box& b) { return b.contains(x, y); })) continue;
        if (at(x, y) != Desktop::at(x, y)) {
          std::ostringstream out;
          out << "(" << x << "," << y << ") shows " << std::hex << at(x, y) << " over the desktop's "
              << Desktop::at(x, y);
          return out.str();
        }
      }
    }
    return "";
  }

 private:
  Box area_;
  XImage* image_;
};

// Whether colour `got` lies within `tolerance` of `want` in every channel.
bool near_colour(unsigned long got, unsigned long want, int tolerance = 12) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 255), b = static_cast<int>((want >> shift) & 255);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

}  // namespace

namespace quillory::annot {
namespace {

using namespace std::chrono_literals;
namespace data = wire::data;
namespace assets = shell::assets;

// ---- the UI's messages and the viewer's send ------------------------------------------

TEST(AnnotMsgForm, EveryFieldButDoneAndChunksIsRequired) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"AnnotStroke":{"id":1,"color":255,"width":3,"tool":0,"chunk":0,"pts":[1,2]}})", ""},
      {R"({"AnnotStroke":{"id":1,"color":255,"width":3,"tool":0,"chunk":0,"pts":[1,2],"done":true,"chunks":1,"x":0}})",
       ""},
      {R"({"AnnotStroke":{"id":1,"width":3,"tool":0,"chunk":0,"pts":[1,2]}})", "missing field `color`"},
      {R"({"AnnotStroke":{"id":1,"color":255,"width":3,"tool":0,"chunk":0}})", "missing field `pts`"},
      {R"({"AnnotStroke":{"id":1,"id":2,"color":1,"width":3,"tool":0,"chunk":0,"pts":[]}})",
       "duplicate field `id`"},
      {R"({"AnnotStroke":{"id":1,"color":1,"width":3,"tool":300,"chunk":0,"pts":[]}})", "expected u8"},
      {R"({"AnnotUndo":{"id":4}})", ""},
      {R"({"AnnotUndo":{}})", "missing field `id`"},
      {R"({"AnnotClear":{"upto":9}})", ""},
      {R"({"AnnotClear":{}})", "missing field `upto`"},
      {R"({"AnnotFade":true})", ""},
      {R"({"AnnotFade":{"on":true}})", "expected"},
      {R"({"AnnotWipe":{}})", "unknown variant `AnnotWipe`"},
  };
  for (const auto& c : cases) {
    auto m = json::read<AnnotMsg>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(m) << c.text << ": " << m.error().to_string();
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.text << ": " << m.error().message;
    }
  }
  auto stroke =
      json::read<AnnotMsg>(R"({"AnnotStroke":{"id":5,"color":9,"width":3,"tool":1,"chunk":2,"pts":[7,8]}})");
  ASSERT_TRUE(stroke);
  EXPECT_EQ(to_data(*stroke), wire::DataMsg(data::AnnotStroke{.id = 5,
                                                              .color = 9,
                                                              .width = 3,
                                                              .tool = 1,
                                                              .chunk = 2,
                                                              .done = false,
                                                              .chunks = 0,
                                                              .pts = {7, 8}}));
  EXPECT_EQ(to_data(*json::read<AnnotMsg>(R"({"AnnotFade":true})")), wire::DataMsg(data::AnnotFade{true}));
}

TEST(AnnotSend, QueuesTheMessageOrSaysTheSessionIsGone) {
  state::AppState st;
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1);
  {
    std::lock_guard lock(st.plays_mu);
    st.plays.insert_or_assign(
        3,
        state::PlaySession{.data_tx = tx,
                           .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  const AnnotMsg undo = msg::AnnotUndo{{.id = 8}};
  EXPECT_TRUE(annot_send(st, 3, undo));
  EXPECT_TRUE(annot_send(st, 3, undo));  // the queue is full: dropped, still done
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, wire::DataMsg(data::AnnotUndo{8}));
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(annot_send(st, 4, undo), std::unexpected(std::string("session not found")));
}

// Each Service keeps its own sessions' ink: a stroke into one is not seen by
// another, and a session's end in one leaves the other's alone.
TEST(AnnotService, TwoServicesDoNotShareTheirInk) {
  state::AppState st;
  Service first, second;
  const auto stroke = wire::DataMsg(data::AnnotStroke{.id = 1, .color = 9, .width = 3, .tool = 0, .chunk = 0,
                                                      .done = true, .chunks = 1, .pts = {1, 2}});
  first.make_handler(AppHandle{}, 5, "10.0.0.2:9000", st)(stroke);
  second.make_handler(AppHandle{}, 6, "10.0.0.3:9000", st)(stroke);
  EXPECT_EQ(first.annot_sessions(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(second.annot_sessions(), std::vector<std::uint64_t>{6});
  first.end_session(6);
  second.annot_clear_session(5);
  EXPECT_EQ(first.annot_sessions(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(second.annot_sessions(), std::vector<std::uint64_t>{6});
  second.end_session(6);
  EXPECT_TRUE(second.annot_sessions().empty());
  EXPECT_EQ(first.annot_sessions(), std::vector<std::uint64_t>{5});
}

// ---- the overlays -----------------------------------------------------------------------

// Two outputs side by side, the second lower down.
constexpr const char* kTwoOutputs =
    "Screen 0: minimum 8 x 8, current 1240 x 420, maximum 32767 x 32767\n"
    "DP-1 connected primary 640x400+0+0 (normal left inverted right x axis y axis) 0mm x 0mm\n"
    "   640x400       60.00*+\n"
    "HDMI-1 connected 600x300+640+20 (normal left inverted right x axis y axis) 0mm x 0mm\n"
    "   600x300       60.00*+\n";
constexpr Bounds kFirst{.x = 0, .y = 0, .width = 640, .height = 400};
constexpr Bounds kSecond{.x = 640, .y = 20, .width = 600, .height = 300};
// The private X server's screen, its primary monitor.
constexpr Bounds kScreen{.x = 0, .y = 0, .width = 1280, .height = 720};

std::string xrandr_script(const std::string& text) { return "cat <<'EOF'\n" + text + "EOF"; }

class Overlays : public quillory_testing::WebKitSuite {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(std::system("command -v xwininfo >/dev/null 2>&1") == 0, "no xwininfo on PATH");
    QUILLORY_REQUIRE(std::system("command -v xdotool >/dev/null 2>&1") == 0, "no xdotool on PATH");
    tools_.script("xrandr", xrandr_script(kTwoOutputs));
    ASSERT_NO_FATAL_FAILURE(make_app(app_));
    app_->listen("annot-sessions", [this](const std::string& payload) {
      std::lock_guard lock(mu_);
      sessions_.push_back(payload);
    });
  }
  void TearDown() override {
    for (std::uint64_t sid : sids_) annots_.end_session(sid);
    annots_.stop();
    app_.reset();
  }

  std::function<void(wire::DataMsg)> viewer(std::uint64_t sid, const std::string& peer) {
    sids_.push_back(sid);
    return annots_.make_handler(AppHandle{.app = app_.get(), .executor = runtime_.executor(), .clock = clock_},
                                sid, peer, state_);
  }
  static void draw(const std::function<void(wire::DataMsg)>& h, std::uint32_t id, std::uint16_t x = 100) {
    h(wire::DataMsg(data::AnnotStroke{.id = id,
                                      .color = 0xFF00FF,
                                      .width = 5,
                                      .tool = 0,
                                      .chunk = 0,
                                      .done = true,
                                      .chunks = 1,
                                      .pts = {x, 200, std::uint16_t(x + 50), 300}}));
  }
  // A stroke of `tool` through `pts` in reference units, 20 thousandths of
  // the screen's height wide, complete unless `done` is false.
  static void stroke(const std::function<void(wire::DataMsg)>& h, std::uint32_t id, std::uint8_t tool,
                     std::vector<std::uint16_t> pts, bool done = true) {
    h(wire::DataMsg(data::AnnotStroke{.id = id,
                                      .color = 0xFF00FF,
                                      .width = 20,
                                      .tool = tool,
                                      .chunk = 0,
                                      .done = done,
                                      .chunks = std::uint16_t(done ? 1 : 0),
                                      .pts = std::move(pts)}));
  }
  void stream(std::uint64_t sid, std::uint32_t display) {
    annots_.on_stream(sid, wire::StreamReq{.display_idx = display});
  }

  // Runs the GTK loop for a moment, so that posted window work and events happen.
  void pump(std::chrono::milliseconds d = 50ms) { quillory_testing::spin_for(d); }
  // Pumps until `pred` holds (checked between pumps); false after 20 s.
  bool until(const std::function<bool()>& pred) { return quillory_testing::spin_steps_until(pred, 50ms); }

  std::vector<std::string> overlays() {
    std::vector<std::string> out;
    for (const auto& l : app_->labels()) {
      if (l.starts_with(kOverlayPrefix)) out.push_back(l);
    }
    return out;
  }
  // The window's place as the X server has it (xwininfo), once it is shown.
  std::optional<Bounds> geometry(const std::string& label) {
    GtkWidget* w = app_->gtk_window(label);
    if (w == nullptr || gtk_widget_get_window(w) == nullptr) return std::nullopt;
    const auto xid = xid_of(w);
    quillory_base::proc::Command cmd("xwininfo");
    cmd.args({"-id", std::to_string(xid)});
    std::istringstream in(quillory_base::proc::run_for_output(std::move(cmd), 10s));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto key = line.substr(0, colon);
      key.erase(0, key.find_first_not_of(' '));
      fields[key] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (fields["Map State"] != "IsViewable") return std::nullopt;
    return Bounds{.x = std::stoi(fields["Absolute upper-left X"]),
                  .y = std::stoi(fields["Absolute upper-left Y"]),
                  .width = static_cast<std::uint32_t>(std::stoul(fields["Width"])),
                  .height = static_cast<std::uint32_t>(std::stoul(fields["Height"]))};
  }
  bool placed(const std::string& label, const Bounds& b) {
    return until([&] { return geometry(label) == b; });
  }
  // Viewers 1 (a) and 2 (b) streaming displays 0 and 1, each with a stroke
  // drawn (1, and `b_stroke` for b), and both displays' overlays placed.
  void two_overlays(std::function<void(wire::DataMsg)>& a, std::function<void(wire::DataMsg)>& b,
                    std::uint32_t b_stroke) {
    a = viewer(1, "10.0.0.2:9000");
    b = viewer(2, "10.0.0.3:9000");
    stream(1, 0);
    stream(2, 1);
    draw(a, 1);
    draw(b, b_stroke);
    ASSERT_TRUE(placed("annot-overlay-0", kFirst));
    ASSERT_TRUE(placed("annot-overlay-1", kSecond));
  }
  std::vector<std::string> sessions_sent() { return quillory_testing::copy_locked(mu_, sessions_); }
  bool last_sessions(const std::string& payload) {
    return until([&] {
      auto sent = sessions_sent();
      return !sent.empty() && sent.back() == payload;
    });
  }

  // Whether `label`'s page has loaded.
  bool loaded(const std::string& label) {
    WebKitWebView* view = app_->web_view(label);
    return view != nullptr && shell::test::page_loaded(view);
  }
  // Pumps until `body` answers true in `label`'s loaded page; false after 20 s.
  bool page_until(const std::string& label, const std::string& body) {
    if (!loaded(label)) return false;
    WebKitWebView* view = app_->web_view(label);
    return until([&] { return quillory_testing::page_json(view, body) == true; });
  }
  // Records what `label`'s page receives of `event` (the JSON texts), once
  // the web UI has set up its own event function.
  bool record(const std::string& label, const std::string& event) {
    if (!page_until(label, "return typeof window.__QUILLORY_EVENT__ === 'function';")) return false;
    WebKitWebView* view = app_->web_view(label);
    auto got = quillory_testing::page_json(view, R"(
      window.__got = window.__got || [];
      if (!window.__recording) {
        window.__recording = true;
        const prev = window.__QUILLORY_EVENT__;
        window.__QUILLORY_EVENT__ = (name, payload, text) => { window.__got.push([name, text]); return prev && prev(name, payload, text); };
      }
      await window.webkit.messageHandlers.quillory.postMessage(
          JSON.stringify({cmd: 'plugin:event|listen', args: {event: ')" +
                                                     event + R"(', id: 9000 + window.__got.length}}));
      return true;)");
    return got == true;
  }
  // The JSON texts of `event` that `label`'s page has received so far.
  std::vector<nlohmann::json> received(const std::string& label, const std::string& event) {
    std::vector<nlohmann::json> out;
    WebKitWebView* view = app_->web_view(label);
    if (view == nullptr) return out;
    auto got = quillory_testing::page_json(view, "return window.__got || [];");
    if (!got.is_array()) return out;
    for (const auto& e : got) {
      if (e[0] == event) out.push_back(nlohmann::json::parse(e[1].get<std::string>()));
    }
    return out;
  }
  // The labels of the inks in the last "annot-ink" of `label`, in order.
  std::vector<std::string> last_ink_labels(const std::string& label) {
    auto inks = received(label, "annot-ink");
    std::vector<std::string> out;
    if (inks.empty()) return out;
    for (const auto& ink : inks.back()["inks"]) out.push_back(ink["label"]);
    return out;
  }
  void name_peer(const std::string& peer, const std::string& name) {
    std::lock_guard lock(state_.peer_profiles_mu);
    state_.peer_profiles[peer].name = name;
  }

  quillory_testing::FakeTools tools_;
  rt::Runtime runtime_{{.worker_threads = 2, .name = "annot"}};
  rt::Clock* clock_ = &rt::system_clock();
  state::AppState state_;
  std::unique_ptr<shell::App> app_;
  Service annots_;  // before the app and the runtime go, its ticker has ended
  std::vector<std::uint64_t> sids_;
  std::mutex mu_;
  std::vector<std::string> sessions_;  // guarded by mu_
};

TEST_F(Overlays, EachStreamedDisplayGetsAnOverlayAtItsBounds) {
  std::function<void(wire::DataMsg)> a, b;
  ASSERT_NO_FATAL_FAILURE(two_overlays(a, b, 1));
  EXPECT_EQ(overlays(), (std::vector<std::string>{"annot-overlay-0", "annot-overlay-1"}));
  GtkWindow* w = GTK_WINDOW(app_->gtk_window("annot-overlay-0"));
  EXPECT_STREQ(gtk_window_get_title(w), "Quillory \u2014 Drawing");
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_FALSE(gtk_window_get_accept_focus(w));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
  EXPECT_EQ(app_->url("annot-overlay-0").value_or(""), std::string(assets::kStartUrl) + "index.html");
  EXPECT_TRUE(page_until("annot-overlay-0",
                         "return window.__ANNOT_OVERLAY__ === true && "
                         "!!document.querySelector('[data-window=\"annot-overlay\"]');"));
  EXPECT_TRUE(last_sessions("[1,2]"));
}

TEST_F(Overlays, AClickOnAnOverlayReachesTheWindowBelow) {
  // A plain window under the first display's overlay that counts presses.
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
  gtk_window_move(GTK_WINDOW(below), 100, 100);
  gtk_widget_set_size_request(below, 200, 200);
  gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
  int presses = 0;
  g_signal_connect(below, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return TRUE;
                   }),
                   &presses);
  gtk_widget_show(below);
  ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(below); }));

  auto a = viewer(1, "10.0.0.2:9000");
  stream(1, 0);
  draw(a, 1);
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  // The overlay lies above the window at the click's point.
  ASSERT_TRUE(stacked_above(xid_of(app_->gtk_window("annot-overlay-0")), xid_of(below)));
  ASSERT_EQ(std::system("xdotool mousemove 150 150 click 1"), 0);
  EXPECT_TRUE(until([&] { return presses > 0; }));
  gtk_widget_destroy(below);
}

TEST_F(Overlays, InkGoesOnlyToItsDisplaysWindowAndTwoViewersShareOne) {
  auto a = viewer(4, "10.0.0.2:9000");
  auto b = viewer(3, "10.0.0.3:9000");
  auto c = viewer(5, "10.0.0.4:9000");
  name_peer("10.0.0.3:9000", "Office");
  ASSERT_TRUE(app_->create_window({.label = "main", .url = std::string(assets::kStartUrl) + "index.html"}));
  ASSERT_TRUE(record("main", "annot-ink"));
  stream(4, 0);
  stream(3, 0);
  stream(5, 1);
  draw(a, 1);
  draw(b, 1);
  draw(c, 1);
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  ASSERT_TRUE(placed("annot-overlay-1", kSecond));
  ASSERT_TRUE(record("annot-overlay-0", "annot-ink"));
  ASSERT_TRUE(record("annot-overlay-1", "annot-ink"));
  // Both viewers of display 0 in one payload, in ascending session id, each
  // with its label: the announced name, else the peer label.
  ASSERT_TRUE(until([&] { return last_ink_labels("annot-overlay-0").size() == 2; }));
  EXPECT_EQ(last_ink_labels("annot-overlay-0"), (std::vector<std::string>{"Office", "10.0.0.2:9000"}));
  const auto ink0 = received("annot-overlay-0", "annot-ink").back();
  EXPECT_EQ(ink0["inks"][0]["sid"], 3);
  EXPECT_EQ(ink0["inks"][1]["sid"], 4);
  EXPECT_EQ(ink0["inks"][0]["strokes"][0]["runs"], nlohmann::json::parse("[[100,200,150,300]]"));
  ASSERT_TRUE(until([&] { return !last_ink_labels("annot-overlay-1").empty(); }));
  EXPECT_EQ(last_ink_labels("annot-overlay-1"), (std::vector<std::string>{"10.0.0.4:9000"}));
  pump(800ms);  // at least one more refresh
  EXPECT_TRUE(received("main", "annot-ink").empty());
  EXPECT_TRUE(last_sessions("[3,4,5]"));
}

TEST_F(Overlays, AWindowTargetIsListedButGetsNoOverlayAndAStreamLaterShowsIt) {
  auto a = viewer(1, "10.0.0.2:9000");
  auto b = viewer(2, "10.0.0.3:9000");
  annots_.on_stream(1, wire::StreamReq{.display_idx = 0, .window_hwnd = 77});
  draw(a, 1);
  draw(b, 1);  // draws before its first stream request
  ASSERT_TRUE(last_sessions("[1,2]"));
  pump(800ms);
  EXPECT_TRUE(overlays().empty());
  stream(2, 1);
  ASSERT_TRUE(placed("annot-overlay-1", kSecond));
  EXPECT_EQ(overlays(), (std::vector<std::string>{"annot-overlay-1"}));
}

TEST_F(Overlays, SwitchingTheDisplayMovesTheOverlay) {
  auto a = viewer(1, "10.0.0.2:9000");
  stream(1, 0);
  draw(a, 1);
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  stream(1, 1);
  ASSERT_TRUE(placed("annot-overlay-1", kSecond));
  EXPECT_TRUE(until([&] { return overlays() == std::vector<std::string>{"annot-overlay-1"}; }));
}

TEST_F(Overlays, AnIndexPastTheDisplayListCoversThePrimaryMonitor) {
  auto a = viewer(1, "10.0.0.2:9000");
  stream(1, 3);
  draw(a, 1);
  EXPECT_TRUE(placed("annot-overlay-3", kScreen));
}

TEST_F(Overlays, TheLastStrokeGoneClosesEveryOverlayAndSendsAnEmptyList) {
  std::function<void(wire::DataMsg)> a, b;
  ASSERT_NO_FATAL_FAILURE(two_overlays(a, b, 7));
  a(wire::DataMsg(data::AnnotUndo{1}));
  EXPECT_TRUE(last_sessions("[2]"));
  EXPECT_TRUE(until([&] { return overlays() == std::vector<std::string>{"annot-overlay-1"}; }));
  annots_.annot_clear_session(2);
  EXPECT_TRUE(last_sessions("[]"));
  EXPECT_TRUE(until([&] { return overlays().empty(); }));
  EXPECT_TRUE(annots_.annot_sessions().empty());
  // The next stroke starts it all again; the cleared ids stay refused.
  draw(b, 7);
  pump(300ms);
  EXPECT_TRUE(annots_.annot_sessions().empty());
  draw(b, 8);
  EXPECT_EQ(annots_.annot_sessions(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(placed("annot-overlay-1", kSecond));
  EXPECT_TRUE(last_sessions("[2]"));
}

// On display 0 (640 × 400) a pen line from (160, 100) to (480, 100), 8
// pixels wide: the stroke with its round caps lies in kLine, the label's
// pill beside its tip in kLinePill.
constexpr std::uint16_t kLineFrom = 16384, kLineTo = 49152, kLineY = 16384;
constexpr Box kFirstBox{0, 0, 640, 400};
constexpr Box kLine{152, 92, 489, 109};
constexpr Box kLinePill{486, 106, 640, 136};

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; }

// What is wrong with the screen over display 0 while it shows the line:
// anything but the desktop outside the stroke and the pill, no stroke
// colour along the line, no pill; empty when nothing is.
std::string line_shown_over_desktop() {
  Shot shot(kFirstBox);
  if (auto outside = shot.desktop_except({kLine, kLinePill}); !outside.empty()) return outside;
  for (int x : {158, 200, 320, 440, 482}) {
    if (!near_colour(shot.at(x, 100), 0xff00ff)) return "no stroke at (" + std::to_string(x) + ",100)";
  }
  if (shot.at(493, 121) == Desktop::at(493, 121)) return "no label";
  return "";
}

TEST_F(Overlays, WithoutACompositorTheDesktopStaysVisibleAroundTheInk) {
  ASSERT_TRUE(until([] { return !composited(); }));
  Desktop desktop(700, 450);
  ASSERT_TRUE(until([] { return Shot(kFirstBox).desktop_except({}).empty(); }));
  auto a = viewer(1, "10.0.0.2:9000");
  stream(1, 0);
  stroke(a, 1, 0, {kLineFrom, kLineY, kLineTo, kLineY});
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  const auto xid = xid_of(app_->gtk_window("annot-overlay-0"));
  std::string wrong;
  EXPECT_TRUE(until([&] { return (wrong = line_shown_over_desktop()).empty(); })) << wrong;
  // Its last stroke gone, the overlay is unmapped and the desktop whole again.
  a(wire::DataMsg(data::AnnotUndo{1}));
  EXPECT_TRUE(until([&] { return overlays().empty() && !viewable(xid); }));
  EXPECT_TRUE(until([&] { return (wrong = Shot(kFirstBox).desktop_except({})).empty(); })) << wrong;
}

TEST_F(Overlays, WithoutACompositorAnOverlayWithNothingToPaintIsUnmapped) {
  ASSERT_TRUE(until([] { return !composited(); }));
  Desktop desktop(700, 450);
  auto a = viewer(1, "");  // no label
  stream(1, 0);
  // An arrow just begun, its start without a tip: nothing to paint yet.
  stroke(a, 1, 2, {kLineFrom, kLineY}, false);
  ASSERT_TRUE(until([&] { return app_->gtk_window("annot-overlay-0") != nullptr; }));
  GtkWidget* w = app_->gtk_window("annot-overlay-0");
  ASSERT_TRUE(until([&] { return gtk_widget_get_realized(w); }));
  const auto xid = xid_of(w);
  EXPECT_TRUE(until([&] { return !viewable(xid); }));
  pump(800ms);  // a refresh or more: it stays so
  EXPECT_FALSE(viewable(xid));
  std::string wrong;
  EXPECT_TRUE(until([&] { return (wrong = Shot(kFirstBox).desktop_except({})).empty(); })) << wrong;
  // Its tip: the arrow shows, and only the arrow.
  stroke(a, 1, 2, {kLineFrom, kLineY, kLineTo, kLineY});
  EXPECT_TRUE(until([&] { return viewable(xid); }));
  const Box arrow{152, 80, 489, 121};  // the line and its head
  EXPECT_TRUE(until([&] {
    Shot shot(kFirstBox);
    wrong = shot.desktop_except({arrow});
    if (wrong.empty() && !near_colour(shot.at(320, 100), 0xff00ff)) wrong = "no arrow";
    return wrong.empty();
  })) << wrong;
}

TEST_F(Overlays, WithACompositorTheOverlayKeepsItsAlphaAndNoShape) {
  {
    quillory_testing::CompositorSelection compositor(DisplayString(xdisplay()));
    ASSERT_TRUE(compositor.held());
    ASSERT_TRUE(until(composited));
    auto a = viewer(1, "10.0.0.2:9000");
    stream(1, 0);
    stroke(a, 1, 0, {kLineFrom, kLineY, kLineTo, kLineY});
    ASSERT_TRUE(placed("annot-overlay-0", kFirst));
    GtkWidget* w = app_->gtk_window("annot-overlay-0");
    EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(w)), 32);
    pump(800ms);  // a refresh or more
    Bool bounding = False, clip = False;
    int x = 0, y = 0, cx = 0, cy = 0;
    unsigned width = 0, height = 0, cw = 0, ch = 0;
    ASSERT_TRUE(XShapeQueryExtents(xdisplay(), xid_of(w), &bounding, &x, &y, &width, &height, &clip, &cx, &cy,
                                   &cw, &ch));
    EXPECT_FALSE(bounding);
    annots_.end_session(1);
    ASSERT_TRUE(until([&] { return overlays().empty(); }));
  }
  EXPECT_TRUE(until([] { return !composited(); }));
}

TEST_F(Overlays, ASessionsEndTakesItsInkAway) {
  auto a = viewer(1, "10.0.0.2:9000");
  auto b = viewer(2, "10.0.0.3:9000");
  stream(1, 0);
  stream(2, 0);
  draw(a, 1);
  draw(b, 1);
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  ASSERT_TRUE(record("annot-overlay-0", "annot-ink"));
  ASSERT_TRUE(until([&] { return last_ink_labels("annot-overlay-0").size() == 2; }));
  annots_.end_session(2);
  EXPECT_TRUE(last_sessions("[1]"));
  EXPECT_TRUE(
      until([&] { return last_ink_labels("annot-overlay-0") == std::vector<std::string>{"10.0.0.2:9000"}; }));
  annots_.end_session(1);
  EXPECT_TRUE(last_sessions("[]"));
  EXPECT_TRUE(until([&] { return overlays().empty(); }));
}

TEST_F(Overlays, AResolutionChangeIsFollowedOnceTheBoundsAreReadAgain) {
  rt::ManualClock manual;
  clock_ = &manual;
  auto a = viewer(1, "10.0.0.2:9000");
  stream(1, 0);
  draw(a, 1);
  ASSERT_TRUE(placed("annot-overlay-0", kFirst));
  tools_.script("xrandr", xrandr_script("DP-1 connected primary 800x500+0+0 (normal) 0mm x 0mm\n"));
  // Tick by tick on the ticker's clock, up to the bounds cache plus one
  // refresh interval: the overlay follows.
  const Bounds bigger{.x = 0, .y = 0, .width = 800, .height = 500};
  bool moved = false;
  for (auto passed = 0ms; passed < kBoundsCache + kRefresh + kTick && !moved; passed += kTick) {
    ASSERT_TRUE(manual.wait_for_timers(1));
    manual.advance(kTick);
    pump(5ms);
    moved = geometry("annot-overlay-0") == bigger;
  }
  EXPECT_TRUE(moved || placed("annot-overlay-0", bigger));
  annots_.stop();  // before the clock goes
}

}  // namespace
}  // namespace quillory::annot
