#pragma once

// The one logger of drag-and-drop.

#include "base/log/log.h"

namespace quillory::dragdrop::internal {

inline const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::dragdrop");
  return log;
}

}  // namespace quillory::dragdrop::internal
