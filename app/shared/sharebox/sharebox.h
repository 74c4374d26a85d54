#pragma once

// The share box of every session: the regular files this side offers the
// peer (`mine`) and the list the peer last announced (`theirs`). Lists go to
// the peer as BoxList (on every change, and every kResendEvery while the box
// has been published once); a BoxGet of an item of `mine` starts an ordinary
// file transfer of it; the UI hears of every change as "share-box".
//
//   sharebox::App app{.state = &state, .emit = emit, .executor = ex};
//   auto added = co_await sharebox::box_add(app, /*host=*/false, play_id, paths);
//   sharebox::on_msg(app, true, sid, msg);       // BoxList and BoxGet of a session
//   sharebox::remove(app, true, sid);            // the session ended
//
// A box is keyed by (host, id): host true for a session this machine hosts
// (the incoming session id), false for one it views (the play id). A box is
// made by the first operation that needs it; snapshot and remove never make
// one. Item ids in a box are 1, 2, 3, … and never handed out twice. The
// compact JSON of the item list stays within kMaxListBytes: an added file
// that would pass it is left out, with every file after it ("skipped").
// Paths are never shown to the peer or the UI.
//
// A hosted session whose peer is an account member admitted without full
// access gets no list and no file: sender() gives none for it.
//
// Thread-safety: any thread. The table of boxes is behind one leaf mutex,
// held for short steps only; nothing else (AppState's locks included) is
// taken while it is held. Publishing never waits for room in a session's
// queue (a full queue drops the list; the resender repeats it); box_get
// waits. Tasks (the resender, the file sends answering BoxGet) are owned
// here; shut_down() ends them (the app's quit order calls it before the
// runtime goes). Log target quillory_app::sharebox.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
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
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory::sharebox {

namespace wire = quillory_core::service::wire;
namespace json = quillory_base::json;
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

// What the share box needs of the running app.
struct App {
  state::AppState* state = nullptr;
  // UI events (to every window); empty: the sink installed with
  // install_events, else none.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  boost::asio::any_io_executor executor;  // for the resender and the file sends; empty: the installed one
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();  // the resender's; outlives it
};

// The session's data sender: for a hosted session the registered one unless
// its peer carries the member mark; for a play its data sender. None when
// there is none.
std::optional<DataSender> sender(const App& app, bool host, std::uint64_t id);

// Runs `f` on the box (made when missing) under the table's lock.
void with(bool host, std::uint64_t id, const std::function<void(ShareBox&)>& f);

// The box's view, or an empty one; never makes a box.
BoxView snapshot(bool host, std::uint64_t id);

// The item list as the peer sees it.
std::vector<wire::BoxItem> view(const std::vector<Mine>& mine);
// The byte length of the compact JSON array of `items`; max() when it cannot
// be written.
std::size_t encoded_len(const std::vector<wire::BoxItem>& items);

// Sends this side's list to the peer without waiting; marks the box
// published and starts the resender with the first publication.
void publish(const App& app, bool host, std::uint64_t id);

// A BoxList or BoxGet of the session; other messages are ignored.
void on_msg(const App& app, bool host, std::uint64_t id, const wire::DataMsg& msg);

// Drops the box of an ended session; "share-box" with empty lists when a box
// was there.
void remove(const App& app, bool host, std::uint64_t id);

// The four commands. Errors are the texts the UI shows.
boost::asio::awaitable<std::expected<AddResult, std::string>> box_add(App app, bool host, std::uint64_t id,
                                                                      std::vector<std::string> paths);
BoxView box_remove(const App& app, bool host, std::uint64_t id, std::uint32_t item);
boost::asio::awaitable<std::expected<void, std::string>> box_get(App app, bool host, std::uint64_t id,
                                                                 std::uint32_t item);
BoxView box_state(bool host, std::uint64_t id);

// The app's UI events and runtime, for callers that have neither of their
// own (the host's session teardown, the viewer's play loop): an App with an
// empty emit or executor uses these. Installed once at start-up.
void install(std::function<void(std::string_view name, std::string payload_json)> emit,
             boost::asio::any_io_executor executor);

// Ends the resender and the running sends.
void shut_down();

}  // namespace quillory::sharebox
