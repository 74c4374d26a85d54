#include "app/shared/account/scripts.h"

#include <utility>
#include <vector>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::scripts {

namespace {

// The pieces of `path` after "/v1/", split at every "/" (empty ones kept).
std::vector<std::string_view> pieces(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<http::Method> route(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const auto p = pieces(path.substr(kPrefix.size()));
  if (p.empty() || p[0] != "scripts") return std::nullopt;
  const bool root = p.size() == 1;
  const bool runs = p.size() == 2 && p[1] == "runs";
  const bool script_id = p.size() == 2 && text::is_uuid(p[1]);
  const bool run_id = p.size() == 3 && p[1] == "runs" && text::is_uuid(p[2]);
  if (method == "GET" && (root || runs || run_id)) return http::Method::Get;
  if (method == "POST" && (root || runs)) return http::Method::Post;
  if (method == "PATCH" && script_id) return http::Method::Patch;
  if (method == "DELETE" && script_id) return http::Method::Delete;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> call(Account& a, std::string method,
                                                                  std::string path,
                                                                  std::optional<json::Value> body) {
  if (auto refusal = refuse_guest(a)) co_return std::unexpected(CmdError::local(std::move(*refusal)));
  const auto verb = route(method, path);
  if (!verb) co_return std::unexpected(CmdError::local(std::string(kRefused)));
  if (*verb == http::Method::Get || *verb == http::Method::Delete || (body && body->is_null())) body.reset();
  auto answer = co_await authed(a, *verb, std::move(path), std::move(body));
  co_return answer;
}

}  // namespace quillory::account::scripts
