#pragma once

// The web UI's utility commands, by topic: the peers and the network (the LAN
// device list, the connection test, forgotten peers, the local address;
// peers.h), the session password (password.cc), the settings (settings.cc),
// the UI's log lines (logs.h), the encoder families (encoders.h), the
// capture sources (audio_sources.h), the controller settings
// (controllers.h) and the platform's fixed answers (platform.h). Each
// topic's bodies and helpers are in its own file; install_utility_commands()
// puts all of them on the dispatcher.
//
//   utility_commands::install_utility_commands(dispatcher);   // once, at start
//   auto names = utility_commands::parse_audio_sources(pactl_output);
//
// Thread-safety: every function may be called from any thread; the state
// they share (state::AppState) guards each member with its own mutex.

#include "app/shell/utility_commands/audio_sources.h"
#include "app/shell/utility_commands/child_limit.h"
#include "app/shell/utility_commands/controllers.h"
#include "app/shell/utility_commands/encoders.h"
#include "app/shell/utility_commands/logs.h"
#include "app/shell/utility_commands/peers.h"
#include "app/shell/utility_commands/platform.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// Sets the bodies of every topic's commands.
void install_utility_commands(commands::Dispatcher& dispatcher);

// The topics without helpers of their own: the settings (device_user_name,
// get_config, set_config, set_stream_settings and port_mapping_status) and
// the host's session password as the UI reads and renews it
// (session_password and new_password).
void install_settings_commands(commands::Dispatcher& dispatcher);
void install_password_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
