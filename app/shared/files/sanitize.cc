#include "app/shared/files/sanitize.h"

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::files {
namespace {

// Characters that reorder or hide what a name shows: a received
// "invoice\u202Efdp.exe" must not read as "invoice.pdf" in a file manager.
bool is_hidden_control(char32_t c) {
  return c < 0x20 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

// Bytes go out one at a time and a control is taken off as soon as the
// output ends with one. Bytes that are not UTF-8 stay, as they hide nothing
// alone; a control between them is no way to join them into another one.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char byte : s) {
    out.push_back(byte);
    for (std::size_t len = 1; len <= 4 && len <= out.size(); ++len) {
      const std::size_t at = out.size() - len;
      if (text::sequence_length(out, at) != len) continue;
      std::size_t next = at;
      if (is_hidden_control(text::next_scalar(out, next))) out.resize(at);
      break;
    }
  }
  return out;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out = without_controls(text::trim(name));
  if (out.empty() || out == "." || out == "..") return std::string(kFallbackName);
  return out;
}

}  // namespace quillory::files
