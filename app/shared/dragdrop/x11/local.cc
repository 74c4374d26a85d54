#include "app/shared/dragdrop/x11/local.h"

#include <gtk/gtk.h>

#include <cmath>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/pull.h"
#include "app/shared/dragdrop/internal/log.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory::dragdrop::x11::local {

namespace {

namespace pull = clipboard::pull;
using internal::logger;
using Position = std::optional<std::pair<double, double>>;

// ---- the pull ------------------------------------------------------------------------

// Shared by the main thread and the drag's pull thread; each field has its
// own lock and no two are held at once.
struct PullState {
  std::mutex outcome_mu;
  std::optional<std::expected<void, std::string>> outcome;  // nothing while the pull runs
  std::mutex dropped_mu;
  std::optional<bool> dropped;  // nothing until the drag has ended
  std::mutex folder_mu;
  std::optional<pull::LiveFolder> folder;

  std::optional<std::expected<void, std::string>> result() {
    std::lock_guard lock(outcome_mu);
    return outcome;
  }

  // Frees the drag folder once the pull and the drag are both over: deleted
  // after a drag without a drop, kept (for the pruning) after a drop.
  void settle() {
    if (!result()) return;
    std::optional<bool> was_dropped;
    {
      std::lock_guard lock(dropped_mu);
      was_dropped = dropped;
    }
    if (!was_dropped) return;
    std::optional<pull::LiveFolder> taken;
    {
      std::lock_guard lock(folder_mu);
      if (folder) {
        taken.emplace(std::move(*folder));
        folder.reset();
      }
    }
    if (taken && !*was_dropped) {
      std::error_code ec;
      fs::remove_all(taken->path(), ec);
    }
  }
};

using FetchFn = std::function<std::expected<void, std::string>(std::size_t, const fs::path&)>;

void run_pull(const std::vector<fs::path>& paths, const FetchFn& fetch, PullState& state) {
  std::expected<void, std::string> outcome;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    outcome = fetch(i, paths[i]);
    if (!outcome) {
      logger()->info("drag: the files of the host did not come (e: {})", outcome.error());
      break;
    }
  }
  {
    std::lock_guard lock(state.outcome_mu);
    state.outcome = std::move(outcome);
  }
  state.settle();
  g_main_context_wakeup(nullptr);
}

// Starts the drag's pull thread in `pulls`; a thread that cannot be made
// leaves its error as the outcome, and the drag goes on without data.
void spawn_pull(rt::ThreadSet& pulls, std::vector<fs::path> paths, std::shared_ptr<const FetchFn> fetch,
                std::shared_ptr<PullState> state) {
  try {
    pulls.start("drag-out-pull",
                [paths = std::move(paths), fetch, state] { run_pull(paths, *fetch, *state); });
  } catch (const std::system_error& e) {
    std::lock_guard outcome_lock(state->outcome_mu);
    state->outcome = std::unexpected(std::string(e.what()));
  }
}

// ---- the started drag -------------------------------------------------------------------

GdkDevice* pointer_of(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!display) return nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

struct Points {
  double x = 0, y = 0;            // relative to the web view's GDK window
  double root_x = 0, root_y = 0;  // on the screen
};

struct Drag : std::enable_shared_from_this<Drag> {
  std::vector<fs::path> paths;
  GdkDragContext* context = nullptr;
  GtkWidget* source = nullptr;
  GtkWidget* web_view = nullptr;
  std::shared_ptr<PullState> state;
  double zoom = 1.0;
  rt::Clock* clock = &rt::system_clock();  // of the wait for the files
  std::shared_ptr<const std::function<void(bool, Position)>> ended;
  std::vector<gulong> handlers;
  bool finished = false;
  bool data_given = false;
  bool failed = false;

  std::optional<Points> pointer_points(GdkDevice* pointer) const {
    GdkWindow* win = gtk_widget_get_window(web_view);
    if (!win) return std::nullopt;
    double sx = 0, sy = 0;
    gdk_device_get_position_double(pointer, nullptr, &sx, &sy);
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    return Points{.x = sx - ox, .y = sy - oy, .root_x = sx, .root_y = sy};
  }

  // Whether the files are there; false when the drag ended or they take
  // too long. Runs the main context meanwhile, so the windows stay alive.
  bool wait_files() {
    const auto deadline = clock->now() + kDataWait;
    for (;;) {
      auto outcome = state->result();
      if (outcome) return outcome->has_value();
      if (finished) return false;
      if (clock->now() > deadline) {
        logger()->info("drag: the files of the host take too long");
        return false;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void data_get(GtkSelectionData* selection, guint info) {
    GdkWindow* dest = gdk_drag_context_get_dest_window(context);
    if (dest && gdk_window_get_window_type(dest) != GDK_WINDOW_FOREIGN) {
      logger()->info("drag: a window of this app asks for the files: no data");
      return;
    }
    if (!wait_files()) return;
    if (info == 0) {
      std::vector<std::string> uris;
      for (const auto& p : paths) uris.push_back(clipboard::encode::file_uri(p));
      std::vector<gchar*> list;
      for (auto& u : uris) list.push_back(u.data());
      list.push_back(nullptr);
      if (gtk_selection_data_set_uris(selection, list.data())) data_given = true;
    } else if (info == 1) {
      const std::string bytes = clipboard::encode::gnome_copied_files(paths);
      gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                             reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
      data_given = true;
    }
  }

  // The end position over the web view in page units, and a release handed
  // to the web view so that it does not keep the button as held.
  Position end_position() {
    GdkDevice* pointer = pointer_of(web_view);
    if (!pointer) return std::nullopt;
    auto points = pointer_points(pointer);
    if (!points) return std::nullopt;
    double x = points->x;
    double y = points->y;
    GtkAllocation a;
    gtk_widget_get_allocation(web_view, &a);
    if (!gtk_widget_get_has_window(web_view)) {
      x -= a.x;
      y -= a.y;
    }
    Position at;
    if (x >= 0 && y >= 0 && x <= a.width && y <= a.height) at = std::pair(x / zoom, y / zoom);
    GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
    release->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(web_view)));
    release->button.send_event = TRUE;
    release->button.time = 0;
    release->button.x = points->x;
    release->button.y = points->y;
    release->button.x_root = points->root_x;
    release->button.y_root = points->root_y;
    release->button.state = GDK_BUTTON1_MASK;
    release->button.button = 1;
    gdk_event_set_device(release, pointer);
    gtk_main_do_event(release);
    gdk_event_free(release);
    return at;
  }

  void finish();
};

using DragRef = std::shared_ptr<Drag>;

void on_data_get(GtkWidget*, GdkDragContext* ctx, GtkSelectionData* selection, guint info, guint, gpointer data) {
  DragRef d = *static_cast<DragRef*>(data);  // alive through the nested dispatch of the wait
  if (ctx == d->context) d->data_get(selection, info);
}

gboolean on_failed(GtkWidget*, GdkDragContext* ctx, GtkDragResult result, gpointer data) {
  Drag& d = **static_cast<DragRef*>(data);
  if (ctx != d.context) return FALSE;
  GEnumClass* names = G_ENUM_CLASS(g_type_class_ref(GTK_TYPE_DRAG_RESULT));
  GEnumValue* v = g_enum_get_value(names, result);
  logger()->info("drag: the local drag failed (result: {})", v ? v->value_nick : "unknown");
  g_type_class_unref(names);
  d.failed = true;
  return TRUE;
}

void on_end(GtkWidget*, GdkDragContext* ctx, gpointer data) {
  DragRef d = *static_cast<DragRef*>(data);
  if (ctx == d->context) d->finish();
}

void release_handlers(gpointer data, GClosure*) { delete static_cast<DragRef*>(data); }

void connect(const DragRef& d) {
  d->handlers.push_back(g_signal_connect_data(d->source, "drag-data-get", G_CALLBACK(on_data_get), new DragRef(d),
                                              release_handlers, GConnectFlags(0)));
  d->handlers.push_back(g_signal_connect_data(d->source, "drag-failed", G_CALLBACK(on_failed), new DragRef(d),
                                              release_handlers, GConnectFlags(0)));
  d->handlers.push_back(g_signal_connect_data(d->source, "drag-end", G_CALLBACK(on_end), new DragRef(d),
                                              release_handlers, GConnectFlags(0)));
}

gboolean release_drag(gpointer data) {
  auto* ref = static_cast<DragRef*>(data);
  for (gulong id : (*ref)->handlers) g_signal_handler_disconnect((*ref)->source, id);
  (*ref)->handlers.clear();
  delete ref;
  return G_SOURCE_REMOVE;
}

void Drag::finish() {
  if (finished) return;
  finished = true;
  const bool dropped = data_given && !failed;
  const Position at = end_position();
  {
    std::lock_guard lock(state->dropped_mu);
    state->dropped = dropped;
  }
  state->settle();
  logger()->info("drag: the local drag ended (dropped: {}, over_webview: {})", dropped, at.has_value());
  if (auto call = std::exchange(ended, nullptr)) (*call)(dropped, at);
  // The handlers go on the next idle turn, not inside their own emission.
  g_idle_add(release_drag, new DragRef(shared_from_this()));
}

std::expected<pull::LiveFolder, std::string> drag_folder(private_tmp::PrivateTmp& dir,
                                                         pull::Folders& folders) {
  auto tmp = dir.dir();
  if (!tmp) return std::unexpected(tmp.error().text());
  return pull::fresh_folder(folders, *tmp / kDragFolder, kDragFolderKeep);
}

void call_ended(const os::LocalDrag& drag) {
  if (drag.ended) (*drag.ended)(false, std::nullopt);
}

}  // namespace

void Source::store_pending(os::LocalDrag drag, rt::Clock& clock) {
  std::optional<Pending> replaced;
  {
    std::lock_guard lock(pending_mu_);
    replaced = std::exchange(pending_, Pending(std::move(drag), clock.now()));
  }
}

void Source::cancel_local_drag() {
  std::optional<Pending> dropped;
  std::lock_guard lock(pending_mu_);
  dropped.swap(pending_);
}

void Source::start_pending(GtkWidget* web_view, double zoom, rt::Clock& clock) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mu_);
    taken.swap(pending_);
  }
  if (!taken || clock.now() - taken->second > kPendingFresh) return;
  begin(web_view, zoom, std::move(taken->first), clock);
}

void Source::begin(GtkWidget* web_view, double zoom, os::LocalDrag drag, rt::Clock& clock) {
  GtkWidget* top = gtk_widget_get_toplevel(web_view);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  GdkDevice* pointer = top ? pointer_of(top) : nullptr;
  if (!window || !pointer) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) {
    logger()->info("drag: the button went up before the local drag started");
    return;
  }
  auto folder = drag_folder(tmp_, folders_);
  if (!folder) {
    logger()->info("drag: no folder for the files of the host (e: {})", folder.error());
    call_ended(drag);
    return;
  }
  GtkTargetEntry entries[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                              {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1}};
  GtkTargetList* targets = gtk_target_list_new(entries, 2);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(top, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    logger()->info("drag: GTK did not start the local drag");
    std::error_code ec;
    fs::remove_all(folder->path(), ec);
    call_ended(drag);
    return;
  }
  const bool folder_first = !drag.folders.empty() && drag.folders[0];
  gtk_drag_set_icon_name(context, folder_first ? "folder" : "text-x-generic", 0, 0);

  auto d = std::make_shared<Drag>();
  for (const auto& name : unique_names(drag.names)) d->paths.push_back(folder->path() / name);
  d->context = context;
  d->source = top;
  d->web_view = web_view;
  d->zoom = std::isfinite(zoom) && zoom > 0.01 ? zoom : 1.0;
  d->clock = &clock;
  d->ended = std::move(drag.ended);
  d->state = std::make_shared<PullState>();
  d->state->folder.emplace(std::move(*folder));
  spawn_pull(pulls_, d->paths, drag.fetch, d->state);
  connect(d);
  logger()->info("drag: a local drag of files from the host started (items: {})", drag.names.size());
  if (drag.started) (*drag.started)();
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string use = name;
    for (std::uint64_t n = 2; taken.contains(use); ++n) use = numbered(name, n);
    taken.insert(use);
    out.push_back(std::move(use));
  }
  return out;
}

std::string numbered(std::string_view name, std::uint64_t n) {
  const fs::path p{std::string(name)};
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  if (!stem.empty() && !ext.empty()) return stem + " (" + std::to_string(n) + ")" + ext;
  return std::string(name) + " (" + std::to_string(n) + ")";
}

}  // namespace quillory::dragdrop::x11::local
