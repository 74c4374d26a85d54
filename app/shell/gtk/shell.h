#pragma once

// The desktop-application shell on GTK 3 and WebKitGTK 4.1: top-level windows
// with one web view each, named by a label ("main", "session-3",
// "approve-7"); events of windows, page loads and the event loop reported to
// handlers; events to the web views; and the GTK event loop itself.
//
//   auto app = quillory::shell::App::create(&argc, &argv);
//   app.value()->create_window({.label = "main", .html = "<p>…</p>", .visible = false});
//   app.value()->on_window_event([](App& app, const std::string& label, WindowEvent e) { … });
//   int code = app.value()->run();  // until exit() or the last window is gone
//
// Thread: every method is for the GTK main thread, except main_thread(),
// whose call()/post() bring work there from other threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/gtk/ipc_bridge.h"
#include "app/shell/gtk/main_thread.h"
#include "app/shell/gtk/shell_error.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _JSCValue JSCValue;

namespace quillory::shell {

struct WindowSpec {
  std::string label;
  std::string title = "Quillory";
  int width = 1200;
  int height = 800;
  // The smallest inner size the user can resize the window to; 0 and 0: no limit.
  int min_width = 0;
  int min_height = 0;
  // The page: its address, or when empty the inline document `html`.
  std::string url;
  std::string html;
  // The address `html` is shown under, which fixes its origin; none: about:blank.
  std::string base_uri;
  bool visible = true;
  // Script run in the page's top frame at document start, before the page's
  // own scripts (and outside its content policy); empty: none.
  std::string start_script;
};

enum class WindowEvent {
  CloseRequested,  // the user or the system asks to close; the handler may veto
  Destroyed,       // the window is gone
  FocusGained,
  FocusLost,
};

enum class PageLoad { Started, Finished };

enum class RunEvent {
  Exit,  // the event loop is about to end; the last chance to record anything
};

// Where WebKitGTK keeps the web storage of this program's views (local
// storage, IndexedDB, HSTS, caches): a folder named after the program under
// the user's data directory and one under the user's cache directory. Both
// are made owner-only (0700) with everything in them (files 0600) before
// WebKit first uses them, and each window's web view is made under an
// owner-only umask, which the processes WebKit starts for it inherit, so what
// they store later is born owner-only too.
std::vector<std::filesystem::path> web_storage_dirs();

class App {
 public:
  // Returns true to veto a close request; ignored for the other events.
  using WindowEventHandler = std::function<bool(App&, const std::string& label, WindowEvent)>;
  using PageLoadHandler =
      std::function<void(App&, const std::string& label, const std::string& url, PageLoad)>;
  using RunEventHandler = std::function<void(App&, RunEvent)>;
  // Backend listener of an event sent with emit(); the payload is JSON text.
  using Listener = std::function<void(const std::string& payload)>;

  // Initialises GTK on the calling thread, which becomes the main thread,
  // and makes the web storage folders owner-only (web_storage_dirs). Fails
  // when there is no display to open.
  static std::expected<std::unique_ptr<App>, std::string> create(int* argc, char*** argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::expected<void, ShellError> create_window(const WindowSpec& spec);
  bool has_window(const std::string& label) const;
  std::vector<std::string> labels() const;

  // Window requests. NoWindow when there is no window with that label.
  std::expected<void, ShellError> show(const std::string& label);
  std::expected<void, ShellError> hide(const std::string& label);
  std::expected<void, ShellError> unminimize(const std::string& label);
  std::expected<void, ShellError> set_focus(const std::string& label);
  std::expected<void, ShellError> set_fullscreen(const std::string& label, bool on);
  // Always on top of other windows (a hint the window manager may ignore).
  std::expected<void, ShellError> set_keep_above(const std::string& label, bool on);
  std::expected<bool, ShellError> is_visible(const std::string& label) const;
  // Asks to close, as the window manager would: the close handler may veto.
  std::expected<void, ShellError> close(const std::string& label);
  // Destroys at once, without asking the close handler.
  std::expected<void, ShellError> destroy(const std::string& label);
  // The page address of the window's web view ("" before the first load).
  std::expected<std::string, ShellError> url(const std::string& label) const;

  void on_window_event(WindowEventHandler h) { window_handler_ = std::move(h); }
  void on_page_load(PageLoadHandler h) { page_handler_ = std::move(h); }
  void on_run_event(RunEventHandler h) { run_handler_ = std::move(h); }
  // A key pressed or released in a window, before its web view sees it.
  // `code` is the key's hardware code less 8 (the Linux input code on X11);
  // returns true when the key was taken (the web view does not see it).
  using KeyHandler = std::function<bool(App&, const std::string& label, std::uint16_t code, bool down)>;
  void on_key(KeyHandler h) { key_handler_ = std::move(h); }

  // Sends the event to every web view whose page listens to `name`, then to
  // the backend listeners of `name`. `payload_json` must be JSON text ("null"
  // for none); the page function receives it as an argument, never as script
  // text. The name is not checked here (see events::emit and
  // event_name_error). Web views receive events in the order of these calls.
  void emit(const std::string& name, const std::string& payload_json);
  // The same, delivered only to the window `label` (and the backend
  // listeners). Nothing reaches a page when there is no such window.
  void emit_to(const std::string& label, const std::string& name, const std::string& payload_json);
  void listen(const std::string& name, Listener l);

  // The bridge. A call that is not one of the shell's own ("plugin:…") goes to
  // the command handler, which returns true when it took the call (and then
  // answers it exactly once), false to have it answered "Command {} not found".
  using CommandHandler = std::function<bool(IpcCall&)>;
  void set_command_handler(CommandHandler h) { command_handler_ = std::move(h); }
  // Decides which of the shell's own commands ("plugin:window|show") a window
  // may call; refused ones answer "Command {} not allowed by ACL". Default:
  // every one.
  using BuiltinAcl = std::function<bool(const std::string& label, const std::string& cmd)>;
  void set_builtin_acl(BuiltinAcl acl) { builtin_acl_ = std::move(acl); }
  // The application's identity, answered by "plugin:app|name" and
  // "plugin:app|version"; until it is set both answer "Command {} not found".
  struct AppInfo {
    std::string name;
    std::string version;
  };
  void set_app_info(AppInfo info) { app_info_ = std::move(info); }
  // Origins ("scheme://host[:port]") whose pages may call commands and listen
  // to events, and to which pages may navigate. Default: kDefaultAppOrigin.
  void set_app_origins(std::vector<std::string> origins);
  const std::vector<std::string>& app_origins() const { return app_origins_; }
  // Opens an external link in the system browser; without one such links are
  // only refused.
  using ExternalOpener = std::function<void(const std::string& uri)>;
  void set_external_opener(ExternalOpener o) { external_opener_ = std::move(o); }

  // The window's web view and GTK window, or nullptr.
  WebKitWebView* web_view(const std::string& label) const;
  GtkWidget* gtk_window(const std::string& label) const;
  // The vertical GtkBox inside the window that holds its web view; NoWindow
  // when there is no window with that label.
  std::expected<GtkWidget*, ShellError> content_box(const std::string& label) const;

  // Runs the event loop until exit() or until the last window is destroyed
  // (which exits with 0). Returns the exit code.
  int run();
  // Ends the loop with `code`: the run-event handler sees RunEvent::Exit
  // first; later calls do nothing.
  void exit(int code);
  bool exiting() const { return exiting_; }

  const std::shared_ptr<MainThread>& main_thread() const { return main_thread_; }

 private:
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* box = nullptr;  // the window's child; holds the web view
    App* app = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Event name to the page listener ids registered with plugin:event|listen.
    std::map<std::string, std::vector<std::int64_t>> listening;
    // The address the backend asked to load: that navigation is always let through.
    std::string backend_load;
    // A close request is queued and not yet delivered: GTK queues one per
    // request, and a second one would reach a window the first destroyed.
    bool close_queued = false;
  };

  App();
  Window* find(const std::string& label) const;
  static int on_delete(GtkWidget*, void* event, void* data);
  static void on_destroy(GtkWidget*, void* data);
  static int on_focus_in(GtkWidget*, void* event, void* data);
  static int on_focus_out(GtkWidget*, void* event, void* data);
  static int on_key_event(GtkWidget*, void* event, void* data);
  static void on_load_changed(WebKitWebView*, int load_event, void* data);
  void window_event(Window& w, WindowEvent e);
  void load(Window& w, const WindowSpec& spec);
  bool origin_allowed(const std::string& origin) const;
  void deliver(Window& w, const std::string& name, const std::string& payload_json);
  void call_listeners(const std::string& name, const std::string& payload_json);
  void builtin(Window& w, IpcCall& call);
  void builtin_window(Window& w, const std::string& op, IpcCall& call);
  void builtin_event(Window& w, const std::string& op, IpcCall& call);
  void builtin_app(const std::string& op, IpcCall& call);
  static int on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               void* data);
  static int on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void* data);

  std::shared_ptr<MainThread> main_thread_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::multimap<std::string, Listener> listeners_;
  WindowEventHandler window_handler_;
  PageLoadHandler page_handler_;
  RunEventHandler run_handler_;
  KeyHandler key_handler_;
  CommandHandler command_handler_;
  BuiltinAcl builtin_acl_;
  std::optional<AppInfo> app_info_;
  ExternalOpener external_opener_;
  std::vector<std::string> app_origins_{kDefaultAppOrigin};
  bool running_ = false;
  bool exiting_ = false;
  bool tearing_down_ = false;
  int exit_code_ = 0;
};

}  // namespace quillory::shell
