#pragma once

// Command-line recorders and players of raw PCM for the microphone uplink:
// a viewer records with the first recorder that starts, the host plays with
// the first player that starts. All use one fixed format (kPcmFormat), so
// the stream needs no header.
//
//   auto rec = audio_io::spawn_first(audio_io::recorder_plans(), /*with_stdin=*/false);
//   auto player = audio_io::spawn_audio_player();   // std::optional<AudioPlayer>
//
// Any thread.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/process/children.h"

namespace quillory::audio_io {

// Signed 16-bit little-endian, 48000 Hz, one channel, no header.
inline constexpr int kRate = 48000;
inline constexpr int kChannels = 1;

namespace plan {

// One candidate command line: the program (looked up on PATH), then the
// leading arguments, then the trailing ones.
struct CommandPlan {
  std::string program;
  std::vector<std::string> leading{};
  std::vector<std::string> trailing{};
  std::vector<std::string> argv() const;
};

}  // namespace plan

// The recorders of mic_start, in the order tried: parecord, pw-record, arecord.
const std::vector<plan::CommandPlan>& recorder_plans();
// The players of the host, in the order tried: paplay, pw-cat, aplay.
const std::vector<plan::CommandPlan>& player_plans();

// Starts `p` with standard error discarded. with_stdin: standard input is a
// pipe from the caller and standard output is discarded (a player); else
// standard output is a pipe to the caller and standard input inherited (a
// recorder). The error is the system's text when the program cannot start.
std::expected<process::OwnedChild, std::string> spawn(const plan::CommandPlan& p, bool with_stdin);

// A running player of the viewer's microphone; its stdin pipe is in the child.
struct AudioPlayer {
  process::OwnedChild child;
};

// The first player that starts with a standard-input pipe; nothing when none does.
std::optional<AudioPlayer> spawn_audio_player();

// A running recorder; dropping it kills and reaps the process.
struct MicRecorder {
  process::OwnedChild child;
};

}  // namespace quillory::audio_io
