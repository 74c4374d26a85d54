#pragma once

// Game controllers over SDL2's game-controller API. This unit holds every SDL
// call of the app: one controller thread ("sdl-pads") owns SDL, opens pads as
// they are plugged in, reads every pad's state and battery each pass, plays
// rumble requests and tells subscribers when the list changes. While no pad
// is open it sleeps on the kernel's device notifications and its own wake-up
// instead of passing at the input rate. Beside it live
// the lock tables (Locks) that bind a controller or a keyboard/mouse device to
// one play when several plays are shown side by side, with the controller
// settings (disabled pads, rumble levels).
//
//   if (SdlPads* pads = service.get()) {           // PadService; null: SDL could not start
//     auto wake = pads->subscribe();
//     while (wake->wait()) for (const PadView& p : pads->snapshot()) …   // sorted by uuid
//   }
//   pads->send_rumble({.uuid = uuid, .duration_ms = 500, .low = 255, .high = 255, .settings = &locks});
//   locks.set_controller(uuid, play_id);  locks.controller_owner(uuid)   // play_id
//
// A pad's key (`uuid`) is its SDL GUID as 32 lowercase hex digits: identical
// pads share it, and so share their lock, disabled flag and rumble level.
// Thread-safety: every function and member may be called from any thread.
// The settings and each lock table have their own mutex; no function holds
// two of them at once.

#include <array>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/proc.h"
#include "base/proc/wake.h"
#include "base/rt/thread.h"
#include "core/input/types.h"

namespace quillory::controllers {

namespace types = quillory_core::input::types;

struct PadView {
  std::string uuid;  // the controller key: SDL's GUID as 32 lowercase hex digits
  std::string name;
  types::GamepadState state = {};
  // Percent. SDL2 reports only a level; it is given as that level's upper
  // bound (empty 5, low 20, medium 70, full 100); none when wired or unknown.
  std::optional<int> battery = std::nullopt;
  types::GamepadKind kind = types::GamepadKind::Unknown;
  // SDL's instance id: tells identical pads (same uuid) apart within a run.
  std::uint32_t instance = 0;
};

// The display label of a pad kind ("DualShock 4" for Ds4).
std::string_view kind_label(types::GamepadKind kind);

// The kind of a pad from its GUID: vendor is the little-endian u16 of bytes
// 4-5, product that of bytes 8-9. Vendor 0 is Unknown with product 0, else
// Standard; 0x045e is Xbox; 0x054c is Ds3 (0x0268), Ds4 (0x05c4, 0x09cc,
// 0x0ba0), Ds5 (0x0ce6, 0x0df2) or Standard; every other vendor Standard.
types::GamepadKind kind_of_guid(const std::array<std::uint8_t, 16>& guid);
// The GUID as the controller key: 32 lowercase hex digits in byte order.
std::string guid_key(const std::array<std::uint8_t, 16>& guid);

// The lock tables: bind a controller key / a keyboard or mouse device name
// to a play, replacing another play's binding of it. Release removes the
// binding only when `play_id` holds it. clear() removes every binding of the
// play, controllers first, then devices. The app's controllers feature holds
// one and hands it to the lock commands, the play stop, the controller
// forwarding and the keyboard capture; a test its own.
// Beside them it keeps the controller settings (disabled pads, rumble
// levels), which the settings commands replace, the forwarding reads and the
// controller thread applies to each rumble request that carries them.
// Thread-safety: any thread; each table has its own mutex, never two held.
class Locks {
 public:
  // Replace the whole disabled set / level map (key to 0-3; above 3 acts as 3);
  // in memory only.
  void set_disabled(std::set<std::string> uuids);
  bool disabled(const std::string& uuid) const;
  void set_rumble_levels(std::map<std::string, std::uint8_t> levels);
  // A pad's stored level; 2 without an entry.
  std::uint8_t rumble_level_of(const std::string& uuid) const;

  void set_controller(const std::string& uuid, std::uint64_t play_id);
  void release_controller(const std::string& uuid, std::uint64_t play_id);
  std::optional<std::uint64_t> controller_owner(const std::string& uuid) const;
  void set_kbm(const std::string& dev_key, std::uint64_t play_id);
  void release_kbm(const std::string& dev_key, std::uint64_t play_id);
  std::optional<std::uint64_t> kbm_owner(const std::string& dev_key) const;
  void clear(std::uint64_t play_id);

 private:
  struct Table {
    mutable std::mutex mu;  // guards owners
    std::map<std::string, std::uint64_t> owners;

    void set(const std::string& key, std::uint64_t play_id);
    void release(const std::string& key, std::uint64_t play_id);
    std::optional<std::uint64_t> owner(const std::string& key) const;
    void clear(std::uint64_t play_id);
  };
  Table controllers_;
  Table kbm_;
  mutable std::mutex disabled_mu_;  // guards disabled_
  std::set<std::string> disabled_;
  mutable std::mutex levels_mu_;  // guards levels_
  std::map<std::string, std::uint8_t> levels_;
};

// SDL2's battery level as percent (see PadView::battery). `level` is an SDL_JoystickPowerLevel.
std::optional<int> battery_percent(int level);

// One rumble request for the controller thread.
struct RumbleCmd {
  std::optional<std::string> uuid = std::nullopt;      // the pad; none (or no open pad has it): `slot` picks it
  std::optional<uint32_t> duration_ms = std::nullopt;  // none: kDefaultRumbleMs
  uint8_t slot = 0;                                    // index in the uuid-sorted list of open pads
  uint8_t low = 0;                                     // strong low-frequency motor, 0-255
  uint8_t high = 0;                                    // weak high-frequency motor, 0-255
  // The disabled pads and rumble levels to apply; null: none disabled, every
  // level 2. Outlives the request (its owner outlives the controller thread).
  const Locks* settings = nullptr;
};

// A request without a duration rumbles until the next request replaces it or
// this much time has passed, so a lost "stop" cannot leave a pad buzzing.
inline constexpr uint32_t kDefaultRumbleMs = 30000;

// A motor strength (0-255) scaled by a rumble level onto SDL's 16-bit motor
// scale: ⌊strength × min(level, 3) × 256 / 3⌋. Level 3 is full strength (255
// gives 0xFF00), 0 silent; negative levels count as 0, above 3 as 3.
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

// A wake-up channel of pad-list changes, holding at most one token: changes
// between two waits merge into one.
class PadWake {
 public:
  // Blocks until the next change; false once the controller thread has ended.
  bool wait();
  // As wait(), for at most `limit`; false on time-out or once ended.
  bool wait_for(std::chrono::milliseconds limit);
  // True once the controller thread has ended.
  bool closed();
  void wake();
  void close();

 private:
  std::mutex mu_;  // guards pending_ and closed_
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The controller thread's memory of what it last published per pad: a pass
// republishes the list only when some pad's state or battery changed.
// Controller thread only.
class PadStates {
 public:
  // Saves (state, battery) for `instance`; true when it had none or either differs.
  bool update(std::uint32_t instance, const types::GamepadState& state, std::optional<int> battery);
  // Forgets every instance not in `open`.
  void keep_only(const std::set<std::uint32_t>& open);
  const types::GamepadState* state(std::uint32_t instance) const;
  std::optional<int> battery(std::uint32_t instance) const;

 private:
  struct Saved {
    types::GamepadState state;
    std::optional<int> battery;
  };
  std::map<std::uint32_t, Saved> saved_;
};

// One refresh of the open pads against SDL's present ones: every present
// instance not open yet is opened (`open` gives none when it cannot, and it
// is tried again at the next refresh), every open one no longer present is
// closed. `present` none (SDL could not list) closes everything.
template <class Pad, class Open, class Close>
void refresh_pads(std::map<std::uint32_t, Pad>& pads, const std::optional<std::map<std::uint32_t, int>>& present,
                  Open&& open, Close&& close) {
  if (present) {
    for (const auto& [instance, index] : *present)
      if (!pads.contains(instance))
        if (std::optional<Pad> pad = open(instance, index)) pads.emplace(instance, std::move(*pad));
  }
  for (auto it = pads.begin(); it != pads.end();) {
    if (present && present->contains(it->first)) {
      ++it;
    } else {
      close(it->first, it->second);
      it = pads.erase(it);
    }
  }
}

// What the controller thread sleeps on while no pad is open: the kernel's
// notifications (inotify) of input device nodes appearing, going or changing
// their permissions, and wake-ups that other threads ask for (a rumble
// request, a virtual pad, a stop). Input device nodes are event* and js* in
// <dev>/input and hidraw* in <dev> (the pads SDL drives over HIDAPI). An
// input folder that does not exist yet is watched from its creation on, and
// its creation counts as device news itself: nodes made before the watch
// reaches them are not reported one by one. Other names in these folders are
// read and ignored. Device news only says that SDL should look again.
// Thread-safety: wake() from any thread; the rest on one thread (the
// controller thread).
class DeviceWatch {
 public:
  explicit DeviceWatch(const std::filesystem::path& dev = kDevDir);

  static constexpr const char kDevDir[] = "/dev";

  // False when the notifications could not be set up: wait() would then
  // miss devices, and the owner must not sleep on it.
  bool ok() const;
  // Ends the current or the next wait(). Never blocks.
  void wake();

  enum class Woken { Device, Request };
  // Blocks until device news or a wake() (Device when both came). A wake()
  // made before the call ends it at once.
  Woken wait();
  // Without blocking: true when device news came since the last wait() or
  // take_news() (a full notification queue counts as news).
  bool take_news();

 private:
  // Reads every queued notification; true when one was device news.
  bool read_news();
  void watch_input_dir();

  std::filesystem::path input_dir_;
  quillory_base::proc::Fd notify_;
  quillory_base::proc::WakeFd wake_;
  int dev_watch_ = -1;
  int input_watch_ = -1;
};

// For tests: the identity of a virtual pad (its GUID comes from these).
struct VirtualPadSpec {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string name = "Virtual Pad";
};

class SdlPads {
 public:
  // Starts a controller thread and waits up to kStartLimit for SDL to come
  // up. Null when SDL's game-controller subsystem cannot start, or while
  // another SdlPads' controller thread runs. At most one runs at a time, and
  // a start is refused while another runs: SDL2's SDL_Init and SDL_Quit, its
  // event queue and its device list belong to the process, so a second
  // thread would quit the first one's SDL and take its device events.
  static std::unique_ptr<SdlPads> start();
  SdlPads(const SdlPads&) = delete;
  SdlPads& operator=(const SdlPads&) = delete;
  // stop().
  ~SdlPads();
  // Stops the controller thread and waits for it: open pads are closed, SDL
  // is shut down and every subscriber's wait() ends. The list stays readable;
  // queued and later rumble requests are dropped. A second call does nothing.
  void stop();

  static constexpr std::chrono::seconds kStartLimit{5};
  // The controller thread's wait for SDL events while a pad is open (or a
  // device has just come or gone): bounds the delay of a state change and of
  // a rumble request; an event ends it at once.
  static constexpr std::chrono::milliseconds kPassWait{8};
  // How long the thread keeps passing after device news before it sleeps
  // again with no pad open. The kernel's node appears before udev has set
  // its permissions and told SDL's own monitor; this covers that, and SDL's
  // own 3 s rescan where it cannot watch the folder itself.
  static constexpr std::chrono::seconds kDeviceSettle{5};

  // The open pads, disabled ones included, sorted by uuid (identical pads by
  // instance).
  std::vector<PadView> snapshot();
  // A channel that wakes on every change of the list; its first wait returns at once.
  std::shared_ptr<PadWake> subscribe();

  // Queues a rumble request for the controller thread without blocking.
  // False when the queue is full or closed: the request is dropped. The
  // controller thread picks the first open pad with the uuid, else the one at
  // `slot` in uuid order (none: the debug line "rumble: no SDL pad for
  // slot"), skips a disabled pad and scales both motors by its level.
  bool send_rumble(RumbleCmd cmd);

  // Requests that can wait for the controller thread. Rumble feedback from a
  // remote game comes at up to ~60 updates a second per pad: this holds about
  // a second of it while the thread is busy with a slow device, and bounds
  // memory if it stalls; older requests would be stale by then anyway.
  static constexpr size_t kRumbleQueueCapacity = 64;

  // For tests: a virtual pad. `on_rumble` (optional) is called on the
  // controller thread with the 16-bit motor values SDL hands the pad.
  using VirtualSpec = VirtualPadSpec;
  struct VirtualPad {
    int device_index;
    std::uint32_t instance;
    std::string uuid;  // as snapshot() will report it once the pad is open
  };
  using RumbleProbe = std::function<void(uint16_t low, uint16_t high)>;
  // Plugs in a virtual pad; none when SDL refuses. Wakes the controller thread.
  std::optional<VirtualPad> attach_virtual_pad(RumbleProbe on_rumble = nullptr, const VirtualSpec& spec = {});
  // Sets an axis / button of a virtual pad (SDL's raw joystick numbering:
  // axes 0-5 left x, left y, right x, right y, left trigger, right trigger).
  // Unplugs a virtual pad; false when it is not attached. Wakes the controller thread.
  bool detach_virtual_pad(std::uint32_t instance);
  bool set_virtual_axis(std::uint32_t instance, int axis, std::int16_t value);
  bool set_virtual_button(std::uint32_t instance, int button, bool down);

  struct Impl;

 private:
  explicit SdlPads(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The controller service of its owner (the app's controllers feature, a
// test): the first get() starts it, stop() or the destructor stops it.
//
//   PadService service;
//   if (SdlPads* pads = service.get()) … ;   // blocks up to SdlPads::kStartLimit once
//   service.stop();                           // at the end: SDL is shut down
//
// Thread-safety: any thread; get() and stop() wait for a start in progress.
class PadService {
 public:
  PadService();
  PadService(const PadService&) = delete;
  PadService& operator=(const PadService&) = delete;
  ~PadService();

  // The started service; the first call starts it (SdlPads::start()). Null
  // when it could not start (not retried), or when stop() came first.
  SdlPads* get();
  // SdlPads::stop() of a started service; later get()s start nothing.
  void stop();

 private:
  std::once_flag started_;
  std::unique_ptr<SdlPads> pads_;  // set once, under started_
};

// Decides which pads a wake-up announces: none at the first wake-up, then
// every pad whose instance was not in the previous snapshot, in snapshot
// order (identical pads share a uuid, so instances tell them apart).
class PadWatcher {
 public:
  std::vector<PadView> on_wake(const std::vector<PadView>& snapshot);

 private:
  std::set<std::uint32_t> known_;
  bool first_ = true;
};

// Asks the pad `uuid` of `service` to rumble both motors at 255 for 500 ms
// (scaled by its level in `settings`; a disabled or unknown pad does not
// rumble). Does nothing when SDL's controller subsystem cannot run; a full
// queue drops the request.
void test_controller_rumble(PadService& service, const Locks& settings, const std::string& uuid);

// The rumble level of a settings word: "off" 0, "weak" 1, "strong" 3, any
// other text (also "normal", "OFF" and "") 2. Levels scale each motor by level/3.
int rumble_level(std::string_view word);

// Payload of "controller-connected": the pad's name and battery percent (null when unknown).
std::string connected_payload(const PadView& pad);

// Starts the hot-plug thread ("pad-watch"): gets `service` (so its start
// blocks that thread, not the caller), waits on the pad list's changes and
// calls `announce` on that thread with the payload of every pad plugged in
// after the first wake-up. Ends at once when SDL is unavailable, when the
// controller thread stops, or when the returned owner is stopped or dropped;
// `service` outlives the returned owner. Throws std::system_error when the
// thread cannot be created.
quillory_base::rt::Thread start_pad_watcher(PadService& service,
                                            std::function<void(const std::string& payload)> announce);

}  // namespace quillory::controllers
