#include "app/viewer/recording/client.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/recording/ffmpeg_file.h"
#include "app/shared/recording/recorder.h"
#include "app/shared/recording/recording.h"
#include "app/shared/recording/session_side.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/session.h"
#include "core/service/frame.h"
#include "core/service/message.h"

namespace quillory::recording::client {

namespace {

namespace wire = quillory_core::service::wire;
namespace service = quillory_core::service;
namespace session = quillory_core::connection::session;
namespace audit = quillory::account::audit;
using session_side::CurrentFile;
using session_side::path_text;

constexpr std::string_view kLogTarget = "quillory_app::recording::client";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

// The state of a running recording writing `file` (empty: none yet).
RecState running(std::uint64_t play_id, std::uint64_t since_ms, std::string file) {
  RecState state;
  state.id = play_id;
  state.on = true;
  state.since_ms = since_ms;
  state.file = std::move(file);
  return state;
}

void emit_state(const Setup& setup, const RecState& state) { events::emit_by(setup.emit, "rec-state", state); }

struct ClientRec {
  std::optional<recorder::Recorder> recorder;
  // The video pump, the audio pump and the mark task.
  std::vector<rt::Task<void>> tasks;
  std::string peer_name;
  std::string peer_id;
  rt::Sender<wire::DataMsg> data_tx;
  std::shared_ptr<CurrentFile> file;
  std::uint64_t since_ms = 0;
  // Set once the recorder reported its failure: its thread has ended.
  std::shared_ptr<std::atomic<bool>> failed;
  // The audit watch of the state the recording began in, whose queue gets
  // its records; none: no records. It outlives the recordings.
  audit_watch::Watch* audit = nullptr;
};

}  // namespace

// The running recordings by play id; lock before a CurrentFile's mutex.
struct Recordings::Registry {
  std::mutex mu;
  std::map<std::uint64_t, ClientRec> recs;  // guarded by mu
  bool stopped = false;                     // guarded by mu; no recording starts once set
};

namespace {

// Moves one relay channel's datagrams into the recorder, without copying
// them. A lagging receiver skips what it lost; the recorder waits for the
// next key frame if video is missing.
asio::awaitable<void> pump(DatagramReceiver rx, recorder::Feed feed, bool video) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Lagged) continue;
      co_return;  // the relay is gone
    }
    if (!feed.send_packet(video, recorder::PacketBytes(std::shared_ptr<const std::vector<std::uint8_t>>(*next)))) {
      co_return;  // the recorder thread is gone
    }
  }
}

// Asks the host for a key frame straight over the session, past the play's
// queue; a failed send is of no consequence (the recorder asks again).
asio::awaitable<void> ask_key_frame(session::SessionSender sender) {
  if (!sender.binding.node()) co_return;  // a play record without a session: nobody to ask
  service::Message m{service::msg::Data{wire::DataMsg(wire::data::MediaNack{{0}})}};
  (void)co_await session::send_owned_payload(std::move(sender), service::into_frame(std::move(m)));
}

asio::awaitable<void> finish_dropping(Recordings* owner, std::uint64_t play_id) {
  (void)co_await owner->finish(play_id);
}

// The recorder's events: a new file is shown, a failure ends the recording.
std::function<void(recorder::Event)> event_callback(Recordings& owner, std::uint64_t play_id, std::uint64_t since_ms,
                                                    std::shared_ptr<CurrentFile> file,
                                                    std::shared_ptr<std::atomic<bool>> failed) {
  return [owner = &owner, play_id, since_ms, file = std::move(file), failed = std::move(failed)](recorder::Event event) {
    if (const auto* started = std::get_if<recorder::FileStarted>(&event)) {
      RecState state = running(play_id, since_ms, path_text(started->path));
      {
        std::lock_guard lock(file->mu);
        file->path = state.file;
      }
      emit_state(owner->setup(), state);
      return;
    }
    const auto& failure = std::get<recorder::Failed>(event);
    failed->store(true);
    logger()->warn("client: recording failed id={} error={}", play_id, failure.message);
    owner->spawn(finish_dropping(owner, play_id), "rec-finish");
  };
}

// Stops a recording that was removed from the registry (or never entered
// it); an empty summary when the stop itself failed.
asio::awaitable<recorder::Summary> stop_recorder(ClientRec& rec) {
  for (auto& task : rec.tasks) task.cancel();
  rec.tasks.clear();
  if (!rec.recorder) co_return recorder::Summary{};
  co_return co_await session_side::stop(*rec.recorder);
}

std::optional<RecState> status_locked(const std::map<std::uint64_t, ClientRec>& recs, std::uint64_t play_id) {
  auto it = recs.find(play_id);
  if (it == recs.end()) return std::nullopt;
  const ClientRec& rec = it->second;
  std::lock_guard file_lock(rec.file->mu);
  RecState state = running(play_id, rec.since_ms, rec.file->path);
  state.on = !rec.failed->load();
  return state;
}

// What a recording takes from its play, in one look-up under the plays lock.
struct FromPlay {
  RelayTaps taps;
  session::SessionSender sender;
  rt::Sender<wire::DataMsg> data_tx;
  std::uint16_t relay_port = 0;
  std::uint16_t video_port = 0;
  bool has_relays = false;
};

std::optional<FromPlay> take_from_play(state::AppState& st, std::uint64_t play_id, const RelayTapper& tapper) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(play_id);
  if (it == st.plays.end()) return std::nullopt;
  const state::PlaySession& play = it->second;
  FromPlay out{.taps = {}, .sender = play.sender, .data_tx = play.data_tx, .relay_port = play.relay_port,
               .video_port = play.video_port, .has_relays = false};
  if (tapper) {
    if (auto taps = tapper(play.relays)) {
      out.taps = std::move(*taps);
      out.has_relays = true;
    }
  }
  return out;
}

// The name (or id) given by the page when it holds more than white space,
// else the one the audit watch knows.
std::string chosen(const std::optional<std::string>& given, std::string known) {
  if (given && !text::trim(*given).empty()) return *given;
  return known;
}

}  // namespace

// The loose tasks are the ends started by a failure or a play's end, the
// end marks and the key-frame requests.
Recordings::Recordings(Setup setup)
    : setup_(std::move(setup)), registry_(std::make_unique<Registry>()), tasks_(setup_.executor) {}

Recordings::~Recordings() {
  std::map<std::uint64_t, ClientRec> left;
  {
    std::lock_guard lock(registry_->mu);
    left.swap(registry_->recs);
  }
  // Dropped outside the lock: each recorder left closes its files as it goes.
}

void Recordings::spawn(asio::awaitable<void> op, std::string_view name) { tasks_.spawn(std::move(op), name); }

asio::awaitable<void> Recordings::finish_all() {
  std::vector<std::uint64_t> ids;
  {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mu);
    for (const auto& [id, rec] : reg.recs) ids.push_back(id);
  }
  for (auto id : ids) (void)co_await finish(id);
  // An end that the play's end or a failure started may still wait for
  // ffmpeg: it is reported before stop() cancels what is left.
  co_await ends_.none_left();
}

asio::awaitable<void> Recordings::stop() {
  {
    std::lock_guard lock(registry_->mu);
    registry_->stopped = true;
  }
  co_await finish_all();
  co_await tasks_.stop();
}

std::optional<RecState> Recordings::status(std::uint64_t play_id) {
  auto& reg = *registry_;
  std::lock_guard lock(reg.mu);
  return status_locked(reg.recs, play_id);
}

asio::awaitable<std::expected<RecState, std::string>> Recordings::record_start(state::AppState& st,
                                                                               std::uint64_t play_id,
                                                                               std::optional<std::string> peer_name,
                                                                               std::optional<std::string> peer_id) {
  // Already recorded: its state, and nothing else happens.
  if (auto running = status(play_id)) co_return *running;
  const Setup& setup = setup_;

  // The play's relay taps, send handle, queue and ports.
  auto from_play = take_from_play(st, play_id, setup.relay_taps);
  if (!from_play) co_return std::unexpected(std::string(i18n::t("err.session")));
  if (from_play->video_port != from_play->relay_port || !from_play->has_relays) {
    co_return std::unexpected(std::string(i18n::t("rec.needsBuiltin")));
  }

  // Who is recorded: the page's words, else what the audit watch knows.
  const auto known = (st.audit_watch != nullptr ? st.audit_watch->client_peer(play_id) : std::nullopt)
                         .value_or(std::pair<std::string, std::string>{});
  const std::string name = chosen(peer_name, known.first);
  const std::string id = chosen(peer_id, known.second);

  // The recorder, writing MP4 files into the recordings folder.
  auto file = std::make_shared<CurrentFile>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t since_ms = session_side::unix_ms_now();
  recorder::Options options{
      .folder = folder(),
      .base_name = base_name(name, local_now()),
      .on_event = event_callback(*this, play_id, since_ms, file, failed),
      .want_key_frame = [this, sender = from_play->sender] { spawn(ask_key_frame(sender), "rec-keyframe"); },
      .output = std::make_shared<recorder::FfmpegFiles>(setup.ffmpeg, setup.ffmpeg_exit_wait),
  };
  auto started = recorder::Recorder::start(std::move(options));
  if (!started) {
    co_return std::unexpected(std::string(i18n::t("rec.cannotStart")) + ": " + started.error().message());
  }

  // Its pumps and the marks to the host.
  ClientRec rec{.recorder = std::nullopt, .tasks = {}, .peer_name = name, .peer_id = id, .data_tx = from_play->data_tx, .file = file,
                .since_ms = since_ms, .failed = failed, .audit = st.audit_watch};
  rec.tasks.push_back(rt::spawn(setup.executor, pump(std::move(from_play->taps.video), started->feed(), true),
                                "rec-video-pump"));
  rec.tasks.push_back(rt::spawn(setup.executor, pump(std::move(from_play->taps.audio), started->feed(), false),
                                "rec-audio-pump"));
  rec.tasks.push_back(rt::spawn(setup.executor, session_side::mark_on(from_play->data_tx, *setup.clock, kMarkInterval),
                                "rec-marks"));
  rec.recorder.emplace(std::move(*started));

  // Into the registry, unless another start won meanwhile: then this one is
  // ended whole and the winner's state answers.
  bool inserted = false;
  {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mu);
    inserted = !reg.stopped && reg.recs.try_emplace(play_id, std::move(rec)).second;
  }
  if (!inserted) {
    auto summary = co_await stop_recorder(rec);
    std::error_code ignored;
    for (const auto& path : summary.files) std::filesystem::remove(path, ignored);
    if (auto winner = status(play_id)) co_return *winner;
    co_return std::unexpected(std::string(i18n::t("rec.cannotStart")) + ": " + "the recording ended meanwhile");
  }

  // Said in the log, the audit trail and to the pages.
  logger()->info("client: recording started id={} peer={}", play_id, name);
  if (st.audit_watch != nullptr) {
    st.audit_watch->audit_queue().record(
        audit::Event{.kind = "recording_on", .peer_name = name, .peer_id = id, .direction = audit::Direction::Out}
            .detail({{"by", "me"}}));
  }
  const RecState state = running(play_id, since_ms, "");
  emit_state(setup, state);
  co_return state;
}

asio::awaitable<std::expected<RecState, std::string>> Recordings::record_stop(std::uint64_t play_id) {
  auto ended = co_await finish(play_id);
  if (!ended) co_return std::unexpected(std::string(i18n::t("rec.notRecording")));
  co_return std::move(*ended);
}

asio::awaitable<std::optional<RecState>> Recordings::finish(std::uint64_t play_id) {
  // Whoever takes the entry out ends the recording; finish_all waits for it.
  const auto ending = ends_.begin();
  std::optional<ClientRec> rec;
  {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mu);
    auto node = reg.recs.extract(play_id);
    if (node.empty()) co_return std::nullopt;
    rec.emplace(std::move(node.mapped()));
  }
  const Setup& setup = setup_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rt::system_clock().now() -
                                                                     rec->recorder->started())
                        .count();

  // The recorder closes its files; the host hears the recording's end.
  const recorder::Summary summary = co_await stop_recorder(*rec);
  spawn(session_side::mark_off(rec->data_tx, *setup.clock, kEndMarks, kEndMarkGap), "rec-end-marks");

  // The final state: every file, the last one, and why not more.
  RecState state = running(play_id, rec->since_ms, "");
  state.on = false;
  state.duration_ms = summary.duration_ms;
  for (const auto& path : summary.files) state.files.push_back(path_text(path));
  if (!state.files.empty()) state.file = state.files.back();
  if (summary.error) {
    state.error = *summary.error;
  } else if (state.files.empty()) {
    state.error = std::string(i18n::t("rec.noVideo"));
  }

  // Said in the log, the audit trail and to the pages.
  logger()->info("client: recording stopped id={} files={} duration_ms={} secs={} error={}", play_id,
                 state.files.size(), state.duration_ms, secs, state.error);
  const std::string first_file =
      summary.files.empty() ? std::string{} : path_text(summary.files.front().filename());
  if (rec->audit != nullptr) {
    rec->audit->audit_queue().record(
        audit::Event{.kind = "recording_off",
                     .peer_name = rec->peer_name,
                     .peer_id = rec->peer_id,
                     .direction = audit::Direction::Out,
                     .duration_ms = summary.duration_ms}
            .detail({{"by", "me"}, {"file", first_file}, {"files", summary.files.size()}}));
  }
  emit_state(setup, state);
  co_return state;
}

void Recordings::stop_for_play(std::uint64_t play_id) {
  bool recorded = false;
  {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mu);
    recorded = reg.recs.contains(play_id);
  }
  if (recorded) spawn(finish_dropping(this, play_id), "rec-finish");
}

}  // namespace quillory::recording::client
