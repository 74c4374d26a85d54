#pragma once

// The viewer's recording commands of the web UI: "recording_reveal" shows a
// finished recording, or the recordings folder, in the file manager;
// "record_start", "record_stop" and "record_status_cmd" run the viewer's
// recording of a play (client.h). The host's "host_recordings" is in
// app/host/recording/commands.h.
//
//   recording::install_commands(dispatcher, logging::open_dir, recordings);
//
// "recording_reveal" refuses every path but the recordings folder and the
// files directly inside it: "This file is not in the recordings folder.".

#include <filesystem>
#include <functional>

#include "app/shell/commands/dispatcher.h"

namespace quillory::recording {

namespace client {
class Recordings;
}

// Shows a folder in the file manager without waiting for it.
using OpenFolder = std::function<void(const std::filesystem::path&)>;

// `recordings` must outlive the dispatcher's calls.
void install_commands(commands::Dispatcher& dispatcher, OpenFolder open_folder, client::Recordings& recordings);

}  // namespace quillory::recording
