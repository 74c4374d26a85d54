#pragma once

// One incoming connection on the host side, as AppState::connections keeps
// it from admission to teardown, and its stream mode.
//
//   auto info = ConnInfo::admitted(label, decision.view_only, no_files);
//   { std::lock_guard lock(state.connections_mu); state.connections.emplace(sid, info); }
//
//   std::shared_ptr<rt::Notify> wake;
//   { std::lock_guard lock(state.connections_mu);
//     auto& c = state.connections.at(sid);
//     if (c.set_view_only(true)) wake = c.changed; }
//   if (wake) wake->notify_one();                 // after the unlock
//
// Plain record; reached under AppState::connections_mu.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/rt/sync.h"
#include "base/short_names.h"

namespace quillory::state {

// The stream mode of a session; the numbers are fixed.
enum class ConnMode : std::uint8_t { Remote = 0, Game = 1 };
constexpr auto json_shape(json::Tag<ConnMode>) {
  return json::names("ConnMode", json::name(ConnMode::Remote, "remote"), json::name(ConnMode::Game, "game"));
}

struct ConnInfo {
  // How logs, events and tables name the viewer.
  std::string peer;
  // Woken whenever the session's rights change, so its policy watch sends
  // the new policy at once.
  std::shared_ptr<quillory_base::rt::Notify> changed = std::make_shared<quillory_base::rt::Notify>();
  // Admission time, milliseconds since the Unix epoch; 0 for a clock before it.
  std::uint64_t since_ms = 0;
  // Policy revision: 1 at admission, one more for every real change of
  // view_only, saturating.
  std::uint64_t revision = 1;
  ConnMode mode = ConnMode::Remote;
  bool view_only = false;
  bool no_files = false;

  // The entry of a session just admitted, stamped with `now`.
  static ConnInfo admitted(std::string peer, bool view_only, bool no_files,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Stores `on`; when that changes view_only, raises the revision (staying at
  // the maximum once there) and returns true, so the caller wakes `changed`
  // after releasing the connections lock. Setting the current value changes
  // nothing and returns false.
  bool set_view_only(bool on);
};

}  // namespace quillory::state
