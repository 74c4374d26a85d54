#include "app/viewer/native_view/render.h"

#include "app/viewer/native_view/surface.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <utility>

#include "app/shared/process/children.h"
#include "app/shared/util/xrandr.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/native_view/spawn.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::native_view::render {
namespace {

// NATIVE_CONTAINERS: play id to its container, on the GTK main thread only.
// Never freed: it lives as long as the main thread, and nothing of GDK may
// run in a thread-exit destructor after the display is gone.
std::map<std::uint64_t, GdkWindow*>& containers() {
  thread_local auto* table = new std::map<std::uint64_t, GdkWindow*>();
  return *table;
}

GdkWindow* find(std::uint64_t id) {
  auto& t = containers();
  auto it = t.find(id);
  return it == t.end() ? nullptr : it->second;
}

// Hides `w` and gives up the table's reference (gdk_window_destroy drops the
// one gdk_window_new gave, also for a window whose parent is already gone).
void release(GdkWindow* w) {
  gdk_window_hide(w);
  gdk_window_destroy(w);
}

void show_raised(GdkWindow* w) {
  if (!gdk_window_is_visible(w)) gdk_window_show(w);
  gdk_window_raise(w);
}

// The realized GDK window of the shell's window `label`, or nullptr.
GdkWindow* gdk_window_of(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  return gtk_widget_get_window(widget);
}

std::optional<std::uint64_t> xid_of(GdkWindow* w) {
  if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return std::nullopt;
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(w));
}

void kill_and_reap(proc::Child& c) {
  process::terminate_child(c);
  c.close_pipes();
}

template <class F>
void post(shell::App& app, F f) {
  (void)app.main_thread()->post(std::move(f));
}

}  // namespace

std::optional<std::uint64_t> window_xid_on_main(shell::App& app) {
  return xid_of(gdk_window_of(app.gtk_window("main")));
}

std::optional<std::uint64_t> create_native_container_on_main(shell::App& app, std::uint64_t id) {
  GdkWindow* parent = gdk_window_of(app.gtk_window("main"));
  if (parent == nullptr) return std::nullopt;
  GdkWindowAttr attr{};
  attr.window_type = GDK_WINDOW_CHILD;
  attr.wclass = GDK_INPUT_OUTPUT;
  attr.x = 0;
  attr.y = 0;
  attr.width = 1;
  attr.height = 1;
  attr.event_mask = 0;
  GdkWindow* w = gdk_window_new(parent, &attr, GDK_WA_X | GDK_WA_Y);
  gdk_window_set_pass_through(w, TRUE);
  if (!GDK_IS_X11_WINDOW(w) || !gdk_window_ensure_native(w)) {
    release(w);
    return std::nullopt;
  }
  // No input region: presses, motion and the wheel over the video reach the
  // page under it, which sends them to the host; the player inside (ours or
  // mpv) never sees them, however it selects its events.
  cairo_region_t* none = cairo_region_create();
  gdk_window_input_shape_combine_region(w, none, 0, 0);
  cairo_region_destroy(none);
  const auto xid = xid_of(w);
  // The renderer looks the window up on a connection of its own.
  gdk_display_sync(gdk_window_get_display(w));
  GdkWindow* old = std::exchange(containers()[id], w);
  if (old != nullptr) release(old);
  return xid;
}

std::optional<std::uint64_t> container_xid_on_main(std::uint64_t id) { return xid_of(find(id)); }

std::expected<void, std::string> move_to_window_on_main(shell::App& app, std::uint64_t id, const std::string& window) {
  if (has_single_surface(id)) {
    return std::unexpected(std::string("Detach is unavailable for the experimental single-surface renderer"));
  }
  GtkWidget* widget = app.gtk_window(window);
  if (widget == nullptr) return std::unexpected(std::string(shell::error_text(shell::ShellError::NoWindow)));
  GdkWindow* target = gdk_window_of(widget);
  if (target == nullptr) return std::unexpected(std::string("Destination window is not ready"));
  if (GdkWindow* w = find(id)) {
    gdk_window_hide(w);
    gdk_window_reparent(w, target, 0, 0);
  }
  return {};
}

void native_container_rect_on_main(std::uint64_t id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  GdkWindow* c = find(id);
  if (c == nullptr) return;
  if (w <= 0 || h <= 0) {
    gdk_window_hide(c);
    return;
  }
  gdk_window_move_resize(c, x, y, w, h);
  show_raised(c);
}

void set_container_visible_on_main(std::uint64_t id, bool visible) {
  GdkWindow* c = find(id);
  if (c == nullptr) return;
  if (visible) {
    show_raised(c);
  } else {
    gdk_window_hide(c);
  }
}

void rename_native_container_on_main(std::uint64_t from, std::uint64_t to) {
  auto& t = containers();
  auto node = t.extract(from);
  if (node.empty() || from == to) {
    if (!node.empty()) t.insert(std::move(node));
    return;
  }
  GdkWindow* moving = node.mapped();
  GdkWindow* old = std::exchange(t[to], moving);
  if (old != nullptr) release(old);
}

void destroy_native_container_on_main(std::uint64_t id) {
  auto node = containers().extract(id);
  if (!node.empty()) release(node.mapped());
}

GdkWindow* native_container(std::uint64_t id) { return find(id); }
std::size_t native_container_count() { return containers().size(); }

// Each job is named before the co_await: GCC 12 may destroy a closure made
// inside a co_await expression twice.
boost::asio::awaitable<std::optional<std::uint64_t>> window_xid(shell::App& app) {
  auto job = [a = &app] { return window_xid_on_main(*a); };
  auto got = co_await shell::on_main(*app.main_thread(), std::move(job));
  co_return got ? *got : std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(shell::App& app, std::uint64_t id) {
  auto job = [a = &app, id] { return create_native_container_on_main(*a, id); };
  auto got = co_await shell::on_main(*app.main_thread(), std::move(job));
  co_return got ? *got : std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(shell::App& app, std::uint64_t id) {
  auto job = [id] { return container_xid_on_main(id); };
  auto got = co_await shell::on_main(*app.main_thread(), std::move(job));
  co_return got ? *got : std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> move_to_window(shell::App& app, std::uint64_t id,
                                                                        std::string window) {
  auto job = [a = &app, id, window = std::move(window)] { return move_to_window_on_main(*a, id, window); };
  auto got = co_await shell::on_main(*app.main_thread(), std::move(job));
  if (!got) co_return std::unexpected(std::string(shell::error_text(got.error())));
  co_return *got;
}

void native_container_rect(shell::App& app, std::uint64_t id, std::int32_t x, std::int32_t y, std::int32_t w,
                           std::int32_t h) {
  post(app, [=] { native_container_rect_on_main(id, x, y, w, h); });
}

void set_container_visible(shell::App& app, std::uint64_t id, bool visible) {
  post(app, [=] { set_container_visible_on_main(id, visible); });
}

void rename_native_container(shell::App& app, std::uint64_t from, std::uint64_t to) {
  post(app, [=] { rename_native_container_on_main(from, to); });
}

void destroy_native_container(shell::App& app, std::uint64_t id) {
  post(app, [=] { destroy_native_container_on_main(id); });
}

void native_view_rect(shell::App& app, const std::string& caller, const std::string& owner, std::uint64_t id,
                      std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  if (caller != owner) return;
  native_container_rect(app, id, x, y, w, h);
}

bool local_rotation_fixed(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto degrees = util::parse_u32(*value);
  return degrees && *degrees % 360 != 0;
}

std::uint32_t counter_rotation(std::uint32_t host_degrees) { return (360 - host_degrees % 360) % 360; }

void apply_vidsink_rotation(state::AppState& state, const std::shared_ptr<render_stats::StatusSink>& sink,
                            std::uint64_t id, std::uint32_t host_degrees) {
  if (local_rotation_fixed(quillory_base::sys::env(kRotateEnv))) return;
  const std::uint32_t rotation = counter_rotation(host_degrees);

  std::lock_guard replacing(state.render_replace_mu);
  std::string program;
  std::filesystem::path sdp;
  std::optional<std::uint64_t> wid;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<rt::ThreadSet> readers;
  process::OwnedChild old;
  {
    std::lock_guard lock(state.plays_mu);
    auto it = state.plays.find(id);
    if (it == state.plays.end()) return;
    state::PlaySession& play = it->second;
    if (rotation == play.rotation || !play.alive->load() || !play.sdp_path || !play.render_program) return;
    program = *play.render_program;
    sdp = *play.sdp_path;
    wid = play.render_wid;
    alive = play.alive;
    readers = play.readers;
    old = std::move(play.render_child);
  }
  if (old.has_child()) kill_and_reap(old.get());

  std::optional<proc::Child> fresh;
  if (alive->load()) fresh = spawn::spawn_vidsink(program, sdp, wid, rotation);
  proc::Fd out;
  bool installed = false;
  {
    std::lock_guard lock(state.plays_mu);
    auto it = state.plays.find(id);
    if (fresh && it != state.plays.end() && it->second.alive == alive && alive->load() &&
        !it->second.render_child.has_child()) {
      out = fresh->take_stdout();
      it->second.render_child = process::OwnedChild(std::move(*fresh));
      it->second.rotation = rotation;
      installed = true;
    }
  }
  if (!installed) {
    if (fresh) kill_and_reap(*fresh);
    return;
  }
  if (out) render_stats::start_vidsink_stats(*readers, sink, id, std::move(out));
}

}  // namespace quillory::native_view::render
