#pragma once

// The share box of every session: the regular files this side offers the
// peer (`mine`) and the list the peer last announced (`theirs`). Lists go to
// the peer as BoxList (on every change, and every kResendEvery while the box
// has been published once); a BoxGet of an item of `mine` starts an ordinary
// file transfer of it; the UI hears of every change as "share-box".
//
//   sharebox::Service boxes(emit, runtime.executor());
//   sharebox::App app{.state = &state, .emit = {}};   // empty emit: the service's
//   auto added = co_await boxes.box_add(app, /*host=*/false, play_id, paths);
//   boxes.on_msg(app, true, sid, msg);       // BoxList and BoxGet of a session
//   boxes.remove(app, true, sid);            // the session ended
//   boxes.stop();                            // the resender and the sends end
//
// The boxes belong to a Service, one per app: the app's is its host
// environment's (auth::HostEnv::shareboxes), which the hosted sessions reach
// and the plays are handed. A box is keyed by (host, id): host true for a
// session this machine hosts (the incoming session id), false for one it
// views (the play id). A box is made by the first operation that needs it;
// snapshot and remove never make one. Item ids in a box are 1, 2, 3, … and
// never handed out twice. The compact JSON of the item list stays within
// kMaxListBytes: an added file that would pass it is left out, with every
// file after it ("skipped"). Paths are never shown to the peer or the UI.
//
// A hosted session whose peer is an account member admitted without full
// access gets no list and no file: sender() gives none for it.
//
// Thread-safety: any thread. A Service's table of boxes is behind one leaf
// mutex, held for short steps only; nothing else (AppState's locks included)
// is taken while it is held. Publishing never waits for room in a session's
// queue (a full queue drops the list; the resender repeats it); box_get
// waits. The tasks (the resender, the file sends answering BoxGet) are the
// Service's; stop() ends them and waits for their end (the app's quit order
// calls it before the runtime goes). Log target quillory_app::sharebox.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory::sharebox {

namespace wire = quillory_core::service::wire;
using DataSender = quillory_base::rt::Sender<wire::DataMsg>;

// The compact JSON of a box's item list stays within this, so every BoxList
// is a small message.
inline constexpr std::size_t kMaxListBytes = 6000;
// Published lists are sent again this often (a list dropped on a full
// queue, or lost, reaches the peer within one period).
inline constexpr std::chrono::seconds kResendEvery{4};

struct Mine {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t id = 0;
  std::filesystem::path path;
};

struct ShareBox {
  std::vector<Mine> mine;
  std::vector<wire::BoxItem> theirs;
  std::uint32_t next_id = 0;  // the last id handed out
  bool published = false;
};

// The UI's view of a box: never a path.
struct BoxView {
  bool host = false;
  std::uint64_t id = 0;
  std::vector<wire::BoxItem> mine;
  std::vector<wire::BoxItem> theirs;
  bool operator==(const BoxView&) const = default;
};
constexpr auto json_shape(json::Tag<BoxView>) {
  return json::record("BoxView", json::req("host", &BoxView::host), json::req("id", &BoxView::id),
                      json::req("mine", &BoxView::mine), json::req("theirs", &BoxView::theirs));
}

// The result of "box_add".
struct AddResult {
  BoxView box;
  std::uint64_t skipped = 0;  // files left out for the size limit
};
constexpr auto json_shape(json::Tag<AddResult>) {
  return json::record("AddResult", json::req("box", &AddResult::box), json::req("skipped", &AddResult::skipped));
}

// What a call of the share box brings of the running app.
struct App {
  state::AppState* state = nullptr;
  // UI events (to every window); empty: the service's.
  std::function<void(std::string_view name, std::string payload_json)> emit;
};

// The session's data sender: for a hosted session the registered one unless
// its peer carries the member mark; for a play its data sender. None when
// there is none.
std::optional<DataSender> sender(const App& app, bool host, std::uint64_t id);

// The item list as the peer sees it.
std::vector<wire::BoxItem> view(const std::vector<Mine>& mine);
// The byte length of the compact JSON array of `items`; max() when it cannot
// be written.
std::size_t encoded_len(const std::vector<wire::BoxItem>& items);

// "box_get": asks the peer for an item of its box. Errors are the texts the
// UI shows.
boost::asio::awaitable<std::expected<void, std::string>> box_get(App app, bool host, std::uint64_t id,
                                                                 std::uint32_t item);

// The share boxes of one app, with the tasks they run. It must outlive
// every call and every task of its own (the app's is dropped after the
// runtime, and stopped before it).
class Service {
 public:
  // UI events of calls without an emit of their own go to `emit` (empty:
  // none); the resender and the sends run on `executor` (empty: none
  // starts), the resender's sleeps on `clock`, which outlives the Service.
  Service(std::function<void(std::string_view name, std::string payload_json)> emit,
          boost::asio::any_io_executor executor,
          quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // Stops (stop()) what is still running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs `f` on the box (made when missing) under the table's lock.
  void with(bool host, std::uint64_t id, const std::function<void(ShareBox&)>& f);

  // The box's view, or an empty one; never makes a box.
  BoxView snapshot(bool host, std::uint64_t id);

  // Sends this side's list to the peer without waiting; marks the box
  // published and starts the resender with the first publication.
  void publish(const App& app, bool host, std::uint64_t id);

  // A BoxList or BoxGet of the session; other messages are ignored.
  void on_msg(const App& app, bool host, std::uint64_t id, const wire::DataMsg& msg);

  // Drops the box of an ended session; "share-box" with empty lists when a
  // box was there.
  void remove(const App& app, bool host, std::uint64_t id);

  // The other three commands. Errors are the texts the UI shows.
  boost::asio::awaitable<std::expected<AddResult, std::string>> box_add(App app, bool host, std::uint64_t id,
                                                                        std::vector<std::string> paths);
  BoxView box_remove(const App& app, bool host, std::uint64_t id, std::uint32_t item);
  BoxView box_state(bool host, std::uint64_t id);

  // Cancels the resender and the running sends and waits until they have
  // ended; none starts afterwards. Idempotent. Blocks: never on one of the
  // executor's own threads.
  void stop();

 private:
  using Key = std::pair<bool, std::uint64_t>;

  void emit_view(const App& app, const BoxView& view);
  void offer(const App& app, bool host, std::uint64_t id, wire::data::BoxList list);
  boost::asio::awaitable<void> resend_loop(App app);
  void spawn(boost::asio::awaitable<void> op, std::string_view name, bool resender);

  std::function<void(std::string_view, std::string)> emit_;
  quillory_base::rt::Clock& clock_;

  std::mutex boxes_mu_;  // a leaf lock: nothing is taken while it is held
  std::map<Key, ShareBox> boxes_;  // guarded by boxes_mu_

  std::atomic<bool> resending_{false};  // the resender was started
  quillory_base::rt::SharedTaskSet tasks_;  // last: dropped first, cancelling what is left
};

}  // namespace quillory::sharebox
