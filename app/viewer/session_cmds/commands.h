#pragma once

// The bodies of the play-session control commands on the dispatcher:
// set_play_*, render_*, set_frame_pacing, reverse_play,
// request_play_keyframe and host_window_list.
//
//   session_cmds::install_session_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::session_cmds {

void install_session_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::session_cmds
