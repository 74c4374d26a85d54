#pragma once

// The privacy lock of local input: while an app connection that asked
// `privacy_lock` stays open and keeps sending `state`, every local keyboard,
// mouse, touchpad and touch screen is grabbed exclusively (EVIOCGRAB), so its
// events reach nobody but the grab thread, which discards them. The local
// user ends the lock with Control + Alt + Super + P; a new lock is then
// refused for kRefusal, whoever asks.
//
//   // on the connection's thread, after admission and the first request:
//   auto end = linux::privacy::lock_loop(conn, client);
//
// Game controllers (BTN_SOUTH) and this system's own virtual devices (names
// beginning with "Quillory") are never grabbed; a device with a key held is
// grabbed at the first scan after the key's release. Every end of a lock
// (exit chord, silence, seat change, connection closed, a request other than
// `state`) releases each grab explicitly before the device is closed; a
// crash frees them too, since the kernel drops a grab with its descriptor.
//
// Threads: lock_loop runs on the connection's thread and joins its grab
// thread "service-privacy" before it returns; the two share only two atomic
// flags. LastExit is process-wide, guarded by its mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/input/device.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::linux::privacy {

namespace uinput = quillory_core::input::uinput;

// Where the local event devices are.
inline constexpr char kInputDir[] = "/dev/input";
// After an exit chord a lock is refused while fewer whole seconds than this have passed.
inline constexpr std::chrono::seconds kRefusal{10};
inline constexpr char kTurnedOff[] = "the person at this computer turned privacy mode off";
// The app sends `state` every 250 ms; this much silence ends the lock.
inline constexpr std::chrono::seconds kLockTimeout{5};
// Devices plugged in during a lock are grabbed within about this.
inline constexpr std::chrono::seconds kScanInterval{1};
// The longest wait for events before the grab thread looks at its stop flag again.
inline constexpr std::chrono::milliseconds kEventWait{250};
// The devices' names that are this system's own virtual input.
inline constexpr char kOwnDevicePrefix[] = "Quillory";

// The moment of the last exit chord (on the clock of the lock that saw it).
struct LastExit {
  std::mutex mu;
  std::optional<rt::Clock::time_point> at;  // guarded by mu
};
// The one of this process.
LastExit& last_exit();

struct Options {
  std::string input_dir = kInputDir;
  // Where event devices are listed and opened; null for the real ones. Must outlive the lock.
  uinput::Devices* devices = nullptr;
  // Times scans and the refusal; null for the system clock. Must outlive the lock.
  rt::Clock* clock = nullptr;
  // Null for last_exit().
  LastExit* exits = nullptr;
};

// Serves the connection of `client` whose first request was `privacy_lock`:
// `err` kTurnedOff within kRefusal of the last exit chord; else starts the
// grab thread, answers `ok` and then each `state` with a "state" reply whose
// alive is false once the exit chord was pressed or the client no longer
// holds the active seat (the lock then ends). Anything else, kLockTimeout of
// silence, a hang-up, the client's process gone or a failed write end it
// without a reply. Returns the read or write error, the error of starting
// the thread (then nothing is answered), or success.
std::expected<void, unix::IoError> lock_loop(const unix::Stream& conn, const unix::AdmittedPeer& client,
                                             Options options = {});

// What the grab thread holds between scans.
struct Grabs {
  // Device path → the open, grabbed device.
  std::map<std::string, std::unique_ptr<uinput::DeviceFile>> grabbed;
  // Paths examined and left alone for good (until they disappear).
  std::set<std::string> skipped;
  ~Grabs();
  // Releases and closes one device or all.
  void drop(const std::string& path);
  void drop_all();
};

// One scan of `dir`: grabs the new keyboards, mice and touch devices whose
// keys are all up, marks controllers, own devices and anything else as
// skipped, and forgets (releasing) what is no longer listed. Devices that
// cannot be opened, have a key down or refuse the grab are tried again at the
// next scan.
void scan(Grabs& grabs, uinput::Devices& devices, const std::string& dir);

// The state of the exit chord: a two-bit mask (left, right) per modifier.
struct Chord {
  std::uint8_t control = 0;
  std::uint8_t alt = 0;
  std::uint8_t super = 0;
  // Feeds one key event (EV_KEY code and value); true when it is the exit chord.
  bool feed(std::uint16_t code, std::int32_t value);
};

// The grab thread's loop: scans every kScanInterval, waits up to kEventWait
// for events, reads every grabbed device, and on the exit chord logs it,
// stores the instant in `exits` and sets `exited`. Returns when `stop` or
// `exited` is set, with every device released.
void grab_loop(const std::atomic<bool>& stop, std::atomic<bool>& exited, uinput::Devices& devices,
               const std::string& dir, rt::Clock& clock, LastExit& exits);

}  // namespace quillory_desktop_helper::linux::privacy
