#pragma once

// The agent badge: the small always-on-top window in the bottom-right corner
// of the primary monitor that tells the person at this computer that an AI
// agent works on it. It opens when a tool starts, says "working" while tools
// run and for kStoppedAfter after the last one ended, then "stopped", and
// closes kHiddenAfter after the last one ended. A running local UI task
// counts as a tool and grows the badge into a panel that takes the pointer.
//
//   badge::Badge badge({.app = &app, .executor = ex, .local_task = [] { return …; }});  // the agent feature's
//   { badge::Busy busy(&badge); run_the_tool(); }   // the countdown starts at the guard's end
//   badge.hide();                                   // AI agent control went off
//   badge.stop();                                   // at quit: the watch ends
//
// A Badge without an app or an executor only keeps its activity record (no
// window).
//
// Thread-safety: busy(), the Busy drop and hide() from any thread, never
// blocking and safe under the account lock; the activity record has one leaf
// mutex. stop() and the destructor on a thread that is not the runtime's.
// Every window operation runs on the GTK main thread (show posts it there;
// open and fix_gtk_size must be called there).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}

namespace quillory::agent::badge {

inline constexpr std::string_view kLabel = "agent-badge";
inline constexpr std::string_view kEvent = "agent-badge";
// After the last tool: "working" this long, then "stopped" until it closes.
inline constexpr std::chrono::seconds kStoppedAfter{8};
inline constexpr std::chrono::seconds kHiddenAfter{45};
// How often the watch looks at the activity and at the local UI task.
inline constexpr std::chrono::milliseconds kWatchEvery{500};
// Logical sizes: the compact badge, and the panel of a local UI task.
inline constexpr int kBadgeSize = 44;
inline constexpr int kPanelWidth = 320;
inline constexpr int kPanelHeight = 64;
// Gap to the primary monitor's right and bottom edges, logical pixels.
inline constexpr int kMargin = 10;

enum class BadgeState { Working, Stopped, Hidden };
// "working", "stopped", "hidden".
std::string_view text(BadgeState s);

// What the badge reaches of the running app.
struct Handle {
  // None: no window is ever made.
  shell::App* app = nullptr;
  // Where the watch runs; none: no watch.
  boost::asio::any_io_executor executor;
  rt::Clock* clock = &rt::system_clock();
  // Whether a local UI task runs (ui_tasks::local_status is not null).
  std::function<bool()> local_task;
};

class Badge;

// Keeps the badge working while held (a tool, a step, a shell command or a
// transfer runs); its end stamps the time the countdown starts from.
// Move-only.
class Busy {
 public:
  // One more running tool of `badge`; starts the watch when it is not
  // running. None: a guard of nothing.
  explicit Busy(Badge* badge);
  Busy(Busy&& other) noexcept : badge_(std::exchange(other.badge_, nullptr)) {}
  Busy& operator=(Busy&&) = delete;
  ~Busy();

 private:
  Badge* badge_;
};

// The badge of one owner (the agent feature): its activity record (ACTIVITY)
// and the watch that shows it.
class Badge {
 public:
  explicit Badge(Handle handle = {});
  // stop().
  ~Badge();
  Badge(const Badge&) = delete;
  Badge& operator=(const Badge&) = delete;

  // Busy(this).
  Busy busy() { return Busy(this); }

  // Forgets when the last tool ended: with nothing running the badge closes
  // at the next tick; a running tool keeps it working and starts the
  // countdown when it ends.
  void hide();

  // The badge's state now. For hidden: posts the window's close, ends the
  // watch's turn (the next busy() starts a new one) and gives none.
  std::optional<BadgeState> tick();

  // The background task between the first busy() and the badge's closing:
  // ticks every kWatchEvery, showing a change of state or of the local task.
  boost::asio::awaitable<void> watch();

  // Cancels the watch and waits for its end; busy() starts none after it.
  // The window is left as it is. Once or more.
  void stop();

  // How often hide() was called.
  std::size_t hidden() const { return hide_calls_.load(); }
  // The busy guards held now.
  std::size_t busy_now() const;

 private:
  friend class Busy;
  void start_tool();
  void end_tool();

  const Handle handle_;
  // ACTIVITY: the running tools, when the last one ended, and whether a
  // watch runs. One leaf mutex, held for short updates only.
  mutable std::mutex mu_;
  std::size_t running_ = 0;                             // guarded by mu_
  std::optional<rt::Clock::time_point> last_finished_;  // guarded by mu_
  bool watching_ = false;                               // guarded by mu_
  std::atomic<std::size_t> hide_calls_{0};
  // Guards the watch's start and stop; taken before mu_.
  std::mutex watch_mu_;
  bool stopped_ = false;                   // guarded by watch_mu_
  std::optional<rt::Task<void>> watch_;    // last: guarded by watch_mu_
};

// Posts the window work for `state` (and whether a local UI task runs now)
// to the main thread; a failed post is ignored.
void show(const Handle& handle, BadgeState state);

// Main thread. Builds the badge window hidden with its page state in
// window.__AGENT_BADGE__, then sizes, places and shows it. A failed build is
// logged ("agent badge window failed to open").
void open(shell::App& app, BadgeState state, bool local_task);

// Main thread. Sizes the native window for `local_task`, places it at the
// primary monitor's bottom right and shows it.
void fix_gtk_size(shell::App& app, bool local_task);

}  // namespace quillory::agent::badge
