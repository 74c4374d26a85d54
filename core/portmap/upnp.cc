#include "core/portmap/upnp.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_core::portmap::upnp {

using asio::ip::address_v4;
using asio::ip::tcp;
using asio::ip::udp;
using Args = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view kServiceMarkers[] = {":WANIPConnection:", ":WANPPPConnection:"};

std::optional<address_v4> parse_v4(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lines split at LF, a trailing CR removed.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto nl = s.find('\n', pos);
    auto line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool is_lan_sender(const udp::endpoint& sender) {
  if (!sender.address().is_v4()) return false;
  const auto b = sender.address().to_v4().to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) || b[0] == 127;
}

bool is_loopback(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// The state of one elements() pass. Opens are recorded in document order;
// each takes the text up to the first close tag of its full name after it,
// as a search for that close tag from the open would find it.
class ElementScan {
 public:
  ElementScan(std::string_view text, std::string_view name) : text_(text), name_(name) {}

  // The first '>' at or after `from`; the cursor only moves forward, so all
  // calls of one pass cost one walk over the text.
  std::size_t next_gt(std::size_t from) {
    if (gt_ != std::string_view::npos && gt_ >= from) return gt_;
    gt_ = text_.find('>', from);
    return gt_;
  }

  // A tag `tag` (between '<' and '>') whose content starts at `after`. False
  // when it would be one open element more than kMaxOpenElements.
  bool open(std::string_view tag, std::size_t after) {
    if (tag.empty() || tag[0] == '?' || tag[0] == '!' || tag[0] == '/' || tag.back() == '/') return true;
    const auto word_end = std::find_if(tag.begin(), tag.end(), text::is_ascii_space);
    const auto full = tag.substr(0, static_cast<std::size_t>(word_end - tag.begin()));
    const auto colon = full.rfind(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) != name_) return true;
    if (open_.size() == kMaxOpenElements) return false;
    open_.push_back({full, after, found_.size()});
    found_.push_back({after, std::string_view::npos});
    return true;
  }

  // "</…>" from `lt` to `gt`: closes every open element of that full name
  // whose content began at or before `lt`.
  void close_at(std::size_t lt, std::size_t gt) {
    const auto full = text_.substr(lt + 2, gt - lt - 2);
    std::erase_if(open_, [&](const Open& o) {
      if (o.after > lt || o.full != full) return false;
      found_[o.index].second = lt;
      return true;
    });
  }

  // The contents of the closed elements, in the order they were opened.
  std::vector<std::string_view> found() const {
    std::vector<std::string_view> out;
    for (const auto& [begin, end] : found_)
      if (end != std::string_view::npos) out.push_back(text_.substr(begin, end - begin));
    return out;
  }

 private:
  struct Open {
    std::string_view full;  // the name with its prefix, as the close tag spells it
    std::size_t after;      // where the content starts
    std::size_t index;      // its entry in found_
  };
  std::string_view text_;
  std::string_view name_;
  std::size_t gt_ = std::string_view::npos;
  std::vector<Open> open_;
  std::vector<std::pair<std::size_t, std::size_t>> found_;  // content begin, end (npos while open)
};

std::optional<std::string> first_trimmed(std::string_view body, std::string_view name) {
  auto found = elements(body, name);
  if (found.empty()) return std::nullopt;
  return std::string(text::trim(found.front()));
}

std::string request_head(const std::string& method, const HttpUrl& url, const Args& headers, std::size_t body_size) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nUser-Agent: Quillory UPnP/1.1\r\nContent-Length: {}\r\n",
      method, url.path, url.host.to_string(), url.port, body_size);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

// The exchange of http() without its time limit.
asio::awaitable<std::expected<HttpAnswer, std::string>> exchange(std::string request, HttpUrl url) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] =
      co_await socket.async_connect(tcp::endpoint(url.host, url.port), asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  auto [write_ec, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::unexpected(write_ec.message());
  if (written == 0) co_return std::unexpected(std::string("failed to write whole buffer"));
  std::string got;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    got.append(chunk.data(), n);
    if (got.size() > kMaxAnswer) co_return std::unexpected(std::string("the answer is too large"));
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return std::unexpected(read_ec.message());
  }
  auto answer = parse_http(got);
  if (!answer) co_return std::unexpected(std::string("a bad HTTP answer"));
  co_return std::move(*answer);
}

std::optional<HttpUrl> resolve_control(std::string_view control, const HttpUrl& base) {
  if (control.starts_with(kHttpScheme)) return HttpUrl::parse(control);
  if (control.starts_with("/")) return HttpUrl{base.host, base.port, std::string(control)};
  const auto slash = base.path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1);
  return HttpUrl{base.host, base.port, dir + std::string(control)};
}

std::uint16_t random_port() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> dist(kRandomPortLow, kRandomPortHigh);
  return static_cast<std::uint16_t>(dist(gen));
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive_from(udp::socket& socket,
                                                                                std::vector<char>& buf,
                                                                                udp::endpoint& sender) {
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

}  // namespace

std::string UpnpError::to_string() const {
  switch (kind) {
    case Kind::NoRouter:
      return "no UPnP router";
    case Kind::Soap:
      return fmt::format("UPnP error {}", code);
    case Kind::Other:
      return text;
  }
  return text;
}

std::optional<HttpUrl> HttpUrl::parse(std::string_view input) {
  const auto t = text::trim(input);
  if (t.size() <= 6 || !t.starts_with(kHttpScheme)) return std::nullopt;
  const auto rest = t.substr(kHttpScheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  HttpUrl url;
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port = parse_decimal<std::uint16_t>(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
  }
  const auto ip = parse_v4(host);
  if (!ip) return std::nullopt;
  url.host = *ip;
  return url;
}

std::optional<HttpUrl> ssdp_location(std::string_view answer, const udp::endpoint& sender) {
  if (!is_lan_sender(sender)) return std::nullopt;
  for (const auto line : lines_of(answer)) {
    if (line.size() < 10 || text::ascii_lower(line.substr(0, 9)) != "location:") continue;
    auto url = HttpUrl::parse(line.substr(9));
    if (!url || url->host != sender.address().to_v4()) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<HttpAnswer, std::string>> http(rt::Clock& clock, std::string method, HttpUrl url,
                                                             Args headers, std::string body) {
  std::string request = request_head(method, url, headers, body.size()) + body;
  auto result = co_await rt::timeout(clock, kHttpLimit, exchange(std::move(request), std::move(url)));
  if (!result) co_return std::unexpected(std::string("the router did not answer"));
  co_return std::move(*result);
}

std::optional<HttpAnswer> parse_http(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const auto head = bytes.substr(0, end);
  if (!text::is_valid_utf8(head)) return std::nullopt;
  const auto lines = lines_of(head);
  std::vector<std::string_view> words;
  const auto first = lines.front();
  for (std::size_t pos = 0; pos < first.size();) {
    while (pos < first.size() && text::is_ascii_space(first[pos])) ++pos;
    const auto start = pos;
    while (pos < first.size() && !text::is_ascii_space(first[pos])) ++pos;
    if (pos > start) words.push_back(first.substr(start, pos - start));
  }
  if (words.size() < 2) return std::nullopt;
  const auto status = parse_decimal<std::uint16_t>(words[1]);
  if (!status) return std::nullopt;
  std::string body(bytes.substr(end + 4));
  const bool chunked = std::any_of(lines.begin(), lines.end(), [](std::string_view l) {
    const auto low = text::ascii_lower(l);
    return low.starts_with("transfer-encoding:") && low.find("chunked") != std::string::npos;
  });
  if (chunked) {
    auto decoded = dechunk(body);
    if (!decoded) return std::nullopt;
    body = std::move(*decoded);
  }
  return HttpAnswer{*status, text::from_utf8_lossy(body)};
}

std::optional<std::string> dechunk(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    if (bytes.size() - pos < 2) return std::nullopt;
    const auto crlf = bytes.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::nullopt;
    auto line = bytes.substr(pos, crlf - pos);
    if (!text::is_valid_utf8(line)) return std::nullopt;
    line = text::trim(line.substr(0, line.find(';')));
    if (line.empty() || !std::all_of(line.begin(), line.end(), text::is_hex_digit))
      return std::nullopt;
    std::uint64_t size = 0;
    auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || stop != line.data() + line.size()) return std::nullopt;
    if (size == 0) return out;
    const auto data = crlf + 2;
    if (size > bytes.size() - data || bytes.size() - data - size < 2) return std::nullopt;
    out.append(bytes.substr(data, size));
    pos = data + size + 2;
  }
}

std::vector<std::string_view> elements(std::string_view text, std::string_view name) {
  ElementScan scan(text, name);
  // Every '<' is looked at once: as a close tag of the open elements, and as
  // the start of the next tag unless it lies inside the tag before.
  std::size_t tag_from = 0;
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    const auto gt = scan.next_gt(lt + 1);
    if (gt == std::string_view::npos) break;
    if (text[lt + 1] == '/') scan.close_at(lt, gt);
    if (lt < tag_from) continue;
    tag_from = gt + 1;
    if (!scan.open(text.substr(lt + 1, gt - lt - 1), gt + 1)) return {};
  }
  return scan.found();
}

std::optional<Control> parse_description(std::string_view text, const HttpUrl& description_url) {
  HttpUrl base = description_url;
  if (auto url_base = first_trimmed(text, "URLBase"); url_base && !url_base->empty()) {
    auto parsed = HttpUrl::parse(*url_base);
    if (parsed && parsed->host == description_url.host && parsed->port == description_url.port) base = *parsed;
  }
  // Each service's type is read once, not once per marker: nested services
  // make every one of them as long as the whole answer.
  std::vector<std::pair<std::string, std::string_view>> typed;
  for (const auto service : elements(text, "service")) {
    auto type = first_trimmed(service, "serviceType");
    if (type && !type->empty()) typed.emplace_back(std::move(*type), service);
  }
  for (const auto marker : kServiceMarkers) {
    for (const auto& [type, service] : typed) {
      if (type.find(marker) == std::string::npos) continue;
      auto control = first_trimmed(service, "controlURL");
      if (!control || control->empty()) continue;
      auto url = resolve_control(*control, base);
      if (!url || url->host != description_url.host || url->port != description_url.port) continue;
      return Control{std::move(*url), type};
    }
  }
  return std::nullopt;
}

std::string escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string soap_body(const Args& args) {
  std::string out;
  for (const auto& [name, value] : args) out += fmt::format("<{}>{}</{}>", name, escape(value), name);
  return out;
}

asio::awaitable<std::expected<std::string, UpnpError>> action(rt::Clock& clock, Control control, std::string name,
                                                              Args args) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\"><s:Body><u:{} xmlns:u=\"{}\">{}</u:{}>"
      "</s:Body></s:Envelope>",
      kSoapEnvelope, kSoapEncoding, name, control.service_type, soap_body(args), name);
  Args headers{{"Content-Type", "text/xml; charset=\"utf-8\""},
               {"SOAPAction", fmt::format("\"{}#{}\"", control.service_type, name)}};
  auto answer = co_await http(clock, "POST", control.url, std::move(headers), std::move(body));
  if (!answer) co_return std::unexpected(UpnpError::other(answer.error()));
  if (answer->status == 200) co_return std::move(answer->body);
  if (auto code = first_trimmed(answer->body, "errorCode")) {
    if (auto n = parse_decimal<std::uint16_t>(*code)) co_return std::unexpected(UpnpError::soap(*n));
  }
  co_return std::unexpected(UpnpError::other(fmt::format("{}: HTTP {}", name, answer->status)));
}

asio::awaitable<std::expected<void, UpnpError>> add_mapping(rt::Clock& clock, const Control& control,
                                                             std::uint16_t external_port, SocketV4 internal,
                                                             std::uint32_t lease) {
  Args args{{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external_port)},
            {"NewProtocol", "UDP"},
            {"NewInternalPort", std::to_string(internal.port)},
            {"NewInternalClient", internal.ip.to_string()},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", "Quillory"},
            {"NewLeaseDuration", std::to_string(lease)}};
  auto r = co_await action(clock, control, "AddPortMapping", std::move(args));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, UpnpError>{};
}

asio::awaitable<std::expected<void, UpnpError>> delete_mapping(rt::Clock& clock, const Control& control,
                                                                std::uint16_t external_port) {
  Args args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}};
  auto r = co_await action(clock, control, "DeletePortMapping", std::move(args));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, UpnpError>{};
}

asio::awaitable<std::expected<Mapping, UpnpError>> map_on(rt::Clock& clock, Control control, SocketV4 internal,
                                                          std::optional<std::uint16_t> preferred,
                                                          std::uint32_t lease) {
  auto answer = co_await action(clock, control, "GetExternalIPAddress", {});
  if (!answer) co_return std::unexpected(answer.error());
  auto text_ip = first_trimmed(*answer, "NewExternalIPAddress");
  auto ip = text_ip ? parse_v4(*text_ip) : std::nullopt;
  if (!ip) co_return std::unexpected(UpnpError::other("no external address"));
  std::vector<std::uint16_t> candidates{preferred.value_or(internal.port)};
  for (int i = 0; i < kRandomPorts; ++i) candidates.push_back(random_port());
  UpnpError last = UpnpError::soap(kConflictInMappingEntry);
  for (const auto port : candidates) {
    for (;;) {
      auto added = co_await add_mapping(clock, control, port, internal, lease);
      if (added) co_return Mapping{control, {*ip, port}, lease};
      const auto& e = added.error();
      if (e.kind == UpnpError::Kind::Soap && e.code == kOnlyPermanentLeasesSupported && lease != 0) {
        lease = 0;
        continue;
      }
      if (e.kind == UpnpError::Kind::Soap && e.code == kConflictInMappingEntry) {
        last = e;
        break;
      }
      co_return std::unexpected(e);
    }
  }
  co_return std::unexpected(last);
}

asio::awaitable<std::vector<HttpUrl>> search(rt::Clock& clock, udp::endpoint destination) {
  std::vector<HttpUrl> found;
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec)
    socket.bind(udp::endpoint(is_loopback(destination) ? address_v4::loopback() : address_v4::any(), 0), ec);
  if (ec) co_return found;
  for (const auto target : kSearchTargets) {
    const std::string message = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n",
        target);
    socket.send_to(asio::buffer(message), destination, 0, ec);  // a lost search message is not an error
  }
  const auto deadline = clock.now() + kSearchWindow;
  std::vector<char> buf(kSsdpBuffer);
  udp::endpoint sender;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= rt::Clock::duration::zero()) break;
    auto got = co_await rt::timeout(clock, left, receive_from(socket, buf, sender));
    if (!got || got->first) break;
    const auto text_answer = text::from_utf8_lossy(std::string_view(buf.data(), got->second));
    auto url = ssdp_location(text_answer, sender);
    if (url && std::find(found.begin(), found.end(), *url) == found.end()) found.push_back(std::move(*url));
  }
  co_return found;
}

asio::awaitable<std::expected<Mapping, UpnpError>> map(rt::Clock& clock, udp::endpoint destination,
                                                       address_v4 lan_ip, std::uint16_t port) {
  const auto urls = co_await search(clock, destination);
  if (urls.empty()) co_return std::unexpected(UpnpError::no_router());
  UpnpError last = UpnpError::no_router();
  for (const auto& url : urls) {
    auto description = co_await http(clock, "GET", url, {}, "");
    if (!description) {
      last = UpnpError::other(description.error());
      continue;
    }
    if (description->status != 200) {
      last = UpnpError::other(fmt::format("description: HTTP {}", description->status));
      continue;
    }
    auto control = parse_description(description->body, url);
    if (!control) {
      last = UpnpError::other("no WAN connection service");
      continue;
    }
    auto mapped = co_await map_on(clock, std::move(*control), {lan_ip, port}, std::nullopt, kLease);
    if (mapped) co_return std::move(*mapped);
    last = mapped.error();
  }
  co_return std::unexpected(last);
}

}  // namespace quillory_core::portmap::upnp
