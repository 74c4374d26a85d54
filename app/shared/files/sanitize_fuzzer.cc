// Any name a peer sends becomes one ordinary file name: not empty, "." or
// "..", without a separator, a C0 control or a bidirectional control.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shared/files/sanitize.h"
#include "base/text/text.h"

namespace {

bool hides_or_separates(char32_t c) {
  return c < 0x20 || c == '/' || c == '\\' || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace text = quillory_base::text;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = quillory::files::sanitize_filename(in);
  if (out.empty() || out == "." || out == "..") std::abort();
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (text::sequence_length(out, pos) == 0) {
      if (static_cast<unsigned char>(out[pos]) < 0x20) std::abort();
      ++pos;
      continue;
    }
    if (hides_or_separates(text::next_scalar(out, pos))) std::abort();
  }
  return 0;
}
