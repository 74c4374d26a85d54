#include "app/files/sanitize.h"

#include "base/text/text.h"

namespace quillory::files {
namespace {

namespace text = quillory_base::text;

// Characters that reorder or hide what a name shows: a received
// "invoice\u202Efdp.exe" must not read as "invoice.pdf" in a file manager.
bool is_hidden_control(char32_t c) {
  return c < 0x20 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t len = text::sequence_length(s, pos);
    if (len == 0) {  // not UTF-8: the byte stays, it hides nothing
      out.push_back(s[pos++]);
      continue;
    }
    std::size_t next = pos;
    const char32_t c = text::next_scalar(s, next);
    if (!is_hidden_control(c)) out.append(s.substr(pos, len));
    pos += len;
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
