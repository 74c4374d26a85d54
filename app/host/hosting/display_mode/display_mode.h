#pragma once

// The viewer's wish to have a host display adapted to its own size, kept per
// session across stream requests.
//
//   auto wish = std::make_shared<display_mode::SharedAdaptState>();
//   display_mode::apply_screen_adaptation(request, *wish);   // every StartStream
//   { std::lock_guard lock(wish->mu); wish->value.applied = false; }  // session clean-up
//
// Nothing here changes a display's mode: an adapter that does sets `applied`
// once it has; every change of the wish clears it again.
// Thread-safety: the shared record is taken under its own lock for an update only.

#include <cstdint>

#include "app/shared/state/play_session.h"
#include "core/service/wire.h"

namespace quillory::host::display_mode {

struct AdaptState {
  bool active = false;        // the viewer wants the display adapted
  std::uint32_t display = 0;  // the display index the wish is for
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool applied = false;  // the wish has been applied to the display
  bool operator==(const AdaptState&) const = default;
};

// The session's record, shared by the stream handler and the clean-up guard.
using SharedAdaptState = state::Locked<AdaptState>;

// Updates the wish from a stream request: a single-window stream or a request
// without `adapt` clears it; `adapt` sets it for the request's display and
// size, keeping `applied` only when display and size are those already wished.
void apply_screen_adaptation(const quillory_core::service::wire::StreamReq& request, SharedAdaptState& record);

}  // namespace quillory::host::display_mode
