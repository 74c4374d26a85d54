// The ticker and the overlay windows of annot.h.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "app/host/annot/annot.h"
#include "app/host/annot/mask.h"
#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/floating.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/shell/gtk/shell.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/pipeline/command.h"

namespace quillory::annot {
namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::annot");
  return log;
}

// A scale factor below this is taken as unreadable noise.
constexpr double kMinScale = 0.1;

// What one refresh shows, taken under the lock.
struct Snapshot {
  std::vector<std::uint64_t> ids;                      // sessions with strokes, ascending
  std::map<std::uint32_t, std::vector<InkView>> inks;  // by display, in ascending session id
};

// What a tick found under the lock.
enum class Step { Nothing, Refresh, Stop, Superseded };

// The ticker's own state, dropped when it ends.
struct Ticker {
  Service* service = nullptr;  // which owns the ticker's task
  AppHandle app;
  std::uint64_t number = 0;
  std::vector<std::uint64_t> last_sent;  // in "annot-sessions"
  rt::Clock::time_point last_refresh;
  std::map<std::uint32_t, std::pair<Bounds, rt::Clock::time_point>> bounds;  // by display, with when read
  bool stopped = false;  // it stopped by itself (or was superseded)
};

// A ticker that ends otherwise (cancelled, a fault) lets the next change start
// a new one, unless a newer one already loops.
class RunningMark {
 public:
  explicit RunningMark(Ticker& t) : t_(t) {}
  ~RunningMark() {
    if (t_.stopped) return;
    t_.service->with([n = t_.number](Annot& a) {
      if (a.ticker == n) a.running = false;
    });
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  Ticker& t_;
};

Step tick(Ticker& t, rt::Clock::time_point now, Snapshot& snap) {
  Step step = Step::Nothing;
  t.service->with([&](Annot& a) {
    if (!a.running || a.ticker != t.number) {
      step = Step::Superseded;
      return;
    }
    if (a.store.prune(now)) a.dirty = true;
    if (!a.dirty && now - t.last_refresh < kRefresh) return;
    a.dirty = false;
    snap.ids = a.store.inked();
    if (snap.ids.empty()) {
      a.running = false;
      step = Step::Stop;
      return;
    }
    for (std::uint64_t sid : snap.ids) {
      auto target = a.targets.find(sid);
      if (target == a.targets.end()) continue;  // no stream yet: listed, not shown
      const auto* display = std::get_if<Display>(&target->second);
      if (display == nullptr) continue;  // a single window gets no overlay
      auto label = a.labels.find(sid);
      snap.inks[display->index].push_back(
          a.store.find(sid)->view(sid, label == a.labels.end() ? std::string() : label->second, now));
    }
    step = Step::Refresh;
  });
  return step;
}

void send_sessions(Ticker& t, const std::vector<std::uint64_t>& ids) {
  if (ids == t.last_sent) return;
  (void)events::emit(*t.app.app, "annot-sessions", ids);
  t.last_sent = ids;
}

// The bounds of display n for this refresh: cached, or read again.
asio::awaitable<std::optional<Bounds>> bounds_of(Ticker& t, std::uint32_t n, rt::Clock::time_point now) {
  auto cached = t.bounds.find(n);
  if (cached != t.bounds.end() && now - cached->second.second < kBoundsCache) co_return cached->second.first;
  std::optional<Bounds> found;
  try {
    found = co_await screen_bounds(*t.app.app, n);
  } catch (const std::exception& e) {
    logger()->debug("annot: the display bounds lookup failed: {}", e.what());
  }
  if (!found) co_return std::nullopt;
  if (cached != t.bounds.end() && cached->second.first != *found) place(*t.app.app, overlay_label(n), *found);
  t.bounds.insert_or_assign(n, std::pair(*found, now));
  co_return found;
}

asio::awaitable<void> refresh(Ticker& t, Snapshot snap, rt::Clock::time_point now) {
  t.last_refresh = now;
  send_sessions(t, snap.ids);
  std::set<std::string> keep;
  for (const auto& [n, inks] : snap.inks) keep.insert(overlay_label(n));
  close_all(*t.app.app, keep);
  for (auto& [n, inks] : snap.inks) {
    const auto bounds = co_await bounds_of(t, n, now);
    if (!bounds) continue;  // not shown until bounds can be found
    const std::string label = overlay_label(n);
    open(*t.app.app, label, *bounds);
    OverlayPayload payload{.inks = std::move(inks)};
    (void)events::emit_to(*t.app.app, label, "annot-ink", payload);
    shape(*t.app.app, label, *bounds, std::move(payload.inks));
  }
}

void stop(Ticker& t) {
  t.stopped = true;
  close_all(*t.app.app, {});
  if (!t.last_sent.empty()) (void)events::emit(*t.app.app, "annot-sessions", std::vector<std::uint64_t>{});
}

// ---- main thread ----------------------------------------------------------------

std::int32_t to_i32(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

double scale_of(GtkWidget* window) {
  const double scale = gtk_widget_get_scale_factor(window);
  if (!std::isfinite(scale) || scale <= 0) return 1.0;
  return std::max(scale, kMinScale);
}

// The window's bounding shape: it shows only `region`.
void shape_to(GtkWidget* w, const Region& region) { gtk_widget_shape_combine_region(w, region.get()); }

// The primary monitor in physical pixels; none without one.
std::optional<Bounds> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return Bounds{.x = r.x * scale,
                .y = r.y * scale,
                .width = static_cast<std::uint32_t>(r.width) * static_cast<std::uint32_t>(scale),
                .height = static_cast<std::uint32_t>(r.height) * static_cast<std::uint32_t>(scale)};
}

void open_on_main(shell::App& app, const std::string& label, const Bounds& bounds) {
  if (app.has_window(label)) return;
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = std::string(i18n::t("title.annotOverlay"));
  spec.width = kInitialWidth;
  spec.height = kInitialHeight;
  spec.url = shell::assets::page_url();
  spec.visible = false;
  spec.start_script = kOverlayScript;
  if (auto made = app.create_window(spec); !made) {
    logger()->warn("annotation overlay window failed to open (error: {})", shell::error_text(made.error()));
    return;
  }
  shell::make_floating(app, label);
  GtkWidget* w = app.gtk_window(label);
  shell::pass_pointer(w, true);
  // Opaque, it shows nothing until the refresh that opened it shapes it to
  // its ink. Shaped before it is first mapped: GDK leaves the first shape of
  // a mapped, unshaped toplevel unapplied.
  if (!shell::see_through(w)) shape_to(w, Region(cairo_region_create()));
  place_window(app, label, bounds);
  (void)app.show(label);
  place_window(app, label, bounds);
}

}  // namespace

asio::awaitable<void> watch(Service& service, AppHandle app, std::uint64_t number) {
  Ticker t{.service = &service,
           .app = std::move(app),
           .number = number,
           .last_sent = {},
           .last_refresh = {},
           .bounds = {}};
  t.last_refresh = t.app.clock->now() - kRefresh;  // the first tick refreshes
  RunningMark mark(t);
  for (;;) {
    const auto now = t.app.clock->now();
    Snapshot snap;
    const Step step = tick(t, now, snap);
    if (step == Step::Superseded) {
      t.stopped = true;
      co_return;
    }
    if (step == Step::Stop) {
      stop(t);
      co_return;
    }
    if (step == Step::Refresh) co_await refresh(t, std::move(snap), now);
    co_await rt::sleep_for(*t.app.clock, kTick);
  }
}

asio::awaitable<std::optional<Bounds>> screen_bounds(shell::App& app, std::uint32_t n) {
  auto list = [] { return quillory_core::pipeline::linux_displays(); };
  const auto displays = co_await rt::spawn_blocking(std::move(list));
  if (n < displays.size()) {
    const auto& d = displays[n];
    co_return Bounds{.x = d.x, .y = d.y, .width = d.width, .height = d.height};
  }
  auto monitor = co_await shell::on_main(*app.main_thread(), primary_monitor);
  if (!monitor) co_return std::nullopt;
  co_return *monitor;
}

void open(shell::App& app, const std::string& label, const Bounds& bounds) {
  (void)app.main_thread()->post([&app, label, bounds] { open_on_main(app, label, bounds); });
}

void place(shell::App& app, const std::string& label, const Bounds& bounds) {
  (void)app.main_thread()->post([&app, label, bounds] { place_window(app, label, bounds); });
}

void place_window(shell::App& app, const std::string& label, const Bounds& bounds) {
  GtkWidget* w = app.gtk_window(label);
  if (w == nullptr) return;
  const double scale = scale_of(w);
  const std::int32_t width = to_i32(bounds.width / scale);
  const std::int32_t height = to_i32(bounds.height / scale);
  gtk_window_move(GTK_WINDOW(w), to_i32(bounds.x / scale), to_i32(bounds.y / scale));
  gtk_widget_set_size_request(w, width, height);
  gtk_window_resize(GTK_WINDOW(w), std::max(width, 1), std::max(height, 1));
}

void shape(shell::App& app, const std::string& label, const Bounds& bounds, std::vector<InkView> inks) {
  (void)app.main_thread()->post(
      [&app, label, bounds, inks = std::move(inks)] { shape_window(app, label, bounds, inks); });
}

void shape_window(shell::App& app, const std::string& label, const Bounds& bounds,
                  const std::vector<InkView>& inks) {
  GtkWidget* w = app.gtk_window(label);
  if (w == nullptr || shell::see_through(w)) return;
  const double scale = scale_of(w);
  Region painted = ink_mask(inks, to_i32(bounds.width / scale), to_i32(bounds.height / scale));
  if (cairo_region_is_empty(painted.get())) {
    gtk_widget_hide(w);
    return;
  }
  shape_to(w, painted);
  if (!gtk_widget_get_visible(w)) gtk_widget_show(w);
}

void close_all(shell::App& app, std::set<std::string> keep) {
  (void)app.main_thread()->post([&app, keep = std::move(keep)] {
    for (const auto& label : app.labels()) {
      if (label.starts_with(kOverlayPrefix) && !keep.contains(label)) (void)app.close(label);
    }
  });
}

}  // namespace quillory::annot
