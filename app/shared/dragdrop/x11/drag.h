#pragma once

// The drag watch: which files an application on this computer's display is
// dragging now. A Watch's thread ("drag-xfixes") counts new owners of
// XdndSelection through XFixes, note_press marks the count at each injected
// left-button press, and drag_files reads the running drag's file list, but
// only when a drag started after that press and some client holds the
// pointer grab a drag source holds.
//
//   drag::Watch watch;                             // the host's: its clipboard service's
//   watch.note_press();                            // right before a viewer's left press
//   auto paths = watch.drag_files(drops);          // later, on the blocking pool
//
// Thread: any. The counters are plain words: a press racing with a new
// owner may see either count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/dragdrop/x11/drop.h"
#include "base/rt/thread.h"

namespace quillory::dragdrop::x11::drag {

// How long the drag source has to answer the conversion.
inline constexpr std::chrono::milliseconds kAnswerWait{500};
// press() when there is no usable press.
inline constexpr std::uint64_t kNoPress = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::string_view kNoAnswer = "the drag source did not answer";
inline constexpr std::string_view kTooLong = "the file list of the drag is too long";

// One host's watch of the display's drags. Each Watch counts on a connection
// of its own (XFixes tells every connection that asks, so nothing of it is
// shared by the process); dropping it stops and joins its thread.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Starts the watch thread on the first call; later calls do nothing. A
  // thread that cannot be made, a missing display or a missing XFixes
  // leaves the watch off for good (drags are still read).
  void start();

  // Starts the watch and notes the count for the next drag_files.
  void note_press();

  // The existing files of the drag running on this display; empty when no
  // drag of files runs, when the running drop of `own` (this host's drop
  // source) owns the selection, when no new drag began since the last
  // press, or when no client grabs the pointer. Errors "no X display",
  // kNoAnswer, kTooLong (an INCR answer). Blocking, for up to kAnswerWait.
  std::expected<std::vector<std::filesystem::path>, std::string> drag_files(const drop::Source& own) const;

  // Set by the watch thread once XFixes reports owners; never cleared.
  bool live() const { return live_.load(); }
  // New owners of XdndSelection seen so far.
  std::uint64_t count() const { return count_.load(); }
  // count() at the last note_press while the watch was live, else kNoPress.
  std::uint64_t press() const { return press_.load(); }

 private:
  void count_owners(const std::stop_token& stop);

  std::once_flag started_;
  std::atomic<bool> live_{false};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> press_{kNoPress};
  // Last: stopped and joined before the counters it writes go.
  quillory_base::rt::Thread thread_;
};

}  // namespace quillory::dragdrop::x11::drag
