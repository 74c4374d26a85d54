#pragma once

// The touchpad reader of a play: finds a DualShock 4 / DualSense touchpad
// among the input event devices and runs a reader thread, in a thread set of
// its owner, that turns finger motion into relative pointer motion and the
// touchpad click into the left button, while the viewer's input capture is
// active.
//
//   touchpad_linux::spawn_touchpad_reader(*play.readers, touchpad_linux::blocking_sink(runtime, input_tx),
//                                         play.alive, std::nullopt, [] { return kbdhook::capture_active(); });
//
// Thread: the search runs on the caller's thread; the reader thread owns the
// device and the contact state, reads the running flag and calls the
// predicate once or twice a turn. It ends within about kPollWait after the
// running flag clears or its owner asks it to stop, when the device goes
// away, on a read or wait error, or once the sink reports its queue closed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/thread.h"
#include "core/input/evdev.h"
#include "core/service/wire.h"

namespace quillory_core::input::touchpad_linux {

namespace wire = quillory_core::service::wire;

// Bounds the reaction to the running flag and to the capture predicate.
inline constexpr std::chrono::milliseconds kPollWait{100};

// Hands one event to the play, waiting while its queue is full; false once
// the queue is closed.
using Sink = std::function<bool(wire::InputEvent)>;

// A Sink over a play's input sender, waiting on `runtime` (never call it on
// one of the runtime's own threads).
Sink blocking_sink(quillory_base::rt::Runtime& runtime, quillory_base::rt::Sender<wire::InputEvent> tx);

// Where the devices are: the device layer and the directory (a setting, so
// tests can script devices).
struct Where {
  evdev::Devices* devices = nullptr;  // null: evdev::system_devices()
  std::string dir = evdev::kInputDir;
};

// Searches `where.dir` for the first "event*" device that is a Sony
// candidate with ABS_MT_POSITION_X and BTN_TOUCH and, when one is found,
// starts the reader thread in `owner` with everything passed (sensitivity none: 0.35)
// and returns true. False (everything dropped) without such a device or when
// the directory cannot be listed.
bool spawn_touchpad_reader(quillory_base::rt::ThreadSet& owner, Sink send, std::shared_ptr<std::atomic<bool>> running,
                           std::optional<double> sensitivity, std::function<bool()> capture_active,
                           const Where& where = {});

}  // namespace quillory_core::input::touchpad_linux
