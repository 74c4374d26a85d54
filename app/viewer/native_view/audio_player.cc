#include "app/viewer/native_view/audio_player.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <thread>

#include <samplerate.h>

#include "app/viewer/controllers/sdl_audio.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::native_view::spawn {

namespace {

quillory_base::log::Logger logger() {
  return quillory_base::log::get("quillory_app::native_view::spawn::audio_player");
}

std::string audio_sdp_name(std::uint16_t port) { return "audio-" + std::to_string(port) + ".sdp"; }

}  // namespace

std::string audio_sdp(std::uint16_t port) {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=QuilloryAudio\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n";
}

private_tmp::Result<std::filesystem::path> audio_sdp_path(private_tmp::PrivateTmp& tmp, std::uint16_t port) {
  auto dir = tmp.dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / audio_sdp_name(port);
}

namespace audio_playback {

proc::Command decoder_command(const std::string& program, const std::filesystem::path& sdp, std::uint16_t channels) {
  proc::Command cmd(program);
  cmd.args({"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-fflags", "nobuffer",
            "-flags", "low_delay", "-max_delay", "0", "-reorder_queue_size", "0", "-probesize", "32",
            "-analyzeduration", "0", "-i", sdp.string(), "-ac", std::to_string(channels), "-ar", "48000", "-f",
            "f32le", "pipe:1"});
  cmd.stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Null).die_with_parent();
  return cmd;
}

}  // namespace audio_playback

namespace audio_player {

std::uint32_t target_ms_from(std::optional<std::string_view> text, int channels) {
  const std::uint64_t per_ms = 192ull * static_cast<std::uint64_t>(std::max(channels, 1));
  const std::uint64_t most = 2147483647ull / per_ms;
  if (!text) return kDefaultTargetMs;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultTargetMs;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc::result_out_of_range) value = most;
  else if (ec != std::errc() || end != t.data() + t.size()) return kDefaultTargetMs;
  value = std::clamp<std::uint64_t>(value, 1, most);
  return static_cast<std::uint32_t>(value);
}

Sizes sizes_for(int channels) {
  const std::size_t c = static_cast<std::size_t>(std::max(channels, 1));
  Sizes s;
  s.per_ms = 192 * c;
  s.chunk = 1920 * c;
  s.target_ms = target_ms_from(quillory_base::sys::env(kTargetEnv), channels);
  s.target = s.target_ms * s.per_ms;
  s.limit = 23040 * c;
  return s;
}

Step drift_step(std::size_t queued, const Sizes& sizes) {
  if (queued > sizes.limit) return Step{.clear = true, .ratio = 1.0f};
  const float q = static_cast<float>(queued);
  const float target = static_cast<float>(sizes.target);
  float ratio = 1.0f + 0.5f * (q - target) / target;
  ratio = std::max(ratio, 1.0f - kMaxDrift);
  ratio = std::min(ratio, 1.0f + kMaxDrift);
  return Step{.clear = false, .ratio = ratio};
}

Resampler::Resampler(int channels) : channels_(std::max(channels, 1)) {
  int error = 0;
  state_ = src_new(SRC_SINC_FASTEST, channels_, &error);
}

Resampler::~Resampler() {
  if (state_ != nullptr) src_delete(static_cast<SRC_STATE*>(state_));
}

std::span<const std::uint8_t> Resampler::process(std::span<const std::uint8_t> in, float ratio) {
  const long frames = static_cast<long>(in.size() / (sizeof(float) * static_cast<std::size_t>(channels_)));
  // Output frames per input frame is 1 / ratio; a little room for the filter's delay.
  const double src_ratio = 1.0 / static_cast<double>(ratio);
  const long room = static_cast<long>(std::ceil(static_cast<double>(frames) * src_ratio)) + 64;
  out_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels_));
  SRC_DATA data{};
  data.data_in = reinterpret_cast<const float*>(in.data());
  data.input_frames = frames;
  data.data_out = out_.data();
  data.output_frames = room;
  data.src_ratio = src_ratio;
  data.end_of_input = 0;
  if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(out_.data()),
          static_cast<std::size_t>(data.output_frames_gen) * sizeof(float) * static_cast<std::size_t>(channels_)};
}

namespace {

// Fills `buf` from `fd`; false at end of stream (a partial chunk included) or
// a read error.
bool read_chunk(int fd, std::vector<std::uint8_t>& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void backend_failed(int fd, const std::string& stage) {
  ::close(fd);
  logger()->warn("audio: playback backend failed stage={}", stage);
}

}  // namespace

void run_player(int fd, int channels) {
  namespace sdl = controllers::sdl_audio;
  channels = std::max(channels, 1);
  const Sizes sizes = sizes_for(channels);
  std::optional<sdl::Device> device;
  if (auto opened = sdl::Device::open(channels)) {
    device.emplace(std::move(*opened));
  } else {
    return backend_failed(fd, opened.error());
  }
  Resampler resampler(channels);
  if (!resampler.ok()) {
    device.reset();  // the device goes before the log line
    return backend_failed(fd, "src_new");
  }
  logger()->info("audio: SDL2 player up (drift-resampled, click-free) channels={} target_ms={}", channels,
                 sizes.target_ms);
  std::vector<std::uint8_t> chunk(sizes.chunk, 0);
  float ratio = 1.0f;
  for (;;) {
    if (!read_chunk(fd, chunk)) {
      device.reset();
      logger()->info("audio: SDL2 player stopped");
      ::close(fd);
      return;
    }
    if (!device->queue(resampler.process(chunk, ratio))) {
      device.reset();
      return backend_failed(fd, sdl::kStagePut);
    }
    const Step step = drift_step(device->queued_bytes(), sizes);
    if (step.clear) device->clear();
    ratio = step.ratio;
  }
}

Launch::~Launch() {
  decoder.reset();  // killed, reaped, pipes closed
  if (sdp) {
    std::error_code ec;
    std::filesystem::remove(*sdp, ec);
  }
}

std::optional<Launch> spawn(private_tmp::PrivateTmp& tmp, const std::string& program, std::uint16_t port,
                            std::uint16_t channels, quillory_base::rt::ThreadSet& players) {
  Launch launch;
  auto written = tmp.write_named(audio_sdp_name(port), audio_sdp(port));
  if (!written) return std::nullopt;
  launch.sdp = *written;
  auto child = process::OwnedChild::spawn(audio_playback::decoder_command(program, *launch.sdp, channels));
  if (!child && program != "ffmpeg")
    child = process::OwnedChild::spawn(audio_playback::decoder_command("ffmpeg", *launch.sdp, channels));
  if (!child) return std::nullopt;
  launch.decoder = std::move(*child);
  proc::Fd out = launch.decoder->get().take_stdout();
  if (!out) return std::nullopt;
  try {
    // It ends by itself when the decoder's output ends.
    players.start("sdl-audio", [out = std::make_shared<proc::Fd>(std::move(out)), channels] {
      run_player(out->release(), channels);
    });
  } catch (const std::system_error& e) {
    logger()->warn("audio: could not start playback thread error={}", e.what());
    return std::nullopt;
  }
  return launch;
}

}  // namespace audio_player
}  // namespace quillory::native_view::spawn
