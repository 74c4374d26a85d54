#pragma once

// The viewer's recordings of the plays it watches: the bodies of
// "record_start", "record_stop" and "record_status_cmd", one recorder per play
// fed from the play's relay channels, the marks that tell the host it is being
// recorded, and the end of a recording with its event, log line and audit
// record.
//
//   client::Recordings recordings({.emit = emit, .executor = runtime.executor(),
//                                  .relay_taps = play_taps, .ffmpeg = ffmpeg});
//   auto state = co_await recordings.record_start(app_state, play_id, "Office PC", "123");
//   auto final_state = co_await recordings.record_stop(play_id);
//   recordings.stop_for_play(play_id);   // the play ended (the audit watch's play-end hook)
//   co_await recordings.stop();          // the app's stop
//
// A recording listens to the play's two relay channels (video and audio), so
// only a play shown by the built-in player can be recorded. The relay set is
// the viewer's type: the viewer installs `relay_taps`, which hands out new
// receivers of both channels for a play's relay set.
//
// A recording ends exactly once, by whoever removes it from the registry
// (finish): record_stop, a recorder failure or the end of the play.
//
// Thread-safety: every member may be called from any thread. The registry
// mutex is taken before a recording's current-file mutex, never the other way
// round, and neither is held across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/events/emit.h"
#include "app/shared/recording/ends.h"
#include "base/json/json.h"
#include "base/rt/broadcast.h"
#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::recording::client {

// The host treats a recording as ended when no mark came for three of these.
inline constexpr std::chrono::seconds kMarkInterval{5};
// The end mark is sent this many times, this far apart, so that a lost one
// does not leave the host showing a recording.
inline constexpr int kEndMarks = 3;
inline constexpr std::chrono::milliseconds kEndMarkGap{300};

// One recording as the web UI sees it: the answer of the three commands and
// the payload of "rec-state".
struct RecState {
  std::uint64_t id = 0;  // the play id
  bool on = false;
  std::uint64_t since_ms = 0;  // wall-clock start, ms since the epoch
  std::string file;  // the file written now, or after the end the last one
  std::vector<std::string> files;  // after the end: every file, in order
  std::uint64_t duration_ms = 0;  // after the end: the media duration
  std::string error;  // after the end: why not everything was written
  bool operator==(const RecState&) const = default;
};
constexpr auto json_shape(json::Tag<RecState>) {
  return json::record("RecState", json::req("id", &RecState::id), json::req("on", &RecState::on),
                      json::req("since_ms", &RecState::since_ms), json::req("file", &RecState::file),
                      json::req("files", &RecState::files), json::req("duration_ms", &RecState::duration_ms),
                      json::req("error", &RecState::error));
}

// One relay datagram, shared with the relay's other receivers.
using Datagram = std::shared_ptr<const std::vector<std::uint8_t>>;
using DatagramReceiver = quillory_base::rt::BroadcastReceiver<Datagram>;

// New receivers of a play's two relay channels.
struct RelayTaps {
  DatagramReceiver video;
  DatagramReceiver audio;
};
// Gives the taps of a play's relay set (PlaySession::relays); none when the
// set is missing.
using RelayTapper = std::function<std::optional<RelayTaps>(const std::shared_ptr<void>& relays)>;

struct Setup {
  // Sends an event to every window.
  events::Emit emit;
  // Where the pumps, the marks and the ends run.
  boost::asio::any_io_executor executor;
  RelayTapper relay_taps;
  // The ffmpeg the files are made with.
  std::string ffmpeg = "ffmpeg";
  // How long ffmpeg may take to finish a file (tests shorten it).
  std::chrono::milliseconds ffmpeg_exit_wait{20'000};
  // The clock of the mark loops; must outlive every recording.
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
};

// The viewer's recordings of its plays, one per app: the viewer recordings
// feature owns it (outliving the runtime) and hands it to the plays, whose
// stop calls stop() while the runtime still runs, and to the commands.
class Recordings {
 public:
  explicit Recordings(Setup setup);
  // Drops the recordings left, each recorder closing its files. After stop(),
  // or after the runtime has gone.
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // Ends every recording still running, each as record_stop would, and
  // waits for the ends already under way (a play's end, a failure), so that
  // each is reported.
  boost::asio::awaitable<void> finish_all();
  // No recording starts any more; finish_all, then the tasks left (the end
  // marks, key-frame requests) are cancelled and waited for.
  boost::asio::awaitable<void> stop();

  // The body of "record_start": the running state when the play is recorded
  // already; else a new recording's state, or the error text ("session not
  // found", the built-in-player text, "Cannot start the recording: …").
  boost::asio::awaitable<std::expected<RecState, std::string>> record_start(state::AppState& state,
                                                                            std::uint64_t play_id,
                                                                            std::optional<std::string> peer_name,
                                                                            std::optional<std::string> peer_id);
  // The body of "record_stop": the final state, or "This session is not
  // recorded.".
  boost::asio::awaitable<std::expected<RecState, std::string>> record_stop(std::uint64_t play_id);
  // The body of "record_status_cmd": the running recording's state, or none.
  std::optional<RecState> status(std::uint64_t play_id);
  // Ends the play's recording: its final state, or none when it had none.
  // May wait while ffmpeg finishes the files.
  boost::asio::awaitable<std::optional<RecState>> finish(std::uint64_t play_id);
  // The play ended (the audit watch's play-end hook, which every end of a
  // play passes: the play's loop ending, the stop command, the app's exit).
  // Returns at once; a recorded play's recording is ended in a task.
  void stop_for_play(std::uint64_t play_id);

  // The setup it was made with.
  const Setup& setup() const { return setup_; }
  // Starts `op` among the loose tasks; nothing once stop() began.
  void spawn(boost::asio::awaitable<void> op, std::string_view name);

 private:
  struct Registry;

  const Setup setup_;
  std::unique_ptr<Registry> registry_;  // the running recordings by play id
  Ends ends_;
  quillory_base::rt::SharedTaskSet tasks_;  // last: stopped before what its tasks use goes
};

}  // namespace quillory::recording::client
