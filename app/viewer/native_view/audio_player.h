#pragma once

// Native playback of a play's host audio: an ffmpeg child decodes the Opus
// RTP stream (described by an SDP file) to 32-bit float PCM on a pipe, and a
// thread "sdl-audio" queues that PCM on the default output device, keeping
// about target_ms queued: the playback runs up to 3 % faster or slower
// (resampled) to follow the drift between the sender's and the sound card's
// clocks, and a queue past the limit is dropped at once.
//
//   auto port = spawn::free_udp_port();                 // P and P + 1 free
//   auto launch = spawn::audio_player::spawn(state.private_tmp, process::bundled_bin(…, "ffmpeg"),
//                                            *port, 2, *play.readers);
//   // the play forwards the audio relay's packets to 127.0.0.1:P; dropping
//   // `launch` ends the decoder, removes the SDP file, and the thread stops.
//
// Log target quillory_app::native_view::spawn::audio_player.
// Thread-safety: spawn from any thread; a Launch belongs to its play.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/process/children.h"
#include "base/rt/thread.h"

namespace quillory::native_view::spawn {

// The audio SDP text for a decoder listening on `port` (CR LF lines).
std::string audio_sdp(std::uint16_t port);

// "audio-<port>.sdp" in the private temporary directory `tmp`.
private_tmp::Result<std::filesystem::path> audio_sdp_path(private_tmp::PrivateTmp& tmp, std::uint16_t port);

namespace audio_playback {

// The decoder: RTP from `sdp` to interleaved f32le PCM of `channels` at
// 48000 Hz on a standard-output pipe, every buffering at its minimum; stdin
// and stderr on the null device, death with the app.
quillory_base::proc::Command decoder_command(const std::string& program, const std::filesystem::path& sdp,
                                             std::uint16_t channels);

}  // namespace audio_playback

namespace audio_player {

inline constexpr int kRate = 48000;
inline constexpr std::uint32_t kDefaultTargetMs = 30;
inline constexpr char kTargetEnv[] = "QUILLORY_AUDIO_TARGETMS";
// How far the playback speed may leave 1.0 either way.
inline constexpr float kMaxDrift = 0.03f;

// The byte sizes of the player for `channels` (at least 1).
struct Sizes {
  std::size_t per_ms = 0;   // 192 × c
  std::size_t chunk = 0;    // 10 ms: 1920 × c
  std::uint32_t target_ms = kDefaultTargetMs;
  std::size_t target = 0;   // target_ms × per_ms
  std::size_t limit = 0;    // 120 ms: 23040 × c
};

// The target from the variable's text: unset or not an unsigned decimal
// (one leading "+" allowed) gives 30; 0 gives 1; values past what fits in
// bytes for `channels` are cut.
std::uint32_t target_ms_from(std::optional<std::string_view> text, int channels);
// The sizes with the target read from kTargetEnv.
Sizes sizes_for(int channels);

// What to do after queueing a chunk with `queued` bytes now queued.
struct Step {
  bool clear = false;  // drop everything queued
  float ratio = 1.0f;  // the playback speed from now on
  bool operator==(const Step&) const = default;
};
Step drift_step(std::size_t queued, const Sizes& sizes);

// Plays interleaved float PCM faster (ratio > 1) or slower than it came, with
// libsamplerate; keeps the filter's state across chunks, so a ratio change
// is heard as no click.
class Resampler {
 public:
  explicit Resampler(int channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  bool ok() const { return state_ != nullptr; }
  // The resampled frames of `in` (whole frames), at playback speed `ratio`.
  std::span<const std::uint8_t> process(std::span<const std::uint8_t> in, float ratio);

 private:
  void* state_ = nullptr;  // SRC_STATE
  int channels_;
  std::vector<float> out_;
};

// Runs the player on the calling thread until `fd` ends (closed then).
void run_player(int fd, int channels);

// A running player. Dropping it kills and reaps the decoder and removes the
// SDP file; the thread then reaches end of stream and stops by itself, and
// the set it was started in joins it.
struct Launch {
  std::optional<std::filesystem::path> sdp;
  std::optional<process::OwnedChild> decoder;
  Launch() = default;
  Launch(Launch&&) noexcept = default;
  Launch& operator=(Launch&&) = delete;
  ~Launch();
};

// Writes the SDP for `port` into `tmp`, starts the decoder (from `program`, else, when
// that is not already "ffmpeg", "ffmpeg" from the search path) and the
// "sdl-audio" thread in `players` (the play's readers). Nothing on any
// failure, with what was made undone.
std::optional<Launch> spawn(private_tmp::PrivateTmp& tmp, const std::string& program, std::uint16_t port,
                            std::uint16_t channels, quillory_base::rt::ThreadSet& players);

}  // namespace audio_player
}  // namespace quillory::native_view::spawn
