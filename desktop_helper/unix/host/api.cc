#include "desktop_helper/unix/host/api.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "base/version.h"
#include "core/account_proof/account_proof.h"
#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix::host::api {

namespace {

ApiError failed(std::string text, std::optional<int> status = std::nullopt) {
  return ApiError{ApiFailed{.text = std::move(text), .status = status}};
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "404 Not Found": the code and its standard reason phrase.
std::string status_line(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out.append(reason.data(), reason.size());
  }
  return out;
}

const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::string text_member(const json::Value& v, const char* name) {
  const auto* m = member(v, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// 64 hex digits in either case, blanks around them allowed.
std::optional<std::array<std::uint8_t, 32>> server_key_of(const json::Value& answer) {
  const auto* m = member(answer, "server_key");
  if (!m || !m->is_string()) return std::nullopt;
  return quillory_core::account_proof::from_hex(m->get_ref<const std::string&>());
}

class HttpAccountApi final : public AccountApi {
 public:
  boost::asio::awaitable<std::expected<RelayAccess, ApiError>> relay_key(const Secret& secret,
                                                                         const std::string& server,
                                                                         const std::string& token) override {
    co_return co_await api::relay_key(secret, server, token);
  }
  boost::asio::awaitable<std::expected<Trust, ApiError>> trusted(const std::string& server, const std::string& token,
                                                                 const PeerKey& peer) override {
    co_return co_await api::trusted(server, token, peer);
  }
};

}  // namespace

const http::Client& client() {
  // Built once; a client whose TLS could not be set up stays that way for
  // the process, and every call reports its setup error.
  static const http::Client shared({.user_agent = std::string("Quillory-service/") + quillory_base::kVersion,
                                    .connect_timeout = kConnectLimit,
                                    .max_body = kMaxBody,
                                    .keep_status_without_body = true});
  return shared;
}

boost::asio::awaitable<std::expected<json::Value, ApiError>> call(http::Method method, std::string_view server,
                                                                  std::string_view path,
                                                                  std::optional<std::string> token,
                                                                  std::optional<json::Value> body,
                                                                  quillory_base::rt::Clock& clock) {
  http::Request request{.method = method,
                        .url = std::string(without_trailing_slashes(server)) + std::string(path),
                        .timeout = kRequestLimit,
                        .clock = &clock};
  if (const auto& broken = client().setup_error()) co_return std::unexpected(failed(*broken));
  // The machine token would cross a network in clear text: nothing goes out.
  if (http::clear_text_beyond_loopback(request.url))
    co_return std::unexpected(failed("cannot reach the account server (" + std::string(kHttpsRequired) + ")"));
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token, /*sensitive=*/true});
  if (body) {
    request.body = body->dump();
    request.content_type = "application/json";
  }
  auto answer = co_await client().send(std::move(request));
  if (!answer) co_return std::unexpected(failed("cannot reach the account server (" + answer.error().text + ")"));
  json::Value value;  // null unless the whole body came and is JSON
  if (answer->body_complete) {
    if (auto parsed = json::parse(answer->body)) value = std::move(*parsed);
  }
  const int status = answer->status;
  if (status == 401) co_return std::unexpected(ApiError{ApiRemoved{}});
  if (status >= 200 && status <= 299) co_return value;
  co_return std::unexpected(failed("HTTP " + status_line(status) + ": " + text_member(value, "detail"), status));
}

boost::asio::awaitable<std::expected<json::Value, ApiError>> proof(std::string_view server, std::string_view purpose,
                                                                   const Secret& secret) {
  auto challenge = co_await call(http::Method::Get, server, "/v1/proof/challenge", std::nullopt, std::nullopt);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto made = quillory_core::account_proof::answer(secret.span(), *challenge, purpose);
  if (!made) co_return std::unexpected(failed(std::string(quillory_core::account_proof::to_string(made.error()))));
  co_return json::to_value(*made);
}

boost::asio::awaitable<std::expected<RelayAccess, ApiError>> relay_key(const Secret& secret, std::string_view server,
                                                                       std::string_view token) {
  auto signed_proof = co_await proof(server, kRelayKeyPurpose, secret);
  if (!signed_proof) co_return std::unexpected(std::move(signed_proof.error()));
  json::Value body = json::Value::object();
  body["proof"] = std::move(*signed_proof);
  auto answer = co_await call(http::Method::Post, server, "/v1/machine/relay-key", std::string(token), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  RelayAccess access{.address = text_member(*answer, "address"), .key = text_member(*answer, "key")};
  if (access.address.empty() || access.key.empty()) co_return std::unexpected(failed("no relay key in the answer"));
  access.server_key = server_key_of(*answer);
  co_return access;
}

boost::asio::awaitable<std::expected<Trust, ApiError>> trusted(std::string_view server, std::string_view token,
                                                               const PeerKey& peer) {
  const std::string path = "/v1/machine/trust/" + unix::hex(peer) + "?org=2";
  auto answer = co_await call(http::Method::Get, server, path, std::string(token), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return trust_of(*answer);
}

Trust trust_of(const json::Value& answer) {
  const auto* trusted = member(answer, "trusted");
  if (!trusted || !trusted->is_boolean() || !trusted->get<bool>()) return TrustNo{};
  const auto* kind = member(answer, "kind");
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "member") return TrustAccount{};
  const auto* view_only = member(answer, "view_only");
  return TrustMember{.view_only = !view_only || !view_only->is_boolean() || view_only->get<bool>()};
}

std::shared_ptr<AccountApi> http_account() { return std::make_shared<HttpAccountApi>(); }

}  // namespace quillory_desktop_helper::unix::host::api
