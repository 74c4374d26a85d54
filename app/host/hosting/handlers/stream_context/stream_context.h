#pragma once

// One session's stream handles, shared by the stream start and its two
// back-end paths, with the media destination they hand each other and the
// stream announcement that closes a start.
//
//   auto ctx = StreamContext::for_session({.app = &app, .state = &state, .runtime = &runtime,
//                                          .sid = sid, .peer = label, .peer_name_text = name,
//                                          .since = since_ms, .data_tx = outbox, .media_tx = session.sender()});
//   auto dest = open_media_destination(ctx, req, viewer_addr);   // intakes inside the session
//   if (!dest) return;                                           // no stream
//   announce_stream(ctx, {.summary = line, .detail = "Software (CPU) · 1080p"}, *dest, req, "ffmpeg");
//
// The per-session code owns the StreamContext for the session's life; the
// members behind shared pointers are the objects other handlers and tasks of
// the session hold too (the data handlers the retransmit slot, the parity
// value, the current request and the key-frame hook, the WebRTC code the peer
// slot, the clean-up guard the children and the adaptation wish, the
// display-mode watch the current request). The host's silence and
// recordings belong to the host's environment, which outlives every session. The AppState tables
// (connections, per-session senders, stream settings) are reached through
// `state`.
// The codec of a request and its display name are core/pipeline's
// codec_from_request and codec_display_name.
//
// Thread-safety: the plain members belong to the session's receive loop; each
// shared member has its own mutex (or is atomic), taken one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "app/host/hosting/display_mode/display_mode.h"
#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "app/host/hosting/handlers/stream_context/live_changes.h"
#include "app/shared/process/children.h"
#include "app/shared/state/play_session.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/thread.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory::shell {
class App;
}
namespace quillory_base::rt {
class Runtime;
}
namespace quillory::host::libav {
class LibavHost;  // the in-process encoder
}
namespace quillory::host::handlers::linux_capture_state {
class LinuxCaptureState;  // the session's Wayland or KMS capture
}
namespace quillory::host::handlers::workers {
class StreamWorkers;  // the per-stream worker switches
}
namespace quillory::recording::host_side {
class Recordings;  // the host's recordings of its sessions
}

namespace quillory::host::handlers {

// Where the encoders send: video and audio. Audio port 0: no host audio.
struct MediaDest {
  boost::asio::ip::udp::endpoint video;
  boost::asio::ip::udp::endpoint audio;
  bool operator==(const MediaDest&) const = default;
};

// Asks whatever encodes the session's video now for a key frame; empty
// while nothing can take one. Returns true when the running in-process
// encoder took the request (its next frame is a key frame), false when no
// encoder that forces key frames on request runs (the ffmpeg command line,
// none yet). The stream start fills it; the session's MediaNack data handler
// calls it (copied out, outside the lock).
using KeyFrameHook = state::Locked<std::function<bool()>>;

struct StreamContext {
  shell::App* app = nullptr;                     // events
  state::AppState* state = nullptr;              // connections, session_senders, stream_cfg, config
  quillory_base::rt::Runtime* runtime = nullptr;  // where the forwarders run
  // The host's output silence (auth::HostEnv::silence); without one the
  // stream has no host audio.
  audio_redirect::Silence* silence = nullptr;
  // The host's recordings (auth::HostEnv::recordings); without them the
  // stream is not recorded.
  recording::host_side::Recordings* recordings = nullptr;

  std::uint64_t sid = 0;
  std::string peer;            // names the viewer in events and in its connection record
  std::string peer_name_text;  // sent once as PeerName, then empty
  std::uint64_t since = 0;     // the session's start, for a new connection record
  bool streamed = false;       // set by the session's first StartStream
  std::uint32_t display = 0;            // chosen last by a viewer who may control
  std::optional<std::int64_t> window;  // the same for a window target
  std::optional<wire::StreamReq> previous;  // what the in-process encoder runs with

  quillory_base::rt::Sender<wire::DataMsg> data_tx;  // bounded; offered to, never awaited
  media_packets::MediaSender media_tx;               // the session's frames

  std::shared_ptr<state::Locked<std::shared_ptr<libav::LibavHost>>> libav;
  std::shared_ptr<linux_capture_state::LinuxCaptureState> linux_capture;
  std::shared_ptr<workers::StreamWorkers> workers;
  std::shared_ptr<media_packets::TaskList> tasks;
  std::shared_ptr<media_packets::RetransmitSlot> retransmit_slot;
  std::shared_ptr<media_packets::ParityValue> parity;
  std::shared_ptr<media_packets::PeerSlot> webrtc_peer;
  std::shared_ptr<process::StreamChildren> children;  // with the generation counter
  // The stream's threads (the encoder fallback runner, the readers and
  // watchers of its children, the in-process encoder, the cursor channel):
  // each ends once its children are drained or its stream is superseded; the
  // session joins them after that (stop_and_join, or the last handle).
  std::shared_ptr<quillory_base::rt::ThreadSet> threads = std::make_shared<quillory_base::rt::ThreadSet>();
  std::shared_ptr<state::Locked<std::optional<std::string>>> restore_token;
  std::shared_ptr<state::Locked<std::optional<wire::StreamReq>>> current_request;
  std::shared_ptr<display_mode::SharedAdaptState> screen_adaptation;
  std::shared_ptr<KeyFrameHook> key_frame;

  // What the per-session code knows when a session is admitted.
  struct Session {
    shell::App* app = nullptr;
    state::AppState* state = nullptr;
    quillory_base::rt::Runtime* runtime = nullptr;
    audio_redirect::Silence* silence = nullptr;
    recording::host_side::Recordings* recordings = nullptr;
    std::uint64_t sid = 0;
    std::string peer{};
    std::string peer_name_text{};
    std::uint64_t since = 0;
    std::uint32_t display = 0;
    std::optional<std::int64_t> window{};
    quillory_base::rt::Sender<wire::DataMsg> data_tx{};
    media_packets::MediaSender media_tx{};
  };
  // A context with fresh shared members (empty slots, parity 0, no children).
  // linux_capture and workers stay empty for their owners to fill.
  static StreamContext for_session(Session s);
};

// The FEC mode of a request: Reed–Solomon when fec_rs is set, XOR parity when
// only fec is, none otherwise.
media_packets::FecMode fec_mode_of(const wire::StreamReq& request);

// Opens the session's intakes and forwarders for `request` (which wants media
// inside the session): video to 127.0.0.1 and the video intake, audio to
// 127.0.0.1 and the audio intake, or port 0 when the request has no audio
// port. The failure text when the forwarders could not be set up; the stream
// start then sends no stream.
std::expected<MediaDest, std::string> open_media_destination(StreamContext& ctx, const wire::StreamReq& request);

// Straight to the viewer (media outside the session): its address with the
// request's ports.
MediaDest direct_destination(const boost::asio::ip::address& viewer, const wire::StreamReq& request);

struct Announcement {
  std::string summary;  // the Stats line
  std::string detail;   // the "stream" line of the session list
};

// The stream announcement: Stats with the summary, DisplayRotation of display
// 0, the host audio (start_audio_and_mute with the context's silence,
// `ffmpeg` and the audio destination), then the "stream" event. Data messages that do not fit are
// dropped; without an app there is no event.
void announce_stream(StreamContext& ctx, const Announcement& what, const MediaDest& dest,
                     const wire::StreamReq& request, const std::string& ffmpeg);

}  // namespace quillory::host::handlers
