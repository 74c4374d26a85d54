#pragma once

// Shared set-up of the connection tests: a runtime, a manual clock, a relay
// double and nodes bound on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/rt/rt.h"
#include "core/connection/node.h"
#include "testing/eventually.h"
#include "testing/relay/relay_double.h"

namespace quillory_core::connection::testing_support {

namespace rt = quillory_base::rt;
namespace relay = quillory_testing::relay;
using node::Node;
using node::RelayCreds;
using Endpoint = boost::asio::ip::udp::endpoint;

inline Endpoint loopback(std::uint16_t port = 0) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Sets or clears an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

struct Harness {
  rt::Runtime runtime{{.worker_threads = 2, .name = "conn"}};
  rt::ManualClock clock;
  std::unique_ptr<relay::RelayDouble> relay;

  explicit Harness(relay::RelayOptions options = {}) {
    auto r = relay::RelayDouble::start(std::move(options));
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
  }

  std::shared_ptr<Node> bind(RelayCreds creds = {}, bool manual_clock = true,
                             config::NetworkMode mode = config::NetworkMode::Auto) {
    auto n = Node::bind_with_identity_creds(runtime, loopback(), relay->addr(), crypto::Identity::generate(),
                                            std::move(creds), "test-device", mode,
                                            manual_clock ? static_cast<rt::Clock&>(clock) : rt::system_clock());
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }

  std::expected<quillory_proto::DeviceId, ConnError> register_node(const std::shared_ptr<Node>& n) {
    return runtime.block_on(n->register_at_relay());
  }
};

// Polls `pred` in real time; for state that settles shortly after an event.
// Here as well, so the connection tests call it unqualified.
using quillory_testing::eventually;

}  // namespace quillory_core::connection::testing_support
