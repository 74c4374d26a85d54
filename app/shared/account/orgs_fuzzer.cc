// Organisation paths come from the web UI: any text, and a property of every
// path let through: it is "/v1/" and segments of the listed shapes only, with
// a query only on an event or audit list.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/orgs.h"
#include "base/text/text.h"

namespace {

namespace orgs = quillory::account::orgs;

constexpr std::array<std::string_view, 13> kLiterals = {"orgs",    "devices", "org-invites", "accept", "sso",
                                                        "groups",  "invites", "domains",     "events", "audit",
                                                        "members", "verify",  "access"};

bool known_segment(std::string_view s) {
  return std::ranges::find(kLiterals, s) != kLiterals.end() || quillory_base::text::is_uuid(s) ||
         orgs::is_invite_code(s) || orgs::is_domain(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!orgs::is_org_path(path)) return 0;
  const auto q = path.find('?');
  const auto proper = path.substr(0, q);
  if (!proper.starts_with("/v1/")) __builtin_trap();
  std::size_t count = 0;
  std::string_view last;
  for (auto rest = proper.substr(4);; ++count) {
    const auto slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last.empty() || last == ".." || last == "." || !known_segment(last)) __builtin_trap();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count + 1 > 6) __builtin_trap();
  if (q != std::string_view::npos && (!(last == "events" || last == "audit") || !orgs::is_activity_query(path.substr(q + 1))))
    __builtin_trap();
  return 0;
}
