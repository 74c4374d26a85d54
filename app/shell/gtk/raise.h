#pragma once

// Opening a page window that may already be open: the window with the
// WindowSpec's label is unminimized, shown and focused when it exists (its
// title and start script stay those of its first opening); else it is made
// from the WindowSpec and focused.
//
//   if (auto done = shell::raise_or_create(app, spec); !done) log(shell::error_text(done.error()));
//
// Thread: the main thread.

#include <expected>
#include <string>

#include "app/shell/gtk/shell.h"

namespace quillory::shell {

std::expected<void, ShellError> raise_or_create(App& app, const WindowSpec& spec);

// A window's first inner size and the smallest the user may resize it to.
struct PageSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// A visible window of the app's page (assets::page_url) that runs
// `start_script` first.
WindowSpec page_window(std::string label, std::string title, std::string start_script, PageSize size);

}  // namespace quillory::shell
