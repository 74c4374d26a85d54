#pragma once

// The application run: logging, the command-line auto-connect target, the
// shell with its handlers, the main window, the set-up hook (helpers and the
// tray) and the event loop.
//
//   int main(int argc, char** argv) { …; return quillory::lifecycle::run(argc, argv); }
//
// run() owns the application state, the shell, the async runtime, the host's
// environment, the command dispatcher, the helpers and the features. The
// loop ends on the tray's "quit", on closing the last window while the tray
// switch is off, or on SIGTERM or SIGINT (exit code 0); then run() stops what
// it owns in order (see AppOwners).
//
// Thread: the main thread, which becomes the GTK main thread.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/account/account.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/clipboard/os.h"
#include "app/shell/deep_link/deep_link.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/tray.h"
#include "app/shell/instance/instance.h"
#include "app/shell/lifecycle/auto_connect.h"
#include "app/shell/lifecycle/feature.h"
#include "app/shell/lifecycle/handlers.h"
#include "app/shell/lifecycle/unbuilt_services.h"
#include "base/rt/thread.h"

namespace quillory::commands {
class Dispatcher;
}
namespace quillory::auth {
class HostEnv;
}
namespace quillory::controllers {
class PadService;
}
namespace quillory_base::rt {
class Runtime;
}

namespace quillory::lifecycle {

// The page normally shows the main window as soon as it has booted; if it has
// not after this long, something is wrong with it and the user still needs a
// window.
inline constexpr std::chrono::seconds kSafetyNetDelay{4};
// Building the context walks deep structures; give it room.
inline constexpr size_t kContextStack = 8u << 20;

// What the web UI's bundle declares: the version, the main window, the icon.
struct AppContext {
  std::string version;
  shell::WindowSpec main_window;
  std::string tray_icon;
};

// The context of this build: the main window showing the embedded web UI.
AppContext build_context();

// Runs the app with what take_command_line read from `argv` (which main()
// scrubbed before); returns the exit code once the event loop has ended.
int run(int argc, char** argv, CommandLine command_line);

// The safety net: a GLib timeout on the main loop that, after its delay,
// shows the main window (no focus) if it exists and is not visible, with a
// warning. Dropping it before then removes the timeout. Main thread only.
class SafetyNet {
 public:
  SafetyNet();
  SafetyNet(shell::App& app, std::chrono::milliseconds delay);
  SafetyNet(SafetyNet&& other) noexcept;
  SafetyNet& operator=(SafetyNet&& other) noexcept;
  ~SafetyNet();

 private:
  struct Armed;
  void disarm();
  std::unique_ptr<Armed> armed_;
};

[[nodiscard]] inline SafetyNet start_safety_net(shell::App& app, std::chrono::milliseconds delay) {
  return SafetyNet(app, delay);
}

// What the set-up hook starts. The owner (run(), or a test) keeps it while the
// event loop runs and drops it after the loop has ended: the account's own
// background work (its reports, the hourly report) is cancelled first, then
// the capability probe is waited for, then the pad watcher is stopped and
// joined, then the show watcher, then the safety net; all before the runtime
// goes.
struct Helpers {
  SafetyNet safety_net;
  std::unique_ptr<instance::ShowWatcher> show_watcher;  // none when its socket could not be bound
  quillory_base::rt::Thread pad_watcher;
  quillory_base::rt::Thread caps_probe;  // ends after one probe, each probe child within its limit
  std::unique_ptr<account::Attachment> account;  // none until run() lends the app to the account
};

// What run() owns. The features are built with the owners (see run.cc for
// their list), so that whatever part of the start ran, the stop is the same.
// stop_in_order() (also run by the destructor, so an early return stops the
// same way; a second call does nothing) stops them in this order: the signal
// handlers; the helpers; every feature, the last built first (what feeds the
// plays, then on the runtime every play and every hosted session with its
// children, then what those used until their end, last the privacy screen
// and the state's node, beacon and port mapping, dropped so nothing is sent
// on the way out); the runtime, which cancels every other task and joins its
// workers and blocking threads; the host's environment, whose tasks have
// ended with it; the dispatcher whose bodies those tasks ran; the features
// themselves, which take back their hooks; the shell with its windows; the
// desktop's clipboard, whose helper threads stop once every user is gone;
// last the state, which the shell's handlers read until the shell is gone.
// Main thread, after the event loop has ended.
struct AppOwners {
  // The command line's auto-connect target (CommandLine::target), which the
  // set-up hook and the page's `auto_connect_target` read; nothing without one.
  const std::optional<AutoConnect> auto_connect;
  // The link waiting for the page (`deep_link_take`), which the set-up's
  // deliveries and its show watcher write: it outlives both and the commands.
  deep_link::Pending deep_links;
  // The app's account (AppState::account, Wiring::account): before the state,
  // whose settings follower reaches it, so that it goes after the state.
  const std::unique_ptr<account::Account> account = std::make_unique<account::Account>();
  std::unique_ptr<AppState> state = std::make_unique<AppState>();
  // The state's audit watch (AppState::audit_watch) with the app's audit
  // queue: it outlives the shell, whose listeners reach it, and the runtime,
  // which runs the queue's uploader; the state outlives it.
  std::unique_ptr<quillory::audit_watch::Watch> audit_watch =
      std::make_unique<quillory::audit_watch::Watch>(*account, *state);
  // The desktop's clipboard (its lock, handle and helper threads), handed to
  // the host's environment and to the clipboard's features: made before
  // them and dropped after them, so its threads stop after every user.
  std::unique_ptr<quillory::clipboard::os::Clipboard> clipboard =
      std::make_unique<quillory::clipboard::os::Clipboard>();
  std::unique_ptr<shell::App> app;
  std::unique_ptr<quillory_base::rt::Runtime> runtime;
  // The host's admission and session links (host::make_app_env), made once
  // the runtime runs.
  std::unique_ptr<auth::HostEnv> host_env;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  Helpers helpers;
  std::vector<unsigned> signal_sources;  // GLib sources of SIGTERM and SIGINT
  FeatureList features;
  // The controller service of the controllers feature (Controllers::pads),
  // for the set-up's pad watcher; set as the features are built.
  controllers::PadService* pads = nullptr;
  // The keyboard capture of its feature (KeyboardCapture::capture), whose
  // kiosk flag the set-up sets; set as the features are built.
  io_cmds::Capture* capture = nullptr;

  explicit AppOwners(std::optional<AutoConnect> target = std::nullopt);
  AppOwners(const AppOwners&) = delete;
  AppOwners& operator=(const AppOwners&) = delete;
  ~AppOwners();

  void stop_in_order();
};

// The set-up hook: starts the helpers in order into `helpers` and creates the
// tray. An error stops the start of the app. The pad watcher reads `pads`,
// which outlives `helpers`.
// Accepted links go to `links` (AppOwners::deep_links), which outlives
// `helpers`. `launch_link` is the command line's link, delivered as the
// launch's; `auto_connect` its auto-connect target (AppOwners::auto_connect),
// with which kiosk mode engages: the KIOSK_ENGAGE flag of `capture` is set.
std::expected<std::unique_ptr<shell::Tray>, std::string> setup(
    shell::App& app, AppState& state, const AppContext& context, Helpers& helpers, controllers::PadService& pads,
    io_cmds::Capture& capture, deep_link::Pending& links, const std::optional<std::string>& launch_link = std::nullopt,
    const std::optional<AutoConnect>& auto_connect = std::nullopt);

}  // namespace quillory::lifecycle
