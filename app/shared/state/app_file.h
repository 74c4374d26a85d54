#pragma once

// Where the app keeps its own files (config.json, known_peers.json, …).
//
//   auto path = state::app_file("config.json");
//
// Pure: reads the environment, creates nothing; any thread.

#include <filesystem>
#include <string>

namespace quillory::state {

// The file `name` in the per-app configuration directory (dev.quillory.app
// under XDG_CONFIG_HOME, else $HOME/.config), or under "." when neither is
// set.
std::filesystem::path app_file(const std::string& name);

}  // namespace quillory::state
