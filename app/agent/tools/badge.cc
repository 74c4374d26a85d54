#include "app/agent/tools/badge.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/floating.h"
#include "app/shell/gtk/main_thread.h"
#include "app/shell/gtk/shell.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::agent::badge {
namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::agent::badge"); }

bool local_task_runs(const Handle& h) { return h.local_task && h.local_task(); }

int width_for(bool local_task) { return local_task ? kPanelWidth : kBadgeSize; }
int height_for(bool local_task) { return local_task ? kPanelHeight : kBadgeSize; }

// The compact badge lets the pointer through to the desktop below; the task
// panel takes it for its stop button.
void take_pointer(shell::App& app, bool local_task) {
  if (GtkWidget* w = app.gtk_window(std::string(kLabel))) shell::pass_pointer(w, !local_task);
}

// The primary monitor's bottom right, less the badge and the margin; nothing
// without a known primary monitor.
void place(shell::App& app, bool local_task) {
  GtkWidget* w = app.gtk_window(std::string(kLabel));
  GdkDisplay* display = gdk_display_get_default();
  if (w == nullptr || display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  // GDK gives the geometry in logical pixels already (physical / scale).
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  if (r.width <= 0 || r.height <= 0) return;
  gtk_window_move(GTK_WINDOW(w), r.x + r.width - width_for(local_task) - kMargin,
                  r.y + r.height - height_for(local_task) - kMargin);
}

// The window work of show(), on the main thread.
void show_on_main(shell::App& app, BadgeState state, bool local_task) {
  const std::string label(kLabel);
  if (state == BadgeState::Hidden) {
    if (app.has_window(label)) (void)app.destroy(label);
    return;
  }
  if (!app.has_window(label)) {
    open(app, state, local_task);
    return;
  }
  fix_gtk_size(app, local_task);
  take_pointer(app, local_task);
  (void)events::emit_to(app, kLabel, kEvent, std::string(text(state)));
}

}  // namespace

std::string_view text(BadgeState s) {
  switch (s) {
    case BadgeState::Working:
      return "working";
    case BadgeState::Stopped:
      return "stopped";
    case BadgeState::Hidden:
      break;
  }
  return "hidden";
}

Busy::Busy(Badge* badge) : badge_(badge) {
  if (badge_ != nullptr) badge_->start_tool();
}

Busy::~Busy() {
  if (badge_ != nullptr) badge_->end_tool();
}

Badge::Badge(Handle handle) : handle_(std::move(handle)) {}

Badge::~Badge() { stop(); }

void Badge::start_tool() {
  bool was_watching = false;
  {
    std::lock_guard lock(mu_);
    ++running_;
    was_watching = watching_;
    watching_ = true;
  }
  if (was_watching) return;
  std::lock_guard lock(watch_mu_);
  if (!handle_.executor || stopped_) {
    // Nobody to watch: the next busy() tries again.
    std::lock_guard activity(mu_);
    watching_ = false;
    return;
  }
  // The watch before has decided to end (it cleared watching_): its Task goes.
  watch_ = rt::spawn(handle_.executor, watch(), "agent-badge");
}

void Badge::end_tool() {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
  last_finished_ = handle_.clock->now();
}

std::size_t Badge::busy_now() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Badge::hide() {
  hide_calls_.fetch_add(1);
  std::lock_guard lock(mu_);
  last_finished_.reset();
}

void Badge::stop() {
  std::optional<rt::Task<void>> watch;
  {
    std::lock_guard lock(watch_mu_);
    stopped_ = true;
    watch.swap(watch_);
  }
  if (!watch) return;
  watch->cancel();
  watch->wait();
}

std::optional<BadgeState> Badge::tick() {
  const bool task = local_task_runs(handle_);
  std::lock_guard lock(mu_);
  const std::size_t busy = running_ + (task ? 1 : 0);
  BadgeState state = BadgeState::Hidden;
  if (busy != 0) {
    state = BadgeState::Working;
  } else if (last_finished_) {
    const auto e = std::chrono::duration_cast<std::chrono::seconds>(handle_.clock->now() - *last_finished_);
    if (e < kStoppedAfter) {
      state = BadgeState::Working;
    } else if (e < kHiddenAfter) {
      state = BadgeState::Stopped;
    }
  }
  if (state != BadgeState::Hidden) return state;
  // Decided under the lock, so that a busy() after it starts a new watch.
  show(handle_, BadgeState::Hidden);
  watching_ = false;
  return std::nullopt;
}

boost::asio::awaitable<void> Badge::watch() {
  BadgeState shown = BadgeState::Hidden;
  bool shown_task = false;
  for (;;) {
    const auto state = tick();
    if (!state) co_return;
    const bool task = local_task_runs(handle_);
    if (*state != shown || task != shown_task) {
      show(handle_, *state);
      shown = *state;
      shown_task = task;
    }
    co_await rt::sleep_for(*handle_.clock, kWatchEvery);
  }
}

void show(const Handle& handle, BadgeState state) {
  if (handle.app == nullptr) return;
  shell::App* app = handle.app;
  // Read now (a closing needs none): the closure keeps nothing of the badge's owner.
  const bool local_task = state != BadgeState::Hidden && local_task_runs(handle);
  (void)app->main_thread()->post([app, state, local_task] { show_on_main(*app, state, local_task); });
}

void open(shell::App& app, BadgeState state, bool local_task) {
  shell::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.title = std::string(i18n::t("title.agentBadge"));
  spec.width = width_for(local_task);
  spec.height = height_for(local_task);
  spec.url = shell::assets::page_url();
  spec.visible = false;
  spec.start_script = "window.__AGENT_BADGE__ = " + json::Value(std::string(text(state))).dump() + ";";
  if (auto made = app.create_window(spec); !made) {
    logger()->warn("agent badge window failed to open (error: {})", shell::error_text(made.error()));
    return;
  }
  // Exclusion from screen capture is asked for with the window's other
  // properties; X11 offers no such feature, so it has no effect here.
  shell::make_floating(app, spec.label);
  fix_gtk_size(app, local_task);
  take_pointer(app, local_task);
}

void fix_gtk_size(shell::App& app, bool local_task) {
  const std::string label(kLabel);
  if (GtkWidget* w = app.gtk_window(label)) {
    gtk_widget_set_size_request(w, width_for(local_task), height_for(local_task));
    gtk_window_resize(GTK_WINDOW(w), width_for(local_task), height_for(local_task));
  }
  place(app, local_task);
  (void)app.show(label);
}

}  // namespace quillory::agent::badge
