#include "testing/account/account_double.h"

#include "base/short_names.h"
#include "testing/locked.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/pct_string_view.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quillory_testing::account {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<json::Value> Request::json() const {
  if (body.empty()) return std::nullopt;
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> Request::bearer() const {
  auto it = headers.find("authorization");
  if (it == headers.end()) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (!it->second.starts_with(kPrefix)) return std::nullopt;
  return it->second.substr(kPrefix.size());
}

std::string Request::param(std::size_t i) const {
  const auto& raw = params.at(i);
  auto encoded = boost::urls::make_pct_string_view(raw);
  return encoded ? encoded->decode() : raw;
}

bool Request::bears(std::string_view session_token) const {
  auto token = bearer();
  return token && (session_token.empty() || *token == session_token);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(const json::Value& body, unsigned status) { return Reply{status, body.dump(), "application/json"}; }
Reply Reply::error(unsigned status, std::string_view detail) {
  return json(json::Value{{"detail", std::string(detail)}}, status);
}
Reply Reply::text(std::string body, unsigned status, std::string content_type) {
  return Reply{status, std::move(body), std::move(content_type)};
}
Reply Reply::html(std::string body, unsigned status) { return text(std::move(body), status, "text/html"); }
Reply Reply::empty(unsigned status) { return Reply{status, "", ""}; }
Reply Reply::redirect(std::string location, unsigned status) {
  Reply r{status, "", ""};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}
Reply Reply::upgrade(std::function<void(WsPeer&)> session) {
  Reply r;
  r.websocket = std::move(session);
  return r;
}
Reply Reply::wrong_accept() {
  Reply r;
  r.bad_accept = true;
  return r;
}
Reply Reply::relay(std::uint16_t port) {
  Reply r;
  r.relay_port = port;
  return r;
}
Reply Reply::delayed(std::chrono::milliseconds by) && {
  delay = by;
  return std::move(*this);
}
Reply Reply::stream(std::uint64_t size, unsigned status, std::string content_type) {
  Reply r{status, "", std::move(content_type)};
  r.streamed = size;
  return r;
}
Reply Reply::chunked_body() && {
  chunked = true;
  return std::move(*this);
}
Reply Reply::stalls_after(std::uint64_t bytes) && {
  stop_after = bytes;
  stall = true;
  return std::move(*this);
}
Reply Reply::cut_after(std::uint64_t bytes) && {
  stop_after = bytes;
  stall = false;
  return std::move(*this);
}

std::string streamed_bytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

Reply Reply::cut_short() && {
  cut = true;
  return std::move(*this);
}

namespace {

namespace websocket = boost::beast::websocket;

// The Sec-WebSocket-Accept value RFC 6455 derives from a key.
std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

template <class Stream>
class BeastPeer final : public WsPeer {
 public:
  BeastPeer(websocket::stream<Stream&>& ws, std::function<void()> hold) : ws_(ws), hold_(std::move(hold)) {
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
  }
  bool send(const std::string& text) override { return write(text, true); }
  bool send_binary(const std::string& bytes) override { return write(bytes, false); }
  std::optional<std::string> read() override {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  void close() override {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  std::size_t pings() const override { return pings_.load(); }
  void hold() override { hold_(); }

 private:
  bool write(const std::string& data, bool text) {
    boost::system::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }

  websocket::stream<Stream&>& ws_;
  std::function<void()> hold_;
  std::atomic<std::size_t> pings_{0};
};

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::vector<std::string>& params) {
  if (pattern.size() != path.size()) return false;
  std::vector<std::string> got;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{}") {
      got.push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

}  // namespace

struct AccountDouble::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;  // guarded by the double's mu_ once it serves
};

namespace {

std::expected<std::shared_ptr<asio::ssl::context>, std::string> server_context(const Issued& certificate) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate_chain(asio::buffer(certificate.cert_pem), ec);
  if (!ec) tls->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("account double: cannot use the certificate: " + ec.message());
  return tls;
}

}  // namespace

std::expected<std::unique_ptr<AccountDouble>, std::string> AccountDouble::start(Options options) {
  // Every client that the test builds from here on trusts the process's CA,
  // also one built before a later double serves HTTPS.
  auto ca = trust_process_ca();
  if (!ca) return std::unexpected(ca.error());
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) return std::unexpected("account double: not an IPv4 address: " + options.address);
  if (options.https) {
    if (!options.certificate) {
      auto issued = (*ca)->issue({"localhost"}, {options.address});
      if (!issued) return std::unexpected(issued.error());
      options.certificate = std::move(*issued);
    }
    auto tls = server_context(*options.certificate);
    if (!tls) return std::unexpected(tls.error());
    impl->tls = std::move(*tls);
  }
  const tcp::endpoint at(address, options.port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("account double: cannot listen: " + ec.message());
  const auto port = impl->acceptor.local_endpoint().port();
  std::unique_ptr<AccountDouble> d(new AccountDouble(std::move(impl), options.address, port));
  d->https_ = options.https;
  d->max_request_body_ = options.max_request_body;
  d->acceptor_ = std::thread([raw = d.get()] { raw->accept_loop(); });
  return d;
}

AccountDouble::AccountDouble(std::unique_ptr<Impl> impl, std::string address, std::uint16_t port)
    : impl_(std::move(impl)), address_(std::move(address)), port_(port) {}

AccountDouble::~AccountDouble() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes the blocked reads of every open connection.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string AccountDouble::url() const {
  return (https_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

void AccountDouble::route(std::string method, std::string pattern, Handler handler) {
  auto segments = split_path(pattern);
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.segments == segments; });
  routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler)});
}

Handler AccountDouble::routed(const std::string& method, const std::string& pattern) const {
  const auto segments = split_path(pattern);
  std::lock_guard lock(mu_);
  for (const auto& r : routes_)
    if (r.method == method && r.segments == segments) return r.handler;
  return {};
}

void AccountDouble::unroute(const std::string& method, const std::string& pattern) {
  auto segments = split_path(pattern);
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.segments == segments; });
}

void AccountDouble::set_hang_all(bool on) { set_locked(mu_, hang_all_, on); }

std::vector<Request> AccountDouble::requests() const { return copy_locked(mu_, requests_); }

std::size_t AccountDouble::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return r.method == method && r.path == path;
  }));
}

bool AccountDouble::wait_for(const std::function<bool(const std::vector<Request>&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(requests_); });
}

void AccountDouble::accept_loop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*socket, ec);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    open_fds_.push_back(socket->native_handle());
    connections_.emplace_back([this, socket] { serve(socket); });
  }
}

Reply AccountDouble::dispatch(Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    const auto path = split_path(request.path);
    // The latest route wins, so a test can put its own answer over a group's.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && matches(it->segments, path, request.params)) {
        handler = it->handler;
        break;
      }
    }
    requests_.push_back(request);
    if (hang_all_) handler = [](const Request&) { return Reply::never(); };
  }
  changed_.notify_all();
  if (!handler) return Reply::error(404, "no route");
  return handler(request);
}

bool AccountDouble::wait_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

template <class Stream>
void AccountDouble::serve_requests(Stream& stream, const std::string& server_name) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_request_body_);
    std::vector<std::size_t> chunks;
    auto on_chunk = [&](std::uint64_t size, std::string_view, boost::system::error_code&) {
      if (size > 0) chunks.push_back(static_cast<std::size_t>(size));
    };
    parser.on_chunk_header(on_chunk);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body> in = parser.release();
    Request request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& f : in) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      request.headers[name] = std::string(f.value());
    }
    request.body = in.body();
    request.server_name = server_name;
    request.chunks = std::move(chunks);
    Reply reply = dispatch(request);
    if (reply.websocket || reply.bad_accept) {
      serve_websocket(stream, in, reply);
      break;
    }
    if (reply.relay_port != 0) {
      serve_relay(stream, buffer, in, reply.relay_port);
      break;
    }
    if (reply.hang) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (reply.delay.count() > 0 && !wait_unless_stopping(reply.delay)) break;
    if (reply.streamed) {
      serve_streamed(stream, in.version(), reply);
      break;
    }
    http::response<http::string_body> out{static_cast<http::status>(reply.status), in.version()};
    if (!reply.body.empty() && !reply.content_type.empty()) out.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) out.insert(name, value);
    out.body() = std::move(reply.body);
    out.keep_alive(in.keep_alive() && !reply.cut);
    out.prepare_payload();
    if (reply.cut) {
      // The head announces the whole body; half of it goes out, then the end.
      std::ostringstream whole;
      whole << out;
      const std::string bytes = whole.str();
      const std::size_t head = bytes.size() - out.body().size();
      asio::write(stream, asio::buffer(bytes.data(), head + out.body().size() / 2), ec);
      break;
    }
    http::write(stream, out, ec);
    if (ec || !in.keep_alive()) break;
  }
}

template <class Stream>
void AccountDouble::serve_streamed(Stream& stream, unsigned version, const Reply& reply) {
  http::response<http::empty_body> out{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) out.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) out.insert(name, value);
  out.keep_alive(false);
  if (reply.chunked) {
    out.chunked(true);
  } else {
    out.content_length(*reply.streamed);
  }
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> head(out);
  http::write_header(stream, head, ec);
  const std::uint64_t end = std::min(*reply.streamed, reply.stop_after.value_or(*reply.streamed));
  constexpr std::uint64_t kPiece = 64 * 1024;
  for (std::uint64_t sent = 0; !ec && sent < end;) {
    const auto n = static_cast<std::size_t>(std::min(kPiece, end - sent));
    const std::string piece = streamed_bytes(sent, n);
    if (reply.chunked) {
      asio::write(stream, http::make_chunk(asio::buffer(piece)), ec);
    } else {
      asio::write(stream, asio::buffer(piece), ec);
    }
    sent += n;
  }
  if (ec) return;
  if (reply.stop_after && *reply.stop_after < *reply.streamed) {
    if (reply.stall) wait_stopping();
    return;
  }
  if (reply.chunked) asio::write(stream, http::make_chunk_last(), ec);
}

std::expected<void, std::string> AccountDouble::set_certificate(const Issued& certificate) {
  if (!https_) return std::unexpected("account double: serves plain HTTP");
  auto tls = server_context(certificate);
  if (!tls) return std::unexpected(tls.error());
  std::lock_guard lock(mu_);
  impl_->tls = std::move(*tls);
  return {};
}

void AccountDouble::wait_stopping() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopping_; });
}

template <class Stream, class Head>
void AccountDouble::serve_websocket(Stream& stream, const Head& request, const Reply& reply) {
  boost::system::error_code ec;
  if (reply.bad_accept) {
    std::string accept = accept_value(request[http::field::sec_websocket_key]);
    accept[0] = accept[0] == 'A' ? 'B' : 'A';
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    return;
  }
  websocket::stream<Stream&> ws(stream);
  ws.accept(request, ec);
  if (ec) return;
  BeastPeer<Stream> peer(ws, [this] { wait_stopping(); });
  reply.websocket(peer);
}

namespace {

// The socket under a plain or TLS stream.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket&>& tls) { return tls.next_layer(); }
int fd_of(tcp::socket& s) { return s.native_handle(); }
int fd_of(asio::ssl::stream<tcp::socket&>& tls) { return tls.next_layer().native_handle(); }

}  // namespace

template <class Stream, class Head>
void AccountDouble::serve_relay(Stream& stream, boost::beast::flat_buffer& buffered, const Head& request,
                                std::uint16_t port) {
  tcp::socket backend(impl_->io);
  boost::system::error_code ec;
  backend.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return;
  // The request as it came, and what the client sent after it already.
  std::ostringstream head;
  head << request;
  asio::write(backend, asio::buffer(head.str()), ec);
  if (!ec && buffered.size() > 0) asio::write(backend, buffered.data(), ec);
  if (ec) return;
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(backend.native_handle());
  }
  // One thread moves both directions: a TLS stream is not for two at once.
  // The client's side is read without blocking first, so that what the TLS
  // layer has already taken off the socket (records not yet asked for) is
  // passed on before the thread waits on the sockets again.
  std::array<char, 16384> chunk;
  boost::system::error_code ignored;
  for (;;) {
    lowest(stream).non_blocking(true, ignored);
    const std::size_t got = stream.read_some(asio::buffer(chunk), ec);
    lowest(stream).non_blocking(false, ignored);
    if (!ec) {
      asio::write(backend, asio::buffer(chunk.data(), got), ec);
      if (ec) break;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    pollfd fds[2] = {{fd_of(stream), POLLIN, 0}, {backend.native_handle(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    if (fds[1].revents != 0) {
      const std::size_t n = backend.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      asio::write(stream, asio::buffer(chunk.data(), n), ec);
      if (ec) break;
    }
  }
  std::lock_guard lock(mu_);
  std::erase(open_fds_, backend.native_handle());
  backend.shutdown(tcp::socket::shutdown_both, ec);
}

void AccountDouble::serve(std::shared_ptr<void> opaque) {
  auto socket = std::static_pointer_cast<tcp::socket>(opaque);
  const int fd = socket->native_handle();
  if (https_) {
    std::shared_ptr<asio::ssl::context> context;
    {
      std::lock_guard lock(mu_);
      context = impl_->tls;
    }
    asio::ssl::stream<tcp::socket&> tls(*socket, *context);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    // A client that refuses the certificate ends here.
    if (!ec) {
      const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      serve_requests(tls, sni != nullptr ? std::string(sni) : std::string());
    }
  } else {
    serve_requests(*socket, {});
  }
  boost::system::error_code ignored;
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace quillory_testing::account
