#pragma once

// The virtual game controllers of one viewer session on the host: four slots,
// each empty or holding the controller made for the viewer's pad there, and
// the thread that sends a controller's force-feedback requests back to the
// viewer as DataMsg Rumble.
//
//   host_input::PadSlots pads;                       // one per session, owned by its input handler
//   host_input::apply_pad_event(pads, event, outbox);   // GamepadSlot, Gamepad, GamepadDisconnect
//   host_input::neutral_all(pads);                   // control was withdrawn
//
// A slot's controller is rebuilt only when the resolved layout of an incoming
// GamepadSlot differs from the one it was made for; disconnects leave the
// device present with the neutral state. Slots above 3 are ignored.
// Thread-safety: PadSlots and its controllers belong to the session's input
// handler and are used one event at a time, without a lock. A rumble forward
// thread shares only the session's DataMsg queue with it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/rt/channel.h"
#include "base/rt/thread.h"
#include "core/input/types.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory::host {

namespace types = quillory_core::input::types;
namespace wire = quillory_core::service::wire;

using DataSender = quillory_base::rt::Sender<wire::DataMsg>;

// While the session's queue is full, a rumble request is tried again this often.
inline constexpr std::chrono::milliseconds kFullQueueRetry{1};

// Asks `pad` for its rumble reader. None: the info line "rumble: pad has NO
// rumble_reader (not DS4 backend?)", `tx` is dropped and the Thread is empty.
// Otherwise a thread, returned to its owner (the pad's entry), owns the
// reader, `tx` and `slot`, and puts every request on the queue as
// Rumble{slot, large, small}, waiting while it is full; it ends with the
// reader (at the latest when the pad has gone), when the session's queue
// closes, or on a stop request while it waits for room.
[[nodiscard]] quillory_base::rt::Thread spawn_rumble_forward(types::VirtualGamepad& pad, std::uint8_t slot,
                                                             DataSender tx);

namespace host_input {

inline constexpr std::size_t kPadSlots = 4;

// One occupied slot: the layout its controller was made for, the controller
// and the thread that forwards its rumble (empty without a reader).
struct PadEntry {
  // First, so it is joined after the controller has gone, which ends its reader.
  quillory_base::rt::Thread rumble;
  types::ResolvedTarget layout = types::ResolvedTarget::Xbox360;
  std::unique_ptr<types::VirtualGamepad> pad;
};

class PadSlots {
 public:
  // Puts `entry` into `slot` (below kPadSlots; callers check) and drops the
  // previous controller, which removes its device.
  void replace(std::uint8_t slot, PadEntry entry);
  // The entry of `slot`; null when empty or out of range.
  PadEntry* at(std::uint8_t slot);

 private:
  std::array<std::optional<PadEntry>, kPadSlots> slots_;
};

// Makes a controller for (kind, target); types::create_virtual_pad_target in
// the app, a recording stand-in in tests.
using PadFactory = std::function<std::unique_ptr<types::VirtualGamepad>(types::GamepadKind, types::EmulationTarget)>;

// The host's handling of the three gamepad events, in the order the slots
// need:
// - GamepadSlot: the slot's controller gets the state when its layout is the
//   resolved one; otherwise a new controller is made, its rumble forward
//   started, it replaces the old one and gets the state.
// - Gamepad (no slot): slot 0 gets an Xbox 360 controller (no rumble forward)
//   when empty; the state goes to whatever slot 0 holds.
// - GamepadDisconnect: an occupied slot gets the neutral state.
// Other events are not for the pads and are ignored. Returns whether the event
// was a gamepad event.
bool apply_pad_event(PadSlots& slots, const wire::InputEvent& event, const DataSender& outbox,
                     const PadFactory& make = {});

// The neutral state to every occupied slot, slot 0 first (control withdrawn).
void neutral_all(PadSlots& slots);

}  // namespace host_input
}  // namespace quillory::host
