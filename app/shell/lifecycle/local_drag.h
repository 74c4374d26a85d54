#pragma once

// The local drag of a drag-out on this app's windows: the focused web-view
// window carries it, else the window "main".
//
//   lifecycle::install_local_drag(app, drags, source, focus);   // once, after the shell exists
//
// Thread: install on the GTK main thread; the installed source is used by
// the drag-out commands on the runtime and brings its work to the main
// thread. `app`, `source` and `focus` outlive the run of the commands and the
// GTK main loop.

namespace quillory::shell {
class App;
}
namespace quillory::dragdrop::client {
class Drags;
}
namespace quillory::dragdrop::x11::local {
class Source;
}

namespace quillory::lifecycle {

class WindowFocus;

// Makes `source` the local drag source of `drags`; the window it starts on is
// the first one with the focus in `focus`.
void install_local_drag(shell::App& app, dragdrop::client::Drags& drags,
                        dragdrop::x11::local::Source& source, const WindowFocus& focus);

}  // namespace quillory::lifecycle
