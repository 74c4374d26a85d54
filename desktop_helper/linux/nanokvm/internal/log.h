#pragma once

// The logger of the NanoKVM mode's own module (start-up, back-end, video),
// shared by its source files.

#include "base/log/log.h"

namespace quillory_desktop_helper::linux::nanokvm::internal {

inline const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm");
  return log;
}

}  // namespace quillory_desktop_helper::linux::nanokvm::internal
