#include "testing/gateways/gateways.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/sys/sys.h"
#include "base/text/text.h"
#include "proto/wire.h"
#include "testing/locked.h"

namespace quillory_testing::gateways {

namespace {

namespace wire = quillory_proto::wire;

// Poll interval of the server threads: how quickly they notice a stop.
constexpr int kPollMs = 20;

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, quillory_base::sys::errno_text(errno)); }

std::expected<int, std::string> bound_socket(int type, const std::string& ip, std::uint16_t port,
                                             std::uint16_t* bound_port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected("bad address " + ip);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = sys_error("bind");
    ::close(fd);
    return std::unexpected(e);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Writes all of `data`, giving up when the peer stops reading for a second.
void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

}  // namespace

// ------------------------------------------------------------- RequestLog

void RequestLog::add(std::string text) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(text));
  cv_.notify_all();
}
std::vector<std::string> RequestLog::all() const { return copy_locked(mu_, items_); }
std::size_t RequestLog::count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}
bool RequestLog::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
}
void RequestLog::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

// ------------------------------------------------------------- UdpGateway

std::expected<std::unique_ptr<UdpGateway>, std::string> UdpGateway::start(const std::string& ip, std::uint16_t port,
                                                                            Script script) {
  std::unique_ptr<UdpGateway> g(new UdpGateway());
  auto fd = bound_socket(SOCK_DGRAM, ip, port, &g->port_);
  if (!fd) return std::unexpected(fd.error());
  g->fd_ = *fd;
  g->script_ = std::move(script);
  g->thread_ = std::thread([p = g.get()] { p->serve(); });
  return g;
}

UdpGateway::~UdpGateway() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void UdpGateway::set_script(Script script) { set_locked(mu_, script_, std::move(script)); }

std::vector<Bytes> UdpGateway::requests() const {
  std::vector<Bytes> out;
  for (const auto& s : log_.all()) out.emplace_back(s.begin(), s.end());
  return out;
}

void UdpGateway::serve() {
  Bytes buf(4096);
  while (!stop_) {
    if (!readable(fd_, kPollMs)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Bytes request(buf.begin(), buf.begin() + n);
    std::vector<Bytes> answers;
    {
      std::lock_guard lock(mu_);
      if (script_) answers = script_(request);
    }
    log_.add(std::string(request.begin(), request.end()));
    for (const auto& a : answers) ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// ------------------------------------------------------------- PCP / NAT-PMP answers

Bytes pcp_answer(const Bytes& request, std::uint8_t result, std::uint32_t lifetime, Ip4 external,
                 std::uint16_t external_port) {
  Bytes a = request;
  a.resize(60);
  a[1] = 0x81;
  a[2] = 0;
  a[3] = result;
  wire::put_be32(&a[4], lifetime);
  std::fill(a.begin() + 8, a.begin() + 24, 0);
  wire::put_be16(&a[42], external_port);
  std::fill(a.begin() + 44, a.begin() + 54, 0);
  a[54] = 0xff;
  a[55] = 0xff;
  std::copy(external.begin(), external.end(), a.begin() + 56);
  return a;
}

Bytes pmp_map_answer(const Bytes& request, std::uint16_t result, std::uint16_t external_port, std::uint32_t lifetime) {
  Bytes a(16, 0);
  a[1] = 0x81;
  wire::put_be16(&a[2], result);
  a[8] = request.size() > 5 ? request[4] : 0;
  a[9] = request.size() > 5 ? request[5] : 0;
  wire::put_be16(&a[10], external_port);
  wire::put_be32(&a[12], lifetime);
  return a;
}

Bytes pmp_address_answer(std::uint16_t result, Ip4 external) {
  Bytes a(12, 0);
  a[1] = 0x80;
  wire::put_be16(&a[2], result);
  std::copy(external.begin(), external.end(), a.begin() + 8);
  return a;
}

Bytes pmp_unsupported_version() { return Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}; }

UdpGateway::Script pcp_router(Ip4 external, std::uint32_t lifetime) {
  return [external, lifetime](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() < 60 || r[0] != 2) return {};
    const auto asked = wire::get_be32(&r[4]);
    const auto port = wire::get_be16(&r[42]) ? wire::get_be16(&r[42]) : wire::get_be16(&r[40]);
    return {pcp_answer(r, 0, asked == 0 ? 0 : lifetime, external, port)};
  };
}

UdpGateway::Script nat_pmp_router(Ip4 external, std::uint32_t lifetime) {
  return [external, lifetime](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() >= 2 && r[0] == 2) return {pmp_unsupported_version()};
    if (r.size() == 2 && r[0] == 0 && r[1] == 0) return {pmp_address_answer(0, external)};
    if (r.size() == 12 && r[0] == 0 && r[1] == 1) {
      const auto asked = wire::get_be32(&r[8]);
      const auto port = wire::get_be16(&r[6]) ? wire::get_be16(&r[6]) : wire::get_be16(&r[4]);
      return {pmp_map_answer(r, 0, asked == 0 ? 0 : port, asked == 0 ? 0 : lifetime)};
    }
    return {};
  };
}

UdpGateway::Script silent() {
  return [](const Bytes&) { return std::vector<Bytes>{}; };
}

// ------------------------------------------------------------- HttpGateway

std::expected<std::unique_ptr<HttpGateway>, std::string> HttpGateway::start(const std::string& ip, Script script) {
  std::unique_ptr<HttpGateway> g(new HttpGateway());
  auto fd = bound_socket(SOCK_STREAM, ip, 0, &g->port_);
  if (!fd) return std::unexpected(fd.error());
  if (::listen(*fd, 16) != 0) {
    ::close(*fd);
    return std::unexpected(sys_error("listen"));
  }
  g->fd_ = *fd;
  g->script_ = std::move(script);
  g->thread_ = std::thread([p = g.get()] { p->serve(); });
  return g;
}

HttpGateway::~HttpGateway() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : hung_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void HttpGateway::set_script(Script script) { set_locked(mu_, script_, std::move(script)); }

std::vector<HttpRequest> HttpGateway::requests() const { return copy_locked(mu_, requests_); }

void HttpGateway::serve() {
  while (!stop_) {
    if (!readable(fd_, kPollMs)) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) handle(conn);
  }
}

void HttpGateway::handle(int conn) {
  std::string got;
  char buf[8192];
  std::size_t head_end = std::string::npos, need = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < give_up && !stop_) {
    if (head_end != std::string::npos && got.size() >= head_end + 4 + need) break;
    if (!readable(conn, kPollMs)) continue;
    const auto n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      const auto low = quillory_base::text::ascii_lower(got.substr(0, head_end));
      if (auto at = low.find("content-length:"); at != std::string::npos) need = std::stoul(low.substr(at + 15));
    }
  }
  HttpRequest req;
  if (head_end != std::string::npos) {
    req.head = got.substr(0, head_end);
    req.body = got.substr(head_end + 4);
    const auto first = req.head.substr(0, req.head.find("\r\n"));
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    if (sp1 != std::string::npos) req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  HttpReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (script_) reply = script_(req);
  }
  log_.add(req.method + " " + req.path);
  if (reply.hang) {
    std::lock_guard lock(mu_);
    hung_.push_back(conn);
    return;
  }
  write_all(conn, reply.bytes);
  ::shutdown(conn, SHUT_WR);
  // Let the client read to the end before the socket goes (no reset on unread data).
  for (int i = 0; i < 50 && readable(conn, kPollMs) && ::recv(conn, buf, sizeof buf, 0) > 0; ++i) {
  }
  ::close(conn);
}

// ------------------------------------------------------------- HTTP texts

std::string http_response(int status, const std::string& body, const std::string& extra_headers) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

std::string http_chunked(int status, const std::vector<std::string>& chunks) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n", status);
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  out += "0\r\n\r\n";
  return out;
}

std::string soap_fault(int code) {
  const auto body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<e:UPnPError xmlns:e=\"urn:schemas-upnp-org:control-1-0\"><e:errorCode>{}</e:errorCode>"
      "<e:errorDescription>error</e:errorDescription></e:UPnPError></detail></s:Fault></s:Body></s:Envelope>",
      code);
  return http_response(500, body);
}

std::string igd_description(const std::string& control_url, const std::string& service_type,
                            const std::string& extra_services) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>{}<service>"
      "<serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
      "<controlURL>{}</controlURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></deviceList>"
      "</device></root>",
      extra_services, service_type, control_url);
}

std::string ssdp_answer(const std::string& location) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: fake\r\n"
      "LOCATION: {}\r\n\r\n",
      location);
}

std::string xml_value(const std::string& xml, const std::string& name) {
  const auto open = "<" + name + ">";
  const auto at = xml.find(open);
  if (at == std::string::npos) return {};
  const auto from = at + open.size();
  const auto close = xml.find("</" + name + ">", from);
  if (close == std::string::npos) return {};
  return xml.substr(from, close - from);
}

// ------------------------------------------------------------- FakeIgd

std::expected<std::unique_ptr<FakeIgd>, std::string> FakeIgd::start(const std::string& ip,
                                                                     const std::string& external) {
  std::unique_ptr<FakeIgd> igd(new FakeIgd());
  igd->ip_ = ip;
  igd->external_ = external;
  igd->description_ = igd_description("ctl/IPConn");
  auto* self = igd.get();
  auto http = HttpGateway::start(ip, [self](const HttpRequest& r) { return self->answer(r); });
  if (!http) return std::unexpected(http.error());
  igd->http_ = std::move(*http);
  auto ssdp = UdpGateway::start(ip, 0, [self](const Bytes& r) -> std::vector<Bytes> {
    const std::string text(r.begin(), r.end());
    if (!text.starts_with("M-SEARCH")) return {};
    const auto a = ssdp_answer(self->location());
    return {Bytes(a.begin(), a.end())};
  });
  if (!ssdp) return std::unexpected(ssdp.error());
  igd->ssdp_ = std::move(*ssdp);
  return igd;
}

std::string FakeIgd::location() const { return fmt::format("http://{}:{}/rootDesc.xml", ip_, http_->port()); }

void FakeIgd::fail_adds(std::deque<int> codes) { set_locked(mu_, add_errors_, std::move(codes)); }
void FakeIgd::permanent_only(bool on) { set_locked(mu_, permanent_only_, on); }
void FakeIgd::set_description(std::string text) { set_locked(mu_, description_, std::move(text)); }
void FakeIgd::set_external(std::string ip) { set_locked(mu_, external_, std::move(ip)); }
void FakeIgd::hang(bool on) { set_locked(mu_, hang_, on); }
void FakeIgd::override_path(std::string path, std::optional<HttpReply> reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    overrides_[path] = std::move(*reply);
  } else {
    overrides_.erase(path);
  }
}

std::vector<std::pair<std::string, std::string>> FakeIgd::actions() const {
  return copy_locked(mu_, actions_);
}
std::map<int, int> FakeIgd::mappings() const { return copy_locked(mu_, mappings_); }

HttpReply FakeIgd::answer(const HttpRequest& r) {
  std::lock_guard lock(mu_);
  if (hang_) return {"", true};
  if (auto it = overrides_.find(r.path); it != overrides_.end()) return it->second;
  if (r.method == "GET" && r.path == "/rootDesc.xml") return {http_response(200, description_)};
  if (r.method == "POST") {
    const auto low = quillory_base::text::ascii_lower(r.head);
    const auto at = low.find("soapaction:");
    if (at != std::string::npos) {
      const auto line = r.head.substr(at, r.head.find("\r\n", at) - at);
      const auto hash = line.find('#');
      const auto action = line.substr(hash + 1, line.rfind('"') - hash - 1);
      return soap(action, r.body);
    }
  }
  return {http_response(404, "")};
}

// Caller holds mu_.
HttpReply FakeIgd::soap(const std::string& action, const std::string& body) {
  actions_.emplace_back(action, body);
  const auto ok = [&](const std::string& inner) {
    return HttpReply{http_response(
        200, fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                         "<s:Body><u:{0}Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">{1}"
                         "</u:{0}Response></s:Body></s:Envelope>",
                         action, inner))};
  };
  if (action == "GetExternalIPAddress") return ok("<NewExternalIPAddress>" + external_ + "</NewExternalIPAddress>");
  if (action == "AddPortMapping") {
    if (!add_errors_.empty()) {
      const int code = add_errors_.front();
      add_errors_.pop_front();
      return {soap_fault(code)};
    }
    const int lease = std::stoi(xml_value(body, "NewLeaseDuration"));
    if (permanent_only_ && lease != 0) return {soap_fault(725)};
    mappings_[std::stoi(xml_value(body, "NewExternalPort"))] = lease;
    return ok("");
  }
  if (action == "DeletePortMapping") {
    const int port = std::stoi(xml_value(body, "NewExternalPort"));
    if (mappings_.erase(port) == 0) return {soap_fault(714)};
    return ok("");
  }
  return {soap_fault(401)};
}

}  // namespace quillory_testing::gateways
