#pragma once

// The shell's part of the run: the context built on a big stack, the shell
// with the handlers of its pages and run events, the main window, and the
// event loop. The window events' handler is the play windows feature's
// (features.h), which holds the session windows it needs; the keys' handler
// is the keyboard capture feature's.
//
//   auto app = make_shell(&argc, &argv, context, state);
//   if (!app || !open_main_window(**app, context)) return …;
//   int code = run_event_loop(**app, log);
//
// Thread: the main thread, which becomes the GTK main thread.

#include <expected>
#include <memory>
#include <string>

#include "app/shell/gtk/shell.h"
#include "app/shell/lifecycle/handlers.h"
#include "app/shell/lifecycle/run.h"
#include "base/log/log.h"

namespace quillory::lifecycle {

// Prints `message` on standard error and aborts: for a start that cannot go on
// (no thread for it), before logging is of use.
[[noreturn]] void abort_run(const char* message);

// build_context() on a thread with kContextStack of stack; aborts when that
// thread cannot be made.
AppContext build_context_on_big_stack();

// The shell with the embedded pages and the handlers of its pages and run
// events, whose exit closes the sessions booked in `state`, which outlives
// the shell; the error text when it cannot start.
std::expected<std::unique_ptr<shell::App>, std::string> make_shell(int* argc, char*** argv,
                                                                   const AppContext& context, AppState& state);

// The main window, sized for the page; the error text when it cannot be made.
std::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context);

// External links of the pages open in the system browser.
void open_externally(const std::string& uri);

// The GTK event loop until the app quits; its exit code. Test builds also
// let end-to-end tests steer the web views through the page driver's socket.
int run_event_loop(shell::App& app, const quillory_base::log::Logger& log);

}  // namespace quillory::lifecycle
