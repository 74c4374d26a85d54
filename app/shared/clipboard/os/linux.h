#pragma once

// The two X11 helpers of the local clipboard: an owner thread that holds the
// CLIPBOARD selection for a file list and answers paste requests in three
// file-list formats, and a watch thread that counts changes of the CLIPBOARD
// owner through XFixes, so callers can tell cheaply whether the clipboard
// changed since they last looked.
//
//   linux::Helpers helpers;                // its threads stop and are joined with it
//   if (auto done = helpers.set_files({"/home/u/a.txt"}); !done) log(done.error());
//   auto before = helpers.change_count();  // nothing until the watch is live
//   ...
//   if (helpers.change_count() != before) { /* read the clipboard again */ }
//
// Both threads speak X through XCB on connections of their own: every X error
// comes back to them as a value and a broken connection (a killed X server)
// only ends the thread, never the process. Every conversion an owner serves
// incrementally is bounded: a requestor that makes no progress for
// kNoProgress is dropped.
// The threads belong to a Helpers; the process's clipboard (os.h) holds one.
// Thread: any; set_files blocks its caller for up to kStartWait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "base/proc/wake.h"
#include "base/rt/thread.h"

namespace quillory::clipboard::os::linux {

// How long set_files waits for the owner thread's start report.
inline constexpr std::chrono::seconds kStartWait{2};
// A selection conversion that moves no data for this long is given up.
inline constexpr std::chrono::seconds kNoProgress{1};
// Payloads above this go incrementally (INCR): requestors read properties in
// bounded pieces, and one huge property write stalls the server for everyone.
inline constexpr std::size_t kIncrAbove = 256 * 1024;

// What one owner thread serves, built once when it starts.
struct Payloads {
  std::string gnome;     // x-special/gnome-copied-files
  std::string uri_list;  // text/uri-list
  std::string plain;     // the paths as text (invalid UTF-8 as U+FFFD), one "\n" between them
};
Payloads payloads(const std::vector<std::filesystem::path>& paths);

// What an owner serves for any targets: each name with its bytes, listed by
// TARGETS in this order after TARGETS itself.
using Targets = std::vector<std::pair<std::string, std::string>>;

// Body of an owner thread: serves `what` until the selection is lost, the X
// connection breaks or `stop` is requested; `report` gets the start result.
void serve(Payloads what, std::promise<std::expected<void, std::string>> report, std::stop_token stop);

// Body of the watch thread ("clip-xfixes"): counts CLIPBOARD owner changes
// into `count` until `stop` or until its X connection breaks; `live` is set
// once it listens and set back when it ends. Without a display or XFixes it
// logs and ends.
void watch(std::stop_token stop, std::atomic<bool>& live, std::atomic<std::uint64_t>& count);

// The helper threads of one clipboard user, with the watch's state: the owner
// threads it started and its change watch. Dropping it requests stop on every
// thread and joins them (a serving owner gives the selection up). Every
// member may be called from any thread.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Starts an owner thread ("clip-owner") for `paths` and waits for its
  // start report. Errors: "no file" (empty list), "no X display", "the X
  // server did not give us the selection", "the X owner did not start" (no
  // report within kStartWait; a late owner may still take the selection), or
  // the system's text when no thread can be made. The thread ends when
  // another client (or a later set_files) takes the selection, or when this
  // Helpers goes.
  std::expected<void, std::string> set_files(const std::vector<std::filesystem::path>& paths);

  // Starts an owner thread serving `text` as UTF8_STRING,
  // text/plain;charset=utf-8 and text/plain, or `png` (PNG bytes) as
  // image/png; it keeps serving after the call returned, until another owner
  // takes the selection. Errors as set_files, without "no file".
  std::expected<void, std::string> set_text(std::string text);
  std::expected<void, std::string> set_png(std::string png);
  // The same for any targets (see Targets).
  std::expected<void, std::string> set_targets(Targets targets);

  // Owner threads still serving (for diagnostics and tests).
  std::size_t owners_running() const;

  // Starts the watch thread on the first call, then returns the count of
  // owner changes if the watch is live, nothing otherwise (the first call
  // returns a count only if the new thread already finished its set-up).
  // Once the watch ended it stays off for the rest of this Helpers' life.
  // Only the count's changes carry meaning: it is compared, never
  // interpreted.
  std::optional<std::uint64_t> change_count();

  // True while the watch thread listens to XFixes events: set once it
  // listens, set back when it ends (a broken X connection); never set again.
  bool live() const { return live_.load(); }

 private:
  std::atomic<bool> live_{false};
  std::atomic<std::uint64_t> count_{0};
  std::once_flag start_;
  quillory_base::rt::ThreadSet owners_;
  // Last: it writes live_ and count_, so it is stopped and joined before
  // they go.
  quillory_base::rt::Thread watch_;
};

// The CLIPBOARD's content converted to `target` (e.g. "UTF8_STRING",
// "image/png", "text/uri-list"), read on a connection of its own, piece by
// piece when the owner sends it incrementally. Nothing when there is no
// display or no owner, when the owner refuses the target, or when the owner
// makes no progress for kNoProgress (a stalled owner never holds its caller
// longer than that per step).
std::optional<std::string> read_target(std::string_view target);

// The names of the targets the CLIPBOARD's owner lists in its TARGETS
// answer. Nothing when there is no display or owner, or when the owner does
// not answer TARGETS with a list of atoms (as read_target fails). Some owners
// serve their one item for every target asked, whatever it is: only the
// targets listed here say what the item is.
std::optional<std::vector<std::string>> read_targets();

// One X connection, closed when it goes. Used by one thread at a time.
struct Display {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  Display() = default;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display();
  bool broken() const;
};

// The default display, or nothing when there is none (no DISPLAY, no server).
std::unique_ptr<Display> open_display();

// A 1×1 window at (−10, −10) on the root, never mapped, border and background
// 0, with `event_mask` selected. Its id; freed with the connection.
std::uint32_t helper_window(const Display& display, std::uint32_t event_mask = 0);

// The next event of `display`, waiting as long as it takes; nothing once the
// stop that `wake` follows is requested or the connection broke. The wait
// sleeps until an event or the stop comes, so a watch that waits here costs
// nothing while nothing happens. The watch keeps one `wake` for all its waits.
xcb_generic_event_t* next_event_or_stop(const Display& display, const quillory_base::proc::WakeFd& wake);

// Answers `request` with a selection notification naming `property` (None:
// refused), sent to the requestor alone; flushed.
void notify_selection(xcb_connection_t* conn, const xcb_selection_request_event_t& request, std::uint32_t property);

// An event as XCB hands it out, freed with free().
struct EventDeleter {
  void operator()(xcb_generic_event_t* event) const;
};
using Event = std::unique_ptr<xcb_generic_event_t, EventDeleter>;

// True when the default display accepts a connection now.
bool display_reachable();

// The atom of `name` on `conn`, made if it does not exist yet; a name with an
// interior NUL byte is taken as the empty name. 0 (None) if the connection
// failed.
std::uint32_t atom(xcb_connection_t* conn, std::string_view name);

}  // namespace quillory::clipboard::os::linux
