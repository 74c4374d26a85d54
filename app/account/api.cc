#include "app/account/api.h"

#include "base/text/text.h"
#include "base/version.h"

namespace quillory::account::api {

std::string ApiError::text() const {
  if (const auto* s = std::get_if<ServerError>(this)) return s->message;
  return "Cannot reach the account server (" + std::get<TransportError>(*this).cause + ").";
}

std::optional<std::uint16_t> ApiError::status() const {
  if (const auto* s = std::get_if<ServerError>(this)) return s->status;
  return std::nullopt;
}

const http::Client& client() {
  static const http::Client shared({.user_agent = std::string("Quillory/") + quillory_base::kVersion,
                                    .tls = http::Tls::Verify,
                                    .connect_timeout = kConnectTimeout});
  return shared;
}

std::string normalize_server(std::string_view text) {
  std::string_view s = quillory_base::text::trim(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "https://" + std::string(s);
}

std::expected<json::Value, ServerError> parse_answer(std::uint16_t status, std::string_view text) {
  json::Value value;
  if (!quillory_base::text::trim(text).empty()) {
    auto parsed = json::parse(text);
    value = parsed ? std::move(*parsed) : json::Value(std::string(text));
  }
  if (status >= 200 && status <= 299) return value;
  std::string message;
  if (value.is_object() && value.contains("detail") && value["detail"].is_string()) {
    message = value["detail"].get<std::string>();
  } else {
    message = "The account server answered " + std::to_string(status) + ".";
  }
  return std::unexpected(ServerError{std::move(message), std::move(value), status});
}

boost::asio::awaitable<std::expected<json::Value, ApiError>> call(http::Method method, std::string server,
                                                                  std::string path, std::optional<Secret> token,
                                                                  std::optional<json::Value> body,
                                                                  std::chrono::milliseconds limit) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  http::Request request{.method = method, .url = server + path, .timeout = limit};
  if (http::clear_text_beyond_loopback(request.url))
    co_return std::unexpected(ApiError(TransportError{std::string(kHttpsRequired)}));
  if (token) request.headers.push_back({"Authorization", "Bearer " + token->reveal(), /*sensitive=*/true});
  if (body) {
    request.body = json::write(*body);
    request.content_type = "application/json";
  }
  auto answer = co_await client().send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError(TransportError{answer.error().text}));
  auto value = parse_answer(answer->status, quillory_base::text::from_utf8_lossy(answer->body));
  if (!value) co_return std::unexpected(ApiError(std::move(value.error())));
  co_return std::move(*value);
}

}  // namespace quillory::account::api
