#pragma once

// The viewer's side of the clipboard of each viewed session: its state per
// play (Plays), the watch that keeps asking the host for its changes, the
// host's offers announced to the page ("clip-offer"), the paste gate that
// holds a paste chord back until the viewer's own item has reached the host
// clipboard, the take of a host offer into this clipboard or the
// received-files folder, and its cancel.
//
//   client::Plays plays(os_clipboard);        // the app's clipboard feature owns it
//   plays.on_play_start(app, play, host_features, game, data_tx, client::session_keys(sender));
//   env.clipboard_on_msg = [&](auto id, const auto& m) { plays.on_msg(app, id, m); };
//   if (!plays.gate(play, event)) return;     // held back or swallowed
//   auto paths = co_await plays.clip_take(app, play, clip, "clipboard");
//   co_await plays.stop();                    // the plays' stop: the watches and pastes end
//
// Every function may be called from any thread or task. One mutex of the
// Plays guards all its PlayClips; it is held for a look-up and a small
// update only, never across a wait. Inside it a play's offer store and a
// pull's failure slot take their own leaf locks, always after it. The
// cancel flags and the part counters are atomics shared without it.
//
// Clipboard content is never logged; log lines carry kinds, sizes and ids.
// Log target quillory_app::clipboard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/clipboard/model.h"
#include "app/shared/clipboard/offers.h"
#include "app/shared/clipboard/pull.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/sync.h"
#include "base/short_names.h"
#include "core/connection/session.h"
#include "core/service/data_msg.h"

namespace quillory::clipboard::os {
struct Clipboard;
}

namespace quillory::clipboard::client {

namespace wire = quillory_core::service::wire;
using DataSender = offers::DataSender;
using Clock = quillory_base::rt::Clock;

// ---- timings and limits ---------------------------------------------------------

// The watch asks the host for its changes at these delays after the start
// (and after each other), then every kWatchEvery: early enough for a host
// that is still setting its session up, rare enough to cost nothing.
inline constexpr std::chrono::milliseconds kWatchFirst[] = {std::chrono::milliseconds(0),
                                                            std::chrono::milliseconds(1500),
                                                            std::chrono::milliseconds(4000)};
inline constexpr std::chrono::milliseconds kWatchEvery{20000};
// Host offers kept per play; one more empties the table first.
inline constexpr std::size_t kHostOffers = 8;
// Names an offer event shows.
inline constexpr std::size_t kShownNames = 5;
// A host's failure text is kept to this many characters.
inline constexpr std::size_t kFailureChars = 200;
// Progress events of one callback are at least this far apart.
inline constexpr std::chrono::milliseconds kProgressEvery{200};
// The sends of one offer: at most kSends, at least kResendGap apart, with a
// look at the outcome every kPoll. An offer the host never asks parts of
// fails after kNoAskIdle, an inline one without an answer after
// kInlineIdle, and any after kStallIdle without progress.
inline constexpr int kSends = 5;
inline constexpr std::chrono::milliseconds kResendGap{700};
inline constexpr std::chrono::milliseconds kPoll{250};
inline constexpr std::chrono::seconds kNoAskIdle{5};
inline constexpr std::chrono::seconds kInlineIdle{4};
inline constexpr std::chrono::seconds kStallIdle{60};
// What a take accepts by kind.
inline constexpr std::uint64_t kTextLimit = 1'048'576;
inline constexpr std::uint64_t kImageLimit = 16'777'216;
inline constexpr std::uint32_t kFilesCount = 1000;
inline constexpr std::uint64_t kFilesTotal = 2'147'483'648ull;
// The name a downloaded image is saved under.
inline constexpr std::string_view kImageFileName = "Clipboard image.png";

// The texts of this side, shown as they are.
inline constexpr std::string_view kCouldNotSend = "the other computer could not send the item";
inline constexpr std::string_view kNoAnswer = "the host does not answer";
inline constexpr std::string_view kStopped = "the transfer stopped";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kNewerItem = "the host has a newer clipboard item";
inline constexpr std::string_view kViewOnly = "The host allows viewing only.";
inline constexpr std::string_view kTextTooLong = "the text is too long";
inline constexpr std::string_view kImageTooLarge = "the image is too large";
inline constexpr std::string_view kTooManyFiles = "too many files, or too large";
inline constexpr std::string_view kNotUtf8 = "the text is not UTF-8";
inline constexpr std::string_view kImageNotSaved = "the image could not be saved";
inline constexpr std::string_view kUnknownItem = "unknown item ";

// ---- the application and the session ----------------------------------------------

// What the viewer's clipboard needs of the application.
struct App {
  state::AppState* state = nullptr;  // the plays' view-only flags; null: none is view-only
  // UI events to every window (name, JSON payload); failures are dropped.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  boost::asio::any_io_executor executor;  // the watch, the pastes and the part sends run here
  Clock* clock = &quillory_base::rt::system_clock();  // outlives every play
  // What sends the plays' parts (the app's AppState::file_sends, which the
  // play's session hands their answers to); never null for on_play_start,
  // and it outlives the runtime.
  file_send::Service* sends = nullptr;
};

// Sends one replayed key to the host; a failure is the sink's own.
using KeySink = std::function<boost::asio::awaitable<void>(wire::InputEvent event)>;
// The session's send handle as a key sink: each key as one input message.
KeySink session_keys(quillory_core::connection::session::SessionSender sender);

// ---- the UI events --------------------------------------------------------------

struct OfferEvent {
  std::uint64_t id = 0;  // the play
  std::uint32_t clip = 0;
  std::string kind;  // as the host sent it
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;  // at most kShownNames, each model::shown_name
  bool operator==(const OfferEvent&) const = default;
};
constexpr auto json_shape(json::Tag<OfferEvent>) {
  return json::record("OfferEvent", json::req("id", &OfferEvent::id), json::req("clip", &OfferEvent::clip),
                      json::req("kind", &OfferEvent::kind), json::req("count", &OfferEvent::count),
                      json::req("total", &OfferEvent::total), json::req("names", &OfferEvent::names));
}

struct ProgressEvent {
  std::uint64_t id = 0;
  std::string phase;  // "receive", "prepare", "send", "drop", "drag"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ProgressEvent&) const = default;
};
constexpr auto json_shape(json::Tag<ProgressEvent>) {
  return json::record("ProgressEvent", json::req("id", &ProgressEvent::id), json::req("phase", &ProgressEvent::phase),
                      json::req("done", &ProgressEvent::done), json::req("total", &ProgressEvent::total));
}

struct DoneEvent {
  std::uint64_t id = 0;
  std::string phase;  // "take", "paste", "drop", "drag"
  bool ok = false;
  std::string error;  // empty when ok
  std::string kind;
  std::vector<std::string> paths;
  bool clipboard = false;  // the item is in this clipboard now
  bool operator==(const DoneEvent&) const = default;
};
constexpr auto json_shape(json::Tag<DoneEvent>) {
  return json::record("DoneEvent", json::req("id", &DoneEvent::id), json::req("phase", &DoneEvent::phase),
                      json::req("ok", &DoneEvent::ok), json::req("error", &DoneEvent::error),
                      json::req("kind", &DoneEvent::kind), json::req("paths", &DoneEvent::paths),
                      json::req("clipboard", &DoneEvent::clipboard));
}

// ---- the state of a play ---------------------------------------------------------

// The outcome of one offer sent to the host: ok, or the failure text.
using Outcome = std::pair<bool, std::string>;

struct PlayClip {
  std::optional<std::uint64_t> last_hash;      // the item last known on both sides
  std::optional<std::uint64_t> written_count;  // the change counter after our last write of a host item
  App app;
  model::PasteGate gate;
  Clock::time_point activity;  // the last progress of a send of ours
  DataSender data_tx;
  KeySink session;
  std::shared_ptr<offers::Offers> offers;  // this side's offers; the store locks itself
  std::map<std::uint32_t, OfferEvent> host_offers;
  std::map<std::uint32_t, quillory_base::rt::OneshotSender<Outcome>> waiters;
  std::set<std::uint32_t> asked;  // our offers the host has asked parts of
  file_send::Progress part_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t done_bytes = 0;  // the parts before the one the host asked last
  std::uint32_t pull_clip = 0;   // meaningful while pull_failed is set
  std::shared_ptr<pull::Failed> pull_failed;
  bool clip_feature = false;
  bool drop_feature = false;
  bool drag_out_feature = false;
};

// A progress callback raising "clip-progress" at most every kProgressEvery;
// calls in between are dropped.
std::shared_ptr<const pull::ProgressFn> progress_fn(const App& app, std::uint64_t play, std::string phase);
void emit_progress(const App& app, std::uint64_t play, std::string_view phase, std::uint64_t done,
                   std::uint64_t total);
void emit_files_done(const App& app, std::uint64_t play, std::string_view phase, bool ok, std::string error,
                     std::vector<std::string> paths);
// The play's view-only flag in the app state; false for a play not there.
bool view_only(const App& app, std::uint64_t play);

// Builds the message that announces an offer under its id.
using OfferMessage = std::function<wire::DataMsg(const offers::Prepared& prepared, std::uint32_t clip)>;

// ---- the plays of one app --------------------------------------------------------

// The clipboard state of the plays of one app, a PlayClip per play, and
// everything that reads or changes one, with the claim table of the plays'
// pulls. It keeps the tasks it starts (the watches, the pastes) until its
// stop, and outlives every call still waiting on the runtime (a take, an
// offer): the app's clipboard feature owns it and is destroyed after the
// runtime, and the plays' stop calls stop() and clear() while the runtime
// still runs, so its tasks and the sessions and senders the records hold go
// before it. Its pastes read and its takes write this
// computer's clipboard through `clipboard`, which outlives it (the app's
// owners drop it after the features); its takes and the drag-outs pull into
// folders of `tmp`, which outlives it too (the app state's).
class Plays {
 public:
  Plays(os::Clipboard& clipboard, private_tmp::PrivateTmp& tmp) : clipboard_(clipboard), tmp_(tmp) {}
  Plays(const Plays&) = delete;
  Plays& operator=(const Plays&) = delete;

  // Where the takes and the drag-outs make their pull folders.
  private_tmp::PrivateTmp& private_tmp() { return tmp_; }

  // Runs `action(PlayClip&)` under the lock: its value (true for an action
  // without one), or nothing when the play has no PlayClip.
  template <class F>
  auto with_play(std::uint64_t play, F&& action) {
    using R = std::invoke_result_t<F&, PlayClip&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::lock_guard lock(mu_);
    std::optional<Out> out;
    auto it = map_.find(play);
    if (it == map_.end()) return out;
    if constexpr (std::is_void_v<R>) {
      action(it->second);
      out = true;
    } else {
      out.emplace(action(it->second));
    }
    return out;
  }

  // Drops every PlayClip with what it holds; a play that starts later
  // registers as usual.
  void clear();

  // Cancels the watches and pastes it started and completes once each has
  // ended; one started later is cancelled at once. On the runtime.
  boost::asio::awaitable<void> stop();

  // ---- the sync

  // A running play: registers its PlayClip (replacing one of the same id)
  // and starts its watch. In game mode nothing is kept and nothing is sent.
  void on_play_start(App app, std::uint64_t play, const std::vector<std::string>& features, bool game,
                     DataSender data_tx, KeySink session);

  // The host's ClipOffer, ClipGet or ClipDone; anything else is dropped.
  void on_msg(const App& app, std::uint64_t play, const wire::DataMsg& msg);

  // The host sent a plain text: it is now on both sides.
  void on_text(std::uint64_t play, std::string_view text);

  // A new sender of the play's data channel; nothing without a PlayClip.
  std::optional<DataSender> data_tx(std::uint64_t play);
  // The host's "drop" and "drag-out" features; nothing without a PlayClip.
  std::optional<std::pair<bool, bool>> host_drag_features(std::uint64_t play);
  // A fetch of the host offer `clip`, made the play's current transfer (its
  // cancel flag and failure slot installed); nothing without a PlayClip.
  std::optional<pull::Pull> host_pull(const App& app, std::uint64_t play, std::uint32_t clip, std::uint64_t total,
                                      std::string phase);
  // The claim table of the plays' pulls (takes and drags), which the plays'
  // file receivers ask about each incoming transfer (PlayEnv).
  xfer::Slots& transfers() { return transfers_; }

  // ---- the paste

  // Whether to send the input event to the host now. A paste chord of a play
  // whose host has "clip" is held and starts a paste task on app.executor.
  bool gate(std::uint64_t play, const wire::InputEvent& event);

  // The paste task: paste_sync, then the held chord replayed through the
  // play's key sink or dropped. Sends nothing once the play is gone.
  boost::asio::awaitable<void> paste(App app, std::uint64_t play);

  // Offers this clipboard's item to the host as a paste when it is new there:
  // whether the chord is to be replayed.
  boost::asio::awaitable<bool> paste_sync(App app, std::uint64_t play);

  // Stores `prepared`, announces it to the host (resent while the host does
  // not ask for it) and waits for the host's answer, reporting progress under
  // `phase` for an offer the host fetches. Nothing when the session is gone;
  // kNoAnswer, kStopped or kCancelled when it fails here. A failed offer is
  // removed from the store.
  boost::asio::awaitable<std::optional<Outcome>> send_offer(App app, std::uint64_t play, std::string phase,
                                                            std::shared_ptr<const offers::Prepared> prepared,
                                                            bool inline_item, OfferMessage message);

  // Writes a host's item into this clipboard and records it, so that the next
  // paste does not send it straight back. The write's error text.
  boost::asio::awaitable<std::expected<void, std::string>> write_guarded(std::uint64_t play, model::Content content);

  // ---- take and cancel

  // Takes the host offer `clip` into this clipboard, or with mode "download"
  // into the received-files folder: the paths saved, or the failure text.
  // Raises "clip-done" (phase "take") once the take has begun.
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> clip_take(App app, std::uint64_t play,
                                                                                        std::uint32_t clip,
                                                                                        std::string mode);
  // Raises the cancel flag of the play's newest transfer.
  void clip_cancel(std::uint64_t play);

 private:
  // Asks the host for its changes on the watch's schedule; once a send
  // fails, removes the play's PlayClip if its own channel has closed too.
  boost::asio::awaitable<void> watch(std::uint64_t play, DataSender tx, Clock* clock);

  os::Clipboard& clipboard_;
  private_tmp::PrivateTmp& tmp_;
  std::mutex mu_;
  std::map<std::uint64_t, PlayClip> map_;  // guarded by mu_
  xfer::Slots transfers_;
  // The watches and the pastes; last: stopped before what they use goes.
  quillory_base::rt::SharedTaskSet tasks_{boost::asio::any_io_executor{}};
};

}  // namespace quillory::clipboard::client
