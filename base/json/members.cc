#include "base/json/members.h"

namespace quillory_base::json {

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

bool is_true(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

}  // namespace quillory_base::json
