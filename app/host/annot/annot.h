#pragma once

// Screen annotations: a viewer draws on the picture of a host's screen and
// the host shows the strokes on the real screen, in one borderless,
// transparent, click-through window per streamed display ("annot-overlay-<n>")
// whose page paints them.
//
//   // viewer: the command "annot_send" queues the UI's message on the play's data channel
//   annot::annot_send(state, play_id, msg);                   // or "session not found"
//
//   // host: one Service, its host environment's (auth::HostEnv::annotations);
//   // per admitted session (data_handlers.cc, incoming.cc):
//   annot::Service& annots = host_env.annotations();
//   table.on_annot = annots.make_handler(annot::AppHandle{&app, runtime.executor()}, sid, peer, state);
//   annots.on_stream(sid, request);                           // before each stream starts
//   annots.end_session(sid);                                  // in the session's clean-up
//
// A Service's annotation state (store.h's stroke store, each session's
// target and label, the ticker flags) sits behind its mutex, held only for
// short steps and never across a wait. The ticker `watch`, one task at a
// time, runs every kTick while any session has strokes: it ages
// the strokes, and on a change or every kRefresh it tells every window the
// list of sessions with strokes ("annot-sessions") and each overlay the inks
// of its display ("annot-ink", to that window only), opening, moving and
// closing overlays as the displays in use and their bounds change. Window
// work runs on the GTK main thread as posted jobs; display bounds come from
// xrandr on the blocking pool, cached for kBoundsCache. On a screen without a
// compositor an overlay cannot be transparent: it is shaped to its ink at
// every refresh instead (shape_window).
//
// Owners: the Service holds its ticker tasks; stop() ends them and waits
// (the annotations feature calls it at the app's quit, before the runtime
// goes), and so does dropping it. The overlay windows belong to the shell;
// the ticker closes them when it stops.
//
// Lock order: the Service's ticker mutex, then its state mutex (both plain
// std::mutex), then the peer-name table of AppState (peer_profiles_mu) for a
// label; nothing is taken inside the latter.
// Thread-safety: every member may be called from any thread; the window
// operations post their GTK work to the main thread and never wait for it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/host/annot/store.h"
#include "app/shared/state/state.h"
#include "base/rt/clock.h"
#include "base/rt/shared_task_set.h"

namespace quillory::shell {
class App;
}

namespace quillory::annot {

// The ticker sleeps this long between ticks while strokes exist.
inline constexpr std::chrono::milliseconds kTick{33};
// Without a change the overlays are refreshed this often anyway (a page that
// loaded late gets its inks, fade timers advance).
inline constexpr std::chrono::milliseconds kRefresh{750};
// Display bounds are re-read at most this often while in use.
inline constexpr std::chrono::seconds kBoundsCache{3};
// Every window whose label begins so is an overlay.
inline constexpr char kOverlayPrefix[] = "annot-overlay-";
// Set in the overlay's page before its scripts run: the web UI shows its overlay page.
inline constexpr char kOverlayScript[] = "window.__ANNOT_OVERLAY__=true;";
// The overlay's inner size before it is placed (logical pixels).
inline constexpr int kInitialWidth = 400;
inline constexpr int kInitialHeight = 300;

// "annot-overlay-<n>".
std::string overlay_label(std::uint32_t display);

// ---- messages from the web UI -----------------------------------------------------

// The UI's forms of the four annotation messages: field for field the session
// messages of the same names, read more strictly (every field required but
// AnnotStroke's `done` and `chunks`).
namespace msg {
struct AnnotStroke : wire::data::AnnotStroke {};
struct AnnotUndo : wire::data::AnnotUndo {};
struct AnnotClear : wire::data::AnnotClear {};
struct AnnotFade : wire::data::AnnotFade {};

// The members are the session message's; the template arguments name the
// derived type, so that these shapes are this type's own.
constexpr auto json_shape(json::Tag<AnnotStroke>) {
  using S = AnnotStroke;
  return json::record(
      "AnnotStroke", json::req<S, std::uint32_t>("id", &S::id),
      json::req<S, std::uint32_t>("color", &S::color), json::req<S, std::uint16_t>("width", &S::width),
      json::req<S, std::uint8_t>("tool", &S::tool), json::req<S, std::uint16_t>("chunk", &S::chunk),
      json::def<S, bool>("done", &S::done), json::def<S, std::uint16_t>("chunks", &S::chunks),
      json::req<S, std::vector<std::uint16_t>>("pts", &S::pts));
}
constexpr auto json_shape(json::Tag<AnnotUndo>) {
  return json::record("AnnotUndo", json::req<AnnotUndo, std::uint32_t>("id", &AnnotUndo::id));
}
constexpr auto json_shape(json::Tag<AnnotClear>) {
  return json::record("AnnotClear", json::req<AnnotClear, std::uint32_t>("upto", &AnnotClear::upto));
}
constexpr auto json_shape(json::Tag<AnnotFade>) { return json::value<AnnotFade, bool>(&AnnotFade::on); }
}  // namespace msg

// One of them, externally tagged: {"AnnotStroke": {…}}, {"AnnotUndo": {"id": 3}},
// {"AnnotClear": {"upto": 9}}, {"AnnotFade": true}. Unknown members are
// skipped; a repeated one makes the whole message invalid.
struct AnnotMsg : std::variant<msg::AnnotStroke, msg::AnnotUndo, msg::AnnotClear, msg::AnnotFade> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<AnnotMsg>) {
  return json::variants<AnnotMsg>(
      "AnnotMsg", json::alt<msg::AnnotStroke>("AnnotStroke"), json::alt<msg::AnnotUndo>("AnnotUndo"),
      json::alt<msg::AnnotClear>("AnnotClear"), json::alt<msg::AnnotFade>("AnnotFade"));
}

// The session message of the same name and field values.
wire::DataMsg to_data(const AnnotMsg& m);

// The viewer's "annot_send": offers the message to play `play_id`'s data
// channel without waiting (a full or closed channel drops it, and that is
// still success). Fails only with the text of err.session ("session not
// found") when there is no such play.
std::expected<void, std::string> annot_send(state::AppState& state, std::uint64_t play_id, const AnnotMsg& m);

// ---- the shared state ---------------------------------------------------------------

// What a hosted session streams: a display by its index, or a single window.
// Only a display gets an overlay.
struct Display {
  std::uint32_t index = 0;
  bool operator==(const Display&) const = default;
};
struct Window {
  bool operator==(const Window&) const = default;
};
using Target = std::variant<Display, Window>;

// A display's rectangle in physical pixels.
struct Bounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

// The payload of "annot-ink": the inks of the sessions that stream one
// display, in ascending session id.
struct OverlayPayload {
  std::vector<InkView> inks;
};
constexpr auto json_shape(json::Tag<OverlayPayload>) {
  return json::record("OverlayPayload", json::req("inks", &OverlayPayload::inks));
}

struct Annot {
  store::Store store;
  std::unordered_map<std::uint64_t, Target> targets;
  std::unordered_map<std::uint64_t, std::string> labels;  // shown beside each session's ink
  bool running = false;                                   // a ticker loops
  bool dirty = false;                                     // the overlays want a refresh at the next tick
  std::uint64_t ticker = 0;  // the number of the ticker that loops (or last looped)
};

// ---- the host's hooks ---------------------------------------------------------------

// What the ticker needs of the application: the shell (windows, events, the
// main thread), where it runs, and its clock. Without a shell no ticker runs
// (the strokes are still checked and kept).
struct AppHandle {
  shell::App* app = nullptr;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
};

// The annotations of one host: its state and its ticker. It must outlive
// the sessions' handlers and the commands that reach it; the app's is its
// host environment's, dropped after the runtime.
class Service {
 public:
  Service() = default;
  // stop(). Not on a runtime thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs `step` on the annotation state under its mutex. `step` must be
  // short and must not wait, post to the main thread and wait, or call back
  // into this Service.
  void with(const std::function<void(Annot&)>& step);

  // The handler of one hosted session's AnnotStroke, AnnotUndo, AnnotClear
  // and AnnotFade: applies each to the store at the clock's time; on a
  // change stores the session's label (the name the viewer announced in the
  // peer-name table, else `peer` itself), marks the state dirty and starts
  // the ticker if none loops. Nothing goes back to the viewer. It refers to
  // this Service and to `state`.
  std::function<void(wire::DataMsg)> make_handler(AppHandle app, std::uint64_t sid, std::string peer,
                                                  state::AppState& state);

  // Every StartStream of a hosted session, before the stream starts: its
  // target becomes Window when the request names one, else Display of its
  // display_idx; dirty when that is new or different.
  void on_stream(std::uint64_t sid, const wire::StreamReq& request);

  // The end of a hosted session: its target, label and ink go; dirty when
  // the ink held strokes.
  void end_session(std::uint64_t sid);

  // "annot_sessions": the hosted sessions whose ink holds strokes, ascending.
  std::vector<std::uint64_t> annot_sessions();

  // "annot_clear_session": the host clears the session's ink (its ids so far
  // stay refused); dirty when strokes went. An unknown id does nothing.
  void annot_clear_session(std::uint64_t sid);

  // Ends the ticker and waits for it; no ticker starts afterwards (strokes
  // are still checked and kept). For the app's quit, before the runtime
  // goes. Not on a runtime thread.
  void stop();

 private:
  void start_ticker(const AppHandle& app, std::uint64_t number);

  std::mutex mu_;
  Annot annot_;  // guarded by mu_
  // The ticker tasks, started on the executor of the app they draw for;
  // ended ones are dropped at the next start. Started outside mu_: a ticker
  // spawned from a runtime worker runs at once up to its first wait, and
  // takes mu_ on the way.
  quillory_base::rt::SharedTaskSet tickers_{boost::asio::any_io_executor{}};
};

// ---- the ticker and the windows -------------------------------------------------------

// The ticker: loops until a tick finds no session with strokes, then closes
// every overlay and, when it had sent a non-empty list, sends
// "annot-sessions" with []. Started by make_handler; `ticker` is its number.
// `service` owns the task and outlives it.
boost::asio::awaitable<void> watch(Service& service, AppHandle app, std::uint64_t ticker);

// Display `n`'s bounds: entry n of the host's display list (xrandr, primary
// first; empty on Wayland or when xrandr fails, run on the blocking pool),
// else the shell's primary monitor in physical pixels; none when neither
// exists.
boost::asio::awaitable<std::optional<Bounds>> screen_bounds(shell::App& app, std::uint32_t n);

// Posts the making of overlay `label` at `bounds`, unless a window with that
// label exists when the job runs. A failure is logged ("annotation overlay
// window failed to open") and retried by the next refresh.
void open(shell::App& app, const std::string& label, const Bounds& bounds);
// Posts place_window for the window `label`, if it exists then.
void place(shell::App& app, const std::string& label, const Bounds& bounds);
// Main thread: moves the window to `bounds` (physical pixels, divided by the
// window's scale factor for GTK) and sizes it there, as its size request and
// its size. Nothing without such a window.
void place_window(shell::App& app, const std::string& label, const Bounds& bounds);
// Posts one job that asks every overlay whose label is not in `keep` to close.
void close_all(shell::App& app, std::set<std::string> keep);
// Posts shape_window for the window `label`, if it exists then.
void shape(shell::App& app, const std::string& label, const Bounds& bounds, std::vector<InkView> inks);
// Main thread: without a compositor (shell::see_through is false) limits the
// window, sized for `bounds` as place_window sizes it, to what its page paints
// of `inks` (mask.h), so that the desktop around the ink stays visible; while
// that is nothing the window is unmapped, and mapped again once there is ink
// to show. With a compositor nothing: the window is clear around its ink.
// Nothing without such a window.
void shape_window(shell::App& app, const std::string& label, const Bounds& bounds,
                  const std::vector<InkView>& inks);

}  // namespace quillory::annot
