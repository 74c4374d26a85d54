#pragma once

// The two nodes of a viewer's test against a scripted host: each a real node
// that goes through a relay double, the host reached by the address of a veth
// device in the test's own network namespace (NETNS). The veth pair lasts the
// whole suite: a device that comes and goes is a change of network.
//
//   constexpr connect::test::Lan kLan{.dev = "qf", .near = "10.91.0.1/24", .far = "10.91.0.2",
//                                     .far_cidr = "10.91.0.2/24", .moved = "10.91.1.1/24"};
//   class ScriptedHost : public connect::test::LanSuite<kLan> {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(lan_.start(state_, env_, dir_.path())); }
//     connect::test::LanHost lan_{runtime_, kLan};  // declared after the runtime
//   };
//   open_session(env_, lan_.target());              // "10.91.0.2:<the host's port>"
//   lan_.move();                                    // this computer moves to another network
//
// Failures are test failures. Thread: the test's.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/shared/state/state.h"
#include "base/rt/rt.h"
#include "core/connection/node.h"
#include "testing/relay/relay_double.h"
#include "testing/relay/relayed_node.h"
#include "testing/veth.h"

namespace quillory::connect::test {

// The addresses of a suite's veth pair.
struct Lan {
  const char* dev;       // the near device's name, before the process id
  const char* near;      // this computer's address, with its prefix
  const char* far;       // the host's address
  const char* far_cidr;  // the host's address, with its prefix
  const char* moved;     // another address for this computer, with its prefix
};

class LanHost {
 public:
  // `runtime` outlives this.
  LanHost(quillory_base::rt::Runtime& runtime, const Lan& lan) : runtime_(runtime), lan_(lan) {}

  // The suite's veth pair: from SetUpTestSuite to TearDownTestSuite.
  static void open_lan(const Lan& lan) {
    veth_ = std::make_unique<quillory_testing::Veth>(lan.dev + std::to_string(getpid() % 100000), lan.near,
                                                     lan.far_cidr);
  }
  static void close_lan() { veth_.reset(); }
  // This computer "moves" to another network: one more address on its end.
  void move() { veth_->add_address(lan_.moved); }

  // Starts the relay double and binds both nodes; the viewer's becomes
  // `state`'s node. `env`, the environment of the code under test, gets
  // `state`, the runtime's executor, and the saved peer passwords and pinned
  // keys in `dir`.
  template <class Env>
  void start(state::AppState& state, Env& env, const std::filesystem::path& dir) {
    auto relay = quillory_testing::relay::RelayDouble::start();
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    viewer_ = bind();
    host_ = bind();
    ASSERT_TRUE(viewer_ && host_);
    {
      std::lock_guard lock(state.node_mu);
      state.node = viewer_;
    }
    env.state = &state;
    env.executor = runtime_.executor();
    env.passwords = dir / "peer_passwords.json";
    env.known_peers = dir / "known_peers.json";
  }
  // `state` without a node: offline.
  static void go_offline(state::AppState& state) {
    std::lock_guard lock(state.node_mu);
    state.node.reset();
  }
  // A fresh host node in place of the one before.
  void rebind_host() {
    host_ = bind();
    ASSERT_TRUE(host_);
  }
  // The host's node goes.
  void drop_host() { host_.reset(); }

  // The host's LAN address, as a user types it.
  std::string target() const { return std::string(lan_.far) + ":" + std::to_string(host_->local_addr()->port()); }
  const std::shared_ptr<quillory_core::connection::node::Node>& host() const { return host_; }

 private:
  // A new node on the relay double; none when it cannot bind.
  std::shared_ptr<quillory_core::connection::node::Node> bind() {
    return quillory_testing::relay::relayed_node(runtime_, *relay_);
  }

  static inline std::unique_ptr<quillory_testing::Veth> veth_;
  quillory_base::rt::Runtime& runtime_;
  Lan lan_;
  // The nodes go before the relay double they registered with.
  std::unique_ptr<quillory_testing::relay::RelayDouble> relay_;
  std::shared_ptr<quillory_core::connection::node::Node> viewer_;
  std::shared_ptr<quillory_core::connection::node::Node> host_;
};

// The base of a suite's fixture: the veth pair of `lan` for the whole suite.
template <const Lan& lan>
class LanSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LanHost::open_lan(lan); }
  static void TearDownTestSuite() { LanHost::close_lan(); }
};

}  // namespace quillory::connect::test
