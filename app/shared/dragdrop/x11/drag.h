#pragma once

// The drag watch: which files an application on this computer's display is
// dragging now. A thread ("drag-xfixes") counts new owners of XdndSelection
// through XFixes, note_press marks the count at each injected left-button
// press, and drag_files reads the running drag's file list, but only when a
// drag started after that press and some client holds the pointer grab a
// drag source holds.
//
//   drag::note_press();                      // right before a viewer's left press
//   auto paths = drag::drag_files(drops);    // later, on the blocking pool
//
// Thread: any. The counters are plain words: a press racing with a new
// owner may see either count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/dragdrop/x11/drop.h"

namespace quillory::dragdrop::x11::drag {

// How long the drag source has to answer the conversion.
inline constexpr std::chrono::milliseconds kAnswerWait{500};
// PRESS when there is no usable press.
inline constexpr std::uint64_t kNoPress = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::string_view kNoAnswer = "the drag source did not answer";
inline constexpr std::string_view kTooLong = "the file list of the drag is too long";

// Set by the watch thread once XFixes reports owners; never cleared.
extern std::atomic<bool> LIVE;
// New owners of XdndSelection seen so far.
extern std::atomic<std::uint64_t> COUNT;
// COUNT at the last note_press while the watch was live, else kNoPress.
extern std::atomic<std::uint64_t> PRESS;

// Starts the watch thread on the first call of the process; later calls do
// nothing. A thread that cannot be made, a missing display or a missing
// XFixes leaves the watch off for good (drags are still read).
void watch();

// Starts the watch and notes the count for the next drag_files.
void note_press();

// The existing files of the drag running on this display; empty when no
// drag of files runs, when the running drop of `own` (this host's drop
// source) owns the selection, when no new drag began since the last press,
// or when no client grabs the pointer. Errors "no X display", kNoAnswer,
// kTooLong (an INCR answer). Blocking, for up to kAnswerWait.
std::expected<std::vector<std::filesystem::path>, std::string> drag_files(const drop::Source& own);

}  // namespace quillory::dragdrop::x11::drag
