#pragma once

// Reading the loosely typed members of observation elements and answers: a
// member of another JSON type reads as absent.

#include <string>
#include <string_view>

#include "base/json/members.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::internal {

// Member `key` of `v`; null when `v` is not an object or lacks it.
inline const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = json::member(v, key);
  return m != nullptr ? *m : null;
}

// Member `key` of `v` when it is a string, else empty.
inline std::string_view string_of(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  return m.is_string() ? std::string_view(m.get_ref<const std::string&>()) : std::string_view();
}

// Whether member `key` of `v` is the boolean true.
inline bool flag(const json::Value& v, std::string_view key) {
  return json::is_true(v, key);
}

// Whether `a` and `b` are equal ignoring ASCII case (how roles compare).
inline bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && quillory_base::text::starts_with_ascii_nocase(a, b);
}

}  // namespace quillory::account::internal
