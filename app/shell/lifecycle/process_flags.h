#pragma once

// Process-wide flags that the shell's handlers and the set-up hook share:
// some window of the app has the keyboard focus; kiosk mode is to engage.
//
//   focused_flag().store(focus.any());  // focus: the app's WindowFocus
//
// Thread-safety: the flags are atomic; any thread.

#include <atomic>

namespace quillory::lifecycle {

// Keyboard-capture flags: some window of the app has the focus; kiosk mode.
// These are kbdhook::linux's FOCUSED and KIOSK_ENGAGE themselves (the
// renderer's status reader swaps RENDER_FOCUSED there directly).
std::atomic<bool>& focused_flag();
std::atomic<bool>& kiosk_engage_flag();

}  // namespace quillory::lifecycle
