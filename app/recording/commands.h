#pragma once

// The recording commands of the web UI: "recording_reveal" shows a finished
// recording, or the recordings folder, in the file manager; "record_start",
// "record_stop" and "record_status_cmd" run the viewer's recording of a play
// (client.h).
//
//   recording::install_commands(dispatcher);
//
// "recording_reveal" refuses every path but the recordings folder and the
// files directly inside it: "This file is not in the recordings folder.".

#include "app/commands/dispatcher.h"

namespace quillory::recording {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::recording
