#pragma once

// A STUN server for tests (RFC 5389 Binding only): answers every Binding
// Request with a success response whose XOR-MAPPED-ADDRESS is the configured
// "public" address with the port the request came from (a NAT that keeps
// ports), signed with a FINGERPRINT as strict clients want.
//
//   auto stun = quillory_testing::StunDouble::start("127.0.0.1", "203.0.113.7");
//   … stun->port() … stun->requests() …
//
// Its thread ends with the object.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace quillory_testing {

class StunDouble {
 public:
  // Binds UDP `bind_ip`:`port` (0: any free port).
  static std::expected<std::unique_ptr<StunDouble>, std::string> start(const std::string& bind_ip,
                                                                       const std::string& public_ip,
                                                                       std::uint16_t port = 0);
  ~StunDouble();
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  StunDouble(int fd, std::uint16_t port, std::uint32_t public_ip);
  void serve();
  int fd_;
  std::uint16_t port_;
  std::uint32_t public_ip_;  // host order
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillory_testing
