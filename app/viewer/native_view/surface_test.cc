#include "app/viewer/native_view/surface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/gtk/shell.h"
#include "app/viewer/native_view/render.h"
#include "app/viewer/native_view/spawn.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/rtp_sender.h"
#include "testing/shell_suite.h"
#include "testing/webview.h"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "testing/x11_screen.h"

namespace quillory::native_view::render {
namespace {

using namespace std::chrono_literals;
using quillory_testing::Rgb;

class Sink final : public render_stats::StatusSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  void engage_render() override {}
  void set_render_focused(bool) override {}
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Packed {
  gboolean expand = FALSE, fill = FALSE;
  guint padding = 0;
  GtkPackType pack = GTK_PACK_START;
  int position = -1;
  bool operator==(const Packed&) const = default;
};

class Surfaces : public quillory_testing::ShellSuite {
 protected:
  static constexpr std::uint64_t kPlay = 5;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    for (const char* label : {"main", "session-7"}) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.width = 640;
      spec.height = 360;
      spec.html = "<html><body style='margin:0'></body></html>";
      spec.visible = false;
      ASSERT_TRUE(app_->create_window(spec));
    }
    box_ = *app_->content_box("main");
    view_ = GTK_WIDGET(app_->web_view("main"));
  }

  void TearDown() override {
    teardown_single_surface_on_main(kPlay);
    app_.reset();
  }

  void show_main() {
    GtkWidget* w = app_->gtk_window("main");
    gtk_widget_show(w);
    ASSERT_TRUE(quillory_testing::spin_until([&] {
      GdkWindow* g = gtk_widget_get_window(w);
      return g != nullptr && gdk_window_is_viewable(g);
    }));
  }

  std::vector<GtkWidget*> children() {
    std::vector<GtkWidget*> out;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box_));
    for (GList* k = kids; k != nullptr; k = k->next) out.push_back(GTK_WIDGET(k->data));
    g_list_free(kids);
    return out;
  }

  Packed packing_of(GtkWidget* child) {
    Packed p;
    gtk_box_query_child_packing(GTK_BOX(box_), child, &p.expand, &p.fill, &p.padding, &p.pack);
    gtk_container_child_get(GTK_CONTAINER(box_), child, "position", &p.position, nullptr);
    return p;
  }

  // A label before the web view, and packing that is not the default.
  Packed odd_packing() {
    GtkWidget* label = gtk_label_new("above");
    gtk_box_pack_start(GTK_BOX(box_), label, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), label, 0);
    gtk_box_set_child_packing(GTK_BOX(box_), view_, TRUE, FALSE, 3, GTK_PACK_START);
    gtk_widget_show(label);
    return packing_of(view_);
  }

  // The colour at the middle of the main window, as the X server shows it.
  Rgb middle_pixel_near(const Rgb& want) {
    quillory_testing::Screen screen(xvfb_->display());
    GdkWindow* g = gtk_widget_get_window(app_->gtk_window("main"));
    const ::Window xid = gdk_x11_window_get_xid(g);
    Rgb got{-1, -1, -1};
    quillory_testing::spin_until(
        [&] {
          gdk_display_sync(gdk_display_get_default());
          got = screen.pixel(320, 180, xid);
          return quillory_testing::near(got, want, 24);
        },
        20s);
    return got;
  }

  std::expected<void, std::string> install(const std::string& media) {
    return install_single_surface_on_main(*app_, kPlay, media, sink_);
  }

  GtkWidget* box_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST_F(Surfaces, BoxWithoutWebViewIsRefusedAndKept) {
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(box_), view_);
  GtkWidget* label = gtk_label_new("x");
  gtk_box_pack_start(GTK_BOX(box_), label, TRUE, TRUE, 0);
  auto got = install("/nowhere.sdp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "WebKitWebView not in vbox; children=[\"GtkLabel\"]");
  EXPECT_EQ(children(), std::vector<GtkWidget*>{label});
  EXPECT_FALSE(has_single_surface(kPlay));
  gtk_container_remove(GTK_CONTAINER(box_), label);
  gtk_box_pack_start(GTK_BOX(box_), view_, TRUE, TRUE, 0);
  g_object_unref(view_);
}

TEST_F(Surfaces, NoMainWindow) {
  ASSERT_TRUE(app_->destroy("main"));
  auto got = install("/nowhere.sdp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no main window");
}

TEST_F(Surfaces, TeardownBeforeRealizeRestoresThePacking) {
  const Packed before = odd_packing();
  GdkRGBA red{1, 0, 0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &red);
  ASSERT_TRUE(install("/nowhere.sdp"));
  ASSERT_TRUE(has_single_surface(kPlay));
  EXPECT_EQ(children().size(), 2u);  // the label and the overlay
  EXPECT_NE(gtk_widget_get_parent(view_), box_);
  EXPECT_FALSE(gtk_widget_get_realized(single_surface_area(kPlay)));
  teardown_single_surface_on_main(kPlay);
  EXPECT_FALSE(has_single_surface(kPlay));
  ASSERT_EQ(children().size(), 2u);  // the overlay is gone
  EXPECT_EQ(children()[1], view_);
  EXPECT_EQ(packing_of(view_), before);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view_), &bg);
  EXPECT_TRUE(gdk_rgba_equal(&bg, &red));
}

TEST_F(Surfaces, GlClearShowsMagentaAndTeardownRestores) {
  quillory_testing::ScopedEnv clear(kGlClearEnv, "");
  const Packed before = odd_packing();
  ASSERT_TRUE(install("/nowhere.sdp"));
  show_main();
  ASSERT_TRUE(quillory_testing::spin_until([] { return single_surface_attached(kPlay); }));
  const Rgb magenta{255, 0, 255};
  const Rgb got = middle_pixel_near(magenta);
  EXPECT_TRUE(quillory_testing::near(got, magenta, 24)) << got;

  // A play on this surface stays in the main window.
  auto moved = move_to_window_on_main(*app_, kPlay, "session-7");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Detach is unavailable for the experimental single-surface renderer");
  EXPECT_TRUE(has_single_surface(kPlay));

  teardown_single_surface_on_main(kPlay);
  EXPECT_EQ(gtk_widget_get_parent(view_), box_);
  EXPECT_EQ(packing_of(view_).expand, before.expand);
  EXPECT_EQ(packing_of(view_).fill, before.fill);
  EXPECT_EQ(packing_of(view_).padding, before.padding);
  // Label, web view, and the hidden overlay that stays after a realize.
  ASSERT_EQ(children().size(), 3u);
  EXPECT_EQ(children()[before.position], view_);
  EXPECT_TRUE(gtk_widget_get_visible(view_));
}

TEST_F(Surfaces, StreamThroughLibmpvShowsItsColour) {
  const auto port = spawn::free_udp_port();
  ASSERT_TRUE(port);
  private_tmp::PrivateTmp tmp(quillory_base::rt::system_clock());
  auto sdp = spawn::write_sdp(tmp, *port, "h264");
  ASSERT_TRUE(sdp) << sdp.error().text();
  quillory_testing::ColourSender sender(*port, {.colour = "0x3070c0"});
  ASSERT_TRUE(install(sdp->string()));
  show_main();
  const Rgb want = quillory_testing::hex_colour("0x3070c0");
  const Rgb got = middle_pixel_near(want);
  EXPECT_TRUE(quillory_testing::near(got, want, 24)) << got;
  EXPECT_TRUE(quillory_testing::spin_until([&] { return sink_->count("play-ready") == 1; }, 20s));
  EXPECT_GE(sink_->count("play-vstats"), 1u);
  teardown_single_surface_on_main(kPlay);
  fs::remove(*sdp);
}

}  // namespace
}  // namespace quillory::native_view::render
