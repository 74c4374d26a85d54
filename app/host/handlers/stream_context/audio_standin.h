#pragma once

// Thin stand-ins for the host audio pieces the stream start calls before they
// exist in full: the capture command builder, the host-silence bookkeeping and
// the microphone player. Each keeps the name and contract of the real one so
// that the real module replaces it call for call:
//
//   audio_command_layout  — the ffmpeg Opus/RTP capture command, complete;
//   silence_request, effective_input, mute_after_capture — the owners of the
//     host silence only: no null sink is loaded and nothing is muted;
//   spawn_audio_player    — the first player found of pacat, pw-cat, aplay.
//
// Thread-safety: any thread; the owner set has its own lock.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "app/process/children.h"
#include "core/audio/settings.h"

namespace quillory::host::handlers::audio_standin {

using quillory_core::audio::settings::AudioInput;
using quillory_core::audio::settings::ChannelLayout;

// The audio capture command: "ffmpeg" and its argument list, in order.
struct AudioCommand {
  std::string program;
  std::vector<std::string> args;
};

// Captures `input` and sends it as Opus RTP (payload type 97) to `url` with
// the channel count and bitrate of `layout`.
AudioCommand audio_command_layout(const AudioInput& input, const std::string& url, ChannelLayout layout);

// Adds (want) or removes session `sid` as an owner of the host silence. True
// when the caller has to mute the host after starting its capture; the
// stand-in arms nothing and answers false.
bool silence_request(std::uint64_t sid, bool want, ChannelLayout layout);
// The capture input while the host is silenced; the stand-in keeps `configured`.
AudioInput effective_input(const AudioInput& configured);
// The fallback mute after a capture started; nothing in the stand-in.
void mute_after_capture();
// The sessions that want the host silent now.
std::set<std::uint64_t> silence_owners();

// A running player of the viewer's microphone (48 kHz mono s16le on stdin).
struct AudioPlayer {
  process::OwnedChild child;  // its stdin pipe is held in the child
};

// Starts the first player program that runs, or the error of the last one tried.
std::expected<AudioPlayer, std::string> spawn_audio_player();

}  // namespace quillory::host::handlers::audio_standin
