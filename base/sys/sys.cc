#include "base/sys/sys.h"

#include <cerrno>

namespace quillory_base::sys {

std::error_code last_error() { return os_error(errno); }

std::error_code os_error(int err) { return {err, std::system_category()}; }

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace quillory_base::sys
