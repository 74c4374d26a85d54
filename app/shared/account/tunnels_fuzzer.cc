// A target that parses reads back from its URL as the same target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shared/account/tunnels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tunnels = quillory::account::tunnels;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = tunnels::Target::parse(text);
  if (!target) return 0;
  auto again = tunnels::Target::parse(target->url());
  if (!again || *again != *target) std::abort();
  if (target->port == 0 || target->host.empty() || target->host.size() > tunnels::kMaxHostBytes) std::abort();
  return 0;
}
