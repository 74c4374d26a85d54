#include "app/shell/startup/child_modes.h"

#include "app/host/hosting/privacy/backend/guard.h"

namespace quillory::startup {

bool privacy_guard_child() { return host::privacy::backend::guard::guard_child(); }

}  // namespace quillory::startup
