#pragma once

// The agent badge: the small always-on-top window that shows the person at
// this computer that an AI agent works on it. Until the window exists this
// is a stand-in that only counts what it was asked, so that its callers
// (the account's consent switches and sign-out) can be checked.
//
//   agent::badge::hide();            // AI agent control went off
//   EXPECT_EQ(agent::badge::hidden(), 1u);
//
// Thread-safety: any thread; hide() never blocks and may be called with the
// account lock held.

#include <cstddef>

namespace quillory::agent::badge {

// Hides the badge window when it shows; nothing otherwise.
void hide();

// How often hide() was called in this process.
std::size_t hidden();

}  // namespace quillory::agent::badge
