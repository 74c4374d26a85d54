#include "testing/account/account_double.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quillory_testing::account {

namespace asio = boost::asio;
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
Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}

namespace {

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
};

std::expected<std::unique_ptr<AccountDouble>, std::string> AccountDouble::start(Options options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) return std::unexpected("account double: not an IPv4 address: " + options.address);
  const tcp::endpoint at(address, options.port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("account double: cannot listen: " + ec.message());
  const auto port = impl->acceptor.local_endpoint().port();
  std::unique_ptr<AccountDouble> d(new AccountDouble(std::move(impl), options.address, port));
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

std::string AccountDouble::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void AccountDouble::route(std::string method, std::string pattern, Handler handler) {
  auto segments = split_path(pattern);
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.segments == segments; });
  routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler)});
}

void AccountDouble::unroute(const std::string& method, const std::string& pattern) {
  auto segments = split_path(pattern);
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.segments == segments; });
}

void AccountDouble::set_hang_all(bool on) {
  std::lock_guard lock(mu_);
  hang_all_ = on;
}

std::vector<Request> AccountDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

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

void AccountDouble::serve(std::shared_ptr<void> opaque) {
  auto socket = std::static_pointer_cast<tcp::socket>(opaque);
  const int fd = socket->native_handle();
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> in;
    boost::system::error_code ec;
    http::read(*socket, buffer, in, ec);
    if (ec) break;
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
    Reply reply = dispatch(request);
    if (reply.hang) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    http::response<http::string_body> out{static_cast<http::status>(reply.status), in.version()};
    if (!reply.body.empty() || reply.status != 204) out.set(http::field::content_type, reply.content_type);
    out.body() = std::move(reply.body);
    out.keep_alive(in.keep_alive());
    out.prepare_payload();
    http::write(*socket, out, ec);
    if (ec || !in.keep_alive()) break;
  }
  boost::system::error_code ignored;
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace quillory_testing::account
