#pragma once

// The display mode watch of one host session: every kCycle it looks up the
// size of the display the current stream request shows; a size that differs
// from the accepted one and still holds kConfirm later is a mode change, and
// the watch puts the unchanged request into the session's restart queue so
// that capture and encoder restart at the new size. A viewer who switches
// displays re-arms the watch without a restart.
//
//   auto watch = mode_watch::spawn(runtime, restart_tx, current_request);   // owned by the session
//
// Log target quillory_app::host::mode_watch.
// Thread-safety: one task; the request slot is locked only to read or copy
// it, never across a wait; the display listing runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/play_session.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/wire.h"

namespace quillory_base::rt {
class Runtime;
}

namespace quillory::host::mode_watch {

namespace wire = quillory_core::service::wire;
using Size = std::pair<std::uint32_t, std::uint32_t>;
using RequestSlot = state::Locked<std::optional<wire::StreamReq>>;

inline constexpr auto kCycle = std::chrono::milliseconds(1500);
// A size must hold this long to count: a mode set that flips back is no change.
inline constexpr auto kConfirm = std::chrono::milliseconds(700);

// The size of display `idx` in the display list (xrandr, numbered from 0),
// looked up on the blocking pool; none when the list is shorter or fails.
boost::asio::awaitable<std::optional<Size>> display_size(std::uint32_t idx);

struct Sample {
  std::uint32_t display_idx = 0;
  std::uint32_t width = 0, height = 0;
};

struct ModeWatch {
  bool armed = false;
  std::uint32_t display_idx = 0;
  std::uint32_t width = 0, height = 0;

  // Offers `request` for a confirmed `candidate`: dropped (and the watch
  // unarmed) when the viewer changed displays meanwhile; else logged and
  // tried without waiting. Accepted: the candidate becomes the baseline.
  // Full: dropped, baseline kept. True only when the queue is closed.
  bool enqueue(const Sample& candidate, wire::StreamReq request, quillory_base::rt::Sender<wire::StreamReq>& queue);
};

// The size source; tests may put their own in place of display_size.
using SizeOf = std::function<boost::asio::awaitable<std::optional<Size>>(std::uint32_t)>;

// The watch loop; ends when the queue is closed (or when cancelled).
boost::asio::awaitable<void> watch(quillory_base::rt::Sender<wire::StreamReq> queue, std::shared_ptr<RequestSlot> slot,
                                   quillory_base::rt::Clock& clock, SizeOf size_of = display_size);

// The watch as an owned task of `runtime`.
state::OwnedTask spawn(quillory_base::rt::Runtime& runtime, quillory_base::rt::Sender<wire::StreamReq> queue,
                       std::shared_ptr<RequestSlot> slot,
                       quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory::host::mode_watch
