// The vault's two record readers on JSON from the account server: the key
// record up to (not including) its derivation, and the items record under a
// fixed key through to the map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/vault/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vault = quillory::account::vault;
  auto value = quillory_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)vault::read_key_record(*value);
  static const vault::VaultKey key = [] {
    vault::VaultKey k;
    k.span()[0] = 0x42;
    return k;
  }();
  (void)vault::open_items(key, *value);
  return 0;
}
