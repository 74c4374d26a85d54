#include "app/shared/account/vault/items.h"

namespace quillory::account::vault {

Map parse_map(const json::Value& value) {
  Map out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_string()) {
      out.insert_or_assign(k, Entry{v.get<std::string>(), 0});
      continue;
    }
    if (auto e = json::from_value<Entry>(v)) out.insert_or_assign(k, std::move(*e));
  }
  return out;
}

}  // namespace quillory::account::vault
