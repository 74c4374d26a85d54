#pragma once

// The bodies of the play-session control commands on the dispatcher:
// set_play_*, render_*, set_frame_pacing, reverse_play,
// request_play_keyframe and host_window_list.
//
//   session_cmds::install_session_commands(dispatcher, capture);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::io_cmds {
class Capture;
}

namespace quillory::session_cmds {

// A renderer those commands start again reports to the keyboard `capture`
// (the app's keyboard capture feature's), which outlives the dispatcher and
// the app's event loop (render_stats::app_sink).
void install_session_commands(commands::Dispatcher& dispatcher, io_cmds::Capture& capture);

}  // namespace quillory::session_cmds
