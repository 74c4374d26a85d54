#pragma once

// What the agent's source files share: their logger and the readers of the
// JSON members of frames and tool arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/log/log.h"

namespace quillory_desktop_helper::linux::nanokvm::agent::internal {

inline const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::agent");
  return log;
}

// The member `key` of an object, or none (also for a value that is no object).
inline const quillory_base::json::Value* member(const quillory_base::json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() ? &*it : nullptr;
}

// The text under `key`, or "" when it is missing or no text.
inline std::string text_member(const quillory_base::json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Whether `key` holds JSON true.
inline bool is_true(const quillory_base::json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

}  // namespace quillory_desktop_helper::linux::nanokvm::agent::internal
