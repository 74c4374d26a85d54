#pragma once

// The shell commands that AI agents run on this computer. Until the agent's
// command tool exists no command ever runs, and stop_all() is a stand-in
// that only counts its calls, so that its callers (the account's consent
// switches and sign-out) can be checked.
//
//   agent::shell::stop_all();          // the agent may no longer run commands
//   EXPECT_EQ(agent::shell::stops(), 1u);
//
// Thread-safety: any thread; stop_all() never blocks and may be called with
// the account lock held.

#include <cstddef>

namespace quillory::agent::shell {

// Ends every running agent command at once; nothing when none runs.
void stop_all();

// How often stop_all() was called in this process.
std::size_t stops();

}  // namespace quillory::agent::shell
