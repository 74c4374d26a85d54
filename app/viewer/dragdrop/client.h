#pragma once

// The viewer's drag-and-drop with a viewed host: files dropped on the video
// go to the host as a drop (drop_files), and files a host application drags
// out of the video continue as a local drag on this desktop (drag_out, its
// end and its cancel), whose files are fetched from the host (DragState).
//
//   auto failed = co_await client::send_drop(plays, app, play, paths, 0.5, 0.5);   // nothing: the host took them
//   client::Drags drags(plays);               // the app's drag feature owns it
//   drags.set_local_drags(source);            // at start-up: the desktop's local drag
//   env.dragdrop_on_msg → drags.on_msg(play, offer);   // the plays' DragOffers
//   bool started = co_await drags.drag_out(app, play);
//   drags.close();                            // before the runtime goes: the watchdogs end
//
// Every function may be called from any thread or task (close() off the
// runtime's threads). The records of a
// Drags (the latest drag-out of each play, the waits, the unended drag-outs,
// the sent ends and the source) each take their own leaf lock, held for one
// map or list operation only and none across a wait; the one exception is
// its closed flag, held across a local drag's end callback, which takes the
// unended drag-outs' lock inside it.
//
// Log target quillory_app::dragdrop; file names are never logged.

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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/viewer/clipboard/client.h"
#include "app/shared/dragdrop/os.h"
#include "base/json/json.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/sync.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"

namespace quillory::dragdrop::client {

namespace wire = quillory_core::service::wire;
using App = clipboard::client::App;
using DataSender = clipboard::client::DataSender;

// ---- timings, limits and texts ---------------------------------------------------

// How long drag_out waits for the host's DragOffer: the user is holding the
// button on the edge of the video meanwhile.
inline constexpr std::chrono::seconds kOfferWait{2};
// How long after a local drag ended the UI has to report it before the host
// is told by the watchdog (with release, so the host lets the button go).
inline constexpr std::chrono::seconds kEndWatchdog{3};
// What a drag-out offer may hold: enough for a selection of a file manager,
// little enough that nothing the host says sizes our work beyond that.
inline constexpr std::size_t kDragNames = 32;
inline constexpr std::uint32_t kDragCount = 1000;
inline constexpr std::uint64_t kDragTotal = 2'147'483'648ull;

inline constexpr std::string_view kNoDrop = "the other computer cannot take a drop of files";
inline constexpr std::string_view kViewOnly = "the host allows viewing only";
inline constexpr std::string_view kBadPoint = "a bad drop point";
inline constexpr std::string_view kFewerItems = "the other computer sent fewer items";

// ---- the UI events ----------------------------------------------------------------

struct StartedEvent {
  std::uint64_t id = 0;  // the play
  std::uint32_t seq = 0;
  bool operator==(const StartedEvent&) const = default;
};
constexpr auto json_shape(json::Tag<StartedEvent>) {
  return json::record("StartedEvent", json::req("id", &StartedEvent::id), json::req("seq", &StartedEvent::seq));
}

struct EndedEvent {
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  bool dropped = false;
  std::optional<double> x;  // page units over the web view; both absent outside it
  std::optional<double> y;
  bool operator==(const EndedEvent&) const = default;
};
constexpr auto json_shape(json::Tag<EndedEvent>) {
  return json::record("EndedEvent", json::req("id", &EndedEvent::id), json::req("seq", &EndedEvent::seq),
                      json::req("dropped", &EndedEvent::dropped), json::req("x", &EndedEvent::x),
                      json::req("y", &EndedEvent::y));
}

// ---- the drop ---------------------------------------------------------------------

// Offers `paths` to the host of `play` (whose clipboard state `plays` holds)
// as a drop at (x, y), fractions of the shown video clamped into 0..1, and
// waits for the host's answer: nothing when the host took the files (or
// `paths` is empty, which sends nothing and raises nothing), else the
// failure text. Refuses, in this order, an
// unknown play ("session not found"), a host without "drop" (kNoDrop), a
// view-only play (kViewOnly) and a point that is not finite (kBadPoint),
// before anything is prepared. Every outcome but the empty list raises
// "clip-done" with phase "drop"; "clip-progress" "prepare" comes first, then
// "drop" while the host fetches.
boost::asio::awaitable<std::optional<std::string>> send_drop(clipboard::client::Plays& plays, App app,
                                                             std::uint64_t play, std::vector<std::string> paths,
                                                             double x, double y);

// ---- the drag-out -----------------------------------------------------------------

// The desktop's local drag source, installed at start-up by the wing that
// owns the windows. Without one, no drag-out is possible.
struct LocalDrags {
  std::function<bool()> available;  // an X11 session on this computer
  // Requests the local drag (it starts later, on the GTK main thread); the
  // failure text when there is no window for it.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(os::LocalDrag)> begin;
  std::function<void()> cancel;  // drops a requested drag that has not started
};

// An offer's entries made safe: shown names ("file" for one that comes out
// empty), unique without regard to case, each with its folder flag.
struct Checked {
  std::vector<std::string> names;
  std::vector<bool> folders;
  bool operator==(const Checked&) const = default;
};
// Nothing for clip 0, no names or more than kDragNames, folder flags of
// another length, a total above kDragTotal or a count above kDragCount.
std::optional<Checked> check_offer(std::uint32_t clip, std::uint32_t count, std::uint64_t total,
                                   const std::vector<std::string>& names, const std::vector<bool>& folders);

// Names unique without regard to case (full lower-casing), in order, the
// first of equal names kept: "a.txt", "A.TXT" become "a.txt", "A (2).TXT";
// a dot that starts the name does not start an extension (".profile (2)").
std::vector<std::string> unique_names(const std::vector<std::string>& names);

// ---- the fetch of a drag-out --------------------------------------------------------

// The files of one accepted drag offer, pulled from the host once, on the
// first fetch, into a pull folder of the private temporary directory, then
// moved item by item to where the local drag wants them. The folder goes
// after the last item is handed over.
class DragState {
 public:
  // `plays` outlives the pull.
  DragState(clipboard::client::Plays& plays, App app, std::uint64_t play, std::uint32_t clip, std::uint64_t total,
            std::size_t items);

  // Moves item `index` of the offer to `dest`; the first call runs the
  // whole pull and the others wait for its one result. The pull's failure
  // text for every call after a failed pull; kFewerItems beyond the items
  // the host sent; move_item's text. Blocking: call it from a plain thread,
  // never a runtime worker (which it refuses).
  std::expected<void, std::string> fetch(std::size_t index, const std::filesystem::path& dest);

  // The number of fetch calls still expected.
  std::size_t remaining() const { return remaining_.load(); }

 private:
  struct Pulled {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> items;
  };
  using Result = std::expected<Pulled, std::string>;
  boost::asio::awaitable<Result> pull_all();
  boost::asio::awaitable<Result> pull_into();

  clipboard::client::Plays& plays_;
  App app_;
  std::uint64_t play_;
  std::uint32_t clip_;
  std::uint64_t total_;
  std::once_flag once_;    // the cell's initialisation
  std::optional<Result> cell_;  // written once under once_, then only read
  std::atomic<std::size_t> remaining_;
};

// ---- the drag-outs of one app ----------------------------------------------------------

// A record of the drag-outs with its leaf lock.
template <class T>
struct Guarded {
  std::mutex mu;  // held for one operation on `value`
  T value{};
};

// The drag-outs of one app: the drag_outs waiting for the host's offer, the
// drag-outs ended locally and not yet reported to the host, the drag-outs a
// DragEnd went out for, and the desktop's local drag source. It keeps the
// watchdogs its local drags' ends start until its close, and outlives the
// local drags' callbacks: the app's drag feature, destroyed after the
// runtime, owns it and closes it before the runtime goes. By then no wait is
// left: each drag_out takes its own out before it returns.
class Drags {
 public:
  // The drag-outs of the plays whose clipboard state `plays` holds; it
  // outlives this.
  explicit Drags(clipboard::client::Plays& plays) : plays_(plays) {}
  ~Drags();
  Drags(const Drags&) = delete;
  Drags& operator=(const Drags&) = delete;

  // From now on a local drag's end does nothing (it would report to the
  // host through the runtime, which is about to go); waits for one that is
  // running, then cancels the watchdogs and waits until each has ended. A
  // drag the closing windows end calls it late. Never on a runtime thread.
  void close();

  // Installs the desktop's local drag source; an empty one ends drag-outs.
  void set_local_drags(LocalDrags drags);

  // The host's DragOffer for a waiting drag_out of (play, seq); one that
  // nobody waits for any more is dropped.
  void on_msg(std::uint64_t play, const wire::data::DragOffer& offer);

  // Removes (play, seq) from the drag-outs ended locally and not yet reported
  // to the host: true for the one caller that then ends it towards the host.
  bool take_unended(std::uint64_t play, std::uint32_t seq);

  // Asks the host of `play` for its drag and starts the local drag of its
  // files: true when it started; false when no drag-out is possible (unknown
  // play, host without "drag-out", no local drag source, view-only), the host
  // offered nothing usable within kOfferWait, or a cancel came meanwhile; a
  // failure text when the play has no data channel ("session not found") or
  // the local drag could not begin.
  boost::asio::awaitable<std::expected<bool, std::string>> drag_out(App app, std::uint64_t play);
  // The UI's end of a local drag: DragEnd once per drag-out, nothing when the
  // watchdog or an earlier call already sent it.
  boost::asio::awaitable<void> drag_out_end(std::uint64_t play, std::uint32_t seq, bool dropped, bool release);
  // Gives up every waiting drag_out, drops a requested local drag and sends
  // DragEnd for the play's latest drag-out when none went out for it yet.
  boost::asio::awaitable<void> drag_out_cancel(std::uint64_t play, bool release);

 private:
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // (play, seq)

  bool claim_end(std::uint64_t play, std::uint32_t seq);
  void drop_wait(std::uint64_t play, std::uint32_t seq);
  void end_now(DataSender tx, std::uint64_t play, std::uint32_t seq);
  boost::asio::awaitable<void> watchdog(clipboard::client::Clock* clock, std::uint64_t play, std::uint32_t seq,
                                        bool dropped, DataSender tx);
  os::LocalDrag local_drag(const App& app, std::uint64_t play, std::uint32_t seq, const DataSender& tx,
                           Checked checked, std::shared_ptr<DragState> state);

  clipboard::client::Plays& plays_;
  std::atomic<std::uint32_t> seq_{0};      // the last drag-out's number
  std::atomic<std::uint32_t> cancels_{0};  // drag_out_cancel calls so far
  Guarded<std::map<std::uint64_t, std::uint32_t>> last_;  // play → its latest drag-out
  // Shared with the local drags' end callbacks, which may outlive this.
  std::shared_ptr<Guarded<bool>> closed_ = std::make_shared<Guarded<bool>>();
  Guarded<std::map<Key, quillory_base::rt::OneshotSender<wire::data::DragOffer>>> waits_;
  Guarded<std::vector<Key>> unended_;
  Guarded<std::set<Key>> ends_;  // one DragEnd per drag-out, whoever sends it
  Guarded<LocalDrags> source_;
  // The watchdogs; last: stopped before the records they use go.
  quillory_base::rt::SharedTaskSet watchdogs_{boost::asio::any_io_executor{}};
};

}  // namespace quillory::dragdrop::client
