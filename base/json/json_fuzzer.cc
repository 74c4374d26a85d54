// Strict parsing of arbitrary text: whatever parses must write (compact and
// pretty) to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "base/short_names.h"

using namespace quillory_base::short_names;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  if (!json::read_into(text, v)) return 0;
  for (const json::WriteOptions options : {json::WriteOptions{}, json::WriteOptions{.pretty = true}}) {
    const std::string written = json::write(v, options);
    json::Value again;
    if (!json::read_into(written, again) || again != v) std::abort();
  }
  return 0;
}
