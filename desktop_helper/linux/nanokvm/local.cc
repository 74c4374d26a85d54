#include "desktop_helper/linux/nanokvm/local.h"

#include <cstring>
#include <utility>

#include "base/short_names.h"
#include "proto/wire.h"

namespace quillory_desktop_helper::linux::nanokvm::local {

namespace wire = quillory_proto::wire;

struct Local::Answer {
  std::uint16_t status = 0;
  std::string body;
};

namespace {

// The one client of the board in this process. It accepts any certificate:
// the board's server shows one of its own, and this client only ever asks
// kBase, on the board itself.
const http::Client& client() {
  static const http::Client c({.tls = http::Tls::AcceptAnyCertificate, .connect_timeout = kConnectLimit});
  return c;
}

std::string url(std::string_view path) { return std::string(kBase) + std::string(path); }

bool code_zero(const json::Value& v) {
  if (!v.is_object()) return false;
  auto it = v.find("code");
  return it != v.end() && it->is_number_integer() && *it == 0;
}

std::string msg_or(const json::Value& v, std::string_view fallback) {
  if (v.is_object()) {
    auto it = v.find("msg");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The JSON of a body, or none.
std::optional<json::Value> parsed(const std::string& body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string not_json(const std::string& body) {
  auto v = json::parse(body);
  return v ? std::string() : v.error().to_string();
}

// The stage at which the stream's opening failed: the upgrade once connected,
// else the TLS handshake (the connection step's own prefix) or the connection.
std::string open_failure(const ws::OpenError& e) {
  if (e.connected) return "the NanoKVM H.264 stream: " + e.text;
  constexpr std::string_view kTls = "TLS handshake failed: ";
  if (std::string_view(e.text).starts_with(kTls))
    return "TLS to the NanoKVM server: " + e.text.substr(kTls.size());
  return "cannot connect to the NanoKVM server (" + e.text + ")";
}

// A header value may not hold a control character other than tab, or DEL.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

Local::Local(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

void Local::store(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

void Local::forget() {
  std::lock_guard lock(mu_);
  token_.reset();
}

boost::asio::awaitable<std::expected<std::string, std::string>> Local::login() {
  const http::Client& c = client();
  if (c.setup_error()) co_return std::unexpected(*c.setup_error());
  const json::Value body = {{"username", user_}, {"password", password_}};
  http::Request request{.method = http::Method::Post, .url = url("/api/auth/login"), .timeout = kExchangeLimit};
  request.body = body.dump();
  request.content_type = "application/json";
  auto answer = co_await c.send(std::move(request));
  if (!answer) co_return std::unexpected("the NanoKVM server does not answer (" + answer.error().text + ")");
  auto v = parsed(answer->body);
  if (!v) co_return std::unexpected(not_json(answer->body));
  if (code_zero(*v)) {
    auto data = v->find("data");
    if (data != v->end() && data->is_object()) {
      auto token = data->find("token");
      if (token != data->end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
        std::string t = token->get<std::string>();
        store(t);
        co_return t;
      }
    }
  }
  co_return std::unexpected("the NanoKVM server refused the sign-in: " + msg_or(*v, "no reason"));
}

boost::asio::awaitable<std::expected<std::string, std::string>> Local::token() {
  {
    std::lock_guard lock(mu_);
    if (token_) co_return *token_;
  }
  co_return co_await login();
}

boost::asio::awaitable<std::expected<Local::Answer, std::string>> Local::authorised(http::Method method,
                                                                                   std::string_view path,
                                                                                   std::optional<json::Value> body) {
  for (int attempt = 0;; ++attempt) {
    auto token = co_await this->token();
    if (!token) co_return std::unexpected(token.error());
    const http::Client& c = client();
    if (c.setup_error()) co_return std::unexpected(*c.setup_error());
    http::Request request{.method = method,
                          .url = url(path),
                          .headers = {{"Authorization", "Bearer " + *token, /*sensitive=*/true}},
                          .timeout = kExchangeLimit};
    if (body) {
      request.body = body->dump();
      request.content_type = "application/json";
    }
    auto answer = co_await c.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().text);
    if (answer->status == 401 && attempt == 0) {
      forget();
      continue;
    }
    co_return Answer{answer->status, std::move(answer->body)};
  }
}

boost::asio::awaitable<std::expected<void, std::string>> Local::post(std::string_view path, json::Value body) {
  auto answer = co_await authorised(http::Method::Post, path, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value v = parsed(answer->body).value_or(json::Value());
  if (code_zero(v)) co_return std::expected<void, std::string>{};
  co_return std::unexpected(std::string(path) + ": " + msg_or(v, "refused"));
}

boost::asio::awaitable<std::expected<bool, std::string>> Local::mic_enabled() {
  auto answer = co_await authorised(http::Method::Get, kVirtualDevice, std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  auto v = parsed(answer->body);
  if (!v) co_return std::unexpected(not_json(answer->body));
  if (v->is_object()) {
    auto data = v->find("data");
    if (data != v->end() && data->is_object()) {
      auto on = data->find("isMicEnabled");
      if (on != data->end() && on->is_boolean()) co_return on->get<bool>();
    }
  }
  co_return std::unexpected(std::string(kVirtualDevice) + ": no isMicEnabled");
}

boost::asio::awaitable<std::expected<void, std::string>> Local::toggle_mic() {
  json::Value body = json::Value::object();
  body["device"] = "mic";
  body["type"] = std::string();
  co_return co_await post(kVirtualDevice, std::move(body));
}

boost::asio::awaitable<std::expected<Stream, std::string>> Local::h264() {
  std::string failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await this->token();
    if (!token) co_return std::unexpected(token.error());
    const http::Client& c = client();
    if (c.setup_error()) {
      failure = *c.setup_error();
    } else if (!header_safe(*token)) {
      failure = "the NanoKVM H.264 stream: the token cannot be a header value";
    } else {
      std::vector<http::Header> headers;
      headers.push_back({std::string("Cookie"), "nano-kvm-token=" + *token, /*sensitive=*/true});
      auto stream = co_await ws::open(c, url(kStreamPath), std::move(headers), kOpenLimit);
      if (stream) co_return std::move(*stream);
      failure = open_failure(stream.error());
    }
    if (attempt == 0) forget();
  }
  co_return std::unexpected(failure);
}

std::optional<AccessUnit> frame_of(std::string_view message) {
  constexpr std::size_t kHead = 9;
  if (message.size() <= kHead) return std::nullopt;
  AccessUnit unit;
  unit.key = static_cast<std::uint8_t>(message[0]) == 1;
  unit.timestamp_us = wire::get_le64(reinterpret_cast<const std::uint8_t*>(message.data()) + 1);
  unit.data.resize(message.size() - kHead);
  std::memcpy(unit.data.data(), message.data() + kHead, unit.data.size());
  return unit;
}

boost::asio::awaitable<std::optional<AccessUnit>> next_frame(Stream& stream) {
  for (;;) {
    auto message = co_await stream.read();
    if (!message) co_return std::nullopt;
    if (!message->binary) continue;
    if (auto unit = frame_of(message->data)) co_return unit;
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::local
