#pragma once

// What the play-session commands work on: the play code's context (AppState,
// the runtime's executor, the shell), the clock of their waits, the
// environment and where companion programs are looked for. The app builds
// one per call; tests put a recording shell, a manual clock and a fixed
// environment in.
//
//   session_cmds::Context ctx{.play = {&state, executor, play::app_ui(app, capture)}};
//
// Thread-safety: plain handles; the state, the clock and the shell outlive
// every task started with them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/viewer/play/first_request.h"
#include "app/viewer/play/play_ui.h"
#include "base/rt/clock.h"

namespace quillory::session_cmds {

struct Context {
  play::PlayContext play;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  play::Env env = play::process_env();
  // Where the renderer program is looked for when the play names none
  // (process::bundled_bin).
  std::optional<std::filesystem::path> resource_dir;
};

// A command's outcome: success, or the text the UI is answered.
using Answer = std::expected<void, std::string>;

}  // namespace quillory::session_cmds
