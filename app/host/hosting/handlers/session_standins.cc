#include "app/host/hosting/handlers/session_standins.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "app/shared/audit_watch/audit_watch.h"

namespace quillory::host::handlers::session_standins {

void audit_host_privacy(audit_watch::Watch& watch, std::uint64_t sid, bool on) { watch.host_privacy(sid, on); }

}  // namespace quillory::host::handlers::session_standins
