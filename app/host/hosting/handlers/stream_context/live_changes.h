#pragma once

// The small operations around a host stream start: whether a new request can
// be applied to the running encoder (request_change), the "stream" line of
// the session list (report_stream), the bitrate note to the viewer
// (HostRateNote), the host's own audio capture with its silencing
// (start_audio_and_mute) and the player of the viewer's microphone
// (make_on_audio).
//
//   HostRateNote note(ctx.data_tx, req.bitrate_kbps);     // sent when it goes
//   auto change = request_change(*ctx.previous, req);
//   if (change.live_applicable()) { set_bitrate(change.new_kbps); return; }
//   note.set_restart();
//   …
//   start_audio_and_mute(*ctx.silence, *ctx.children, "ffmpeg", dest.audio, req, ctx.sid);
//   report_stream(app, ctx.peer, ctx.sid, "Software (CPU) · 1080p");
//
//   auto on_audio = make_on_audio();          // per session
//   on_audio(data_msg);                       // Audio / AudioEnd; never blocks
//
// Log target quillory_app::host::handlers.
// Thread-safety: request_change is pure; HostRateNote and AudioHandler belong
// to the session's receive loop; start_audio_and_mute and report_stream may
// run on any task or thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "app/shared/audio_io/audio_io.h"
#include "app/shared/process/children.h"
#include "base/rt/channel.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory::shell {
class App;
}
namespace quillory::host::handlers::audio_redirect {
class Silence;
}

namespace quillory::host::handlers {

namespace wire = quillory_core::service::wire;

// How two stream requests differ.
struct RequestChange {
  std::uint32_t old_kbps = 0;
  std::uint32_t new_kbps = 0;
  bool display_changed = false;   // display_idx differs
  bool recovery_changed = false;  // loss_recovery differs
  bool rest_equal = false;        // every other field is the same
  // Appliable without a restart (the caller handles bitrate and recovery).
  bool live_applicable() const { return rest_equal && !display_changed; }
  bool operator==(const RequestChange&) const = default;
};

// Compares every field of the two requests; bitrate, display index and loss
// recovery come back apart, all others (decode_codecs in order, the window,
// the adapt size, fec and fec_rs included) make up rest_equal.
RequestChange request_change(const wire::StreamReq& old, const wire::StreamReq& next);

// Emits the UI event "session" {kind "stream", peer, sid, detail}; an event
// that cannot be emitted is dropped.
void report_stream(shell::App& app, const std::string& peer, std::uint64_t sid, const std::string& detail);

// Tells the viewer, when it goes, the bitrate the host took on: HostRate with
// kbps and whether the request restarted the stream. Nothing for 0 kbps; a
// full or closed data channel drops the message. Never waits.
class HostRateNote {
 public:
  HostRateNote(quillory_base::rt::Sender<wire::DataMsg> tx, std::uint32_t kbps, bool restart = false)
      : tx_(std::move(tx)), kbps_(kbps), restart_(restart) {}
  HostRateNote(const HostRateNote&) = delete;
  HostRateNote& operator=(const HostRateNote&) = delete;
  ~HostRateNote();

  void set_restart() { restart_ = true; }

 private:
  quillory_base::rt::Sender<wire::DataMsg> tx_;
  std::uint32_t kbps_;
  bool restart_;
};

// The layout the host captures: the smaller (by channels) of the two.
quillory_core::audio::settings::ChannelLayout audio_layout_for(quillory_core::audio::settings::ChannelLayout asked,
                                                               quillory_core::audio::settings::ChannelLayout configured);

// "rtp://" and the destination (an IPv6 address in brackets).
std::string rtp_url(const boost::asio::ip::udp::endpoint& destination);

// Reads config.json afresh, asks `silence` for the host's silence when the
// request or the settings want it, and starts the host audio capture with
// `ffmpeg` into `children` when the settings or game mode allow audio, the
// request wants it and `destination` has a port. A capture that cannot start
// is ignored.
void start_audio_and_mute(audio_redirect::Silence& silence, process::StreamChildren& children,
                          const std::string& ffmpeg, const boost::asio::ip::udp::endpoint& destination,
                          const wire::StreamReq& request, std::uint64_t sid);

// The session's player of the viewer's microphone. Audio starts a player when
// none runs and queues the bytes to it; AudioEnd ends the player; other
// messages are ignored. The player's pipe is the queue: it is written without
// waiting, in pieces of at most kPieceBytes that either fit whole or are
// dropped while the player is behind, so the receive loop never blocks. A
// player that cannot be written to any more is killed and reaped; the next
// Audio starts another.
class AudioHandler {
 public:
  using Spawn = std::function<std::optional<audio_io::AudioPlayer>()>;

  // Atomic pipe writes (PIPE_BUF), a whole number of 16-bit samples.
  static constexpr std::size_t kPieceBytes = 4096;
  // What the player's pipe holds before pieces are dropped: about 0.7 s.
  static constexpr int kQueueBytes = 64 * 1024;

  explicit AudioHandler(Spawn spawn);
  void operator()(const wire::DataMsg& msg);

  bool playing() const { return player_.has_value(); }
  // The running player's process id; -1 when none runs.
  pid_t player_pid();
  std::uint64_t dropped_bytes() const { return dropped_; }

 private:
  void play(const std::vector<std::uint8_t>& bytes);

  Spawn spawn_;
  std::optional<audio_io::AudioPlayer> player_;
  std::uint64_t dropped_ = 0;
};

// The handler of one session's Audio and AudioEnd messages.
AudioHandler make_on_audio(AudioHandler::Spawn spawn = audio_io::spawn_audio_player);

}  // namespace quillory::host::handlers
