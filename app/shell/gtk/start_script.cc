#include "app/shell/gtk/start_script.h"

namespace quillory::shell {

std::string start_script(std::string_view global, std::string_view json) {
  std::string out = "window.";
  out.append(global);
  out += '=';
  out.reserve(out.size() + json.size() + 1);
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (i + 2 < json.size() && json[i] == '\xE2' && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json[i];
  }
  out += ';';
  return out;
}

}  // namespace quillory::shell
