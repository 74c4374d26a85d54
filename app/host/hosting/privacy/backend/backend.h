#pragma once

// The privacy back-ends and the choice between them: X11 (RandR gamma and
// XInput 2 grabs, x11.h) or, on GNOME under Wayland when switched on with
// QUILLORY_PRIVACY_MUTTER=1, Mutter's gamma with the desktop service's input
// lock (mutter.h).
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   auto started = backend::start({.stop = stop, .notices = notices, .spawn = spawn}, x11_table);
//   if (!started) log(started.error());   // nothing changed
//   …
//   stop->store(true);                    // the run restores and ends within a pass (250 ms)
//
// A run lives on a thread that `spawn` starts (its owner joins it; a stop
// request there ends the run like the stop flag). A run never takes privacy
// control's lock: what it tells control goes through the Notices, each
// called on a thread of its own.
//
// Thread-safety: desktop() and available() from any thread but a runtime
// worker; start() blocks up to 5 s (X11) or 10 s (Mutter) for the run's
// first report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>


namespace quillory::host::privacy::backend {

namespace x11 {
class Table;
}

// Set true once by privacy control to end a run; read by the run on every pass.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What a run tells privacy control. Each is called on a short thread of its
// own that the provider of the Notices owns, never on the run's thread.
struct Notices {
  // The person at this computer ended the privacy screen with the exit keys.
  std::function<void()> local_exit = [] {};
  // The run lost what blocks the local input (`why` says what).
  std::function<void(std::string why)> backend_lost = [](std::string) {};
};

// Starts a thread owned by privacy control, which joins it when it goes (a
// stop request there ends a run like its stop flag). Throws
// std::system_error when no thread can be started (also once control is
// going away).
using Spawn = std::function<void(std::string_view name, std::function<void(std::stop_token)> fn)>;

// What a start gets from privacy control.
struct Run {
  StopFlag stop;
  Notices notices;
  Spawn spawn;  // the run's thread
  // The program of the run's guard (guard.h); empty: this process's own.
  std::filesystem::path guard_program = {};
};

// The "privacy thread did not start" text of both back-ends.
inline constexpr const char kNotStarted[] = "the privacy thread did not start";
// The start error where no back-end fits.
inline constexpr const char kNoPrivacyMode[] = "this desktop has no privacy mode";

// The desktop kind.
enum class Desktop : std::uint8_t { X11 = 0, Mutter = 1, None = 2 };

// Read from the environment at every call: Wayland when XDG_SESSION_TYPE is
// "wayland" in any ASCII case, or is unset or empty while WAYLAND_DISPLAY is
// set; there Mutter when an ':'-separated part of XDG_CURRENT_DESKTOP is
// "gnome" in any case and QUILLORY_PRIVACY_MUTTER is exactly "1", else none
// (DISPLAY is never used on Wayland). Elsewhere X11 when DISPLAY is set and
// not empty, else none. A variable that is not UTF-8 counts as unset.
Desktop desktop();

// Whether that back-end could work here now (changes nothing); false for
// none. The X11 back-end uses `x11`'s table.
bool available(Desktop desktop, x11::Table& x11);

// Starts the back-end desktop() names, or fails with kNoPrivacyMode. An
// X11 run uses `x11`'s table, which must outlive the run.
std::expected<void, std::string> start(Run run, x11::Table& x11);

// ---- For the back-ends ---------------------------------------------------------

using StartResult = std::expected<void, std::string>;

// The run's end of its start report: the first report() counts, later ones
// are dropped; a run that ends without one counts as kNotStarted.
class Reporter {
 public:
  struct Shared;
  explicit Reporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Reporter(Reporter&&) noexcept = default;
  Reporter& operator=(Reporter&&) = delete;
  ~Reporter();
  void report(StartResult result);

 private:
  std::shared_ptr<Shared> shared_;
};

// What a run's thread tests before every pass.
struct Stop {
  StopFlag flag;
  std::stop_token token;  // the owner's stop request, at quit
  bool requested() const { return flag->load() || token.stop_requested(); }
};

// Starts `body` on a thread `name` through run.spawn and waits up to `limit`
// for its first report: that report; kNotStarted when none came in time or
// the thread ended without one (a late report is lost; the run then finds
// its stop flag set, which the caller stores on failure); the system's text
// when no thread can be started.
StartResult start_thread(const Run& run, std::string_view name, std::chrono::milliseconds limit,
                         std::function<void(const Stop& stop, Reporter& reporter)> body);

}  // namespace quillory::host::privacy::backend
