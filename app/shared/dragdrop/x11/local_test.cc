// The local drag source on a GTK window of a private X server: the names of
// the drag folder, the start rules (fresh, not cancelled, button still held),
// the drag icon, and whole drags with the button held through XTest: onto an
// XDND target on another connection, which gets the fetched files as a URI
// list or, when the files do not come in time, nothing; and a drag cancelled
// with Escape while its files are still on their way.

#include "app/shared/dragdrop/x11/local.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/xdnd.h"

// Last: Xlib's macros (None, Bool) would meet names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillory::dragdrop::x11::local {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;

TEST(LocalDragNames, UniqueExactlyWithNumbersBeforeTheLastExtension) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"a.txt", "a.txt"}, {"a.txt", "a (2).txt"}},
      {{"x", "x", "x"}, {"x", "x (2)", "x (3)"}},
      {{"a (2).txt", "a.txt", "a.txt"}, {"a (2).txt", "a.txt", "a (3).txt"}},
      {{"a.txt", "A.txt"}, {"a.txt", "A.txt"}},
      {{".bashrc", ".bashrc"}, {".bashrc", ".bashrc (2)"}},
      {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_names(c.in), c.out);
  EXPECT_EQ(numbered("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered("notes", 3), "notes (3)");
}

class LocalDragX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qt::use_program_display();
    // The private temporary folder lands in a folder of the tests.
    static const qt::TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_show_all(window);
    // The context of the drag the window starts, to see when a target took it.
    g_signal_connect(window, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gpointer self) {
                       static_cast<LocalDragX*>(self)->context = ctx;
                     }),
                     this);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view) && gtk_widget_get_window(view); }));
    logs = qt::capture_logs("quillory_app::dragdrop");
    logs->take();
  }
  void TearDown() override {
    source.cancel_local_drag();
    hold_fetch(false);  // a test that stopped early leaves no pull waiting: the source joins them
    gtk_widget_destroy(window);
    pump_until([] { return true; });
  }

  // Presses the left button through XTest at (200, 150), over the view;
  // true once GTK sees it held.
  bool hold_button_on_view(Display* x) {
    XTestFakeMotionEvent(x, -1, 200, 150, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XSync(x, False);
    return pump_until([&] {
      GdkModifierType mask{};
      gdk_window_get_device_position(gtk_widget_get_window(window),
                                     gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())),
                                     nullptr, nullptr, &mask);
      return (mask & GDK_BUTTON1_MASK) != 0;
    });
  }

  // Moves the pointer through `xs` at height 400 onto `target` and waits
  // until GTK has the target's answer: a button let go before that ends the
  // drag as one without a target.
  bool move_onto(Display* x, const qt::DropTarget& target, std::initializer_list<int> xs = {300, 500, 700, 900}) {
    // In steps, so that GTK sees the pointer leave its window.
    for (int px : xs) {
      XTestFakeMotionEvent(x, -1, px, 400, CurrentTime);
      XSync(x, False);
      pump_until([] { return true; });
    }
    return pump_until([&] {
      return !target.log().of("XdndPosition").empty() && context &&
             gdk_drag_context_get_selected_action(context) != 0;
    });
  }

  // The folders inside "drag-out" of the private temporary folder.
  std::set<fs::path> drag_folders() {
    std::set<fs::path> out;
    auto private_dir = tmp.dir();
    std::error_code ec;
    if (!private_dir) return out;
    for (const auto& e : fs::directory_iterator(*private_dir / "drag-out", ec)) out.insert(e.path());
    return out;
  }

  // The icon names shown by the drag icon windows of this process.
  static std::vector<std::string> drag_icons() {
    std::vector<std::string> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (gtk_window_get_type_hint(GTK_WINDOW(l->data)) == GDK_WINDOW_TYPE_HINT_DND) {
        icons_below(GTK_WIDGET(l->data), out);
      }
    }
    g_list_free(tops);
    return out;
  }
  static void icons_below(GtkWidget* w, std::vector<std::string>& out) {
    if (GTK_IS_IMAGE(w) && gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_ICON_NAME) {
      const gchar* name = nullptr;
      gtk_image_get_icon_name(GTK_IMAGE(w), &name, nullptr);
      if (name) out.emplace_back(name);
    }
    if (GTK_IS_CONTAINER(w)) {
      gtk_container_forall(
          GTK_CONTAINER(w),
          +[](GtkWidget* child, gpointer data) { icons_below(child, *static_cast<std::vector<std::string>*>(data)); },
          &out);
    }
  }

  // The one folder in `after` that is not in `before`.
  static std::optional<fs::path> made_folder(const std::set<fs::path>& before, const std::set<fs::path>& after) {
    std::vector<fs::path> made;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
    if (made.size() != 1) return std::nullopt;
    return made[0];
  }

  bool ended_once() {
    return pump_until([&] {
      std::lock_guard lock(calls->mu);
      return !calls->ended.empty();
    });
  }

  // Runs the GTK loop until `done` holds.
  template <class F>
  static bool pump_until(F done) {
    return qt::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return done();
    });
  }

  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;  // fetch waits while it is set
    int started = 0;
    std::vector<std::pair<bool, std::optional<std::pair<double, double>>>> ended;
    std::vector<std::size_t> fetched;
  };
  os::LocalDrag drag(std::vector<std::string> names, std::vector<bool> folders) {
    os::LocalDrag d{.names = std::move(names), .folders = std::move(folders)};
    auto c = calls;
    d.fetch = std::make_shared<const std::function<std::expected<void, std::string>(std::size_t, const fs::path&)>>(
        [c](std::size_t i, const fs::path& dest) -> std::expected<void, std::string> {
          std::unique_lock lock(c->mu);
          c->cv.wait(lock, [&] { return !c->hold; });
          std::ofstream(dest) << "item " << i;
          c->fetched.push_back(i);
          return {};
        });
    d.started = std::make_shared<const std::function<void()>>([c] {
      std::lock_guard lock(c->mu);
      ++c->started;
    });
    d.ended = std::make_shared<const std::function<void(bool, std::optional<std::pair<double, double>>)>>(
        [c](bool dropped, std::optional<std::pair<double, double>> at) {
          std::lock_guard lock(c->mu);
          c->ended.emplace_back(dropped, at);
        });
    return d;
  }

  void hold_fetch(bool on) {
    {
      std::lock_guard lock(calls->mu);
      calls->hold = on;
    }
    calls->cv.notify_all();
  }

  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GdkDragContext* context = nullptr;  // of the latest drag begun on `window`
  std::shared_ptr<qt::LogCapture> logs;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  private_tmp::PrivateTmp tmp{rt::system_clock()};
  Source source{tmp};
};

constexpr const char* kButtonUp = "drag: the button went up before the local drag started";

// Without a held button nothing starts; what reaches `begin` at all shows
// in its log line: a drag exactly 15 s old does, an older or cancelled one
// does not.
TEST_F(LocalDragX, OnlyAFreshUncancelledDragWithTheButtonHeldStarts) {
  rt::ManualClock clock;
  struct Case {
    std::chrono::milliseconds age;
    bool cancel;
    bool reaches_begin;
  } cases[] = {{0ms, false, true}, {15000ms, false, true}, {15001ms, false, false}, {0ms, true, false}};
  for (const auto& c : cases) {
    source.store_pending(drag({"a.txt"}, {false}), clock);
    clock.advance(c.age);
    if (c.cancel) source.cancel_local_drag();
    source.start_pending(view, 1.0, clock);
    EXPECT_EQ(logs->contains(kButtonUp), c.reaches_begin) << c.age.count();
    logs->take();
  }
  source.start_pending(view, 1.0, clock);  // nothing pending any more
  EXPECT_TRUE(logs->take().empty());
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->started, 0);
  EXPECT_TRUE(calls->ended.empty());
}

// A whole drag: the button held through XTest, the pointer moved onto a
// foreign XDND target that reads both file-list forms, the button let go
// there.
TEST_F(LocalDragX, DropOnAForeignTargetGetsTheFetchedFiles) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  ASSERT_TRUE(hold_button_on_view(x));
  source.store_pending(drag({"a.txt", "a.txt"}, {false, false}));
  source.start_pending(view, 2.0);
  {
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->started, 1);
  }
  // The target asks for both file-list forms the drag offers.
  qt::DropTarget target(qt::DropTarget::Script{.reads = {"x-special/gnome-copied-files", "text/uri-list"},
                                               .read_wait = 60s});
  ASSERT_TRUE(move_onto(x, target));
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(calls->mu);
    return !calls->ended.empty();
  }));
  auto log = target.log();
  ASSERT_TRUE(log.reads.contains("text/uri-list"));
  const std::string uris = log.reads.at("text/uri-list").bytes;
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->fetched, (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(calls->ended.size(), 1u);
  EXPECT_TRUE(calls->ended[0].first);
  EXPECT_FALSE(calls->ended[0].second);  // outside the view
  // Both items, under their unique names, in one drag folder that stays.
  const auto a = uris.find("/a.txt\r\n");
  const auto a2 = uris.find("/a%20%282%29.txt\r\n");
  EXPECT_NE(a, std::string::npos) << uris;
  EXPECT_NE(a2, std::string::npos) << uris;
  ASSERT_TRUE(log.reads.contains("x-special/gnome-copied-files"));
  const std::string copied = log.reads.at("x-special/gnome-copied-files").bytes;
  EXPECT_TRUE(copied.starts_with("copy\nfile://")) << copied;
  EXPECT_NE(copied.find("/a%20%282%29.txt"), std::string::npos) << copied;
  bool found = false;
  auto private_dir = tmp.dir();
  ASSERT_TRUE(private_dir);
  for (const auto& folder : fs::directory_iterator(*private_dir / "drag-out")) {
    if (fs::exists(folder.path() / "a (2).txt")) {
      found = true;
      EXPECT_EQ(qt::slurp(folder.path() / "a (2).txt"), "item 1");
    }
  }
  EXPECT_TRUE(found);
  XCloseDisplay(x);
}

// Drags ended on this app's own windows. A drop target of this app gets no
// data; a drag let go over the view fails for want of a target and reports
// where, in page units (the zoom of 2 halves the pixels, and the view's far
// corner still counts inside).
TEST_F(LocalDragX, AWindowOfThisAppGetsNoDataAndAnEndOverTheViewIsInPageUnits) {
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* target = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(other), target);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
  gtk_window_move(GTK_WINDOW(other), 600, 0);
  GtkTargetEntry uri_target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &uri_target, 1, GDK_ACTION_COPY);
  gtk_widget_show_all(other);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(target); }));
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  ASSERT_EQ(a.width, 400);
  ASSERT_EQ(a.height, 300);

  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> moves;  // the last is where the button goes up
    std::optional<std::pair<double, double>> at;
    bool refused_log;
  } cases[] = {
      {"on another window of this app", {{300, 100}, {500, 100}, {650, 100}, {700, 100}}, std::nullopt, true},
      {"inside the view", {{250, 120}, {200, 100}}, std::pair(100.0, 50.0), false},
      {"on the view's far corner", {{300, 200}, {400, 300}}, std::pair(200.0, 150.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = std::make_shared<Calls>();
    logs->take();
    ASSERT_TRUE(hold_button_on_view(x));
    source.store_pending(drag({"b.txt"}, {false}));
    source.start_pending(view, 2.0);
    {
      std::lock_guard lock(calls->mu);
      ASSERT_EQ(calls->started, 1);
    }
    for (auto [px, py] : c.moves) {
      XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
      XSync(x, False);
      pump_until([] { return true; });
    }
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard lock(calls->mu);
      return !calls->ended.empty();
    }));
    pump_until([] { return true; });
    EXPECT_EQ(logs->contains("drag: a window of this app asks for the files: no data"), c.refused_log);
    // Over the view nothing takes a drop: GTK reports the drag as failed.
    if (c.at) EXPECT_TRUE(logs->contains("drag: the local drag failed (result: no-target)"));
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->ended.size(), 1u);
    EXPECT_FALSE(calls->ended[0].first);
    EXPECT_EQ(calls->ended[0].second, c.at);
  }
  XCloseDisplay(x);
  gtk_widget_destroy(other);
}

// The drag's icon is a folder's when its first item is a folder, a file's
// otherwise (also for a drag of nothing).
TEST_F(LocalDragX, TheIconIsAFoldersWhenTheFirstItemIsAFolder) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  struct Case {
    std::vector<std::string> names;
    std::vector<bool> folders;
    const char* icon;
  } cases[] = {
      {{"photos", "a.txt"}, {true, false}, "folder"},
      {{"a.txt", "photos"}, {false, true}, "text-x-generic"},
      {{}, {}, "text-x-generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    calls = std::make_shared<Calls>();
    ASSERT_TRUE(hold_button_on_view(x));
    source.store_pending(drag(c.names, c.folders));
    source.start_pending(view, 1.0);
    {
      std::lock_guard lock(calls->mu);
      ASSERT_EQ(calls->started, 1);
    }
    XTestFakeMotionEvent(x, -1, 220, 160, CurrentTime);
    XSync(x, False);
    pump_until([] { return true; });
    EXPECT_EQ(drag_icons(), std::vector<std::string>{c.icon});
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(ended_once());
    pump_until([] { return true; });
  }
  XCloseDisplay(x);
}

// Escape while the files are still on their way: the drag ends at once
// without a drop, the target is left without one, and the drag folder goes
// as soon as the pull is over.
TEST_F(LocalDragX, EscapeBeforeTheFilesCameEndsTheDragAndLeavesNoFolder) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  const auto before = drag_folders();
  hold_fetch(true);
  ASSERT_TRUE(hold_button_on_view(x));
  source.store_pending(drag({"a.txt", "b.txt"}, {false, false}));
  source.start_pending(view, 1.0);
  const auto folder = made_folder(before, drag_folders());
  ASSERT_TRUE(folder);
  qt::DropTarget target({.read_wait = 60s});
  ASSERT_TRUE(move_onto(x, target));

  const KeyCode escape = XKeysymToKeycode(x, XK_Escape);
  XTestFakeKeyEvent(x, escape, True, CurrentTime);
  XTestFakeKeyEvent(x, escape, False, CurrentTime);
  XSync(x, False);
  ASSERT_TRUE(ended_once());
  EXPECT_TRUE(logs->contains("drag: the local drag failed (result: user-cancelled)"));
  {
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->ended.size(), 1u);
    EXPECT_FALSE(calls->ended[0].first);
    EXPECT_TRUE(calls->fetched.empty());
  }
  EXPECT_TRUE(fs::exists(*folder));  // the pull still runs
  EXPECT_TRUE(qt::eventually([&] { return !target.log().of("XdndLeave").empty(); }));
  EXPECT_TRUE(target.log().of("XdndDrop").empty());

  hold_fetch(false);
  EXPECT_TRUE(qt::eventually([&] { return !fs::exists(*folder); }));
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->fetched, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(calls->ended.size(), 1u);
  }
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  pump_until([] { return true; });
  XCloseDisplay(x);
}

// A drop whose files do not come within the wait: the target's request is
// refused, the drag ends without a drop, and the drag folder goes when the
// pull is over. The wait is on a manual clock that a timer of the GTK loop
// moves on, so it also moves inside the drag's own wait.
TEST_F(LocalDragX, FilesThatTakeTooLongGiveTheTargetNothing) {
  rt::ManualClock clock;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  const auto before = drag_folders();
  hold_fetch(true);
  ASSERT_TRUE(hold_button_on_view(x));
  source.store_pending(drag({"slow.bin"}, {false}), clock);
  source.start_pending(view, 1.0, clock);
  const auto folder = made_folder(before, drag_folders());
  ASSERT_TRUE(folder);
  qt::DropTarget target({.read_wait = 60s});
  ASSERT_TRUE(move_onto(x, target));

  const guint tick = g_timeout_add(
      5,
      +[](gpointer c) -> gboolean {
        static_cast<rt::ManualClock*>(c)->advance(10s);
        return G_SOURCE_CONTINUE;
      },
      &clock);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  const bool ended = ended_once();
  g_source_remove(tick);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(logs->contains("drag: the files of the host take too long"));
  EXPECT_TRUE(qt::eventually([&] { return target.log().finished; }));
  auto log = target.log();
  ASSERT_TRUE(log.reads.contains("text/uri-list"));
  EXPECT_EQ(log.reads.at("text/uri-list").property, 0u);  // refused
  {
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->ended.size(), 1u);
    EXPECT_FALSE(calls->ended[0].first);
  }
  EXPECT_TRUE(fs::exists(*folder));
  hold_fetch(false);
  EXPECT_TRUE(qt::eventually([&] { return !fs::exists(*folder); }));
  XCloseDisplay(x);
}

}  // namespace
}  // namespace quillory::dragdrop::x11::local
