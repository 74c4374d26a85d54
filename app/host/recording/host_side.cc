#include "app/host/recording/host_side.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/recording/ffmpeg_file.h"
#include "app/shared/recording/recording.h"
#include "app/shared/recording/session_side.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::recording::host_side {

namespace {

namespace wire = quillory_core::service::wire;
namespace audit = quillory::account::audit;
using session_side::CurrentFile;
using session_side::path_text;

constexpr std::string_view kLogTarget = "quillory_app::recording::host_side";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

struct HostRec {
  std::optional<recorder::Recorder> recorder;
  std::string peer_name;
  std::string peer_id;
  std::optional<rt::Task<void>> announcer;
  rt::Sender<wire::DataMsg> queue;
  std::shared_ptr<CurrentFile> file;
  std::uint64_t since_ms = 0;
};

}  // namespace

// The three maps, each with its own lock.
struct Recordings::Tables {
  struct Taps {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Tap>> map;  // guarded by mu
  } taps;
  struct Recs {
    std::mutex mu;
    std::map<std::uint64_t, HostRec> map;  // guarded by mu
    bool stopped = false;                  // guarded by mu; no recording starts once set
  } recs;
  struct ClientOn {
    std::mutex mu;
    std::map<std::uint64_t, bool> map;  // guarded by mu; only true entries
  } client_on;
};

namespace {

bool record_incoming(state::AppState& st) {
  std::lock_guard lock(st.config_mu);
  return st.config.record_incoming;
}

// The recorder's events, on its thread: a new file is shown, a failure ends
// the recording.
std::function<void(recorder::Event)> event_callback(Recordings& owner, std::uint64_t sid,
                                                    std::shared_ptr<CurrentFile> file) {
  return [owner = &owner, sid, file = std::move(file)](recorder::Event event) {
    if (const auto* started = std::get_if<recorder::FileStarted>(&event)) {
      {
        std::lock_guard lock(file->mu);
        file->path = path_text(started->path);
      }
      owner->emit_state(sid);
      return;
    }
    logger()->warn("host side: host recording failed sid={} error={}", sid, std::get<recorder::Failed>(event).message);
    owner->spawn(owner->finish(sid), "host-rec-finish");
  };
}

// Writes `event` to the audit queue of the setup's watch; nothing without one.
void audit_record(const Setup& setup, audit::Event event) {
  if (setup.audit != nullptr) setup.audit->audit_queue().record(std::move(event));
}

// The audit record of the viewer's mark being `on`.
void record_mark(const Setup& setup, std::uint64_t sid, const std::string& peer, bool on) {
  auto [name, id] = peer_of(setup.audit, sid, peer);
  audit_record(setup, audit::Event{.kind = on ? "recording_on" : "recording_off",
                                   .peer_name = name,
                                   .peer_id = id,
                                   .direction = audit::Direction::In}
                          .detail({{"by", "peer"}}));
}

// With the Watch locked: whether the change of the mark to `on` at `now`
// is written to the audit trail now; if not, it is folded into the next
// record (kMarkRecordGap).
bool audit_due(Watch& w, bool on, rt::Clock::time_point now) {
  if (w.recorded_at && now - *w.recorded_at < kMarkRecordGap) {
    w.unrecorded = on;
    return false;
  }
  w.recorded_at = now;
  w.unrecorded.reset();
  return true;
}

// With the Watch locked: the state the folded changes left, once its record
// is due at `now`; none while it is not, or when nothing was folded.
std::optional<bool> folded_due(Watch& w, rt::Clock::time_point now) {
  if (!w.unrecorded || (w.recorded_at && now - *w.recorded_at < kMarkRecordGap)) return std::nullopt;
  w.recorded_at = now;
  return std::exchange(w.unrecorded, std::nullopt);
}

// Forgets the viewer's mark when it is not renewed, and writes the audit
// record of folded changes when it is due, while the session's marks exist.
asio::awaitable<void> watchdog(Recordings* owner, std::uint64_t sid, std::string peer, std::weak_ptr<Watch> weak,
                               rt::Clock& clock) {
  for (;;) {
    co_await rt::sleep_for(clock, kWatchdogInterval);
    auto watch = weak.lock();
    if (!watch) co_return;
    bool expired = false;
    bool audited = false;
    std::optional<bool> folded;
    {
      std::lock_guard lock(watch->mu);
      const auto now = clock.now();
      if (watch->on && now - watch->last_on > kMarkFresh) {
        watch->on = false;
        expired = true;
        audited = audit_due(*watch, false, now);
      } else {
        folded = folded_due(*watch, now);
      }
    }
    watch.reset();
    if (expired) owner->client_changed(sid, peer, false, audited);
    if (folded) record_mark(owner->setup(), sid, peer, *folded);
  }
}

// The mark handler's own state: the watch and whether its watchdog runs.
struct Marks {
  Recordings* owner = nullptr;
  std::uint64_t sid = 0;
  std::string peer;
  std::shared_ptr<Watch> watch;
  std::atomic<bool> watchdog_started{false};
};

void on_mark(Marks& m, bool on) {
  rt::Clock& clock = *m.owner->setup().clock;
  bool was = false;
  bool audited = false;
  {
    std::lock_guard lock(m.watch->mu);
    const auto now = clock.now();
    if (on) m.watch->last_on = now;
    was = std::exchange(m.watch->on, on);
    if (was != on) audited = audit_due(*m.watch, on, now);
  }
  if (was != on) m.owner->client_changed(m.sid, m.peer, on, audited);
  if (on && !m.watchdog_started.exchange(true)) {
    m.owner->spawn(watchdog(m.owner, m.sid, m.peer, m.watch, clock), "host-rec-watchdog");
  }
}

}  // namespace

// The loose tasks are the announcements' ends, the watchdogs and the ends
// started by a failure or a session's end.
Recordings::Recordings(Setup setup)
    : setup_(std::move(setup)), tables_(std::make_unique<Tables>()), tasks_(setup_.executor) {}

Recordings::~Recordings() {
  std::map<std::uint64_t, HostRec> left;
  {
    std::lock_guard lock(tables_->recs.mu);
    left.swap(tables_->recs.map);
  }
  // Dropped outside the lock: each recorder left closes its files as it goes.
}

void Recordings::emit_state(std::uint64_t sid) {
  // A failed emit is of no consequence.
  events::emit_by(setup_.emit, "host-recording", state_of(sid));
}

void Recordings::spawn(asio::awaitable<void> op, std::string_view name) { tasks_.spawn(std::move(op), name); }

asio::awaitable<void> Recordings::finish_all() {
  std::vector<std::uint64_t> sids;
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    for (const auto& [sid, rec] : r.map) sids.push_back(sid);
  }
  for (auto sid : sids) co_await finish(sid);
  // A session's close or a failure may have started an end that still waits
  // for ffmpeg: it is reported before stop() cancels what is left.
  co_await ends_.none_left();
}

asio::awaitable<void> Recordings::stop() {
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    r.stopped = true;
  }
  co_await finish_all();
  co_await tasks_.stop();
}

void Tap::video_packet(const recorder::PacketBytes& packet) {
  std::lock_guard lock(mu_);
  if (!feed_) return;
  recorder::PacketBytes shared = packet;  // another reference, not a copy
  (void)feed_->video_packet(shared);      // a full or ended recorder refuses it
}

void Tap::audio_packet(recorder::PacketRef& packet) {
  std::lock_guard lock(mu_);
  if (feed_) (void)feed_->audio_packet(packet);
}

void Tap::set_feed(std::optional<recorder::Feed> feed) {
  std::optional<recorder::Feed> old;
  std::lock_guard lock(mu_);
  old.swap(feed_);
  feed_ = std::move(feed);
}

std::shared_ptr<Tap> Recordings::tap(std::uint64_t sid) {
  auto& t = tables_->taps;
  std::lock_guard lock(t.mu);
  auto& slot = t.map[sid];
  if (!slot) slot = std::make_shared<Tap>();
  return slot;
}

bool is_av1(std::string_view codec) {
  return codec.size() == 3 && text::ascii_lower(codec) == "av1";
}

void Recordings::stream_started(state::AppState& st, std::uint64_t sid, std::string_view peer,
                                rt::Sender<wire::DataMsg> data_tx, std::string_view codec) {
  // Due at all: the setting, a session not recorded yet, a codec the files take.
  if (!record_incoming(st)) return;
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    if (r.stopped || r.map.contains(sid)) return;  // a restarted stream feeds the same recorder
  }
  if (is_av1(codec)) {
    logger()->info("recording: an AV1 stream is not recorded sid={}", sid);
    return;
  }
  const Setup& setup = setup_;

  // Who is recorded, and the recorder writing MP4 files for that name.
  auto [name, id] = peer_of(setup.audit, sid, std::string(peer));
  const std::string label = name.empty() ? id : name;
  auto file = std::make_shared<CurrentFile>();
  recorder::Options options{
      .folder = setup.folder ? *setup.folder : folder(),
      .base_name = base_name(label, local_now()),
      .on_event = event_callback(*this, sid, file),
      .want_key_frame = {},
      .output = std::make_shared<recorder::FfmpegFiles>(setup.ffmpeg, setup.ffmpeg_exit_wait),
  };
  auto started = recorder::Recorder::start(std::move(options));
  if (!started) {
    logger()->warn("recording: cannot start sid={} error={}", sid, started.error().message());
    return;
  }

  // The forwarders' packets reach it; the viewer hears of it.
  tap(sid)->set_feed(started->feed());
  HostRec rec{.recorder = std::nullopt, .peer_name = name, .peer_id = id, .announcer = std::nullopt,
              .queue = data_tx, .file = file, .since_ms = 0};
  rec.announcer.emplace(
      rt::spawn(setup.executor, session_side::mark_on(data_tx, *setup.clock, kAnnounceInterval), "host-rec-announce"));
  rec.recorder.emplace(std::move(*started));
  logger()->info("host side: host recording started sid={} peer={}", sid, label);
  audit_record(setup, audit::Event{.kind = "recording_on", .peer_name = name, .peer_id = id,
                                   .direction = audit::Direction::In}
                          .detail({{"by", "me"}}));
  rec.since_ms = session_side::unix_ms_now();

  // Into the map, and to the pages.
  std::optional<HostRec> replaced;
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    if (r.stopped) {
      replaced.emplace(std::move(rec));  // stopped meanwhile: this one goes again at once
    } else {
      if (auto it = r.map.find(sid); it != r.map.end()) replaced.emplace(std::move(it->second));
      r.map.insert_or_assign(sid, std::move(rec));
    }
  }
  replaced.reset();  // outside the lock: its recorder closes its files
  emit_state(sid);
}

asio::awaitable<void> Recordings::finish(std::uint64_t sid) {
  // Whoever takes the record out ends the recording; finish_all waits for it.
  const auto ending = ends_.begin();
  std::optional<HostRec> rec;
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    auto node = r.map.extract(sid);
    if (node.empty()) co_return;
    rec.emplace(std::move(node.mapped()));
  }
  const Setup& setup = setup_;

  // The forwarders' packets go nowhere again; the announcements stop.
  {
    auto& t = tables_->taps;
    std::lock_guard lock(t.mu);
    if (auto it = t.map.find(sid); it != t.map.end()) it->second->set_feed(std::nullopt);
  }
  if (rec->announcer) rec->announcer->cancel();
  rec->announcer.reset();

  // The recorder closes its files on the blocking pool; the viewer hears the end.
  recorder::Summary summary;
  if (rec->recorder) summary = co_await session_side::stop(*rec->recorder);
  if (setup.clock) {
    spawn(session_side::mark_off(rec->queue, *setup.clock, kEndAnnouncements, kEndAnnouncementGap), "host-rec-end");
  }

  // Said in the log, the audit trail and to the pages.
  std::vector<std::string> files;
  for (const auto& path : summary.files) files.push_back(path_text(path));
  const std::string error = summary.error.value_or("");
  logger()->info("host side: host recording stopped sid={} files={} duration_ms={} error={}", sid, files.size(),
                 summary.duration_ms, error);
  const std::string first_file =
      summary.files.empty() ? std::string{} : path_text(summary.files.front().filename());
  audit_record(setup, audit::Event{.kind = "recording_off",
                                   .peer_name = rec->peer_name,
                                   .peer_id = rec->peer_id,
                                   .direction = audit::Direction::In,
                                   .duration_ms = summary.duration_ms}
                          .detail({{"by", "me"}, {"file", first_file}, {"files", files.size()}}));
  const std::uint64_t duration_ms = summary.duration_ms;
  events::emit_by(setup_.emit, "host-recording-saved",
                  RecordingSaved{.sid = sid,
                                 .files = std::move(files),
                                 .duration_ms = duration_ms,
                                 .error = error,
                                 .since_ms = rec->since_ms});
  emit_state(sid);
}

void Recordings::end(std::uint64_t sid) {
  std::shared_ptr<Tap> gone;
  {
    auto& t = tables_->taps;
    std::lock_guard lock(t.mu);
    if (auto node = t.map.extract(sid)) gone = std::move(node.mapped());
  }
  {
    auto& c = tables_->client_on;
    std::lock_guard lock(c.mu);
    c.map.erase(sid);
  }
  bool recorded = false;
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    recorded = r.map.contains(sid);
  }
  if (recorded) spawn(finish(sid), "host-rec-finish");
}

ClientMarks Recordings::on_client_recording(std::uint64_t sid, std::string peer) {
  auto watch = std::make_shared<Watch>();
  {
    std::lock_guard lock(watch->mu);
    watch->last_on = setup_.clock->now();
  }
  auto marks = std::make_shared<Marks>();
  marks->owner = this;
  marks->sid = sid;
  marks->peer = peer;
  marks->watch = watch;
  return ClientMarks{.handler = [marks](bool on) { on_mark(*marks, on); },
                     .end_guard = EndGuard(this, sid, std::move(peer), std::move(watch))};
}

EndGuard& EndGuard::operator=(EndGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    sid_ = other.sid_;
    peer_ = std::move(other.peer_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void EndGuard::release() {
  auto watch = std::move(watch_);
  if (!watch) return;
  // The session ends: the state its marks leave is written at once.
  bool was = false;
  std::optional<bool> folded;
  {
    std::lock_guard lock(watch->mu);
    was = std::exchange(watch->on, false);
    folded = std::exchange(watch->unrecorded, std::nullopt);
  }
  if (was) {
    owner_->client_changed(sid_, peer_, false, true);
  } else if (folded) {
    record_mark(owner_->setup(), sid_, peer_, *folded);
  }
}

void Recordings::client_changed(std::uint64_t sid, const std::string& peer, bool on, bool audited) {
  {
    auto& c = tables_->client_on;
    std::lock_guard lock(c.mu);
    if (on)
      c.map[sid] = true;
    else
      c.map.erase(sid);
  }
  logger()->info("host side: the client records the session sid={} peer={} on={}", sid, peer, on);
  if (audited) record_mark(setup_, sid, peer, on);
  events::emit_by(setup_.emit, "peer-recording",
                  PeerRecording{.sid = sid, .peer = peer, .on = on});
  emit_state(sid);
}

std::pair<std::string, std::string> peer_of(audit_watch::Watch* watch, std::uint64_t sid, const std::string& peer) {
  if (watch == nullptr) return {"", peer};
  if (auto booked = watch->host_peer(sid); booked && !booked->first.empty()) return *booked;
  return {watch->name_of(peer), peer};
}

HostRecState Recordings::state_of(std::uint64_t sid) {
  HostRecState state{.sid = sid, .client = false, .host = false, .file = {}};
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    if (auto it = r.map.find(sid); it != r.map.end()) {
      state.host = true;
      std::lock_guard file_lock(it->second.file->mu);
      state.file = it->second.file->path;
    }
  }
  {
    auto& c = tables_->client_on;
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(sid); it != c.map.end()) state.client = it->second;
  }
  return state;
}

std::vector<HostRecState> Recordings::host_recordings() {
  std::set<std::uint64_t> sids;  // ascending, each once
  {
    auto& r = tables_->recs;
    std::lock_guard lock(r.mu);
    for (const auto& [sid, rec] : r.map) sids.insert(sid);
  }
  {
    auto& c = tables_->client_on;
    std::lock_guard lock(c.mu);
    for (const auto& [sid, on] : c.map)
      if (on) sids.insert(sid);
  }
  std::vector<HostRecState> out;
  out.reserve(sids.size());
  for (auto sid : sids) out.push_back(state_of(sid));
  return out;
}

}  // namespace quillory::recording::host_side
