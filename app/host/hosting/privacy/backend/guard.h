#pragma once

// The two safety nets of a privacy run, which put the gamma back when the
// app dies while the screens are black: a guard process (this program again,
// in its guard mode) that is told every saved ramp over a pipe and restores
// them itself when the pipe closes without "ok", and a marker file holding
// the same record, which the next go_online restores.
//
//   LIVE = true;
//   Saved saved{.kind = Kind::X11, .display = ":0"};
//   auto guard = Guard::start(run.guard_program);
//   saved.ramps.push_back(Ramp::original(crtc, red, green, blue));
//   guard.update(saved);          // before the CRTC goes black
//   …                             // the run; at its end the run restores the ramps itself
//   guard.finish();
//   LIVE = false;
//
// The record is one compact JSON line, the same bytes in the pipe and in the
// marker: {"kind":"x11","display":":0","ramps":[{"crtc":63,"red":[…],"green":[…],"blue":[…]}]}.
//
// The marker (marker_path) is written owner-only from its creation and
// replaced in one step. It is read only when it is a regular file of this
// user opened without following a symbolic link: anything else at its name
// (a link, another user's file, a FIFO) counts as no marker.
//
// Log target quillory_app::host::privacy::backend::guard; the guard mode logs
// nothing (its output is the null device).
// Thread-safety: a Guard belongs to the thread of one run. LIVE is atomic;
// the free functions may be called from any thread, none from a runtime
// worker (they block on files, the X server or the session bus).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory::host::privacy::backend::guard {

// The variable that makes this program the guard (its value is not read).
inline constexpr const char kGuardEnv[] = "QUILLORY_PRIVACY_GUARD";
// The longest record line or marker read: a few monitors with 4096-entry
// ramps need a few hundred KiB, and nothing larger is ever written.
inline constexpr std::size_t kMaxRecord = 4 * 1024 * 1024;

// One CRTC's gamma ramp as it was before the privacy screen touched it.
struct Ramp {
  std::uint64_t crtc = 0;  // an X RandR CRTC, or a Mutter CRTC id (32 bits)
  std::vector<std::uint16_t> red, green, blue;

  // The ramp to save for a CRTC whose channels were just read: the channels
  // as they are, unless every entry is zero (a screen left black) and red is
  // not empty; then one linear ramp of red's length (0 … 65535, or 65535 for
  // a single entry) in all three channels, so a restore never brings black back.
  static Ramp original(std::uint64_t crtc, std::vector<std::uint16_t> red, std::vector<std::uint16_t> green,
                       std::vector<std::uint16_t> blue);

  bool operator==(const Ramp&) const = default;
};
constexpr auto json_shape(json::Tag<Ramp>) {
  return json::record("Ramp", json::req("crtc", &Ramp::crtc), json::req("red", &Ramp::red),
                      json::req("green", &Ramp::green), json::req("blue", &Ramp::blue));
}

// The back-end that owns a record's ramps.
enum class Kind : std::uint8_t { X11, Mutter };
constexpr auto json_shape(json::Tag<Kind>) {
  return json::names("Kind", json::name(Kind::X11, "x11"), json::name(Kind::Mutter, "mutter"));
}

// Whether every entry of the three channels is zero (a black screen).
bool is_black(const std::vector<std::uint16_t>& red, const std::vector<std::uint16_t>& green,
              const std::vector<std::uint16_t>& blue);

// One privacy run's record. No kind: nobody owns the ramps, nothing is restored.
struct Saved {
  std::optional<Kind> kind;
  std::string display;  // x11: the display whose CRTCs were saved ("" = the default one)
  std::vector<Ramp> ramps;  // one per CRTC, in the order first saved

  // Whether the CRTC has its ramp here already.
  bool has(std::uint64_t crtc) const;
  bool operator==(const Saved&) const = default;
};
constexpr auto json_shape(json::Tag<Saved>) {
  return json::record("Saved", json::def("kind", &Saved::kind), json::def("display", &Saved::display),
                      json::req("ramps", &Saved::ramps));
}

// The compact JSON of a record.
std::string encode(const Saved& saved);
// A record from its JSON; the reader's error text for anything else (a
// missing `ramps`, a channel entry above 65535, a repeated key, …).
std::expected<Saved, std::string> decode(std::string_view text);

// One privacy run at a time, whichever backend: held by a run from its first
// step to its very end, so that a new run begins only after the previous one
// has put the gamma back. Process-wide because what it guards is: the
// screens' gamma and this user's one marker file (marker_path) are the same
// for every object of the process.
inline std::mutex RUN;

// True exactly while a privacy run of this process may hold screens black:
// set by a run before its guard starts, cleared after its Guard::finish.
// Process-wide for the same reason as RUN: restore_marker, which any start
// of hosting may call, must leave the marker of the run in progress alone.
inline std::atomic<bool> LIVE{false};

// $XDG_RUNTIME_DIR/quillory-privacy-gamma.json, or, when that variable is
// unset or empty, quillory-privacy-gamma-<real uid>.json in $TMPDIR (else /tmp).
std::filesystem::path marker_path();

// The parent's handle of one guard process.
class Guard {
 public:
  // Starts the guard: `program` (empty: this process's own executable; a
  // test program, which has no guard mode of its own, names the app) with
  // QUILLORY_PRIVACY_GUARD=1, its stdin
  // a pipe, stdout and stderr the null device, in a session of its own with
  // SIGTERM, SIGINT and SIGHUP ignored and no parent-death signal, so
  // nothing that ends the app ends it too. Never fails: without a child
  // (warned "privacy mode: no guard process (the marker file still restores
  // the gamma)") the guard still keeps the marker.
  static Guard start(const std::filesystem::path& program = {});

  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) noexcept;
  // Without finish(): closes the pipe without "ok", so the child restores;
  // the child is reaped in the background.
  ~Guard();

  // Writes the whole record to the marker and sends it to the child as one
  // line. Every failure is silent; after the first failed write to the child
  // nothing more is sent to it (the process ignores SIGPIPE, so a write to a
  // guard that has gone fails instead of ending it).
  void update(const Saved& saved);
  // The clean end: deletes the marker, tells the child "ok", closes the pipe
  // and reaps the child in the background.
  void finish();

  // The guard's pid, none without a child.
  std::optional<pid_t> pid() const;

 private:
  Guard() = default;
  void let_go();
  std::optional<quillory_base::proc::Child> child_;
  quillory_base::proc::Fd pipe_;  // the write end of the child's stdin
};

// The guard mode, entered from main before anything else: false when
// QUILLORY_PRIVACY_GUARD is absent (nothing done). Otherwise reads records
// from stdin one line at a time (white space at both ends ignored; a line
// that is not a record is skipped), returns on "ok", and at the end of the
// input, or a read error or a line that is not UTF-8, restores the last
// record and deletes the marker; true.
bool guard_child();

// Puts back a marker that an earlier process left: nothing while a run of
// this process is live; else the marker is deleted, then restored ("privacy
// mode: an earlier process left the gamma black; it comes back now") or
// warned "privacy mode: a bad gamma marker". Blocking.
void restore_marker();

// Restores a record by its kind (none: nothing). Blocking.
void restore(const Saved& saved);

}  // namespace quillory::host::privacy::backend::guard
