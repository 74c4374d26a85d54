#pragma once

// The host's recordings of the sessions it serves, and what the host shows of
// a viewer that records them.
//
// With the setting record_incoming on, every stream that carries its media
// inside the session (except AV1) is also handed to a recorder: the media
// forwarders pass each packet through the session's Tap, whose feed is
// present while the host records. The viewer hears of it through "Recording"
// marks every kAnnounceInterval, and three false marks at the end. A
// recording ends with the session (end) or when its recorder fails.
//
// The other direction: a viewer that records the session sends "Recording"
// marks; the mark handler shows them in the UI ("peer-recording"), writes them
// to the audit trail (at most once per kMarkRecordGap after the first) and
// forgets a mark not renewed within kMarkFresh. The viewer's mark is its own
// claim only: what the host records follows the host's setting alone.
//
//   host_side::Recordings recordings({.emit = emit, .executor = runtime.executor(), .ffmpeg = ffmpeg});
//   forwarder_setup.tap = recordings.tap(sid);                  // a stream with media inside the session
//   recordings.stream_started(state, sid, peer, data_tx, req.codec);
//   auto marks = recordings.on_client_recording(sid, peer);     // per admitted session
//   marks.handler(true);                                        // each Recording message of the viewer
//   // session end: drop marks.end_guard, then
//   recordings.end(sid);
//   co_await recordings.stop();                                 // the app's stop
//
// Thread-safety: every member may be called from any thread. The maps,
// each Tap and each Watch have their own locks, held for one operation and
// never across a wait; only finish takes a tap's lock inside the taps lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/recording/ends.h"
#include "app/shared/recording/recorder.h"
#include "app/shared/events/emit.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"
#include "core/service/media/forward.h"

namespace quillory::audit_watch {
class Watch;
}
namespace quillory::state {
struct AppState;
}

namespace quillory::recording::host_side {

// How often the host repeats that it records; the viewer counts a silence of
// three of these as the end.
inline constexpr std::chrono::seconds kAnnounceInterval{5};
// The end is said this many times, this far apart, so one lost message does
// not leave the viewer showing a recording.
inline constexpr int kEndAnnouncements = 3;
inline constexpr std::chrono::milliseconds kEndAnnouncementGap{300};
// The viewer renews its mark every 5 s; a mark older than kMarkFresh is
// forgotten, checked every kWatchdogInterval.
inline constexpr std::chrono::seconds kMarkFresh{15};
inline constexpr std::chrono::seconds kWatchdogInterval{5};
// The audit trail gets a session's first mark change at once, then at most
// one record per kMarkRecordGap, of the state the changes since the last
// record left (the record has no member to count them); the session's end
// writes what is left at once. A viewer toggling its mark thus cannot push
// the session's other records out of the bounded audit queue
// (account::audit::kMaxEntries) before they are uploaded. The UI still
// hears of every change.
inline constexpr std::chrono::minutes kMarkRecordGap{1};

// One session's recording as the web UI sees it: the payload of
// "host-recording" and an element of "host_recordings".
struct HostRecState {
  std::uint64_t sid = 0;
  bool client = false;  // the viewer says it records the session
  bool host = false;    // this host records the session
  std::string file;     // the file written now; "" when none
  bool operator==(const HostRecState&) const = default;
};
constexpr auto json_shape(json::Tag<HostRecState>) {
  return json::record("HostRecState", json::req("sid", &HostRecState::sid),
                      json::req("client", &HostRecState::client), json::req("host", &HostRecState::host),
                      json::req("file", &HostRecState::file));
}

// The payload of "peer-recording": the viewer's mark changed; `peer` is the
// peer identifier the session was admitted with.
struct PeerRecording {
  std::uint64_t sid = 0;
  std::string peer;
  bool on = false;
};
constexpr auto json_shape(json::Tag<PeerRecording>) {
  return json::record("PeerRecording", json::req("sid", &PeerRecording::sid), json::req("peer", &PeerRecording::peer),
                      json::req("on", &PeerRecording::on));
}

// The payload of "host-recording-saved": a host recording was finished, with
// every file in order, the media's length, why not everything was written
// ("" when all was) and the wall-clock start in ms since the epoch.
struct RecordingSaved {
  std::uint64_t sid = 0;
  std::vector<std::string> files;
  std::uint64_t duration_ms = 0;
  std::string error;
  std::uint64_t since_ms = 0;
};
constexpr auto json_shape(json::Tag<RecordingSaved>) {
  return json::record("RecordingSaved", json::req("sid", &RecordingSaved::sid),
                      json::req("files", &RecordingSaved::files),
                      json::req("duration_ms", &RecordingSaved::duration_ms),
                      json::req("error", &RecordingSaved::error), json::req("since_ms", &RecordingSaved::since_ms));
}

struct Setup {
  // Sends an event to every window.
  events::Emit emit;
  // Where the announcements, the watchdogs and the ends run.
  boost::asio::any_io_executor executor;
  // The ffmpeg the files are made with.
  std::string ffmpeg = "ffmpeg";
  // How long ffmpeg may take to finish a file (tests shorten it).
  std::chrono::milliseconds ffmpeg_exit_wait{20'000};
  // The clock of the announcements and the watchdogs; must outlive them.
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The recordings folder; none: recording::folder().
  std::optional<std::filesystem::path> folder;
  // The audit watch whose book names the recorded peers and whose queue
  // gets the recordings' records (the app state's, which outlives this);
  // none: the peer as the session gave it, unnamed, and no records.
  audit_watch::Watch* audit = nullptr;
};

// The recording input of one session's media forwarders: packets reach the
// recorder while a feed is installed, and go nowhere otherwise.
class Tap final : public quillory_core::service::media::forward::Tap {
 public:
  void video_packet(const recorder::PacketBytes& packet) override;
  void audio_packet(recorder::PacketRef& packet) override;
  // Installs `feed` (none: removes it); the old one is dropped.
  void set_feed(std::optional<recorder::Feed> feed);

 private:
  std::mutex mu_;
  std::optional<recorder::Feed> feed_;  // guarded by mu_
};

// The state the viewer's marks share between their handler, the session's
// end guard and the watchdog.
struct Watch {
  std::mutex mu;
  quillory_base::rt::Clock::time_point last_on;  // guarded by mu
  bool on = false;                               // guarded by mu
  // The audit trail's share (kMarkRecordGap): when the last record of a
  // change was written, none before the first; and the state that the
  // changes made since then left, while it is not written.
  std::optional<quillory_base::rt::Clock::time_point> recorded_at;  // guarded by mu
  std::optional<bool> unrecorded;                                   // guarded by mu
};

class Recordings;

// Reports a viewer's mark that is still on when the session ends.
class EndGuard {
 public:
  EndGuard() = default;
  // `owner` must outlive the guard.
  EndGuard(Recordings* owner, std::uint64_t sid, std::string peer, std::shared_ptr<Watch> watch)
      : owner_(owner), sid_(sid), peer_(std::move(peer)), watch_(std::move(watch)) {}
  EndGuard(EndGuard&&) = default;
  EndGuard& operator=(EndGuard&& other) noexcept;
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() { release(); }

 private:
  void release();
  Recordings* owner_ = nullptr;
  std::uint64_t sid_ = 0;
  std::string peer_;
  std::shared_ptr<Watch> watch_;
};

// What an admitted session keeps of the viewer's marks: the handler its
// receive loop calls with each Recording flag, and the guard its clean-up
// drops at the end.
struct ClientMarks {
  std::function<void(bool on)> handler;
  EndGuard end_guard;
};

// The host's recordings and the viewers' marks of every session of one host:
// the app's belongs to its host environment (auth::HostEnv::recordings),
// which the sessions reach and which outlives the runtime; the hosting
// feature's stop calls stop() while the runtime still runs.
class Recordings {
 public:
  explicit Recordings(Setup setup);
  // Drops the recordings left, each recorder closing its files. After stop(),
  // or after the runtime has gone.
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // Ends every host recording still running, each as the session's end
  // would, and waits for the ends already under way (a session's close, a
  // failure), so that each is reported.
  boost::asio::awaitable<void> finish_all();
  // No recording starts any more; finish_all, then the tasks left (the end
  // announcements, the watchdogs) are cancelled and waited for.
  boost::asio::awaitable<void> stop();

  // The Tap of session `sid`, made on first use; for a stream whose media go
  // inside the session.
  std::shared_ptr<Tap> tap(std::uint64_t sid);

  // A stream with media inside the session started (its forwarders run):
  // starts recording the session when the setting asks for it, the session
  // is not recorded already and the codec is not AV1.
  void stream_started(state::AppState& state, std::uint64_t sid, std::string_view peer,
                      quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> data_tx,
                      std::string_view codec);

  // The viewer's marks of an admitted session; the handler and the guard
  // refer to this object, which must outlive them.
  ClientMarks on_client_recording(std::uint64_t sid, std::string peer);

  // The session ended: its tap and mark entry go, and its recording is
  // finished in a task.
  void end(std::uint64_t sid);

  // Ends the session's host recording once: the recorder closes its files,
  // the viewer hears the end, the UI and the audit trail get the summary.
  boost::asio::awaitable<void> finish(std::uint64_t sid);

  // The sessions recorded by the host or marked by their viewers, by sid.
  std::vector<HostRecState> host_recordings();

  // The parts, for tests and the marks.
  // The viewer's mark changed: the map, the log, the UI and, when `audited`,
  // the audit trail (whose bound the caller applied, see kMarkRecordGap).
  void client_changed(std::uint64_t sid, const std::string& peer, bool on, bool audited);
  HostRecState state_of(std::uint64_t sid);
  // Tells the pages the session's state ("host-recording").
  void emit_state(std::uint64_t sid);
  // The setup it was made with.
  const Setup& setup() const { return setup_; }
  // Starts `op` among the loose tasks; nothing once stop() began.
  void spawn(boost::asio::awaitable<void> op, std::string_view name);

 private:
  struct Tables;

  const Setup setup_;
  std::unique_ptr<Tables> tables_;  // the three maps, each with its own lock
  Ends ends_;
  quillory_base::rt::SharedTaskSet tasks_;  // last: stopped before what its tasks use goes
};

// The peer's (name, id) for the audit trail, as `watch` (may be null) knows it.
std::pair<std::string, std::string> peer_of(audit_watch::Watch* watch, std::uint64_t sid, const std::string& peer);
// Whether a codec name is AV1 (any case, exactly those three letters).
bool is_av1(std::string_view codec);

}  // namespace quillory::recording::host_side
