// Any text parses without failing, every path it gives is absolute, and
// writing those paths back as a URI list parses to the same paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shared/clipboard/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace encode = quillory::clipboard::encode;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto paths = encode::parse_uri_list(in);
  for (const auto& p : paths) {
    if (!p.native().starts_with('/')) std::abort();
  }
  if (encode::parse_uri_list(encode::uri_list(paths)) != paths) std::abort();
  if (encode::parse_uri_list(encode::gnome_copied_files(paths)) != paths) std::abort();
  return 0;
}
