#include "app/startup/child_modes.h"

#include "app/host/privacy/backend/guard.h"

namespace quillory::startup {

bool privacy_guard_child() { return host::privacy::backend::guard::guard_child(); }

}  // namespace quillory::startup
