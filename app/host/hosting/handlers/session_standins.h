#pragma once

// Thin stand-ins for what a hosted session's data handlers call in areas that
// are not built yet: the audit record of a privacy change, which reaches the
// audit watch. Each keeps the contract its caller relies on, so the real
// module replaces it call for call:
//
//   session_standins::audit_host_privacy(*state.audit_watch, sid, true);
//
// Thread-safety: any thread; the watch locks itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillory::audit_watch {
class Watch;
}

namespace quillory::host::handlers::session_standins {

// The audit record of a hosted session's privacy change in `watch`.
void audit_host_privacy(audit_watch::Watch& watch, std::uint64_t sid, bool on);

}  // namespace quillory::host::handlers::session_standins
