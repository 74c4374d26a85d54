#pragma once

// The records of a running play on the viewer side: the play's entry in
// AppState::plays, the settings replayed to each new renderer of the play, and
// the change requests its loop takes.
//
//   PlaySession play{.input_tx = input_tx, .data_tx = data_tx,
//                    .sender = session.sender(), .restream_tx = restream_tx,
//                    .window_query_tx = window_tx};
//   co_await restream_tx.send(Restream{restream::Fps{30}});
//
// Members named "shared" are reference-counted so a task copies the handle out
// under the plays lock and uses it after the unlock; each such value has its
// own counted mutex (Locked), taken alone like every AppState lock.
// Thread-safety: plain records; a PlaySession is reached under
// AppState::plays_mu, its shared values under their own mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/shared/process/children.h"
#include "base/proc/proc.h"
#include "base/rt/channel.h"
#include "base/rt/counted_mutex.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "core/connection/session.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"
#include "core/terminal/client.h"

namespace quillory::state {

namespace wire = quillory_core::service::wire;

// A value beside its own counted mutex, for members that tasks share by
// reference count.
template <class T>
struct Locked {
  mutable quillory_base::rt::CountedMutex mu;
  T value{};  // guarded by mu
};

template <class T>
std::shared_ptr<Locked<T>> make_locked(T value = T{}) {
  auto out = std::make_shared<Locked<T>>();
  out->value = std::move(value);
  return out;
}

// The renderer's frame pacing as last set for the play.
enum class Pacing : std::uint8_t { Off = 0, On = 1, Unset = 2 };

struct ViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool operator==(const ViewRect&) const = default;
};

// What a new renderer process of the play is told again ("pace", "fit",
// "viewrect" lines); unset values are not sent.
struct RenderSeed {
  std::optional<std::string> fit_mode;
  std::optional<ViewRect> view_rect;
  Pacing pacing = Pacing::Unset;
  bool operator==(const RenderSeed&) const = default;
};

// The change requests of Restream, one type each; the variant index is the tag.
namespace restream {
struct Resolution {  // tag 0; both non-zero fix the size, else the adaptive size
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};
struct Encoder {  // tag 1
  std::string name;
  bool operator==(const Encoder&) const = default;
};
struct Codec {  // tag 2
  std::string name;
  bool operator==(const Codec&) const = default;
};
struct Fps {  // tag 3; 0 returns to the adaptive rate
  std::uint32_t fps = 0;
  bool operator==(const Fps&) const = default;
};
struct Bitrate {  // tag 4; 0 ends the hand setting
  std::uint32_t kbps = 0;
  bool operator==(const Bitrate&) const = default;
};
struct Quality {  // tag 5
  wire::QualityPref pref = wire::QualityPref::Balanced;
  bool operator==(const Quality&) const = default;
};
struct Audio {  // tag 6
  bool transmit = false;
  bool mute = false;
  bool operator==(const Audio&) const = default;
};
struct Monitor {  // tag 7; display index
  std::uint32_t index = 0;
  bool operator==(const Monitor&) const = default;
};
struct Window {  // tag 8; none: the whole screen
  std::optional<std::int64_t> id;
  bool operator==(const Window&) const = default;
};
struct Adapt {  // tag 9
  bool on = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Adapt&) const = default;
};
}  // namespace restream

// A change request to a play's loop, applied in arrival order.
struct Restream : std::variant<restream::Resolution, restream::Encoder, restream::Codec, restream::Fps,
                               restream::Bitrate, restream::Quality, restream::Audio, restream::Monitor,
                               restream::Window, restream::Adapt> {
  using variant::variant;
};

// The play loop's reply channel for one host-window-list request.
using WindowListReply = quillory_base::rt::OneshotSender<std::vector<wire::WindowInfo>>;

// A renderer parked between plays: hidden, still running, still drawing
// into the native container keyed `container_id` (the id of the play that
// parked it). Its status reader keeps reading `reader_id`.
struct ResidentRender {
  // The renderer's status and standard-error readers, which go with it: the
  // set of the play that started it (PlaySession::readers).
  std::shared_ptr<quillory_base::rt::ThreadSet> readers;
  std::shared_ptr<Locked<std::optional<quillory_base::proc::Fd>>> stdin_holder;
  std::shared_ptr<std::atomic<std::uint64_t>> reader_id;
  std::uint64_t container_id = 0;
  quillory_base::proc::Child child;
  bool game = false;  // the mode it was last told
};

// One running play, from start_remote_play until stop_stream takes it out of
// AppState::plays. The play's audio forwarder and microphone capture join
// this record with the code that builds them.
struct PlaySession {
  // The play's reader threads: the microphone's, the renderer's status and
  // standard error, the audio player's. Each ends at the end of its pipe,
  // that is once its child has gone; first here, so the children below are
  // dropped before the set joins them. A parked renderer takes the set with
  // it (ResidentRender::readers), and a play that reuses one adopts its set.
  std::shared_ptr<quillory_base::rt::ThreadSet> readers = std::make_shared<quillory_base::rt::ThreadSet>();
  // Input events to the play loop (forward); bounded.
  quillory_base::rt::Sender<wire::InputEvent> input_tx;
  // Data messages to the play loop, which sends them to the host (data_sender); bounded.
  quillory_base::rt::Sender<wire::DataMsg> data_tx;
  // Send handle of the play's session.
  quillory_core::connection::session::SessionSender sender;
  // True while the play runs.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Change requests to the play loop; bounded.
  quillory_base::rt::Sender<Restream> restream_tx;
  // The play's relay set (play::viewer::Viewer); dropping it ends both relays
  // and the audio forwarder.
  std::shared_ptr<void> relays;
  // The external player's IPC socket, removed when the play ends.
  std::optional<std::filesystem::path> mpv_socket;
  // The external player and the audio player, when used; empty: none. Dropping
  // one kills and reaps its child.
  quillory::process::OwnedChild mpv_child;
  quillory::process::OwnedChild audio_child;
  // The native audio player (native_view::spawn::audio_player::Launch);
  // dropping it ends the decoder and removes its SDP file. Null: the page
  // plays the audio relay.
  std::shared_ptr<void> native_audio;
  // The microphone recorder of mic_start; empty: the microphone is off.
  // Dropping the recorder kills and reaps it.
  std::shared_ptr<Locked<std::optional<quillory::process::OwnedChild>>> mic =
      make_locked<std::optional<quillory::process::OwnedChild>>();
  // The path of the play's first SDP file as text, kept from the play's start
  // (sdp_path follows renderer respawns).
  std::optional<std::string> first_sdp;
  // Every SDP file written for the play, removed when it ends.
  std::shared_ptr<Locked<std::vector<std::filesystem::path>>> sdp_files =
      make_locked<std::vector<std::filesystem::path>>();
  // The current SDP file.
  std::optional<std::filesystem::path> sdp_path;
  // The native renderer; empty: none.
  quillory::process::OwnedChild render_child;
  // Control lines to the renderer; none (or a closed Fd) without a renderer.
  std::shared_ptr<Locked<std::optional<quillory_base::proc::Fd>>> render_stdin =
      make_locked<std::optional<quillory_base::proc::Fd>>();
  // Codec the renderer was last started for; "" when unknown.
  std::shared_ptr<Locked<std::string>> render_codec = make_locked<std::string>();
  std::shared_ptr<Locked<RenderSeed>> render_seed = make_locked<RenderSeed>();
  // The play id cell handed to the renderer's stdout reader; null: none.
  std::shared_ptr<std::atomic<std::uint64_t>> reader_id;
  // Serialises renderer respawns of the play: one permit, held across the
  // respawn's waits (an async lock, not a counted one).
  std::shared_ptr<quillory_base::rt::Semaphore> respawn_lock = std::make_shared<quillory_base::rt::Semaphore>(1);
  // Pending host-window-list requests; bounded.
  quillory_base::rt::Sender<WindowListReply> window_query_tx;
  // The play's terminal client (remote_terminal::start_client), started with
  // the play; its task ends when the record goes. None only in records built
  // without a play start (tests).
  std::optional<quillory_core::terminal::client::ClientHandle> terminal;

  // X11 window the renderer draws into, when embedded.
  std::optional<std::uint64_t> render_wid;
  // The renderer program the play started, for its replacements; none
  // without a native renderer.
  std::optional<std::string> render_program;
  // The rotation the running renderer applies, in degrees (0 at the start;
  // set when a rotated renderer replaced it).
  std::uint32_t rotation = 0;
  // The host's last SessionPolicy: stored only when its revision is not
  // lower, so `revision` never decreases.
  std::uint64_t revision = 0;
  bool view_only = false;
  // The host's stream capabilities listed "camera" / "terminal" at the start.
  bool host_camera = false;
  bool host_terminal = false;
  // Loopback port of the renderer's stream.
  std::uint16_t video_port = 0;
  // Loopback port of the video relay; equal to video_port while the page
  // plays the video (the built-in player).
  std::uint16_t relay_port = 0;
  // The renderer runs in game mode.
  bool game_mode = false;
};

}  // namespace quillory::state
