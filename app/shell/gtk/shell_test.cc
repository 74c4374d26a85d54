// The shell on a real GTK and WebKitGTK under a private X server.
#include "app/shell/gtk/shell.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/gtk/floating.h"
#include "app/shell/gtk/main_thread_async.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "testing/desktop_suite.h"
#include "testing/require.h"
#include "testing/shell_suite.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

// Last: Xlib's macros (None, Bool, Status, …) must not meet the headers above.
// clang-format off
#include <gdk/gdkx.h>
#include "testing/compositor_selection.h"
// clang-format on

namespace quillory::shell {
namespace {

using namespace std::chrono_literals;
constexpr const char kMainLabel[] = "main";

class Shell : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_app()); }

  void window(const std::string& label, bool visible = true) {
    WindowSpec spec;
    spec.label = label;
    spec.html = "<p>" + label + "</p>";
    spec.visible = visible;
    ASSERT_TRUE(app_->create_window(spec));
  }
};

TEST_F(Shell, WindowsAreFoundByLabel) {
  window(kMainLabel, false);
  WindowSpec again;
  again.label = kMainLabel;
  EXPECT_EQ(app_->create_window(again).error(), ShellError::LabelInUse);
  EXPECT_EQ(app_->show("session-1").error(), ShellError::NoWindow);
  EXPECT_EQ(app_->is_visible("session-1").error(), ShellError::NoWindow);
  EXPECT_FALSE(*app_->is_visible(kMainLabel));
  ASSERT_TRUE(app_->show(kMainLabel));
  EXPECT_TRUE(*app_->is_visible(kMainLabel));
  ASSERT_TRUE(app_->hide(kMainLabel));
  EXPECT_FALSE(*app_->is_visible(kMainLabel));
  EXPECT_EQ(app_->labels(), std::vector<std::string>{kMainLabel});
}

TEST_F(Shell, EmitReachesTheBackendListenersOfThatEventOnly) {
  window(kMainLabel);
  std::vector<std::string> got;
  app_->listen("play-ready", [&](const std::string& p) { got.push_back(p); });
  app_->emit("play-ready", R"({"id":3})");
  app_->emit("window-blur", "null");
  EXPECT_EQ(got, std::vector<std::string>{R"({"id":3})"});
}

TEST_F(Shell, LastWindowGoneEndsTheLoopAfterTheExitEvent) {
  window(kMainLabel);
  window("terminal-1");
  std::vector<std::string> seen;
  app_->on_window_event([&](App&, const std::string& label, WindowEvent e) {
    if (e == WindowEvent::Destroyed) seen.push_back(label);
    return false;
  });
  int exits = 0;
  app_->on_run_event([&](App&, RunEvent) { ++exits; });
  std::thread([mt = app_->main_thread(), this] {
    (void)mt->call([this] { (void)app_->close("terminal-1"); });
    (void)mt->call([this] { (void)app_->close(kMainLabel); });
  }).detach();
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"terminal-1", kMainLabel}));
  EXPECT_EQ(exits, 1);
}

TEST_F(Shell, CallsFromOtherThreadsRunOnTheMainThreadAndFailAfterExit) {
  window(kMainLabel, false);
  std::promise<std::expected<bool, ShellError>> before;
  auto got = before.get_future();
  std::thread worker([mt = app_->main_thread(), this, &before] {
    before.set_value(mt->call([this] {
      EXPECT_TRUE(app_->main_thread()->on_main_thread());
      return *app_->is_visible(kMainLabel);
    }));
    (void)mt->call([this] { app_->exit(3); });
  });
  EXPECT_EQ(app_->run(), 3);
  worker.join();
  auto visible = got.get();
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  auto after = app_->main_thread();
  std::expected<std::monostate, ShellError> late;
  std::thread([&] { late = after->call([] {}); }).join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ShellError::LoopEnded);
}

TEST_F(Shell, RuntimeTasksAwaitTheMainThread) {
  window(kMainLabel, false);
  quillory_base::rt::Runtime runtime;
  std::promise<std::pair<bool, bool>> seen;
  auto answer = seen.get_future();
  auto mt = app_->main_thread();
  auto task = quillory_base::rt::spawn(
      runtime,
      [](std::shared_ptr<MainThread> mt, App* app,
         std::promise<std::pair<bool, bool>>* seen) -> boost::asio::awaitable<void> {
        auto before = co_await on_main(*mt, [app] { return *app->is_visible(kMainLabel); });
        (void)co_await on_main(*mt, [app] { (void)app->show(kMainLabel); });
        auto after = co_await on_main(*mt, [app] { return *app->is_visible(kMainLabel); });
        seen->set_value({before.value_or(true), after.value_or(false)});
        (void)co_await on_main(*mt, [app] { app->exit(0); });
      }(mt, app_.get(), &seen),
      "on-main");
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(answer.get(), std::make_pair(false, true));
  auto late = runtime.block_on(on_main(*mt, [] { return 1; }));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ShellError::LoopEnded);
}

// The popup window that shows over the others (override-redirect, mapped):
// a tooltip; none while there is none.
std::optional<XWindowAttributes> popup() {
  ::Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::optional<XWindowAttributes> found;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) == 0) return found;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, children[i], &a) != 0 && a.override_redirect && a.map_state == IsViewable)
      found = a;
  }
  XFree(children);
  return found;
}

// What the screen shows at (x, y), as 0xRRGGBB.
unsigned long screen_pixel(int x, int y) {
  ::Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return ~0UL;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

TEST_F(Shell, TooltipsAreSolidWithoutACompositorAndTheThemesWithOne) {
  QUILLORY_REQUIRE(std::system("command -v xdotool >/dev/null 2>&1") == 0, "no xdotool on PATH");
  WindowSpec spec;
  spec.label = kMainLabel;
  spec.width = 300;
  spec.height = 200;
  spec.html =
      R"(<body style="margin:0;background:#f6f7fb">)"
      R"(<button title="Close the tab" style="margin:20px;width:120px;height:40px">x</button></body>)";
  ASSERT_TRUE(app_->create_window(spec));
  GtkWidget* w = app_->gtk_window(kMainLabel);
  gtk_window_move(GTK_WINDOW(w), 0, 0);
  WebKitWebView* view = app_->web_view(kMainLabel);
  ASSERT_TRUE(quillory_testing::spin_until(
      [&] { return gtk_widget_get_mapped(w) && !webkit_web_view_is_loading(view); }));
  const unsigned long solid = std::stoul(std::string(kSolidTooltip).substr(1), nullptr, 16);
  struct Case {
    bool compositor;
    bool solid;
  } cases[] = {{false, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    std::optional<quillory_testing::CompositorSelection> compositor;
    if (c.compositor)
      compositor.emplace(DisplayString(gdk_x11_display_get_xdisplay(gdk_display_get_default())));
    ASSERT_TRUE(quillory_testing::spin_until(
        [&] { return (gdk_screen_is_composited(gdk_screen_get_default()) != FALSE) == c.compositor; }));
    // Away from the button, then onto it: its tooltip shows.
    ASSERT_EQ(std::system("xdotool mousemove 250 180"), 0);
    ASSERT_TRUE(quillory_testing::spin_until([] { return !popup(); }));
    ASSERT_EQ(std::system("xdotool mousemove 70 40"), 0);
    quillory_testing::spin_for(100ms);
    ASSERT_EQ(std::system("xdotool mousemove 72 42"), 0);
    ASSERT_TRUE(quillory_testing::spin_until([] { return popup().has_value(); })) << c.compositor;
    quillory_testing::spin_for(300ms);  // painted
    const auto tip = *popup();
    // Its background, left of the text.
    const unsigned long got = screen_pixel(tip.x + 3, tip.y + tip.height / 2);
    EXPECT_EQ(got == solid, c.solid) << "compositor " << c.compositor << ": " << std::hex << got;
  }
}

// Web storage that an earlier, looser run left behind, and what a page
// stores now: every folder ends up 0700 and every file 0600.
class WebStorage : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }
  // Entries of the storage folders (themselves included) that others may
  // use, as "path 0644"; `files` counts the regular files seen.
  static std::vector<std::string> loose_entries(std::size_t& files) {
    std::vector<std::string> loose;
    auto check = [&](const std::filesystem::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
      if (S_ISREG(st.st_mode)) ++files;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 0777);
      if ((st.st_mode & 077) != 0) loose.push_back(p.string() + " " + mode);
    };
    for (const auto& dir : web_storage_dirs()) {
      check(dir);
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) check(e.path());
    }
    return loose;
  }
  quillory_testing::TempDir home_;
};

TEST_F(WebStorage, FoldersAndFilesAreOwnerOnlyThoseLeftBeforeAndThoseAPageStores) {
  ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
  g_set_prgname("quillory-storage-test");
  const auto dirs = web_storage_dirs();
  ASSERT_EQ(dirs, (std::vector<std::filesystem::path>{home_.path() / "data" / "quillory-storage-test",
                                                      home_.path() / "cache" / "quillory-storage-test"}));
  const std::filesystem::path earlier = dirs[0] / "localstorage";
  std::filesystem::create_directories(earlier);
  std::filesystem::create_directories(dirs[1]);
  std::ofstream(earlier / "earlier.localstorage") << "x";
  for (const auto& p : {dirs[0], earlier, dirs[1]}) ::chmod(p.c_str(), 0755);
  ::chmod((earlier / "earlier.localstorage").c_str(), 0644);

  auto app = App::create(nullptr, nullptr);
  ASSERT_TRUE(app) << app.error();
  std::size_t files = 0;
  EXPECT_EQ(loose_entries(files), std::vector<std::string>{});
  EXPECT_EQ(files, 1u);

  WindowSpec spec;
  spec.label = kMainLabel;
  spec.base_uri = "http://localhost/";
  spec.html = "<script>localStorage.setItem('k', 'v'); indexedDB.open('db', 1);</script>";
  ASSERT_TRUE((*app)->create_window(spec));
  auto stored = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(earlier))
      n += e.path().filename() != "earlier.localstorage";
    return n > 0;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!stored() && std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stored()) << "the page stored nothing";
  files = 0;
  EXPECT_EQ(loose_entries(files), std::vector<std::string>{});
  EXPECT_GT(files, 1u);
}

}  // namespace
}  // namespace quillory::shell
