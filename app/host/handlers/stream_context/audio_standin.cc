#include "app/host/handlers/stream_context/audio_standin.h"

#include <mutex>
#include <variant>

#include "base/log/log.h"

namespace quillory::host::handlers::audio_standin {
namespace {

constexpr char kLogTarget[] = "quillory_app::host::handlers::audio_redirect";

std::mutex& owners_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::uint64_t>& owners() {
  static std::set<std::uint64_t> set;  // guarded by owners_mu()
  return set;
}

int opus_bitrate(ChannelLayout layout) {
  switch (layout) {
    case ChannelLayout::Surround51:
      return 256000;
    case ChannelLayout::Surround71:
      return 450000;
    case ChannelLayout::Stereo:
      break;
  }
  return 128000;
}

}  // namespace

AudioCommand audio_command_layout(const AudioInput& input, const std::string& url, ChannelLayout layout) {
  const int channels = quillory_core::audio::settings::channel_count(layout);
  AudioCommand cmd{"ffmpeg", {"-hide_banner", "-loglevel", "error"}};
  auto& a = cmd.args;
  const auto& pulse = std::get<quillory_core::audio::settings::PulseSource>(input);
  a.insert(a.end(), {"-f", "pulse", "-i", pulse.name, "-ac", std::to_string(channels)});
  if (channels == 6 || channels == 8) {
    a.insert(a.end(), {"-mapping_family", "1", "-channel_layout", channels == 6 ? "5.1" : "7.1"});
  }
  a.insert(a.end(), {"-ar", "48000", "-c:a", "libopus", "-b:a", std::to_string(opus_bitrate(layout)), "-application",
                     "lowdelay", "-frame_duration", "10", "-flush_packets", "1", "-max_delay", "0", "-f", "rtp",
                     "-payload_type", "97", url});
  return cmd;
}

bool silence_request(std::uint64_t sid, bool want, ChannelLayout) {
  std::lock_guard lock(owners_mu());
  const bool before = !owners().empty();
  if (want) owners().insert(sid);
  else owners().erase(sid);
  if (!before && !owners().empty()) {
    quillory_base::log::get(kLogTarget)
        ->info("host-silent (unix sink-redirect) request sid={} want={} owners={}", sid, want, owners().size());
  }
  return false;
}

AudioInput effective_input(const AudioInput& configured) { return configured; }

void mute_after_capture() {}

std::set<std::uint64_t> silence_owners() {
  std::lock_guard lock(owners_mu());
  return owners();
}

std::expected<AudioPlayer, std::string> spawn_audio_player() {
  using quillory_base::proc::Command;
  using quillory_base::proc::Stdio;
  const std::vector<Command> players = {
      Command("pacat").args({"--playback", "--raw", "--rate=48000", "--channels=1", "--format=s16le"}),
      Command("pw-cat").args({"--playback", "--rate", "48000", "--channels", "1", "--format", "s16", "-"}),
      Command("aplay").args({"-q", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c", "1"}),
  };
  std::string last = "no audio player";
  for (auto cmd : players) {
    cmd.stdin_from(Stdio::Pipe).stdout_to(Stdio::Null).die_with_parent();
    auto child = process::OwnedChild::spawn(cmd);
    if (child) return AudioPlayer{std::move(*child)};
    last = cmd.program() + ": " + child.error();
  }
  return std::unexpected(last);
}

}  // namespace quillory::host::handlers::audio_standin
