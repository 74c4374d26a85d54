#pragma once

// A play's forwarding of the local game controllers to the host: which local
// pads belong to this play, which of the host's four pad slots each one gets,
// when a slot is released, and the events that go out; the host's rumble
// routed back to the pad that holds the slot; the leave chord on the play's
// primary pad.
//
//   controller_forwarding::ForwardState fs;
//   fs.update(pads, /*compact=*/false, /*resend=*/true);
//   for (const auto& e : fs.events()) …;           // GamepadSlot / GamepadDisconnect
//
//   controller_forwarding::Forwarding loops(pads); // the app's, owned by its feature
//   loops.spawn(std::move(loop));                  // the play's loop; ends with its running flag
//   loops.stop();                                  // at the end of the app: every loop ended and joined
//
// A pass sends only what changed, and everything once a second. With two or
// more panes a pad drives the play it is locked to, or, unlocked, the active
// play, and the active pads of a play are numbered densely from slot 0.
// Thread-safety: a ForwardState belongs to its loop. The loop runs on a thread
// of its own for the whole play (it waits on the input queue and on the
// controller thread's notifications), reads the pane count, the active play
// and the running flag without locks and copies the order list and the
// emulation map under their own mutexes, one at a time. A Forwarding's
// members may be called from any thread but its loops' own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "app/viewer/controllers/pads.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "core/input/types.h"
#include "core/service/wire.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::play::controller_forwarding {

namespace types = quillory_core::input::types;
namespace wire = quillory_core::service::wire;

// The host has four pad slots.
inline constexpr std::uint8_t kSlots = 4;
// Passes follow each other at most this far apart, and at once on a change.
inline constexpr std::chrono::milliseconds kPassWait{16};
// Everything is sent again this often, so a host that lost a state catches up.
inline constexpr std::chrono::seconds kResendEvery{1};
// While the play's input queue is full, a send is tried again this often
// (the session loop drains it at the pace of the host link).
inline constexpr std::chrono::milliseconds kFullQueueRetry{1};
// Left shoulder, right shoulder, back and start held together: "kbd-leave".
inline constexpr std::uint32_t kLeaveChord =
    types::kButtonLeftShoulder | types::kButtonRightShoulder | types::kButtonBack | types::kButtonStart;

// The emulation target as the forwarding numbers it: 0 automatic, 1 Xbox 360,
// 2 DualShock 4.
std::uint8_t target_of(const std::string& word);  // "ds4" 2, "xbox" and "xbox360" 1, else 0
types::EmulationTarget emulation_of(std::uint8_t target);

// One local pad as this play sees it in one pass.
struct ForwardPad {
  std::string id;  // the controller key
  types::GamepadState state = {};  // all zero while the pad is disabled
  bool active = false;             // this play may drive it now
  std::uint8_t target = 0;
  types::GamepadKind kind = types::GamepadKind::Unknown;
  std::uint8_t preferred = 0;  // 0..3
};

// What was last sent for one pad.
struct SentPad {
  types::GamepadState state = {};
  std::uint8_t slot = 0;
  types::GamepadKind kind = types::GamepadKind::Unknown;
  std::uint8_t target = 0;
  bool sent = false;
};

// The remote slot of pad `id`. Not compact: its preferred index, active or
// not. Compact: only an active pad has one, the number of active pads before
// it by (preferred index, position in `pads`), capped at 3. None without such
// a pad.
std::optional<std::uint8_t> mapped_slot(const std::vector<ForwardPad>& pads, const std::string& id, bool compact);

class ForwardState {
 public:
  // Recomputes this pass's events from `pads`: disconnects first (slot 0 to
  // 3) for pads that vanished or moved to another slot, kind or target and
  // for slots another pad now needs; one neutral state for a pad that became
  // inactive while holding a slot with something pressed (it keeps the
  // slot); then a GamepadSlot for every active pad that changed, whose slot
  // was just released, or for all of them when `resend`.
  void update(const std::vector<ForwardPad>& pads, bool compact, bool resend);

  const std::vector<wire::InputEvent>& events() const { return events_; }
  // The pad that holds `slot` for the host's rumble; none when no pad does.
  std::optional<std::string> rumble_pad(std::uint8_t slot) const;

 private:
  std::vector<wire::InputEvent> events_;
  std::map<std::uint8_t, std::string> rumble_;   // slot → pad id
  std::map<std::string, SentPad> last_sent_;     // pad id → what was sent
  std::map<std::uint8_t, std::string> holders_;  // slot → pad id, as the host sees it
};

// The preferred index of every pad of `ids` (a snapshot, in its order): its
// position among the snapshot's pads in `order`, capped at 3, when `order`
// names it; otherwise its entry in `automatic`, or a new one (the lowest of
// 0, 1, 2 that no pad of the snapshot holds there, else 3), kept there.
std::vector<std::uint8_t> preferred_indices(const std::vector<std::string>& ids, const std::vector<std::string>& order,
                                            std::map<std::string, std::uint8_t>& automatic);

// What decides whether a pad is this play's in a pass.
struct PassRules {
  std::size_t pane_count = 1;
  std::uint64_t active_play = 0;
  std::uint64_t play_id = 0;
  // The play a pad is locked to (controllers::Locks::controller_owner).
  std::function<std::optional<std::uint64_t>(const std::string& uuid)> lock_owner;
  // Whether the user disabled a pad (controllers::Locks::disabled).
  std::function<bool(const std::string& uuid)> disabled;
};

// The pads of one pass, in snapshot order.
std::vector<ForwardPad> build_pads(const std::vector<controllers::PadView>& snapshot,
                                   const std::vector<std::string>& order,
                                   const std::map<std::string, std::string>& emulation, const PassRules& rules,
                                   std::map<std::string, std::uint8_t>& automatic);

// The host's rumble request as it comes back: (slot, large, small).
using RumbleTriple = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;

struct LoopArgs {
  state::AppState* state = nullptr;  // order list, emulation map, pane count, active play
  std::uint64_t play_id = 0;
  std::shared_ptr<std::atomic<bool>> running;  // the play's running flag
  quillory_base::rt::Sender<wire::InputEvent> input_tx;
  quillory_base::rt::Receiver<RumbleTriple> rumble_rx;
  // Emits "kbd-leave" to the UI.
  std::function<void()> leave;
  // The controller service; null: none (run() returns at once), and a
  // Forwarding's loop takes its service's.
  controllers::SdlPads* pads = nullptr;
  // The play each pad is locked to, the disabled pads and the rumble levels;
  // null: no pad is locked or disabled, every level 2. Outlives the loop and
  // the controller thread's handling of its rumble requests.
  const controllers::Locks* locks = nullptr;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
};

// The loop itself, on the calling thread, until the running flag is cleared
// (then it stops the rumble of every pad index 0..3, sending no disconnect),
// `stop` is requested (without that rumble stop: the app is going) or the
// controller thread's notifications end. Returns at once without controller
// support.
void run(LoopArgs args, std::stop_token stop = {});

// The forwarding loops of the app's plays, each on a thread of its own.
class Forwarding {
 public:
  // `pads` (the app's controller service) outlives the Forwarding.
  explicit Forwarding(controllers::PadService& pads) : pads_(pads) {}
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  ~Forwarding() { stop(); }

  // run() on a thread of its own, with the Forwarding's controller service
  // when `args` names none (got on that thread, as its start may wait for
  // SDL): it ends with the play's running flag, the controller thread, or
  // stop(). A thread that cannot be made is logged and left out; after
  // stop() nothing starts.
  void spawn(LoopArgs args);

  // For the end of the app, before its state goes: ends every loop (without
  // their rumble stop) and joins them.
  void stop();

 private:
  controllers::PadService& pads_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Last, so that the loops are stopped and joined before the rest goes.
  quillory_base::rt::ThreadSet threads_;
};

}  // namespace quillory::play::controller_forwarding
