#pragma once

// What the agent's source files share: their logger and the readers of the
// JSON members of frames and tool arguments, named in the agent's namespace
// so that each file uses them unqualified.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/members.h"
#include "base/log/log.h"

namespace quillory_desktop_helper::linux::nanokvm::agent::internal {

inline const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::agent");
  return log;
}

using quillory_base::json::is_true;
using quillory_base::json::member;
using quillory_base::json::text_member;

}  // namespace quillory_desktop_helper::linux::nanokvm::agent::internal

namespace quillory_desktop_helper::linux::nanokvm::agent {

// Unqualified in every source file of the agent.
using internal::is_true;
using internal::logger;
using internal::member;
using internal::text_member;

}  // namespace quillory_desktop_helper::linux::nanokvm::agent
