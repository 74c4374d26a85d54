#pragma once

// What the viewer of one hosted session may do, read live from its ConnInfo
// entry in AppState::connections on every call, and what media features the
// host offers. A right the host user changes takes effect on the viewer's
// next request; every right is gone once the entry is removed at teardown.
//
//   if (!host::can_control(state, sid)) return;              // input, microphone, privacy, restart
//   if (auto refused = host::clipboard_policy(state, sid); !refused) drop(refused.error());
//
// Thread-safety: any thread; each call holds connections_mu for its lookup only.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/shared/state/state.h"

namespace quillory::host {

// An entry exists and is not view-only.
bool can_control(state::AppState& state, std::uint64_t sid);
// An entry exists, is not view-only and files are not blocked.
bool can_files(state::AppState& state, std::uint64_t sid);
// Allowed, or the refusal: "the session ended", "view-only session", "game
// mode has no clipboard" (checked in that order).
std::expected<void, std::string> clipboard_policy(state::AppState& state, std::uint64_t sid);
// "mos", "nack", "fec", "fec_rs", "webrtc", "clip", then the drag-and-drop
// features (none yet).
std::vector<std::string> media_features();
// Appends "forward" when this device, not in guest mode, has a tunnel of the
// signed-in user of `a` (enabled or not): the viewer then knows it serves
// forwards.
void add_forward_feature(account::Account& a, bool guest, std::vector<std::string>& features);

}  // namespace quillory::host
