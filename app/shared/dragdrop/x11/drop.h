#pragma once

// The source side of one XDND drop on this computer's display: the files of
// a list of local paths are dropped on the XDND-aware window under the
// pointer, as a file manager would drag them there. Nothing moves the pointer
// here; the caller puts it at the drop point first.
//
//   drop::Source source;                    // the host's: its clipboard service's
//   auto took = source.drop_files({"/home/u/drops/clip-1a2b3c4d/a.txt"});
//   if (!took) log(took.error()); else if (!*took) { /* nobody took them */ }
//
// One drop of a Source runs at a time; each uses a connection, source window
// and server time of its own.
// Thread: any; drop_files blocks for up to kAcceptWait + kFinishWait, plus
// the wait for the Source's running drop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::dragdrop::x11::conn {
class Conn;
}

namespace quillory::dragdrop::x11::drop {

using conn::Conn;

// The XDND version this source speaks; a target's higher version is met at
// this one, and targets below kMinVersion are passed over.
inline constexpr std::uint32_t kVersion = 5;
inline constexpr std::uint32_t kMinVersion = 3;
// How long the target has to accept after the first XdndPosition.
inline constexpr std::chrono::seconds kAcceptWait{2};
// After a refusal the position is sent once more this much later, for
// targets that decide on a second look.
inline constexpr std::chrono::milliseconds kRepeatAfter{200};
// How long the target has to finish after XdndDrop.
inline constexpr std::chrono::seconds kFinishWait{5};
// How deep below the root the pointer's window is looked for.
inline constexpr int kMaxDepth = 64;

inline constexpr std::string_view kNoDisplay = "no X display";
inline constexpr std::string_view kNoSelection = "the X server did not give us the drag selection";
inline constexpr std::string_view kNotEnded = "the drop on this computer did not end";

// Where a drop goes: the window under the pointer, the window its messages
// go to (itself or its XDND proxy), and its XDND version.
struct Target {
  std::uint32_t window = 0;
  std::uint32_t receiver = 0;
  std::uint32_t version = 0;
  bool operator==(const Target&) const = default;
};

// `window` as a drop target: through its XdndProxy when that proxy names
// itself (the proxy's XdndAware decides then, alone), else by its own
// XdndAware. Nothing below kMinVersion.
std::optional<Target> target_of(const Conn& conn, std::uint32_t xdnd_aware, std::uint32_t xdnd_proxy,
                                std::uint32_t window);

// The XDND drop source of one host: its drops, one at a time, and the
// source window of the running one, which the drag watch reads so that the
// host's own drop is not taken for a user's drag (drag::Watch::drag_files).
// The display has one XdndSelection: a second Source in the process would
// take it from this one's running drop, so a process that drops has one (the
// host's is its clipboard service's). It must outlive every drop_files and
// drag_files call made with it.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Drops `paths` on the window under the pointer, once this Source's
  // running drop has ended: true when it took them (or asked for them and
  // never finished), false when no window there is XDND-aware or none
  // accepted in time. Errors kNoDisplay, kNoSelection, kNotEnded. Blocking.
  std::expected<bool, std::string> drop_files(const std::vector<std::filesystem::path>& paths);

  // The source window of the running drop while it owns XdndSelection,
  // else 0. Any thread; a plain word, so a drop that starts or ends meanwhile
  // may show either way.
  std::uint32_t window() const { return window_.load(); }

 private:
  std::mutex one_drop_;  // held for the whole of drop_files
  std::atomic<std::uint32_t> window_{0};
};

}  // namespace quillory::dragdrop::x11::drop
