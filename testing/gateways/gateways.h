#pragma once

// Scripted home routers for the port-mapping tests: a UDP gateway for PCP and
// NAT-PMP (and SSDP), an HTTP server for UPnP IGD descriptions and SOAP
// control, and FakeIgd that puts both together. Each runs on a thread of its
// own on a loopback (or namespace) address and records what it received.
//
//   auto gw = UdpGateway::start("127.0.0.1", 0, pcp_router({198, 51, 100, 20}, 7200));
//   … udp::endpoint(make_address("127.0.0.1"), (*gw)->port())
//   (*gw)->wait_for_requests(1, 2s);
//
//   auto igd = FakeIgd::start();          // SSDP + HTTP on 127.0.0.1
//   (*igd)->fail_adds({718, 718});        // two conflicts, then success
//
// Scripts run on the server's thread; set_script() may be called from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory_testing::gateways {

using Bytes = std::vector<std::uint8_t>;
using Ip4 = std::array<std::uint8_t, 4>;

// Requests received, guarded, with a wait for a count.
class RequestLog {
 public:
  void add(std::string text);
  std::vector<std::string> all() const;
  std::size_t count() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Answers every datagram with what its script returns (nothing: silence).
class UdpGateway {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;
  static std::expected<std::unique_ptr<UdpGateway>, std::string> start(const std::string& ip, std::uint16_t port,
                                                                         Script script);
  ~UdpGateway();
  std::uint16_t port() const { return port_; }
  void set_script(Script script);
  // Every datagram received, as bytes in a string.
  const RequestLog& log() const { return log_; }
  std::vector<Bytes> requests() const;

 private:
  UdpGateway() = default;
  void serve();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;  // guards script_
  Script script_;
  RequestLog log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// PCP answers (60 bytes) echoing the request's nonce, protocol and port.
Bytes pcp_answer(const Bytes& request, std::uint8_t result, std::uint32_t lifetime, Ip4 external,
                 std::uint16_t external_port);
// NAT-PMP mapping answer (16 bytes) to a mapping request.
Bytes pmp_map_answer(const Bytes& request, std::uint16_t result, std::uint16_t external_port,
                     std::uint32_t lifetime);
// NAT-PMP external address answer (12 bytes).
Bytes pmp_address_answer(std::uint16_t result, Ip4 external);
// What a NAT-PMP-only router sends to a PCP request (8 bytes, version 0).
Bytes pmp_unsupported_version();

// A PCP router granting `lifetime` (0 for deletions) at `external`, port as suggested.
UdpGateway::Script pcp_router(Ip4 external, std::uint32_t lifetime);
// A NAT-PMP-only router: version 0 to PCP, mappings and address answered.
UdpGateway::Script nat_pmp_router(Ip4 external, std::uint32_t lifetime);
// Never answers.
UdpGateway::Script silent();

struct HttpRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and header lines
  std::string body;
};
struct HttpReply {
  std::string bytes;  // the whole answer as sent, then the connection is closed
  bool hang = false;  // accept, read, never answer
};

// One connection at a time; an answer is written whole, then closed.
class HttpGateway {
 public:
  using Script = std::function<HttpReply(const HttpRequest&)>;
  static std::expected<std::unique_ptr<HttpGateway>, std::string> start(const std::string& ip, Script script);
  ~HttpGateway();
  std::uint16_t port() const { return port_; }
  void set_script(Script script);
  std::vector<HttpRequest> requests() const;
  // Counts requests (their request lines).
  const RequestLog& log() const { return log_; }

 private:
  HttpGateway() = default;
  void serve();
  void handle(int conn);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards script_, requests_, hung_
  Script script_;
  std::vector<HttpRequest> requests_;
  std::vector<int> hung_;
  RequestLog log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "HTTP/1.1 <status> X" with Content-Length and `body`.
std::string http_response(int status, const std::string& body, const std::string& extra_headers = "");
// A chunked answer, one chunk per element, then the final 0 chunk.
std::string http_chunked(int status, const std::vector<std::string>& chunks);
// A status-500 SOAP fault carrying `code` in a prefixed errorCode element.
std::string soap_fault(int code);
// A device description with one service of `service_type` at `control_url`.
std::string igd_description(const std::string& control_url,
                            const std::string& service_type = "urn:schemas-upnp-org:service:WANIPConnection:1",
                            const std::string& extra_services = "");
// An SSDP answer naming `location`.
std::string ssdp_answer(const std::string& location);

// A UPnP IGD: SSDP responder and HTTP server on `ip`, description at
// /rootDesc.xml with the relative controlURL "ctl/IPConn".
class FakeIgd {
 public:
  static std::expected<std::unique_ptr<FakeIgd>, std::string> start(const std::string& ip = "127.0.0.1",
                                                                     const std::string& external = "198.51.100.20");
  std::uint16_t ssdp_port() const { return ssdp_->port(); }
  std::uint16_t http_port() const { return http_->port(); }
  std::string location() const;

  // AddPortMapping answers with these SOAP error codes first, one per call.
  void fail_adds(std::deque<int> codes);
  // Leases of 0 only (725 for any other).
  void permanent_only(bool on);
  void set_description(std::string text);
  void set_external(std::string ip);
  // Every HTTP request hangs from now on.
  void hang(bool on);
  // A raw answer replaces the next matching reply for requests to `path`.
  void override_path(std::string path, std::optional<HttpReply> reply);

  // SOAP actions received, in order ("AddPortMapping", …), with their bodies.
  std::vector<std::pair<std::string, std::string>> actions() const;
  // Current mappings: external port → lease.
  std::map<int, int> mappings() const;
  UdpGateway& ssdp() { return *ssdp_; }
  HttpGateway& http() { return *http_; }

 private:
  FakeIgd() = default;
  HttpReply answer(const HttpRequest& r);
  HttpReply soap(const std::string& action, const std::string& body);
  mutable std::mutex mu_;  // guards everything below
  std::string ip_, external_, description_;
  std::deque<int> add_errors_;
  bool permanent_only_ = false;
  bool hang_ = false;
  std::map<std::string, HttpReply> overrides_;
  std::vector<std::pair<std::string, std::string>> actions_;
  std::map<int, int> mappings_;
  std::unique_ptr<HttpGateway> http_;
  std::unique_ptr<UdpGateway> ssdp_;
};

// The inner text of the first <name>…</name> in `xml`, or empty.
std::string xml_value(const std::string& xml, const std::string& name);

}  // namespace quillory_testing::gateways
