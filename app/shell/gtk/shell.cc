#include "app/shell/gtk/shell.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "app/shell/gtk/file_drop.h"
#include "app/shell/gtk/floating.h"
#include "core/fsutil.h"

namespace quillory::shell {
namespace {

// A umask that leaves only the owner's bits, while it is held. The umask is
// the process's, so files other threads make meanwhile are owner-only too:
// held only for the moment of making a web view.
class OwnerOnlyUmask {
 public:
  OwnerOnlyUmask() : saved_(::umask(kOwnerOnly)) {}
  ~OwnerOnlyUmask() { ::umask(saved_); }
  OwnerOnlyUmask(const OwnerOnlyUmask&) = delete;
  OwnerOnlyUmask& operator=(const OwnerOnlyUmask&) = delete;

 private:
  static constexpr mode_t kOwnerOnly = 077;
  mode_t saved_;
};

}  // namespace

std::vector<std::filesystem::path> web_storage_dirs() {
  const char* program = g_get_prgname();
  if (program == nullptr || *program == '\0') return {};
  return {std::filesystem::path(g_get_user_data_dir()) / program,
          std::filesystem::path(g_get_user_cache_dir()) / program};
}

App::App() : main_thread_(std::make_shared<MainThread>()) {}

std::expected<std::unique_ptr<App>, std::string> App::create(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return std::unexpected("cannot open the display");
  solid_tooltips(gdk_screen_get_default());
  // A folder that cannot be made is left to WebKit, which then stores nothing there.
  for (const auto& dir : web_storage_dirs()) {
    if (quillory_core::fsutil::make_private_dir(dir)) quillory_core::fsutil::restrict_tree_to_owner(dir);
  }
  return std::unique_ptr<App>(new App());
}

App::~App() {
  tearing_down_ = true;
  main_thread_->close();
  auto windows = std::move(windows_);
  for (auto& [label, w] : windows) {
    if (w->window == nullptr) continue;
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    gtk_widget_destroy(w->window);
  }
}

App::Window* App::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, ShellError> App::create_window(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) return std::unexpected(ShellError::LabelInUse);
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->app = this;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = spec.min_width;
    limits.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received", G_CALLBACK(&App::on_script_message), w.get());
  if (!spec.start_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(spec.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  // WebKit starts the processes of a new view (and its network process with
  // the first one) from here up to the first load; they keep the umask.
  OwnerOnlyUmask owner_only;
  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content));
  g_object_unref(w->content);  // the web view holds it from here on
  // The web view sits in a vertical box, so that a player surface can be
  // slotted in under it (the box keeps its packing for the way back).
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_show(w->box);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(&App::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&App::on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&App::on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&App::on_focus_out), w.get());
  // On the window, so the handler runs before the window passes the key to its web view.
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(&App::on_key_event), w.get());
  g_signal_connect(w->window, "key-release-event", G_CALLBACK(&App::on_key_event), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&App::on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&App::on_decide_policy), w.get());
  file_drop::attach(GTK_WIDGET(w->view), [this, label = spec.label](std::string payload) {
    emit_to(label, std::string(file_drop::kEvent), payload);
  });

  load(*w, spec);
  if (spec.visible) gtk_widget_show(w->window);
  windows_.emplace(spec.label, std::move(w));
  return {};
}

bool App::has_window(const std::string& label) const { return find(label) != nullptr; }

std::vector<std::string> App::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<void, ShellError> App::show(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_widget_show(w->window);
  return {};
}

std::expected<void, ShellError> App::hide(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_widget_hide(w->window);
  return {};
}

std::expected<void, ShellError> App::unminimize(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

std::expected<void, ShellError> App::set_focus(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

std::expected<void, ShellError> App::set_fullscreen(const std::string& label, bool on) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(w->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  }
  return {};
}

std::expected<void, ShellError> App::set_keep_above(const std::string& label, bool on) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
  return {};
}

std::expected<bool, ShellError> App::is_visible(const std::string& label) const {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  return gtk_widget_get_visible(w->window) != FALSE;
}

std::expected<void, ShellError> App::close(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  if (w->close_queued) return {};
  // GTK queues the request only for a realized window (it ignores others).
  w->close_queued = gtk_widget_get_realized(w->window) != FALSE;
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

std::expected<void, ShellError> App::destroy(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  gtk_widget_destroy(w->window);
  return {};
}

std::expected<std::string, ShellError> App::url(const std::string& label) const {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri != nullptr ? uri : "");
}

void App::window_event(Window& w, WindowEvent e) {
  if (window_handler_ && !tearing_down_) window_handler_(*this, w.label, e);
}

int App::on_delete(GtkWidget*, void*, void* data) {
  auto* w = static_cast<Window*>(data);
  w->close_queued = false;
  App* app = w->app;
  if (app->tearing_down_ || !app->window_handler_) return FALSE;
  return app->window_handler_(*app, w->label, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

void App::on_destroy(GtkWidget*, void* data) {
  auto* w = static_cast<Window*>(data);
  App* app = w->app;
  if (app->tearing_down_) return;
  std::string label = w->label;
  auto node = app->windows_.extract(label);  // keeps `w` alive until the handler is done
  // Nothing may reach `w` once it is freed below.
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  w->window = nullptr;
  if (app->window_handler_) app->window_handler_(*app, label, WindowEvent::Destroyed);
  // With its last window gone the application has nothing left to show.
  if (app->windows_.empty() && app->running_) app->exit(0);
}

int App::on_focus_in(GtkWidget*, void*, void* data) {
  auto* w = static_cast<Window*>(data);
  w->app->window_event(*w, WindowEvent::FocusGained);
  return FALSE;
}

int App::on_focus_out(GtkWidget*, void*, void* data) {
  auto* w = static_cast<Window*>(data);
  w->app->window_event(*w, WindowEvent::FocusLost);
  return FALSE;
}

int App::on_key_event(GtkWidget*, void* event, void* data) {
  auto* w = static_cast<Window*>(data);
  auto* key = static_cast<GdkEventKey*>(event);
  App* app = w->app;
  if (app->tearing_down_ || !app->key_handler_ || key->hardware_keycode < 8) return FALSE;
  const auto code = static_cast<std::uint16_t>(key->hardware_keycode - 8);
  return app->key_handler_(*app, w->label, code, key->type == GDK_KEY_PRESS) ? TRUE : FALSE;
}

void App::on_load_changed(WebKitWebView* view, int load_event, void* data) {
  auto* w = static_cast<Window*>(data);
  App* app = w->app;
  // A new document has subscribed to nothing yet.
  if (load_event == WEBKIT_LOAD_COMMITTED) w->listening.clear();
  if (app->tearing_down_ || !app->page_handler_) return;
  PageLoad e;
  if (load_event == WEBKIT_LOAD_STARTED) {
    e = PageLoad::Started;
  } else if (load_event == WEBKIT_LOAD_FINISHED) {
    e = PageLoad::Finished;
  } else {
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  app->page_handler_(*app, w->label, uri != nullptr ? uri : "", e);
}

void App::listen(const std::string& name, Listener l) { listeners_.emplace(name, std::move(l)); }

int App::run() {
  if (exiting_) return exit_code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

void App::exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(*this, RunEvent::Exit);
  main_thread_->close();
  if (running_) gtk_main_quit();
}

}  // namespace quillory::shell
