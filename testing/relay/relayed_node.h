#pragma once

// A node of a test in its own network namespace that goes through a relay
// double: bound to every address of the namespace, with an identity of its
// own, registering with `relay`. For a test's viewer and its scripted host,
// reached at one of the namespace's addresses.
//
//   auto relay = quillory_testing::relay::RelayDouble::start();
//   auto viewer = quillory_testing::relay::relayed_node(runtime, **relay);
//
// Thread: any.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "base/rt/runtime.h"
#include "core/config.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "testing/relay/relay_double.h"

namespace quillory_testing::relay {

// The node, named `device` to the relay; none when it cannot bind.
inline std::shared_ptr<quillory_core::connection::node::Node> relayed_node(
    quillory_base::rt::Runtime& runtime, RelayDouble& relay, const std::string& device = "scripted") {
  auto n = quillory_core::connection::node::Node::bind_with_identity_creds(
      runtime, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0), relay.addr(),
      quillory_core::crypto::Identity::generate(), {}, device, quillory_core::config::NetworkMode::Auto);
  return n ? *n : nullptr;
}

}  // namespace quillory_testing::relay
