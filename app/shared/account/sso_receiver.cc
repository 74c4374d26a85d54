// The redirect receiver of a browser sign-in: one accepted connection read,
// judged and answered (sso.h).

#include <array>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "app/shared/account/sso.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::sso {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The pairs of the redirect that matter, the last occurrence of each.
struct RedirectQuery {
  std::optional<std::string> code, state, error, description;
};

RedirectQuery read_query(const boost::urls::url_view& url) {
  RedirectQuery q;
  const std::map<std::string_view, std::optional<std::string> RedirectQuery::*> kept = {
      {"code", &RedirectQuery::code},
      {"state", &RedirectQuery::state},
      {"error", &RedirectQuery::error},
      {"error_description", &RedirectQuery::description}};
  for (auto param : url.params()) {
    auto it = kept.find(param.key);
    if (it == kept.end()) continue;
    q.*(it->second) = param.has_value ? param.value : std::string();
  }
  return q;
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

asio::awaitable<void> write_answer(tcp::socket& socket, std::string head, std::string body) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  auto writing = asio::async_write(socket, parts, kTuple);
  auto [ec, n] = co_await std::move(writing);
  if (ec || n != head.size() + body.size()) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<bool> read_head(tcp::socket& socket, std::string& buffer) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) co_return false;
    buffer.append(chunk.data(), n);
    if (buffer.find(kHeadEnd) != std::string::npos) co_return true;
    if (buffer.size() > kMaxHead) co_return false;
  }
}

std::optional<std::pair<std::string, std::string>> request_target(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t space = line.find(' ', start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != parts.size()) return std::nullopt;
  const auto [method, target, version] = parts;
  if (!version.starts_with("HTTP/") || !target.starts_with('/')) return std::nullopt;
  return std::pair{std::string(method), std::string(target)};
}

RequestKind classify(std::string_view method, std::string_view target, std::string_view state) {
  if (method != "GET") return Other{};
  const std::string absolute = "http://127.0.0.1" + std::string(target);
  auto url = boost::urls::parse_uri(absolute);
  if (!url || url->encoded_path() != "/sso") return Other{};
  const RedirectQuery q = read_query(*url);
  if (!q.state || !same_bytes(*q.state, state)) return WrongState{};
  if (q.error) {
    const bool described = q.description && !text::trim(text::from_utf8_lossy(*q.description)).empty();
    const std::string whole = text::from_utf8_lossy(described ? *q.description : *q.error);
    return Failed{std::string(text::truncate_scalars(whole, kFailedTextMax))};
  }
  if (q.code && !q.code->empty()) return Code{text::from_utf8_lossy(*q.code)};
  return Failed{std::string(kNoCodeText)};
}

std::string page(std::optional<std::string_view> message) {
  const std::string title = message ? "The sign-in did not work" : "You are signed in to Quillory";
  const std::string paragraph = message ? escape_html(*message) + " Go back to Quillory and try again."
                                        : "You are signed in to Quillory. You can close this window.";
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><meta name=\"viewport\" content=\"width=device-width\"></head>"
         "<body style=\"font-family:system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\">"
         "<h1 style=\"font-size:1.3em\">" +
         title + "</h1><p>" + paragraph + "</p></body></html>";
}

std::string answer_head(std::string_view status, std::size_t body_bytes) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body_bytes) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
}

asio::awaitable<void> respond(tcp::socket socket, std::string status, std::string body, rt::Clock& clock) {
  // Each awaited operation is made first, as a named value: g++ 12 mishandles
  // temporaries inside a co_await expression.
  std::string head = answer_head(status, body.size());
  auto writing = write_answer(socket, std::move(head), std::move(body));
  (void)co_await rt::timeout(clock, kAnswerLimit, std::move(writing));
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> read_arrival(tcp::socket socket, rt::Sender<Arrival> to, rt::Clock& clock) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  auto reading = read_head(socket, buffer);
  auto complete = co_await rt::timeout(clock, kReadLimit, std::move(reading));
  std::optional<std::string> head;
  if (complete && *complete && text::is_valid_utf8(buffer)) head = std::move(buffer);
  // A closed channel means the attempt has ended: the connection goes unanswered.
  Arrival arrival{std::move(socket), std::move(head)};
  auto sending = to.send(std::move(arrival));
  (void)co_await std::move(sending);
}

}  // namespace quillory::account::sso
