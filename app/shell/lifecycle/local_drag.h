#pragma once

// The local drag of a drag-out on this app's windows: the focused web-view
// window carries it, else the window "main".
//
//   lifecycle::install_local_drag(app, drags);   // once, after the shell exists
//
// Thread: install on the GTK main thread; the installed source is used by
// the drag-out commands on the runtime and brings its work to the main
// thread. `app` outlives the run of the commands.

namespace quillory::shell {
class App;
}
namespace quillory::dragdrop::client {
class Drags;
}

namespace quillory::lifecycle {

void install_local_drag(shell::App& app, dragdrop::client::Drags& drags);

}  // namespace quillory::lifecycle
