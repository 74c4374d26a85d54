#pragma once

// Thin stand-ins for what a hosted session's data handlers call in areas that
// are not built yet: the drag-and-drop press note; and the audit record of a
// privacy change, which reaches the audit watch. Each keeps the contract its
// caller relies on, so the real module replaces it call for call:
//
//   session_standins::note_press();              // nothing until drag-and-drop exists
//
// Thread-safety: any thread; the process-wide records have their own locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillory::host::handlers::session_standins {

// The audit record of a hosted session's privacy change (audit_watch).
void audit_host_privacy(std::uint64_t sid, bool on);

// Notes the X selection state at an injected press of the first button, for
// noticing a drag the viewer starts; nothing until drag-and-drop exists.
void note_press();

}  // namespace quillory::host::handlers::session_standins
