#pragma once

// The per-play debounce of monitor switches: at most one switch of a play
// per kMonitorQuiet. The first choice after a quiet period switches at once;
// choices within kMonitorQuiet of the last switch wait until kMonitorQuiet
// after it, and of the calls waiting for that moment only the newest
// (the one holding the newest generation ticket) switches, to its display.
// One table per app state (AppState::monitor_debounce); an entry lives from
// the first call for a play until forget.
//
//   auto step = state.monitor_debounce.arrive(play_id, display, play::mon_now_ms(clock));
//   if (step.wait) {
//     co_await rt::sleep_for(clock, *step.wait);
//     display = state.monitor_debounce.wake(play_id, step.ticket, play::mon_now_ms(clock));
//   }
//   state.monitor_debounce.forget(play_id);   // the play ended
//
// Thread-safety: any thread. The mutex is held only to read and update one
// entry, never across a sleep or a switch.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quillory::state {

// The shortest spacing of two switches of one play.
inline constexpr std::chrono::milliseconds kMonitorQuiet{400};

// What one call does first: switch now (no wait) or wait `wait` and then
// ask wake with its ticket.
struct MonStep {
  std::optional<std::chrono::milliseconds> wait;
  std::uint64_t ticket = 0;
};

class MonitorDebounce {
 public:
  // The bookkeeping of a call for play `id` and display `display` at
  // `now_ms`: raises the generation; within kMonitorQuiet of the last switch
  // stores the display as pending and answers the wait, otherwise records
  // `now_ms` as the last switch, clears pending and answers no wait (switch
  // now).
  MonStep arrive(std::uint64_t id, std::uint32_t display, std::uint64_t now_ms) {
    std::lock_guard lock(mu_);
    Entry& e = plays_[id];
    e.generation += 1;
    MonStep step{.wait = std::nullopt, .ticket = e.generation};
    const auto quiet = static_cast<std::uint64_t>(kMonitorQuiet.count());
    if (e.last_ms) {
      const std::uint64_t since = now_ms > *e.last_ms ? now_ms - *e.last_ms : 0;
      if (since < quiet) {
        e.pending = display;
        step.wait = std::chrono::milliseconds(quiet - since);
        return step;
      }
    }
    e.last_ms = now_ms;
    e.pending.reset();
    return step;
  }

  // After the wait: the display to switch to, taken out of pending and with
  // `now_ms` recorded as the last switch; none when the entry is gone, a
  // later call took over (another ticket) or nothing is pending.
  std::optional<std::uint32_t> wake(std::uint64_t id, std::uint64_t ticket, std::uint64_t now_ms) {
    std::lock_guard lock(mu_);
    auto it = plays_.find(id);
    if (it == plays_.end() || it->second.generation != ticket) return std::nullopt;
    auto display = std::exchange(it->second.pending, std::nullopt);
    if (display) it->second.last_ms = now_ms;
    return display;
  }

  // Removes the play's entry, if it has one. Called when a play stops.
  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    plays_.erase(id);
  }

 private:
  // The debounce state of one play.
  struct Entry {
    std::optional<std::uint64_t> last_ms;  // when the last switch was performed (mon_now_ms)
    std::optional<std::uint32_t> pending;  // the display a waiting call will switch to
    std::uint64_t generation = 0;          // raised by every call; a waiter switches only with the newest
  };

  std::mutex mu_;
  std::map<std::uint64_t, Entry> plays_;  // guarded by mu_
};

}  // namespace quillory::state
