// Reads arbitrary bytes as config.json; whatever reads must write back and
// read again to the same record, and the relay helpers must take any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = quillory_core::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ep = config::RelayEndpoint::parse(text);
  (void)ep;
  auto read = config::Config::from_json(text);
  if (!read) return 0;
  auto again = config::Config::from_json(read->to_pretty_json());
  if (!again || *again != *read) __builtin_trap();
  read->normalise_relay();
  read->set_relay_key(read->relay, "k");
  if (read->relay_key_for(read->relay) != "k") __builtin_trap();
  return 0;
}
