// The window tools against a real X server (Xvfb) with the test's small EWMH
// window manager and real client windows; launchers and xrandr are stand-in
// scripts that note their arguments.

#include "app/agent/reader/windows.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/agent/reader/ax_linux.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/ewmh_wm.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_test.h"

namespace quillory::account::windows {
namespace {

using quillory_testing::ScopedEnv;

// The test's own client connection: windows with the given names and class.
class Clients {
 public:
  explicit Clients(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Clients() { xcb_disconnect(c_); }

  struct Spec {
    std::string net_wm_name;  // raw bytes; empty: none
    std::string wm_name;      // empty: none
    std::string app;          // the class; empty: no hint
    std::int16_t x = 10, y = 10;
  };
  xcb_window_t open(const Spec& s) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, s.x, s.y, 100, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        s.net_wm_name.size(), s.net_wm_name.data());
    if (!s.wm_name.empty())
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, s.wm_name.size(),
                          s.wm_name.data());
    if (!s.app.empty()) {
      const std::string hint = std::string("inst\0", 5) + s.app + std::string(1, '\0');
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, hint.size(),
                          hint.data());
    }
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }
  xcb_atom_t atom(std::string_view name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

class WindowsTest : public quillory_testing::XvfbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_xvfb("1280x720x24"));
    one_display();
  }
  void start_wm() {
    auto w = quillory_testing::EwmhWm::start(xvfb->display());
    ASSERT_TRUE(w) << w.error();
    wm = std::move(*w);
    clients.emplace(xvfb->display());
  }
  void one_display() { tools.script("xrandr", "echo 'screen connected primary 1280x720+0+0 0mm x 0mm'"); }
  // Opens windows and waits until the manager has them all.
  std::vector<xcb_window_t> open(const std::vector<Clients::Spec>& specs) {
    std::vector<xcb_window_t> out;
    const std::size_t before = wm->clients();
    for (const auto& s : specs) out.push_back(clients->open(s));
    EXPECT_TRUE(quillory_testing::eventually([&] { return wm->clients() == before + specs.size(); }));
    return out;
  }
  std::vector<Window> listed() {
    auto got = ax_linux::list_windows();
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<Window>{});
  }

  ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  quillory_testing::FakeTools tools;
  std::unique_ptr<quillory_testing::EwmhWm> wm;
  std::optional<Clients> clients;
};

TEST_F(WindowsTest, WithoutAWindowManagerOrDisplayTheListIsRefused) {
  EXPECT_EQ(ax_linux::list_windows().error(), ax_linux::kNoEwmhText);
  {
    ScopedEnv none("DISPLAY", ":999");
    EXPECT_EQ(ax_linux::list_windows().error(), ax_linux::kNoDisplayText);
  }
  ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(list().error(), ax_linux::kWaylandText);
  EXPECT_EQ(platform_focus(1).error(), "Window focus is unavailable on native Wayland.");
}

TEST_F(WindowsTest, WindowOriginByWmNameTheFirstOfTwoWins) {
  EXPECT_EQ(ax_linux::x11_window_origin("Doc"), std::nullopt);  // no client list yet
  ASSERT_NO_FATAL_FAILURE(start_wm());
  open({{.net_wm_name = "Doc \xe2\x80\x94 utf8", .wm_name = "Doc - plain", .x = 5, .y = 6},
        {.net_wm_name = "Doc", .wm_name = "Doc", .x = 30, .y = 40},
        {.net_wm_name = "Doc", .wm_name = "Doc", .x = 300, .y = 400}});
  EXPECT_EQ(ax_linux::x11_window_origin("Doc"), (std::pair<std::int32_t, std::int32_t>{30, 40}));
  EXPECT_EQ(ax_linux::x11_window_origin("Doc - plain"), (std::pair<std::int32_t, std::int32_t>{5, 6}));
  // Only WM_NAME is compared.
  EXPECT_EQ(ax_linux::x11_window_origin("Doc \xe2\x80\x94 utf8"), std::nullopt);
  EXPECT_EQ(ax_linux::x11_window_origin(""), std::nullopt);
  ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(ax_linux::x11_window_origin("Doc"), std::nullopt);
}

TEST_F(WindowsTest, TitlesClassesAndTheActiveWindow) {
  ASSERT_NO_FATAL_FAILURE(start_wm());
  const auto ws = open({{.net_wm_name = "Inbox", .app = "Mail"},
                        {.net_wm_name = "", .wm_name = "Terminal", .app = "XTerm"},
                        {.net_wm_name = std::string("Notes\0\0", 7)},
                        {.net_wm_name = "caf\xc3\xa9 \xff", .app = "Caf\xff"}});
  const auto got = listed();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Window{.app = "Mail", .title = "Inbox", .display = 1, .id = ws[0]}));
  EXPECT_EQ(got[1], (Window{.app = "XTerm", .title = "Terminal", .display = 1, .id = ws[1]}));
  EXPECT_EQ(got[2], (Window{.app = "", .title = "Notes", .display = 1, .id = ws[2]}));
  EXPECT_EQ(got[3], (Window{.app = "Caf\xef\xbf\xbd", .title = "caf\xc3\xa9 \xef\xbf\xbd", .display = 1, .id = ws[3],
                            .focused = true}));
  auto all = list();
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)["text"].get<std::string>().starts_with(
      R"([{"app":"Mail","title":"Inbox","focused":false,"display":1},{"app":"XTerm",)"))
      << (*all)["text"];
  EXPECT_EQ((*all)["windows"][3], (json::Value{{"app", "Caf\xef\xbf\xbd"}, {"title", "caf\xc3\xa9 \xef\xbf\xbd"},
                                               {"focused", true}, {"display", 1}}));
  EXPECT_EQ(foreground(), (json::Value{{"app", "Caf\xef\xbf\xbd"}, {"title", "caf\xc3\xa9 \xef\xbf\xbd"}}));
}

TEST_F(WindowsTest, AtMost256Windows) {
  ASSERT_NO_FATAL_FAILURE(start_wm());
  std::vector<Clients::Spec> many(300, Clients::Spec{.net_wm_name = "w", .app = "Many"});
  open(many);
  EXPECT_EQ(listed().size(), kMaxWindows);
  EXPECT_EQ(focus({{"title", "w"}}).error(),
            "The window list reached its limit; close some windows or use visible desktop controls before focusing by "
            "title.");
}

TEST_F(WindowsTest, DisplayOfTheTopLeftCornerWithHalfOpenEdges) {
  tools.script("xrandr", "echo 'L connected primary 640x720+0+0 0mm x 0mm'\n"
                         "echo 'R connected 640x360+640+0 0mm x 0mm'");
  ASSERT_NO_FATAL_FAILURE(start_wm());
  open({{.net_wm_name = "left", .x = 639, .y = 0},
        {.net_wm_name = "edge", .x = 640, .y = 0},
        {.net_wm_name = "below right", .x = 700, .y = 360},
        {.net_wm_name = "outside", .x = -20, .y = 5}});
  const auto got = listed();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].display, 1u);
  EXPECT_EQ(got[1].display, 2u);
  EXPECT_EQ(got[2].display, std::nullopt);
  EXPECT_EQ(got[3].display, std::nullopt);
}

TEST_F(WindowsTest, FocusMatchesWholeTextsAndIsConfirmed) {
  ASSERT_NO_FATAL_FAILURE(start_wm());
  const auto ws = open({{.net_wm_name = "Inbox", .app = "Mail"},
                        {.net_wm_name = "Inbox - Mail", .app = "Mail"},
                        {.net_wm_name = "Same", .app = "Dup"},
                        {.net_wm_name = "Same", .app = "Dup"}});
  auto done = focus({{"title", "  inbox "}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (json::Value{{"text", "Focused \"Inbox\" of Mail. Take a new screenshot before using coordinates."},
                                {"window", {{"app", "Mail"}, {"title", "Inbox"}, {"focused", true}, {"display", 1}}}}));
  EXPECT_EQ(foreground(), (json::Value{{"app", "Mail"}, {"title", "Inbox"}}));
  EXPECT_EQ(focus({{"app", "dup"}, {"title", "same"}}).error(),
            "More than one window matches. Give both exact app and title; duplicate titles cannot be focused safely.");
  EXPECT_EQ(focus({{"title", "inbox - mai"}}).error(), "No window matches. Call list_windows and use its exact app/title.");
  EXPECT_EQ(focus({{"app", 5}}).error(), "app must be nonempty text");
  EXPECT_EQ(focus({{"app", nullptr}}).error(), "app must be nonempty text");
  EXPECT_EQ(focus({{"app", "Mail"}, {"title", " "}}).error(), "title must be nonempty text");
  EXPECT_EQ(focus(json::Value::object()).error(), "Give app and/or title from list_windows.");
  wm->refuse_activation(true);
  const int asked = wm->requests();
  EXPECT_EQ(platform_focus(ws[1]).error(), "The X11 window manager did not activate the requested window.");
  EXPECT_EQ(wm->requests(), asked + 1);
}

TEST_F(WindowsTest, ActivateAppByNameOrTheListOfApps) {
  ASSERT_NO_FATAL_FAILURE(start_wm());
  open({{.net_wm_name = "b", .app = "Zed"}, {.net_wm_name = "a", .app = "Firefox"}, {.net_wm_name = "c", .app = "Zed"},
        {.net_wm_name = "d", .app = "Alpha"}});
  EXPECT_EQ(activate_app(" firefox "), (json::Value{{"text", "Activated Firefox."}}));
  EXPECT_EQ(foreground(), (json::Value{{"app", "Firefox"}, {"title", "a"}}));
  EXPECT_EQ(activate_app("Files").error(),
            "No open window of the application \"Files\". Open it first. The applications with a window: Alpha, "
            "Firefox, Zed.");
}

TEST(AppNameOk, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{
      {"Text Editor", true},        {"LibreOffice 7.6", true},  {"Éditeur de texte", true}, {"org.gnome.TextEditor", true},
      {"文本编辑器", true},          {"my_app-2", true},         {"../bin/sh", false},       {"-v", false},
      {".hidden", false},           {"a..b", false},            {" Text", false},           {"Text ", false},
      {std::string(101, 'a'), false}, {std::string(100, 'a'), true}, {"", false},           {"a/b", false},
      {"https://x.org", false},     {"a\tb", false},            {"\xff", false},            {"a;b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_name_ok(c.name), c.ok) << c.name;
}

// Desktop entry trees under a temporary home.
class LaunchTest : public ::testing::Test {
 protected:
  fs::path entry(const fs::path& data, const std::string& rel, const std::string& body) {
    const fs::path p = data / "applications" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    return p;
  }
  static std::string app(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/" + name + "-bin %U\n" + extra;
  }
  quillory_testing::TempDir home, system;
  quillory_testing::FakeTools tools;
  ScopedEnv path{"PATH", tools.dir().string()};  // nothing but the stand-ins
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv data_dirs_env{"XDG_DATA_DIRS", system.path().string()};
};

TEST_F(LaunchTest, SearchOrderAndEntryRules) {
  const fs::path own = home.path() / ".local/share";
  entry(system.path(), "editor.desktop", app("Editor"));
  const fs::path mine = entry(own, "editor.desktop", app("Editor"));
  entry(own, "hidden.desktop", app("Secret", "NoDisplay=true\n"));
  entry(own, "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\n");
  entry(own, "other.desktop", "Name=Outside\n[Other]\nName=Other\n[Desktop Entry]\nType=Application\nName=Grouped\n");
  entry(system.path(), "org.gnome/TextEditor.desktop", app("Text Editor", "Name[de]=Texteditor\r\n"));
  entry(system.path(), "a/b/deep.desktop", app("Deep"));
  entry(system.path(), "a/b/c/deeper.desktop", app("Deeper"));
  const auto dirs = data_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], own);
  EXPECT_EQ(dirs[1], system.path());

  EXPECT_EQ(find_app("editor", dirs)->path, mine);  // home over system
  EXPECT_FALSE(find_app("Secret", dirs));
  EXPECT_FALSE(find_app("Link", dirs));
  EXPECT_FALSE(find_app("Outside", dirs));
  EXPECT_EQ(find_app("Grouped", dirs)->id, "other.desktop");
  EXPECT_EQ(find_app("org.gnome-texteditor", dirs)->name, "Text Editor");  // by ID only
  EXPECT_EQ(find_app("Texteditor", dirs), std::nullopt);
  EXPECT_EQ(find_app("deep", dirs)->id, "a-b-deep.desktop");
  EXPECT_FALSE(find_app("deeper", dirs));
  EXPECT_EQ(platform_launch("Secret").error(),
            "No installed application is named \"Secret\". Give the name that the application menu shows (for "
            "example \"Text Editor\").");
}

TEST_F(LaunchTest, FiveThousandEntriesPerDirectory) {
  const fs::path dir = system.path() / "applications";
  fs::create_directories(dir);
  for (int i = 0; i < 5001; ++i) std::ofstream(dir / ("e" + std::to_string(10000 + i) + ".desktop")) << app("App" + std::to_string(i));
  EXPECT_EQ(installed(data_dirs()).size(), kMaxEntries);  // one of the 5001 is past the limit
}

TEST_F(LaunchTest, GtkLaunchThenGioThenTheText) {
  entry(system.path(), "org.example.Notes.desktop", app("Notes"));
  tools.recorder("gtk-launch");
  auto started = platform_launch("notes");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (std::vector<std::string>{"Notes", "org.example.Notes", "Notes-bin"}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !tools.recorded("gtk-launch").empty(); }));
  EXPECT_EQ(tools.recorded("gtk-launch"), (std::vector<std::string>{"1", "org.example.Notes"}));

  fs::remove(tools.dir() / "gtk-launch");
  tools.recorder("gio");
  ASSERT_TRUE(platform_launch("Notes"));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !tools.recorded("gio").empty(); }));
  EXPECT_EQ(tools.recorded("gio"),
            (std::vector<std::string>{"2", "launch", (system.path() / "applications/org.example.Notes.desktop").string()}));

  fs::remove(tools.dir() / "gio");
  const auto none = platform_launch("Notes");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Cannot start \"Notes\": gtk-launch and gio failed (")) << none.error();
}

TEST_F(WindowsTest, OpenUrlGivesOneArgumentAndNeedsTheAppsWindow) {
  ScopedEnv path("PATH", tools.dir().string());
  tools.recorder("xdg-open");
  ASSERT_NO_FATAL_FAILURE(start_wm());
  open({{.net_wm_name = "Start", .app = "Firefox"}});
  EXPECT_EQ(open_url("https://example.org/a b", std::string("Files")).error(),
            "No open window of the application \"Files\". Open it first.");
  EXPECT_TRUE(tools.recorded("xdg-open").empty());
  EXPECT_EQ(open_url("https://example.org/?q=1 --x", std::string(" firefox ")),
            (json::Value{{"text", "Opened the address in  firefox ."}}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !tools.recorded("xdg-open").empty(); }));
  EXPECT_EQ(tools.recorded("xdg-open"), (std::vector<std::string>{"1", "https://example.org/?q=1 --x"}));
  EXPECT_EQ(open_url("https://example.org", std::nullopt), (json::Value{{"text", "Opened the address in the default browser."}}));
}

}  // namespace
}  // namespace quillory::account::windows
