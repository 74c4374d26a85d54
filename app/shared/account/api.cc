#include "app/shared/account/api.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/version.h"

namespace quillory::account::api {

namespace {

// The most bytes json::append writes for `v` in its compact form: a byte of
// a string takes at most six ("\u001f"; one that is not UTF-8 becomes the
// three of U+FFFD), a number at most 40, and each member or element one
// separator.
std::size_t text_bound(const json::Value& v) {
  constexpr std::size_t kPerByte = 6;
  constexpr std::size_t kNumber = 40;
  const auto string_bound = [](const std::string& s) { return 2 + kPerByte * s.size(); };
  switch (v.type()) {
    case json::Value::value_t::object: {
      std::size_t n = 2;
      for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) n += string_bound(k) + 2 + text_bound(e);
      return n;
    }
    case json::Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_ref<const json::Value::array_t&>()) n += text_bound(e) + 1;
      return n;
    }
    case json::Value::value_t::string: return string_bound(v.get_ref<const std::string&>());
    case json::Value::value_t::binary: return 2 + 4 * v.get_binary().size();
    case json::Value::value_t::boolean:
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: return 5;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return kNumber;
  }
  return kNumber;
}

// The compact text of a request body in a Secret. A string that grows frees
// its earlier blocks as they were, so the text is written once into room
// reserved for its longest form; the room is never the string's inner buffer
// (at least sizeof(std::string) bytes), so the move into the Secret takes the
// block and leaves no bytes behind.
Secret body_text(const json::Value& body) {
  std::string out;
  out.reserve(std::max(text_bound(body), sizeof(std::string)));
  json::append(out, body);
  return Secret(std::move(out));
}

// Wipes every string of `v` in place: the body's own copy of a password goes
// with the body, not with the allocator's next user of its block. Member
// names are left as they are (they name fields; they hold no secrets).
void wipe_strings(json::Value& v) {
  if (v.is_string()) {
    wipe(v.get_ref<std::string&>());
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) wipe_strings(e);
  }
}

}  // namespace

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
  // A body may hold a password: its text stays in a Secret, which the client
  // sends from without a copy of its own, and the body's strings are wiped
  // once written.
  std::optional<Secret> text;
  if (body) {
    text = body_text(*body);
    wipe_strings(*body);
    request.borrowed_body = std::string_view(text->reveal());
    request.content_type = "application/json";
  }
  auto answer = co_await client().send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError(TransportError{answer.error().text}));
  auto value = parse_answer(answer->status, quillory_base::text::from_utf8_lossy(answer->body));
  if (!value) co_return std::unexpected(ApiError(std::move(value.error())));
  co_return std::move(*value);
}

}  // namespace quillory::account::api
