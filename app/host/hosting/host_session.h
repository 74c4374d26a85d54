#pragma once

// Two small helpers of a hosted session's teardown.
//
//   switch (host_session::remove_active(state.connections, sid, same_peer)) {
//     case 2: …  // sid was not there
//     case 1: …  // removed; no other entry passes the test
//     case 0: …  // removed; another entry passes it
//   }
//   host_session::ExitNotice<events::SessionEvent> notice;
//   notice.detach(event);          // once; a second call is a bug (asserted, else ignored)
//   if (auto e = notice.take()) emit(*e);
//
// Plain helpers; the caller holds the table's lock.

#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillory::host::host_session {

// Removes the entry of `sid` from `table`: 2 when there was none, 0 when
// another entry passing `still_active` remains, 1 when none does.
template <class Map, class Test>
int remove_active(Map& table, std::uint64_t sid, Test still_active) {
  auto it = table.find(sid);
  if (it == table.end()) return 2;
  table.erase(it);
  for (const auto& [key, record] : table)
    if (still_active(record)) return 0;
  return 1;
}

// The pending end-of-session event and whether the session was detached.
template <class Event>
class ExitNotice {
 public:
  // Stores `event` (none: nothing to announce) and marks the notice detached.
  // A second call is a programming error: asserted in debug builds, ignored otherwise.
  void detach(std::optional<Event> event) {
    assert(!detached_ && "session already detached");
    if (detached_) return;
    detached_ = true;
    event_ = std::move(event);
  }
  bool detached() const { return detached_; }
  // The stored event, once.
  std::optional<Event> take() { return std::exchange(event_, std::nullopt); }

 private:
  std::optional<Event> event_;
  bool detached_ = false;
};

}  // namespace quillory::host::host_session
