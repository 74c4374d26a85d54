#include "app/viewer/native_view/surface.h"

#include <clocale>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <mpv/client.h>
#include <webkit2/webkit2.h>

#include "app/shared/events/events.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/native_view/mpvgl.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace quillory::native_view::render {
namespace {

using Sink = std::shared_ptr<render_stats::StatusSink>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::native_view::render");
  return log;
}

// What the GL area's handlers share with the surface: the attached player
// (empty until the area is realized), the player created at installation
// until the realize handler takes it, and the fixed inputs.
struct Player {
  std::unique_ptr<mpvgl::MpvGl> gl;
  mpv_handle* pending = nullptr;
  std::string media;
  Display* x11 = nullptr;
  bool clear_only = false;  // QUILLORY_GLCLEAR
};

struct Packing {
  gboolean expand = TRUE;
  gboolean fill = TRUE;
  guint padding = 0;
  GtkPackType pack = GTK_PACK_START;
  int position = 0;
};

struct Surface {
  GtkWidget* box = nullptr;  // each of the four holds a reference
  GtkWidget* view = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  Packing packing;
  std::optional<GdkRGBA> background;
  std::shared_ptr<Player> player;
  guint redraw_source = 0;
  guint stats_source = 0;
  std::uint64_t serial = 0;

  Surface() = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface();
};

std::map<std::uint64_t, std::unique_ptr<Surface>>& surfaces() {
  thread_local std::map<std::uint64_t, std::unique_ptr<Surface>> table;
  return table;
}

std::uint64_t next_serial() {
  thread_local std::uint64_t n = 0;
  return ++n;
}

void stop_source(guint& id) {
  if (id != 0 && g_main_context_find_source_by_id(nullptr, id) != nullptr) g_source_remove(id);
  id = 0;
}

void release_player(Player& p, GtkWidget* area, bool realized) {
  if (p.gl) {
    if (realized) gtk_gl_area_make_current(GTK_GL_AREA(area));
    p.gl->release();
    p.gl.reset();
  }
}

Surface::~Surface() {
  const bool realized = gtk_widget_get_realized(area);
  stop_source(redraw_source);
  stop_source(stats_source);
  release_player(*player, area, realized);
  if (player->pending != nullptr) mpv_terminate_destroy(std::exchange(player->pending, nullptr));
  gtk_container_remove(GTK_CONTAINER(overlay), view);
  if (realized) {
    gtk_widget_hide(overlay);
  } else {
    gtk_container_remove(GTK_CONTAINER(box), overlay);
  }
  gtk_box_pack_start(GTK_BOX(box), view, packing.expand, packing.fill, packing.padding);
  gtk_box_set_child_packing(GTK_BOX(box), view, packing.expand, packing.fill, packing.padding, packing.pack);
  gtk_box_reorder_child(GTK_BOX(box), view, packing.position);
  if (background) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &*background);
  gtk_widget_show(view);
  for (GtkWidget* w : {area, overlay, view, box}) g_object_unref(w);
}

Player& player_of(void* data) { return **static_cast<std::shared_ptr<Player>*>(data); }
void drop_player_ref(void* data, GClosure*) { delete static_cast<std::shared_ptr<Player>*>(data); }

void on_realize(GtkGLArea* area, void* data) {
  Player& p = player_of(data);
  mpv_handle* h = std::exchange(p.pending, nullptr);
  if (h == nullptr) return;
  gtk_gl_area_make_current(area);
  if (GError* e = gtk_gl_area_get_error(area)) {
    logger()->warn("single surface GL context failed error={}", e->message);
    mpv_terminate_destroy(h);
    return;
  }
  auto gl = mpvgl::MpvGl::attach(h, area, p.x11);
  if (!gl) {
    logger()->warn("single surface mpv attach failed error={}", gl.error());
    return;
  }
  (*gl)->load(p.media);
  p.gl = std::move(*gl);
}

gboolean on_render(GtkGLArea* area, GdkGLContext*, void* data) {
  Player& p = player_of(data);
  if (!p.gl) return TRUE;
  GtkWidget* w = GTK_WIDGET(area);
  const int scale = gtk_widget_get_scale_factor(w);
  const int width = gtk_widget_get_allocated_width(w) * scale;
  const int height = gtk_widget_get_allocated_height(w) * scale;
  if (p.clear_only) {
    auto clear_color = mpvgl::gl_clear_color();
    auto clear = mpvgl::gl_clear();
    if (clear_color != nullptr && clear != nullptr) {
      clear_color(1, 0, 1, 1);
      clear(0x4000);  // GL_COLOR_BUFFER_BIT
    }
    return TRUE;
  }
  p.gl->render(width, height);
  return TRUE;
}

void on_unrealize(GtkGLArea* area, void* data) {
  Player& p = player_of(data);
  gtk_gl_area_make_current(area);
  if (p.gl) {
    p.gl->release();
    p.gl.reset();
  }
}

// The 16 ms redraw: runs for as long as the area exists.
gboolean redraw_tick(void* data) {
  auto* area = static_cast<GtkWidget**>(data);
  if (*area == nullptr) return G_SOURCE_REMOVE;
  gtk_gl_area_queue_render(GTK_GL_AREA(*area));
  return G_SOURCE_CONTINUE;
}

void drop_weak_area(void* data) {
  auto* area = static_cast<GtkWidget**>(data);
  if (*area != nullptr) g_object_remove_weak_pointer(G_OBJECT(*area), reinterpret_cast<gpointer*>(area));
  delete area;
}

struct StatsTimer {
  std::uint64_t id = 0;
  std::uint64_t serial = 0;
  Sink sink;
  bool ready_sent = false;
};

gboolean stats_tick(void* data) {
  auto* t = static_cast<StatsTimer*>(data);
  auto it = surfaces().find(t->id);
  if (it == surfaces().end() || it->second->serial != t->serial) return G_SOURCE_REMOVE;
  Player& p = *it->second->player;
  if (!p.gl || !t->sink) return G_SOURCE_CONTINUE;
  p.gl->drain_events();
  events::PlayVStats s{.id = t->id};
  if (auto fps = p.gl->prop_f64("estimated-vf-fps"); fps && *fps >= 0) s.fps = *fps;
  if (auto drops = p.gl->prop_f64("decoder-frame-drop-count"); drops && *drops >= 0) {
    s.drops = *drops >= 9223372036854775808.0 ? INT64_MAX : static_cast<std::int64_t>(std::trunc(*drops));
  }
  if (auto rate = p.gl->prop_f64("video-bitrate"); rate && *rate >= 0) s.mbps = *rate / 1000000.0;
  s.decode_ms = p.gl->avg_render_ms();
  t->sink->emit("play-vstats", json::write(s));
  if (!t->ready_sent && (s.fps > 0 || s.mbps > 0)) {
    t->ready_sent = true;
    t->sink->emit("play-ready", json::write(t->id));
  }
  return G_SOURCE_CONTINUE;
}

std::string children_text(GtkWidget* box) {
  std::string out = "[";
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* k = kids; k != nullptr; k = k->next) {
    if (k != kids) out += ", ";
    out += "\"";
    out += G_OBJECT_TYPE_NAME(k->data);
    out += "\"";
  }
  g_list_free(kids);
  return out + "]";
}

GtkWidget* first_web_view(GtkWidget* box) {
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* k = kids; k != nullptr && found == nullptr; k = k->next) {
    if (WEBKIT_IS_WEB_VIEW(k->data)) found = GTK_WIDGET(k->data);
  }
  g_list_free(kids);
  return found;
}

// A created and initialised player with the low-latency options.
std::expected<mpv_handle*, std::string> new_player() {
  std::setlocale(LC_NUMERIC, "C");  // libmpv refuses to run under another numeric locale
  mpv_handle* h = mpv_create();
  if (h == nullptr) return std::unexpected(std::string("mpv_create failed"));
  const std::pair<const char*, const char*> options[] = {
      {"vo", "libmpv"},
      {"hwdec", "rkmpp"},
      {"profile", "low-latency"},
      {"cache", "no"},
      {"demuxer-readahead-secs", "0"},
      {"vd-lavc-threads", "1"},
      {"framedrop", "decoder"},
      {"audio", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      {"input-cursor", "no"},
      {"demuxer-lavf-o",
       "protocol_whitelist=%29%file,udp,rtp,rtcp,crypto,data,buffer_size=8388608,fifo_size=1000000,"
       "overrun_nonfatal=1,fflags=+nobuffer+discardcorrupt,probesize=32,analyzeduration=0,max_delay=0,"
       "localaddr=127.0.0.1"},
      {"demuxer-lavf-probe-info", "no"},
  };
  for (const auto& [name, value] : options) mpvgl::set_opt(h, name, value);
  if (mpv_initialize(h) < 0) {
    mpv_terminate_destroy(h);
    return std::unexpected(std::string("mpv_initialize failed"));
  }
  (void)mpv_request_log_messages(h, "v");
  return h;
}

}  // namespace

std::expected<void, std::string> install_single_surface_on_main(shell::App& app, std::uint64_t id,
                                                                const std::string& media, Sink sink) {
  teardown_single_surface_on_main(id);
  GtkWidget* window = app.gtk_window("main");
  if (window == nullptr) return std::unexpected(std::string("no main window"));
  auto box = app.content_box("main");
  if (!box) return std::unexpected(std::string(shell::error_text(box.error())));
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  GtkWidget* view = first_web_view(*box);
  if (view == nullptr) return std::unexpected("WebKitWebView not in vbox; children=" + children_text(*box));
  auto handle = new_player();
  if (!handle) return std::unexpected(handle.error());

  auto s = std::make_unique<Surface>();
  s->box = GTK_WIDGET(g_object_ref(*box));
  s->view = GTK_WIDGET(g_object_ref(view));
  gtk_box_query_child_packing(GTK_BOX(*box), view, &s->packing.expand, &s->packing.fill, &s->packing.padding,
                              &s->packing.pack);
  gtk_container_child_get(GTK_CONTAINER(*box), view, "position", &s->packing.position, nullptr);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &bg);
  s->background = bg;
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);

  gtk_container_remove(GTK_CONTAINER(*box), view);  // s->view keeps it alive
  s->overlay = GTK_WIDGET(g_object_ref(gtk_overlay_new()));
  s->area = GTK_WIDGET(g_object_ref(gtk_gl_area_new()));
  GtkGLArea* area = GTK_GL_AREA(s->area);
  gtk_gl_area_set_has_depth_buffer(area, FALSE);
  gtk_gl_area_set_has_stencil_buffer(area, FALSE);
  gtk_widget_set_hexpand(s->area, TRUE);
  gtk_widget_set_vexpand(s->area, TRUE);
  gtk_widget_set_can_focus(s->area, FALSE);
  gtk_widget_set_sensitive(s->area, FALSE);
  gtk_container_add(GTK_CONTAINER(s->overlay), s->area);
  gtk_overlay_add_overlay(GTK_OVERLAY(s->overlay), view);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(s->overlay), view, FALSE);
  gtk_box_pack_start(GTK_BOX(*box), s->overlay, TRUE, TRUE, 0);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);

  s->player = std::make_shared<Player>();
  s->player->pending = *handle;
  s->player->media = media;
  s->player->clear_only = quillory_base::sys::env(kGlClearEnv).has_value();
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) s->player->x11 = gdk_x11_display_get_xdisplay(display);

  g_signal_connect_data(s->area, "realize", G_CALLBACK(on_realize), new std::shared_ptr<Player>(s->player),
                        drop_player_ref, GConnectFlags(0));
  g_signal_connect_data(s->area, "render", G_CALLBACK(on_render), new std::shared_ptr<Player>(s->player),
                        drop_player_ref, GConnectFlags(0));
  g_signal_connect_data(s->area, "unrealize", G_CALLBACK(on_unrealize), new std::shared_ptr<Player>(s->player),
                        drop_player_ref, GConnectFlags(0));
  auto* weak_area = new GtkWidget*(s->area);
  g_object_add_weak_pointer(G_OBJECT(s->area), reinterpret_cast<gpointer*>(weak_area));
  s->redraw_source = g_timeout_add_full(G_PRIORITY_DEFAULT, kRedrawMs, redraw_tick, weak_area, drop_weak_area);
  s->serial = next_serial();
  auto* timer = new StatsTimer{.id = id, .serial = s->serial, .sink = std::move(sink)};
  s->stats_source = g_timeout_add_full(G_PRIORITY_DEFAULT, kSurfaceStatsMs, stats_tick, timer,
                                       [](void* d) { delete static_cast<StatsTimer*>(d); });
  gtk_widget_show(s->overlay);
  gtk_widget_show(s->area);
  gtk_widget_show(view);
  surfaces()[id] = std::move(s);
  return {};
}

void teardown_single_surface_on_main(std::uint64_t id) {
  auto node = surfaces().extract(id);
  if (!node.empty()) node.mapped().reset();  // the drop restores the web view
}

bool has_single_surface(std::uint64_t id) { return surfaces().contains(id); }

GtkWidget* single_surface_area(std::uint64_t id) {
  auto it = surfaces().find(id);
  return it == surfaces().end() ? nullptr : it->second->area;
}

bool single_surface_attached(std::uint64_t id) {
  auto it = surfaces().find(id);
  return it != surfaces().end() && it->second->player->gl != nullptr;
}

boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(shell::App& app, std::uint64_t id,
                                                                                 std::string media, Sink sink) {
  auto job = [a = &app, id, media = std::move(media), sink = std::move(sink)]() mutable {
    return install_single_surface_on_main(*a, id, media, std::move(sink));
  };
  auto got = co_await shell::on_main(*app.main_thread(), std::move(job));
  if (!got) co_return std::unexpected(std::string(shell::error_text(got.error())));
  co_return *got;
}

boost::asio::awaitable<void> teardown_single_surface(shell::App& app, std::uint64_t id) {
  (void)co_await shell::on_main(*app.main_thread(), [id] { teardown_single_surface_on_main(id); });
}

}  // namespace quillory::native_view::render
