#pragma once

// The per-play debounce of monitor switches: at most one switch of a play
// per kMonitorQuiet. The first choice after a quiet period switches at once;
// choices within kMonitorQuiet of the last switch wait until kMonitorQuiet
// after it, and of the calls waiting for that moment only the newest
// (the one holding the newest generation ticket) switches, to its display.
//
//   auto step = play::mon_arrive(play_id, display, play::mon_now_ms(clock));
//   if (step.wait) {
//     co_await rt::sleep_for(clock, *step.wait);
//     display = play::mon_wake(play_id, step.ticket, play::mon_now_ms(clock));
//   }
//   play::forget_monitor_debounce(play_id);   // the play ended
//
// Thread-safety: any thread. MON_STATE's mutex is held only to read and
// update one entry, never across a sleep or a switch.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/rt/clock.h"

namespace quillory::play {

// The shortest spacing of two switches of one play.
inline constexpr std::chrono::milliseconds kMonitorQuiet{400};

// The debounce state of one play.
struct MonDebounce {
  std::optional<std::uint64_t> last_ms;  // when the last switch was performed (mon_now_ms)
  std::optional<std::uint32_t> pending;  // the display a waiting call will switch to
  std::uint64_t generation = 0;          // raised by every call; a waiter switches only with the newest
};

struct MonState {
  std::mutex mu;
  std::optional<std::map<std::uint64_t, MonDebounce>> map;  // guarded by mu; made on first use
};

// The process-wide debounce table; an entry lives from the first call for a
// play until forget_monitor_debounce.
extern MonState MON_STATE;

// Milliseconds of `clock` since a process-wide start instant fixed by the
// first call (0 for a time before it).
std::uint64_t mon_now_ms(const quillory_base::rt::Clock& clock);

// What one call does first: switch now (no wait) or wait `wait` and then
// ask mon_wake with its ticket.
struct MonStep {
  std::optional<std::chrono::milliseconds> wait;
  std::uint64_t ticket = 0;
};

// The bookkeeping of a call for play `id` and display `display` at `now_ms`:
// raises the generation; within kMonitorQuiet of the last switch stores the
// display as pending and answers the wait, otherwise records `now_ms` as
// the last switch, clears pending and answers no wait (switch now).
MonStep mon_arrive(std::uint64_t id, std::uint32_t display, std::uint64_t now_ms);

// After the wait: the display to switch to, taken out of pending and with
// `now_ms` recorded as the last switch; none when the entry is gone, a
// later call took over (another ticket) or nothing is pending.
std::optional<std::uint32_t> mon_wake(std::uint64_t id, std::uint64_t ticket, std::uint64_t now_ms);

// Removes the play's entry, if the table exists. Called when a play stops.
void forget_monitor_debounce(std::uint64_t id);

}  // namespace quillory::play
