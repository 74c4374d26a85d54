#pragma once

// The host's clipboard service: one watcher thread that offers changes of
// this computer's clipboard to the sessions that asked for them, the echo
// guard that keeps it from offering back what it wrote itself, and the
// per-session handler of the clipboard messages (watch on and off, pulls of
// the host's offers, pastes from the viewer into this clipboard). The tables
// belong to a Service, one per host: the app's is its host environment's
// (auth::HostEnv::clipboard), which the sessions reach.
//
//   host::Service& service = host_env.clipboard();
//   auto on_clip = host::make_on_clip(service, app, "Desk", sid, tx, policy, files, make_drag,
//                                     {.executor = ex});
//   on_clip(wire::DataMsg(data::ClipWatch{true}));   // changes now reach tx
//   service.note_text(text);                         // a viewer's Clipboard text: not sent back
//
// A peer is not trusted: every message is checked against the session's
// rights as they are at that moment (`policy`, `files`), and a paste asks
// the policy again before it writes. A right taken away stops the service
// for that session at once: no change is offered, no ClipGet is served, a
// running paste is cancelled on its next tick and answered with the reason.
//
// Locks: the Service's table of sessions, its echo guard, each PasteSlots'
// mutex and each offer store's own. None is held while another is taken,
// except that the session's `policy` and `files` functions (which lock the
// host's table of sessions) run with the Service's table held: that lock
// comes before the host's. Plain std::mutex, short sections, never across a
// co_await or a clipboard access.
// Log target quillory_app::clipboard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/clipboard/model.h"
#include "app/shared/clipboard/offers.h"
#include "app/shared/clipboard/pull.h"
#include "app/shared/clipboard/xfer.h"
#include "app/shared/dragdrop/x11/drag.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "app/shared/fs_browse/jail.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "core/service/data_msg.h"

namespace quillory::clipboard::os {
struct Clipboard;
}

namespace quillory::clipboard::host {

namespace wire = quillory_core::service::wire;
using DataSender = offers::DataSender;
// The session's clipboard policy: allowed, or the reason it is not.
using PolicyFn = std::function<std::expected<void, std::string>()>;
// Whether the session's access includes files.
using FilesFn = std::function<bool()>;

// ---- the watcher ---------------------------------------------------------------

// The watcher's pace: one look every kTick, a new owner given kSettle to
// answer before it is read; without the change counter the clipboard is
// read on every kSlowEvery-th tick only (and without images), so a large
// item is not fetched over and over.
inline constexpr std::chrono::milliseconds kTick{300};
inline constexpr std::chrono::milliseconds kSettle{100};
inline constexpr int kSlowEvery = 4;

// What the service needs of the application: its UI events, the folders it
// hides from peers, its cache folder and its private temporary directory.
struct AppHandle {
  // UI and app events (name, JSON payload); failures are not reported.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // The folders of fs_browse::secret_dirs.
  fs_browse::AppFolders folders;
  // The application's cache folder, or the reason there is none.
  std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;
  // Where the pastes' work folders go (the app state's AppState::private_tmp,
  // which outlives every paste); none: a paste that needs one fails.
  private_tmp::PrivateTmp* private_tmp = nullptr;
};
// The app's handle with its real folders, the given events and `tmp`.
AppHandle app_handle(std::function<void(std::string_view name, std::string payload_json)> emit,
                     private_tmp::PrivateTmp& tmp);

// One subscribed session.
struct Sub {
  std::string name;
  DataSender tx;
  std::shared_ptr<const PolicyFn> policy;
  std::shared_ptr<const FilesFn> files;
  std::shared_ptr<offers::Offers> offers;  // the store locks itself
  bool watch = false;
};

class Service;

// One session's subscription: dropping it removes the session's entry from
// its Service, unless a later registration of the same id replaced it (the
// entry whose offer store is `offers` is this one's).
class Registration {
 public:
  Registration(Service& service, std::uint64_t sid, const offers::Offers* offers)
      : service_(&service), sid_(sid), offers_(offers) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Service* service_;
  std::uint64_t sid_;
  const offers::Offers* offers_;
};

// A session that may receive one change, as the change found it.
struct Watcher {
  std::string name;
  DataSender tx;
  std::shared_ptr<offers::Offers> offers;
  std::uint64_t sid = 0;
  bool files = false;
};

// The echo guard: the hash of the last item this host wrote or offered, and
// the change counter right after its last own write (none when the change
// watch was not live then).
struct Guard {
  std::optional<std::uint64_t> hash;
  std::optional<std::uint64_t> count;
};

// How a watcher thread looks at the clipboard.
struct WatchOptions {
  // Its ticks; must outlive the thread (a ManualClock is advanced until the
  // thread has stopped).
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // Follow the change counter of the X11 change watch (XFixes) while it is
  // live. Off, the thread works as on a display without XFixes: a read
  // without images on every kSlowEvery-th tick, changes compared by hash.
  bool change_counter = true;
};

// Pastes running at once over all sessions of a host, fetching ones only (an
// inline text takes none): a third is refused, not queued, so no viewer can
// pile up work on this host.
inline constexpr std::size_t kPastePermits = 2;

// The clipboard service of one host: its table of subscribed sessions, its
// echo guard, its watcher thread, its fetching pastes (and host file drops)
// with the claim table of their transfers, the XDND source of those drops
// and the app's handle. It must outlive every task and blocking job of its
// sessions (paste tasks, guarded writes, drop tasks, the drops and drag reads
// on the blocking pool): the app's is dropped after the runtime. Dropping it
// stops and joins its watcher thread before the tables go. Every member may
// be called from any thread. Its guard knows only its own writes: a second
// Service on the same display would offer them as another owner's copies, so
// a process that hosts has one. Every read and write of this computer's
// clipboard goes through `clipboard`, which must outlive it (the app's
// owners keep it past the host environment).
class Service {
 public:
  explicit Service(os::Clipboard& clipboard) : clipboard_(clipboard) {}
  ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // What the watcher thread remembers of the clipboard between ticks.
  struct Seen;

  // Set once, by the first make_on_clip (set_app); null before.
  const AppHandle* app() const;
  // Sets app() to `app` unless it is set already.
  void set_app(AppHandle app);

  // Runs `fn` on the table of subscribed sessions under its lock.
  void subs(const std::function<void(std::map<std::uint64_t, Sub>&)>& fn);

  // True when some session has `watch` set and an open channel. The policy
  // is not asked here: a session that may not use the clipboard now still
  // keeps the thread running.
  bool any_watch();

  // One Watcher per session with `watch` set whose policy allows the
  // clipboard now; `files` asked for each.
  std::vector<Watcher> watchers();

  // The viewer put `text` on this clipboard: the watcher will not send it back.
  void note_text(std::string_view text);

  // The echo guard as it is now.
  Guard guard() const;

  // Writes `item` to this computer's clipboard and records it in the guard
  // (hash, and the change counter when the watch is live). The os::write
  // error text, or kTaskFailed, on failure; the guard is kept then. Runs the
  // write on the blocking pool.
  boost::asio::awaitable<std::expected<void, std::string>> write_guarded(model::Content item);

  // allow_fn of the user's home (HomeJail::user) and the secret folders of
  // app() (none while it is unset).
  model::AllowFn app_filter() const;

  // Raises "fs-access" (kind "get", `path`) for the watcher's session;
  // nothing while app() is unset.
  void log_get(const Watcher& watcher, std::string_view path) const;

  // Starts the watcher thread ("clip-watch") with `options` unless one runs
  // (a running thread keeps its own). A thread that cannot be made leaves
  // watching() false, so the next call tries again.
  void ensure_watcher(const WatchOptions& options = {});

  // True while a watcher thread runs or is being started.
  bool watching() const { return watching_.load(); }

  // The body of the watcher thread; ends when no session watches any more
  // or when `stop` is requested.
  void watch_loop(std::stop_token stop, const WatchOptions& options);

  // The host's fetching pastes (and host file drops): kPastePermits.
  quillory_base::rt::Semaphore& paste_permits() { return pastes_; }

  // The pull folders in use of the host's file pastes and drops.
  pull::Folders& pull_folders() { return pull_folders_; }

  // The XDND drop source of the host's file drops, which the drag watch
  // also asks so that it passes over the host's own drop.
  dragdrop::x11::drop::Source& drop_source() { return drops_; }

  // The drag watch of the host's drag-outs: started by a session's drag
  // handler, told of each injected left press; its thread stops with the
  // service.
  dragdrop::x11::drag::Watch& drag_watch() { return drag_watch_; }

  // The claim table of the host's pulls (pastes and file drops), which the
  // sessions' file receivers ask about each incoming transfer.
  xfer::Slots& transfers() { return transfers_; }

 private:
  friend class Registration;

  bool still_wanted();
  std::optional<model::Content> look(Seen& seen, const WatchOptions& options, std::stop_token stop);
  bool is_new(Seen& seen, const WatchOptions& options, std::uint64_t hash);
  void hand_out(Seen& seen, const WatchOptions& options, const model::Content& item);

  os::Clipboard& clipboard_;
  mutable std::mutex app_mu_;
  std::unique_ptr<const AppHandle> app_;  // guarded by app_mu_; set once
  std::mutex subs_mu_;
  std::map<std::uint64_t, Sub> subs_;  // guarded by subs_mu_
  mutable std::mutex guard_mu_;  // a leaf lock
  Guard guard_;  // guarded by guard_mu_
  quillory_base::rt::Semaphore pastes_{kPastePermits};
  pull::Folders pull_folders_;
  xfer::Slots transfers_;
  dragdrop::x11::drop::Source drops_;
  dragdrop::x11::drag::Watch drag_watch_;
  std::atomic<bool> watching_{false};
  // Last: its thread reads the tables above, so it is stopped and joined
  // before they go.
  quillory_base::rt::ThreadSet watch_threads_;
};

// Which host files an offer may hold: everything without a home folder and
// outside it; inside it, everything but the secret folders.
model::AllowFn allow_fn(std::optional<std::filesystem::path> home, std::vector<std::string> secret);

// ---- the session handler ------------------------------------------------------

// A paste id is ignored this long after its answer, so a viewer resending
// its offer cannot make the host write it twice.
inline constexpr std::chrono::seconds kForget{10};
inline constexpr std::uint64_t kTextLimit = 1'048'576;
inline constexpr std::uint64_t kImageLimit = 16'777'216;
inline constexpr std::uint32_t kFilesCount = 1000;
inline constexpr std::uint64_t kFilesTotal = 2'147'483'648;
// Pull folders kept in the paste cache (see pull::fresh_folder).
inline constexpr std::size_t kKeepFolders = 3;

inline constexpr std::string_view kNoFiles = "Your access to this computer does not include files.";
inline constexpr std::string_view kInProgress = "a paste of this session is in progress";
inline constexpr std::string_view kBusy = "the host gets other pastes now, try again";
inline constexpr std::string_view kTextTooLong = "the text is too long";
inline constexpr std::string_view kImageTooLarge = "the image is too large";
inline constexpr std::string_view kTooManyFiles = "too many files, or too large";
inline constexpr std::string_view kNotUtf8 = "the text is not UTF-8";
inline constexpr std::string_view kUnknownItem = "unknown item ";

// The pastes of one session.
struct PasteSlots {
  std::mutex mu;  // a leaf lock
  std::optional<std::uint32_t> current;
  std::set<std::uint32_t> seen;
};

// A progress hook that raises `cancel` once `policy` refuses, so a right
// withdrawn during a fetch ends it on its next tick.
std::shared_ptr<const pull::ProgressFn> stop_without_right(PolicyFn policy,
                                                           std::shared_ptr<std::atomic<bool>> cancel);

// Where a session's work runs: its executor, the clock of its timers, what
// sends its offers' parts, the claim table its pulls register with, and the
// options of the watcher thread its ClipWatch starts when none runs.
struct Place {
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The app's AppState::file_sends, which the session's handler hands the
  // parts' acknowledgements to; never null, and it outlives the runtime.
  file_send::Service* sends = nullptr;
  // The claim table of its pulls; null: the service's (Service::transfers).
  xfer::Slots* slots = nullptr;
  WatchOptions watch;
};

using OnClip = std::function<void(wire::DataMsg msg)>;

// What a session's drag handler shares with its clipboard handler: the
// offer store its drag-outs are served from and the paste slots its drops
// take, beside the session's own things. `policy` includes the files right.
struct DragParts {
  Service* service = nullptr;  // the session's; never null
  AppHandle app;
  std::string peer;
  std::uint64_t sid = 0;
  DataSender tx;
  PolicyFn policy;
  std::shared_ptr<offers::Offers> offers;
  std::shared_ptr<PasteSlots> pastes;
  Place place;
};
// Builds a session's handler of DropFiles, DragOut and DragEnd.
using MakeDrag = std::function<OnClip(DragParts parts)>;

// The clipboard handler of one admitted session (ClipWatch, ClipOffer,
// ClipGet; DropFiles, DragOut and DragEnd go to the handler `make_drag`
// builds, only while `files` allows; the rest dropped). Registers the
// session with `service`'s watcher; the registration and every running paste
// end when the handler is dropped. Sets `service`'s app to `app` unless it is
// set. No `make_drag`: drags are dropped. `service` outlives the handler and
// every task on `place`'s executor.
OnClip make_on_clip(Service& service, AppHandle app, std::string peer, std::uint64_t sid, DataSender tx,
                    PolicyFn policy, FilesFn files, MakeDrag make_drag, Place place);

// What the viewer pastes, fetched (under one of `service`'s paste permits),
// checked and written with `service`'s write_guarded:
// the paste's report text ("text", "image W×H", "N files") or the error
// text its ClipDone carries. `cancel` raised ends the fetch.
struct PasteOffer {
  std::uint32_t clip = 0;
  std::string kind;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::string text;
};
boost::asio::awaitable<std::expected<std::string, std::string>> receive_paste(Service& service, const AppHandle& app,
                                                                              DataSender tx, PasteOffer offer,
                                                                              PolicyFn policy, Place place);

// Part 0 of `p`'s offer, fetched through a fresh folder in `app`'s private
// temporary folder (removed afterwards, whatever happened): its bytes, or
// the text of the first failure.
boost::asio::awaitable<std::expected<std::string, std::string>> pull_to_memory(
    const AppHandle& app, const pull::Pull& p, std::string name, std::uint64_t size, std::uint64_t limit);

// `name` in the application's cache folder, or the reason there is none.
std::expected<std::filesystem::path, std::string> cache_folder(const AppHandle& app, std::string_view name);

}  // namespace quillory::clipboard::host
