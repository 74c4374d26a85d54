// Reading the members of loosely typed dynamic values (tool arguments, frames
// from peers, observation elements), where a member that is missing, of
// another JSON type, or asked of a value that is no object simply reads as
// absent:
//
//   if (const json::Value* w = json::member(args, "wait_for")) ...
//   std::string url = json::text_member(args, "url");   // "" unless a string
//   bool ui = json::is_true(args, "include_ui");         // only JSON true
//
// Typed records read strictly through their shapes instead (json.h); these are
// for values whose members are looked at one by one. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quillory_base::json {

// Member `key` of `v`; null when `v` is not an object or has no member `key`.
// The pointer lives as long as `v` is not changed.
const Value* member(const Value& v, std::string_view key);

// The string under `key`; "" when it is missing or not a string.
std::string text_member(const Value& v, std::string_view key);

// Whether member `key` of `v` is the boolean true (absent, false and every
// other type are not).
bool is_true(const Value& v, std::string_view key);

}  // namespace quillory_base::json
