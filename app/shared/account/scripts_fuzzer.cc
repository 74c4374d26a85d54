// Script API pairs come from the web UI: any method and path. The pairs
// let through are exactly the seven of the list, each checked here against
// a construction of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/account/scripts.h"
#include "base/short_names.h"

namespace {

namespace scripts = quillory::account::scripts;
using namespace quillory_base::short_names;

bool uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// The method the list gives the pair, built from the rows themselves.
std::optional<http::Method> expected(std::string_view m, std::string_view p) {
  const std::string_view s = "/v1/scripts", r = "/v1/scripts/runs";
  if ((p == s || p == r) && m == "GET") return http::Method::Get;
  if ((p == s || p == r) && m == "POST") return http::Method::Post;
  if (p.size() == r.size() + 37 && p.starts_with(r) && p[r.size()] == '/' && uuid_text(p.substr(r.size() + 1)) &&
      m == "GET")
    return http::Method::Get;
  if (p.size() == s.size() + 37 && p.starts_with(s) && p[s.size()] == '/' && uuid_text(p.substr(s.size() + 1))) {
    if (m == "PATCH") return http::Method::Patch;
    if (m == "DELETE") return http::Method::Delete;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the method, the rest the path.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto method = in.substr(0, nl), path = in.substr(nl + 1);
  const auto got = scripts::route(method, path);
  if (got != expected(method, path)) __builtin_trap();
  return 0;
}
