#include "app/host/hosting/handlers/stream_context/live_changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/shared/events/events.h"
#include "app/shared/state/app_file.h"
#include "core/audio/command.h"
#include "core/config.h"

namespace quillory::host::handlers {

namespace settings = quillory_core::audio::settings;

RequestChange request_change(const wire::StreamReq& old, const wire::StreamReq& next) {
  wire::StreamReq same = old;  // old with the three separate fields of next
  same.bitrate_kbps = next.bitrate_kbps;
  same.display_idx = next.display_idx;
  same.loss_recovery = next.loss_recovery;
  return RequestChange{.old_kbps = old.bitrate_kbps,
                       .new_kbps = next.bitrate_kbps,
                       .display_changed = old.display_idx != next.display_idx,
                       .recovery_changed = old.loss_recovery != next.loss_recovery,
                       .rest_equal = same == next};
}

void report_stream(shell::App& app, const std::string& peer, std::uint64_t sid, const std::string& detail) {
  (void)events::emit(app, "session", events::SessionEvent{.kind = "stream", .peer = peer, .sid = sid, .detail = detail});
}

HostRateNote::~HostRateNote() {
  if (kbps_ == 0 || !tx_) return;
  (void)tx_.try_send(wire::DataMsg(wire::data::HostRate{.kbps = kbps_, .restart = restart_}));
}

settings::ChannelLayout audio_layout_for(settings::ChannelLayout asked, settings::ChannelLayout configured) {
  return settings::channel_count(asked) <= settings::channel_count(configured) ? asked : configured;
}

std::string rtp_url(const boost::asio::ip::udp::endpoint& destination) {
  const auto& a = destination.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "rtp://" + host + ":" + std::to_string(destination.port());
}

void start_audio_and_mute(audio_redirect::Silence& silence, process::StreamChildren& children,
                          const std::string& ffmpeg, const boost::asio::ip::udp::endpoint& destination,
                          const wire::StreamReq& request, std::uint64_t sid) {
  // Read afresh, so changes since the app started count.
  const auto config = quillory_core::config::Config::load(state::app_file("config.json"));
  const auto layout = audio_layout_for(request.audio_layout, config.audio_layout);
  const bool mute_later = silence.request(sid, request.mute_host || config.mute_host_audio, layout);
  const bool capture = (config.transmit_audio || request.game_mode) && request.transmit_audio && destination.port() != 0;
  if (capture) {
    const auto input = silence.effective_input(quillory_core::config::audio_input(config));
    const auto cmd = quillory_core::audio::command::audio_command_layout(input, rtp_url(destination), layout);
    (void)process::spawn_tracked(children, ffmpeg, cmd.args);  // the stream goes on without host audio
  }
  if (mute_later) silence.mute_after_capture();
}

AudioHandler::AudioHandler(Spawn spawn) : spawn_(std::move(spawn)) {}

pid_t AudioHandler::player_pid() { return player_ ? player_->child.get().pid() : -1; }

void AudioHandler::operator()(const wire::DataMsg& msg) {
  if (const auto* audio = std::get_if<wire::data::Audio>(&msg)) {
    play(audio->data);
  } else if (std::holds_alternative<wire::data::AudioEnd>(msg)) {
    player_.reset();  // killed and reaped
  }
}

void AudioHandler::play(const std::vector<std::uint8_t>& bytes) {
  if (!player_) {
    auto started = spawn_();
    if (!started) {
      dropped_ += bytes.size();
      return;
    }
    const int fd = started->child.get().stdin_pipe().get();
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      dropped_ += bytes.size();
      return;  // the player goes with `started`
    }
    (void)::fcntl(fd, F_SETPIPE_SZ, kQueueBytes);
    player_ = std::move(*started);
  }
  const int fd = player_->child.get().stdin_pipe().get();
  for (std::size_t off = 0; off < bytes.size();) {
    const std::size_t piece = std::min(kPieceBytes, bytes.size() - off);
    const ssize_t n = ::write(fd, bytes.data() + off, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      dropped_ += piece;  // the player is behind
    } else if (n != static_cast<ssize_t>(piece)) {
      player_.reset();  // gone or broken: the next Audio starts another
      return;
    }
    off += piece;
  }
}

AudioHandler make_on_audio(AudioHandler::Spawn spawn) { return AudioHandler(std::move(spawn)); }

}  // namespace quillory::host::handlers
