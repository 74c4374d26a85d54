#pragma once

// The viewer's input commands: `input_pointer`, `input_button`,
// `input_scroll`, `input_key` and `input_char` build one InputEvent each and
// hand it to the play through util::forward; `set_active_session` records
// which play of a split view the user works in; `confine_pointer` keeps the X
// pointer inside the calling window while the user controls a session.
//
//   io_cmds::install_input_commands(dispatcher, capture, focused, window_of);
//   io_cmds::char_event("é")          // Char U+00E9; "" and "ab" give none
//   io_cmds::set_active_session(capture, state, "main", 7, focused, window_of);
//
// None of them fails: an unknown play, a full or closed input queue, an
// unfocused or foreign window, a display that is not X11 and a refused grab
// all answer null. The viewer checks no policy here; the host decides what to
// inject.
// Thread-safety: any thread, except confine_on_main (GTK main thread). Lock
// order: the capture owner before the capture's engagement memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/io_cmds/capture.h"
#include "core/service/wire.h"

namespace quillory::io_cmds {

// The pointer events XGrabPointer asks for: button press and release,
// pointer motion, button motion.
inline constexpr long kConfineEventMask = 0x204C;

// The Char event of `ch` when it holds exactly one Unicode scalar value;
// none for an empty text, two or more characters, or bytes that are not UTF-8.
std::optional<quillory_core::service::wire::InputEvent> char_event(std::string_view ch);

// From window `window` for play `play_id`: nothing unless that window has the
// focus and shows the play. Then the play becomes the active one; when it was
// not already and two or more panes are shown, a keyboard capture armed for
// another play is turned off (and not turned on again later).
void set_active_session(Capture& capture, state::AppState& state, const std::string& window, std::uint64_t play_id,
                        const WindowFocused& focused, const WindowOf& window_of);

// Whether `window` may confine the pointer: the capture has no owner or
// `window` owns it.
bool may_confine(Capture& capture, const std::string& window);

// On the GTK main thread: on grabs the pointer for `window` (confined to it),
// off releases any pointer grab of the app. Nothing on a display that is not
// X11 or for a window that is not an X11 window. The X calls run inside GDK's
// error trap, so a window that has just gone costs a warning, not the process.
void confine_on_main(shell::App& app, const std::string& window, bool on);

void install_input_commands(commands::Dispatcher& dispatcher, Capture& capture, WindowFocused focused,
                            WindowOf window_of);

}  // namespace quillory::io_cmds
