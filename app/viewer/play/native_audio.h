#pragma once

// A play's native audio, started once its first stream request went out: a
// free even loopback port (its neighbour free too, as the decoder's SDP
// demuxer binds both), the audio player on it, its SDP file in the play's
// list, and the audio relay's datagrams forwarded to it.
//
//   auto audio = native_audio::start(state.private_tmp, *relays, *sdp_files, ffmpeg, *readers);
//   if (audio) record keeps *audio;  else the page plays the audio relay
//
// Nothing, silently, when any step fails: the play then has no native audio.
// Thread-safety: any thread; locks the SDP file list alone.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/state/play_session.h"
#include "app/viewer/native_view/audio_player.h"
#include "app/viewer/play/viewer.h"

namespace quillory::play::native_audio {

using Launch = native_view::spawn::audio_player::Launch;

// The channels the viewer plays.
inline constexpr std::uint16_t kChannels = 2;

// The SDP file goes into `tmp`; the player's thread runs in `readers`, the
// play's reader threads.
std::optional<std::shared_ptr<Launch>> start(private_tmp::PrivateTmp& tmp, viewer::Viewer& relays,
                                             state::Locked<std::vector<std::filesystem::path>>& sdp_files,
                                             const std::string& ffmpeg, quillory_base::rt::ThreadSet& readers);

}  // namespace quillory::play::native_audio
