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

#include "app/shell/shell.h"

namespace quillory::shell {

std::expected<void, ShellError> raise_or_create(App& app, const WindowSpec& spec);

}  // namespace quillory::shell
