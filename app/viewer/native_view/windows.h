#pragma once

// Which plays have a session window of their own, and which of those windows
// are closing: the DETACHED and CLOSING tables that the session windows keep
// (app/viewer/session_windows/session_windows.h, whose SessionWindows owns one
// and also names these answers in its own namespace), and the answers other
// code asks of them, such as the window a play's native view belongs in.
//
//   native_view::windows::Windows windows;
//   windows.owner(7);   // "session-7" while play 7 is detached, else "main"
//   windows.any();      // some play is detached
//
// Thread-safety: any thread; each table's mutex is held for one lookup,
// insert or removal, never two tables at once and never across a wait.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::native_view::windows {

inline constexpr std::string_view kLabelPrefix = "session-";

// "session-<id>".
std::string label_of(std::uint64_t id);

// The tables, held by the session windows' owner (or a test); whoever is
// handed them is dropped before it, and so is every task that uses them.
class Windows {
 public:
  Windows() = default;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // True when some play is detached.
  bool any() const;
  // The label of the window that shows play `id`.
  std::string owner(std::uint64_t id) const;

  // DETACHED: the detached plays with the payload the UI gave.
  bool is_detached(std::uint64_t id) const;
  std::optional<json::Value> detached_payload(std::uint64_t id) const;
  // Stores (or replaces) the payload of `id`.
  void store_detached(std::uint64_t id, json::Value payload);
  // Removes and returns the payload of `id`; none when it was not detached.
  std::optional<json::Value> take_detached(std::uint64_t id);

  // CLOSING: the plays whose window is being closed.
  // Adds `id`; false when it was there already.
  bool mark_closing(std::uint64_t id);
  void unmark_closing(std::uint64_t id);
  bool is_closing(std::uint64_t id) const;

 private:
  mutable std::mutex detached_mu_;
  std::map<std::uint64_t, json::Value> detached_;  // guarded by detached_mu_
  mutable std::mutex closing_mu_;
  std::set<std::uint64_t> closing_;  // guarded by closing_mu_
};

}  // namespace quillory::native_view::windows
