#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/short_names.h"
#include "core/capture/wayland.h"

namespace quillory_core::capture {

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool has_monitor(const std::filesystem::path& sysfs) {
  std::error_code ec;
  fs::directory_iterator it(sysfs / "class" / "drm", ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::ifstream in(it->path() / "status");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    if (trimmed(text.str()) == "connected") return true;
  }
  return false;
}

}  // namespace quillory_core::capture
