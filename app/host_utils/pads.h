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
//
// Thread-safety: every member may be called from any thread.

#include <condition_variable>
#include <functional>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillory::host_utils {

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

  // The open pads in the order they were plugged in.
  std::vector<PadView> snapshot();
  // A channel that wakes on every change of the list (and once at the start).
  std::shared_ptr<PadWake> subscribe();

  // For tests: plugs in a virtual pad and returns its joystick device index,
  // or none when SDL refuses.
  std::optional<int> attach_virtual_pad();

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

// The rumble level of a settings word: "off" 0, "weak" 1, "strong" 3, any
// other text (also "normal", "OFF" and "") 2. Levels scale each motor by level/3.
int rumble_level(std::string_view word);

// Payload of "controller-connected": the pad's name and battery percent (null when unknown).
std::string connected_payload(const PadView& pad);

// Starts the detached hot-plug thread: waits on the pad list's changes and
// calls `announce` with the payload of every pad plugged in after the first
// wake-up. Ends at once when SDL is unavailable. False when the thread could
// not be created.
bool spawn_pad_watcher(std::function<void(const std::string& payload)> announce);

}  // namespace quillory::host_utils
