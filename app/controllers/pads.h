#pragma once

// Game controllers over SDL2's game-controller API. This unit holds every SDL
// call of the app: one controller thread owns SDL, opens pads as they are
// plugged in and tells subscribers when the list changes.
//
//   if (SdlPads* pads = SdlPads::get()) {          // null: SDL could not start
//     auto wake = pads->subscribe();
//     while (wake->wait()) for (const PadView& p : pads->snapshot()) …
//   }
//   PadWatcher watcher;                            // hot-plug announcements
//   for (const PadView& p : watcher.on_wake(pads->snapshot())) emit("controller-connected", …);
//   pads->send_rumble({.uuid = uuid, .duration_ms = 500, .low = 255, .high = 255});
//
// Thread-safety: every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/thread.h"

namespace quillory::controllers {

struct PadView {
  std::string uuid;  // the pad's GUID and SDL instance id: "<guid>-<instance>"
  std::string name;
  // Percent. SDL2 reports only a level; it is given as that level's upper
  // bound (empty 5, low 20, medium 70, full 100); none when wired or unknown.
  std::optional<int> battery;
  std::string kind = "Unknown";  // "Ds3", "Ds4", "Ds5", "Xbox", "Standard", "Unknown"
};

// The display label of a pad kind ("DualShock 4" for "Ds4").
std::string_view kind_label(std::string_view kind);

// Replace the stored rumble levels (uuid to 0-3) and disabled pads; in memory only.
void set_rumble_levels(std::map<std::string, int> levels);
void set_disabled_pads(std::set<std::string> uuids);
// A pad's stored level (2 without an entry) and whether it is disabled.
int rumble_level_of(const std::string& uuid);
bool pad_disabled(const std::string& uuid);

// SDL2's battery level as percent (see PadView::battery). `level` is an SDL_JoystickPowerLevel.
std::optional<int> battery_percent(int level);

// One rumble request for the controller thread.
struct RumbleCmd {
  std::optional<std::string> uuid = std::nullopt;      // the pad; none: `slot` picks it
  std::optional<uint32_t> duration_ms = std::nullopt;  // none: kDefaultRumbleMs
  uint8_t slot = 0;                                    // index among the open pads in slot order
  uint8_t low = 0;                                     // low-frequency motor, 0-255
  uint8_t high = 0;                                    // high-frequency motor, 0-255
};

// A request without a duration rumbles until the next request replaces it or
// this much time has passed, so a lost "stop" cannot leave a pad buzzing.
inline constexpr uint32_t kDefaultRumbleMs = 30000;

// A motor strength (0-255) scaled by a rumble level (0-3) onto SDL's 16-bit
// motor scale: strength × level × 256 / 3, capped at 0xFFFF. Level 3 is full
// strength (255 gives 0xFF00), 0 silent; negative levels count as 0.
uint16_t scaled_strength(uint8_t strength, int level);

// A bounded first-in first-out queue of rumble requests.
// Thread-safety: all members may be called from any thread.
class RumbleQueue {
 public:
  explicit RumbleQueue(size_t capacity) : capacity_(capacity) {}
  // Never blocks. False (and the request is dropped) when full or closed.
  bool try_push(RumbleCmd cmd);
  // Takes every queued request, oldest first.
  std::vector<RumbleCmd> drain();
  // Later pushes fail; queued requests can still be drained.
  void close();

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards items_, closed_
  std::deque<RumbleCmd> items_;
  bool closed_ = false;
};

// A wake-up channel of pad-list changes.
class PadWake {
 public:
  // Blocks until the next change; false once the controller thread has ended.
  bool wait();
  void wake();
  void close();

 private:
  std::mutex mu_;  // guards pending_ and closed_
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

class SdlPads {
 public:
  // The process-wide pad list; the first call starts the controller thread.
  // Null when SDL's game-controller subsystem cannot start.
  static SdlPads* get();
  // Stops the controller thread and waits for it: open pads are closed, SDL
  // is shut down and every subscriber's wait() ends. The list stays readable;
  // queued and later rumble requests are dropped. Does nothing before get()
  // has succeeded. For the end of the process (the app's run, on exit).
  static void shut_down();

  // The open pads in the order they were plugged in.
  std::vector<PadView> snapshot();
  // A channel that wakes on every change of the list (and once at the start).
  std::shared_ptr<PadWake> subscribe();

  // Queues a rumble request for the controller thread without blocking.
  // False when the queue is full or closed: the request is dropped. The
  // controller thread skips disabled pads, scales both motors by the pad's
  // level (scaled_strength) and ignores a uuid that no open pad has or a slot
  // beyond the open pads.
  bool send_rumble(RumbleCmd cmd);

  // Requests that can wait for the controller thread. Rumble feedback from a
  // remote game comes at up to ~60 updates a second per pad: this holds about
  // a second of it while the thread is busy with a slow device, and bounds
  // memory if it stalls; older requests would be stale by then anyway.
  static constexpr size_t kRumbleQueueCapacity = 64;

  // For tests: a virtual pad. `on_rumble` (optional) is called on the
  // controller thread with the 16-bit motor values SDL hands the pad.
  struct VirtualPad {
    int device_index;
    std::string uuid;  // as snapshot() will report it once the pad is open
  };
  using RumbleProbe = std::function<void(uint16_t low, uint16_t high)>;
  // Plugs in a virtual pad; none when SDL refuses.
  std::optional<VirtualPad> attach_virtual_pad(RumbleProbe on_rumble = nullptr);

  struct Impl;

 private:
  explicit SdlPads(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decides which pads a wake-up announces: none at the first wake-up, then
// every pad whose uuid was not in the previous snapshot, in snapshot order.
class PadWatcher {
 public:
  std::vector<PadView> on_wake(const std::vector<PadView>& snapshot);

 private:
  std::set<std::string> known_;
  bool first_ = true;
};

// Asks the pad `uuid` to rumble both motors at 255 for 500 ms (scaled by its
// level; a disabled or unknown pad does not rumble). Does nothing when SDL's
// controller subsystem cannot run; a full queue drops the request.
void test_controller_rumble(const std::string& uuid);

// The rumble level of a settings word: "off" 0, "weak" 1, "strong" 3, any
// other text (also "normal", "OFF" and "") 2. Levels scale each motor by level/3.
int rumble_level(std::string_view word);

// Payload of "controller-connected": the pad's name and battery percent (null when unknown).
std::string connected_payload(const PadView& pad);

// Starts the hot-plug thread ("pad-watch"): waits on the pad list's changes
// and calls `announce` on that thread with the payload of every pad plugged
// in after the first wake-up. Ends at once when SDL is unavailable, when the
// controller thread stops, or when the returned owner is stopped or dropped.
// Throws std::system_error when the thread cannot be created.
quillory_base::rt::Thread start_pad_watcher(std::function<void(const std::string& payload)> announce);

}  // namespace quillory::controllers
