#include "app/shell/lifecycle/process_flags.h"

#include "app/viewer/kbdhook/linux.h"

namespace quillory::lifecycle {

std::atomic<bool>& focused_flag() { return kbdhook::linux::FOCUSED; }
std::atomic<bool>& kiosk_engage_flag() { return kbdhook::linux::KIOSK_ENGAGE; }

}  // namespace quillory::lifecycle
