#pragma once

// Helpers of the port-mapping tests: a stand-in node, small waits and the
// fields of a PCP request as a scripted router received it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/rt/clock.h"
#include "core/portmap/node.h"
#include "proto/wire.h"
#include "testing/eventually.h"

namespace quillory_core::portmap::test_support {

// The node as the mapping task sees it, with what it was told recorded.
class FakeNode : public MappingNode {
 public:
  explicit FakeNode(std::uint16_t port, std::optional<const char*> lan = "127.0.0.1") : port_(port) {
    if (lan) lan_ = boost::asio::ip::make_address_v4(*lan);
  }

  std::expected<boost::asio::ip::udp::endpoint, std::error_code> local_addr() const override {
    std::lock_guard lock(mu_);
    if (local_error_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port_);
  }
  std::optional<boost::asio::ip::udp::endpoint> lan_candidate() const override {
    std::lock_guard lock(mu_);
    if (!lan_) return std::nullopt;
    return boost::asio::ip::udp::endpoint(*lan_, port_);
  }
  void set_mapped_candidate(std::optional<boost::asio::ip::udp::endpoint> addr) override {
    std::lock_guard lock(mu_);
    candidate_ = addr;
    ++candidate_calls_;
  }

  void set_port(std::uint16_t p) {
    std::lock_guard lock(mu_);
    port_ = p;
  }
  void set_lan(std::optional<const char*> lan) {
    std::lock_guard lock(mu_);
    lan_.reset();
    if (lan) lan_ = boost::asio::ip::make_address_v4(*lan);
  }
  void fail_local_addr() {
    std::lock_guard lock(mu_);
    local_error_ = true;
  }
  std::optional<boost::asio::ip::udp::endpoint> candidate() const {
    std::lock_guard lock(mu_);
    return candidate_;
  }
  int candidate_calls() const {
    std::lock_guard lock(mu_);
    return candidate_calls_;
  }

 private:
  mutable std::mutex mu_;
  std::uint16_t port_;
  std::optional<boost::asio::ip::address_v4> lan_;
  bool local_error_ = false;
  std::optional<boost::asio::ip::udp::endpoint> candidate_;
  int candidate_calls_ = 0;
};

// Polls `pred` in real time until it holds or `limit` passes.
using quillory_testing::eventually;

inline boost::asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// The lifetime a PCP MAP request asks for, and its mapping nonce.
inline std::uint32_t lifetime_of(const std::vector<std::uint8_t>& pcp_request) {
  return quillory_proto::wire::get_be32(&pcp_request[4]);
}
inline std::vector<std::uint8_t> nonce_of(const std::vector<std::uint8_t>& pcp_request) {
  return std::vector<std::uint8_t>(pcp_request.begin() + 24, pcp_request.begin() + 36);
}

// Waits until `call` sleeps on `clock`, checks it is still running 1 ms
// before `d` has passed, then lets the clock reach `d`.
template <class Call>
void expect_running_until(quillory_base::rt::ManualClock& clock, const Call& call,
                          quillory_base::rt::Clock::duration d) {
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(d - std::chrono::milliseconds(1));
  EXPECT_FALSE(call.is_finished());
  clock.advance(std::chrono::milliseconds(1));
}

}  // namespace quillory_core::portmap::test_support
