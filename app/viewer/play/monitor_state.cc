#include "app/viewer/play/monitor_state.h"

#include <utility>

namespace quillory::play {

MonState MON_STATE;

std::uint64_t mon_now_ms(const quillory_base::rt::Clock& clock) {
  using namespace std::chrono;
  static const quillory_base::rt::Clock::time_point start = clock.now();
  const auto now = clock.now();
  if (now <= start) return 0;
  const auto since = now - start;
  const auto whole = duration_cast<seconds>(since);
  const auto sub = duration_cast<nanoseconds>(since - whole);
  return static_cast<std::uint64_t>(whole.count()) * 1000 + static_cast<std::uint64_t>(sub.count()) / 1'000'000;
}

MonStep mon_arrive(std::uint64_t id, std::uint32_t display, std::uint64_t now_ms) {
  std::lock_guard lock(MON_STATE.mu);
  if (!MON_STATE.map) MON_STATE.map.emplace();
  MonDebounce& e = (*MON_STATE.map)[id];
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

std::optional<std::uint32_t> mon_wake(std::uint64_t id, std::uint64_t ticket, std::uint64_t now_ms) {
  std::lock_guard lock(MON_STATE.mu);
  if (!MON_STATE.map) return std::nullopt;
  auto it = MON_STATE.map->find(id);
  if (it == MON_STATE.map->end() || it->second.generation != ticket) return std::nullopt;
  auto display = std::exchange(it->second.pending, std::nullopt);
  if (display) it->second.last_ms = now_ms;
  return display;
}

void forget_monitor_debounce(std::uint64_t id) {
  std::lock_guard lock(MON_STATE.mu);
  if (MON_STATE.map) MON_STATE.map->erase(id);
}

}  // namespace quillory::play
