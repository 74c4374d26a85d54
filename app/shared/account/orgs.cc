#include "app/shared/account/orgs.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::orgs {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `s` split at every `sep`, empty pieces included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A segment of an allowed path: a literal, or one of the shapes.
enum class Shape : std::uint8_t { Literal, Uuid, InviteCode, Domain };
struct Segment {
  Shape shape = Shape::Literal;
  std::string_view literal{};
};
constexpr Segment lit(std::string_view s) { return {Shape::Literal, s}; }
constexpr Segment kU{Shape::Uuid};
constexpr Segment kCode{Shape::InviteCode};
constexpr Segment kDomain{Shape::Domain};

// The allowed paths after "/v1/", without a query (the event and audit
// lists, which take one, are decided before this table).
struct Allowed {
  std::size_t count;
  std::array<Segment, 6> segments;
};
constexpr Allowed kAllowed[] = {
    {1, {lit("orgs")}},
    {2, {lit("orgs"), lit("devices")}},
    {2, {lit("orgs"), kU}},
    {2, {lit("org-invites"), lit("accept")}},
    {2, {lit("org-invites"), kCode}},
    {3, {lit("orgs"), kU, lit("sso")}},
    {3, {lit("orgs"), kU, lit("groups")}},
    {3, {lit("orgs"), kU, lit("invites")}},
    {3, {lit("orgs"), kU, lit("domains")}},
    {4, {lit("orgs"), kU, lit("groups"), kU}},
    {4, {lit("orgs"), kU, lit("invites"), kU}},
    {4, {lit("orgs"), kU, lit("members"), kU}},
    {4, {lit("orgs"), kU, lit("domains"), kDomain}},
    {5, {lit("orgs"), kU, lit("domains"), kDomain, lit("verify")}},
    {6, {lit("orgs"), kU, lit("groups"), kU, lit("access"), kU}},
    {6, {lit("orgs"), kU, lit("groups"), kU, lit("devices"), kU}},
};

bool fits(const Segment& want, std::string_view got) {
  switch (want.shape) {
    case Shape::Literal: return got == want.literal;
    case Shape::Uuid: return text::is_uuid(got);
    case Shape::InviteCode: return is_invite_code(got);
    case Shape::Domain: return is_domain(got);
  }
  return false;
}

bool matches(const Allowed& row, const std::vector<std::string_view>& segments) {
  if (row.count != segments.size()) return false;
  for (std::size_t i = 0; i < row.count; ++i)
    if (!fits(row.segments[i], segments[i])) return false;
  return true;
}

constexpr std::string_view kPrefix = "/v1/";
constexpr std::array<std::string_view, 5> kQueryKeys = {"kind", "limit", "before", "device", "direction"};

std::optional<http::Method> method_of(std::string_view name) {
  static constexpr std::pair<std::string_view, http::Method> kMethods[] = {
      {"GET", http::Method::Get},     {"POST", http::Method::Post},     {"PUT", http::Method::Put},
      {"PATCH", http::Method::Patch}, {"DELETE", http::Method::Delete},
  };
  for (const auto& [text, method] : kMethods)
    if (text == name) return method;
  return std::nullopt;
}

}  // namespace

bool is_invite_code(std::string_view t) {
  if (t.size() != kInvitePrefix.size() + kInviteTail || !t.starts_with(kInvitePrefix)) return false;
  t.remove_prefix(kInvitePrefix.size());
  return std::ranges::all_of(t, [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_domain(std::string_view t) {
  if (t.empty() || t.size() > kMaxDomain || t.front() == '.' || t.back() == '.') return false;
  if (t.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(
      t, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

bool is_activity_query(std::string_view t) {
  if (t.empty() || t.size() > kMaxQuery) return false;
  const auto allowed = [](char c) { return ascii_alnum(c) || c == '&' || c == '-' || c == '.' || c == '=' || c == '_'; };
  if (!std::ranges::all_of(t, allowed)) return false;
  for (auto pair : split(t, '&')) {
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    if (std::ranges::find(kQueryKeys, pair.substr(0, eq)) == kQueryKeys.end()) return false;
    if (pair.substr(eq + 1).find('=') != std::string_view::npos) return false;
  }
  return true;
}

bool is_org_path(std::string_view path) {
  // The query is what follows the first "?"; a "?" at the end gives an empty one.
  std::optional<std::string_view> query;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (!path.starts_with(kPrefix)) return false;
  const auto segments = split(path.substr(kPrefix.size()), '/');
  // The event and audit lists are the only paths that take a query.
  if (segments.size() == 3 && segments[0] == "orgs" && (segments[2] == "events" || segments[2] == "audit") &&
      text::is_uuid(segments[1]))
    return !query || is_activity_query(*query);
  if (query) return false;
  return std::ranges::any_of(kAllowed, [&](const Allowed& row) { return matches(row, segments); });
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> call(Account& a, std::string method,
                                                                  std::string path,
                                                                  std::optional<json::Value> body) {
  if (auto refusal = refuse_guest(a)) co_return std::unexpected(CmdError::local(std::move(*refusal)));
  const auto verb = method_of(method);
  if (!verb) co_return std::unexpected(CmdError::local(std::string(kBadMethod)));
  if (!is_org_path(path)) co_return std::unexpected(CmdError::local(std::string(kBadPath)));
  // GET and DELETE carry no body; the others one only when it is not null.
  const bool carries = *verb != http::Method::Get && *verb != http::Method::Delete;
  if (!carries || (body && body->is_null())) body.reset();
  auto answer = co_await authed(a, *verb, std::move(path), std::move(body));
  co_return answer;
}

}  // namespace quillory::account::orgs
