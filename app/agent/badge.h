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

// Keeps the badge in its working state while held (a tool, a step, a shell
// command or a transfer runs). Move-only.
class Busy {
 public:
  Busy();
  Busy(Busy&& other) noexcept : held_(other.held_) { other.held_ = false; }
  Busy& operator=(Busy&&) = delete;
  ~Busy();

 private:
  bool held_ = true;
};
Busy busy();

// The busy guards held now.
std::size_t busy_now();

}  // namespace quillory::agent::badge
