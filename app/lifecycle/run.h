#pragma once

// The application run: logging, the command-line auto-connect target, the
// shell with its handlers, the main window, the set-up hook (helpers and the
// tray) and the event loop.
//
//   int main(int argc, char** argv) { …; return quillory::lifecycle::run(argc, argv); }
//
// Thread: the main thread, which becomes the GTK main thread.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "app/lifecycle/handlers.h"
#include "app/lifecycle/process_flags.h"
#include "app/lifecycle/unbuilt_services.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"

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

// Runs the app; returns the exit code once the event loop has ended.
// `argv` is changed: the value of --connect-pw is overwritten.
int run(int argc, char** argv);

// The set-up hook: starts the helpers in order and creates the tray. An error
// stops the start of the app.
std::expected<std::unique_ptr<shell::Tray>, std::string> setup(shell::App& app, AppState& state,
                                                               const AppContext& context);

// After `delay`, shows the main window (no focus) if it exists and is not
// visible, with a warning. Runs on its own thread; the window is looked at on
// the main thread.
void start_safety_net(shell::App& app, std::chrono::milliseconds delay);

}  // namespace quillory::lifecycle
