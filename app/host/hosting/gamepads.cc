#include "app/host/hosting/gamepads.h"

#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "core/input/gamepad.h"

namespace quillory::host {
namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::host::gamepads");
  return log;
}

// The forward thread's loop: every request of `reader` to the session's queue.
void forward_rumble(types::RumbleReader& reader, std::uint8_t slot, DataSender& tx, const std::stop_token& stop) {
  while (auto r = reader.next()) {
    logger()->info("rumble: host got from game → forwarding slot={} large={} small={}", slot, r->large, r->small);
    bool closed = false;
    for (;;) {
      auto sent = tx.try_send(wire::DataMsg(wire::data::Rumble{.slot = slot, .large = r->large, .small = r->small}));
      if (sent) break;
      if (sent.error() == quillory_base::rt::TrySendError::Closed || stop.stop_requested()) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(kFullQueueRetry);
    }
    if (closed) break;
  }
  logger()->info("rumble: DS4 notifier thread ended (host) slot={}", slot);
}

}  // namespace

quillory_base::rt::Thread spawn_rumble_forward(types::VirtualGamepad& pad, std::uint8_t slot, DataSender tx) {
  auto reader = pad.rumble_reader();
  if (!reader) {
    logger()->info("rumble: pad has NO rumble_reader (not DS4 backend?)");
    return {};
  }
  logger()->info("rumble: DS4 notifier thread started (host) slot={}", slot);
  // It ends when the reader ends or the session's queue closes. Shared: the
  // thread keeps a copy of its function.
  return quillory_base::rt::Thread(
      "rumble-forward", [reader = std::shared_ptr<types::RumbleReader>(std::move(reader)), slot, tx](std::stop_token stop) mutable {
        forward_rumble(*reader, slot, tx, stop);
      });
}

namespace host_input {

void PadSlots::replace(std::uint8_t slot, PadEntry entry) {
  if (slot >= kPadSlots) return;
  std::optional<PadEntry> old = std::exchange(slots_[slot], std::move(entry));
  // `old` goes here, after the new controller is in place.
}

PadEntry* PadSlots::at(std::uint8_t slot) {
  if (slot >= kPadSlots || !slots_[slot]) return nullptr;
  return &*slots_[slot];
}

namespace {

namespace ev = wire::event;

std::unique_ptr<types::VirtualGamepad> make_pad(const PadFactory& make, types::GamepadKind kind,
                                                types::EmulationTarget target) {
  if (make) return make(kind, target);
  return types::create_virtual_pad_target(kind, target);
}

void on_slot(PadSlots& slots, const ev::GamepadSlot& e, const DataSender& outbox, const PadFactory& make) {
  if (e.slot >= kPadSlots) return;
  const types::ResolvedTarget layout = types::resolve_target(e.kind, e.target);
  if (PadEntry* held = slots.at(e.slot); held != nullptr && held->layout == layout) {
    held->pad->apply(e.state);
    return;
  }
  auto pad = make_pad(make, e.kind, e.target);
  auto rumble = spawn_rumble_forward(*pad, e.slot, outbox);
  types::VirtualGamepad* fresh = pad.get();
  slots.replace(e.slot, PadEntry{.rumble = std::move(rumble), .layout = layout, .pad = std::move(pad)});
  fresh->apply(e.state);
}

void on_bare(PadSlots& slots, const ev::Gamepad& e, const PadFactory& make) {
  if (slots.at(0) == nullptr)
    slots.replace(0, PadEntry{.rumble = {},
                              .layout = types::ResolvedTarget::Xbox360,
                              .pad = make_pad(make, types::GamepadKind::Xbox, types::EmulationTarget::Auto)});
  slots.at(0)->pad->apply(e.state);
}

void on_disconnect(PadSlots& slots, const ev::GamepadDisconnect& e) {
  if (PadEntry* held = slots.at(e.slot)) held->pad->apply(types::GamepadState{});
}

}  // namespace

bool apply_pad_event(PadSlots& slots, const wire::InputEvent& event, const DataSender& outbox,
                     const PadFactory& make) {
  return std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::GamepadSlot>) {
          on_slot(slots, e, outbox, make);
          return true;
        } else if constexpr (std::is_same_v<E, ev::Gamepad>) {
          on_bare(slots, e, make);
          return true;
        } else if constexpr (std::is_same_v<E, ev::GamepadDisconnect>) {
          on_disconnect(slots, e);
          return true;
        } else {
          return false;
        }
      },
      static_cast<const wire::InputEvent::variant&>(event));
}

void neutral_all(PadSlots& slots) {
  for (std::uint8_t s = 0; s < kPadSlots; ++s)
    if (PadEntry* held = slots.at(s)) held->pad->apply(types::GamepadState{});
}

}  // namespace host_input
}  // namespace quillory::host
