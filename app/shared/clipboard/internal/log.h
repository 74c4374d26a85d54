#pragma once

// The one logger of the clipboard's exchange modules (offers, xfer, pull).

#include "base/log/log.h"

namespace quillory::clipboard::internal {

inline const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::clipboard");
  return log;
}

}  // namespace quillory::clipboard::internal
