#include "testing/session_link.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "core/service/client.h"
#include "core/service/frame.h"
#include "testing/relay/relay_double.h"

namespace quillory_testing {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
using quillory_core::connection::node::Node;
using quillory_core::connection::session::Session;
using Endpoint = asio::ip::udp::endpoint;

struct SessionLink::Shared {
  std::unique_ptr<relay::RelayDouble> relay;
  std::shared_ptr<Node> nodes[2];
  std::optional<Session> sessions[2];
  rt::Receiver<wire::DataMsg> outgoing[2];
};

namespace {

Endpoint loopback(std::uint16_t port) { return Endpoint(asio::ip::make_address("127.0.0.1"), port); }

std::shared_ptr<Node> bind_node(rt::Runtime& runtime, const Endpoint& relay, const char* name) {
  auto n = Node::bind_with_identity_creds(runtime, loopback(0), relay, quillory_core::crypto::Identity::generate(),
                                          {}, name, quillory_core::config::NetworkMode::Auto);
  if (!n) throw std::runtime_error(std::string("session link: bind: ") + n.error().message());
  return *n;
}

asio::awaitable<void> send_loop(rt::Receiver<wire::DataMsg> out, quillory_core::connection::session::SessionSender to) {
  while (auto m = co_await out.recv()) {
    service::Message message = service::msg::Data{std::move(*m)};  // named: no class temporary inside co_await
    const auto sent = co_await service::send(std::move(message), to);
    if (!sent) co_return;
  }
}

asio::awaitable<void> recv_loop(Session* session, SessionLink::Deliver deliver, SessionLink::DeliverRaw raw) {
  while (auto payload = co_await session->recv()) {
    if (auto m = service::client::decode_data(*payload)) {
      deliver(std::move(*m));
    } else if (raw) {
      raw(std::move(*payload));
    }
  }
}

}  // namespace

SessionLink::SessionLink(rt::Runtime& runtime, std::size_t capacity)
    : shared_(std::make_shared<Shared>()), runtime_(runtime) {
  auto relay = relay::RelayDouble::start();
  if (!relay) throw std::runtime_error("session link: relay double: " + relay.error());
  shared_->relay = std::move(*relay);
  shared_->nodes[0] = bind_node(runtime, shared_->relay->addr(), "link-a");
  shared_->nodes[1] = bind_node(runtime, shared_->relay->addr(), "link-b");
  const auto b_addr = shared_->nodes[1]->local_addr();
  if (!b_addr) throw std::runtime_error("session link: no address");
  auto connected = runtime.block_on(shared_->nodes[0]->connect_direct_with(loopback(b_addr->port()), {}, true));
  if (!connected) throw std::runtime_error("session link: connect: " + quillory_core::connection::to_string(connected.error()));
  auto offer = runtime.block_on(shared_->nodes[1]->next_incoming());
  if (!offer) throw std::runtime_error("session link: no offer");
  auto accepted = std::move(*offer).accept();
  if (!accepted) throw std::runtime_error("session link: not accepted");
  shared_->sessions[0].emplace(std::move(*connected));
  shared_->sessions[1].emplace(std::move(*accepted));
  for (std::size_t i = 0; i < 2; ++i) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(capacity);
    senders_[i] = std::move(tx);
    shared_->outgoing[i] = std::move(rx);
  }
}

SessionLink::~SessionLink() {
  for (auto& t : tasks_) (void)runtime_.block_on(t.stop());
  tasks_.clear();
  for (auto& s : shared_->sessions) s.reset();
}

rt::Sender<wire::DataMsg> SessionLink::sender(Side side) const { return senders_[side == Side::A ? 0 : 1]; }

void SessionLink::start(Deliver to_a, Deliver to_b, DeliverRaw raw_to_a, DeliverRaw raw_to_b) {
  Deliver deliver[2] = {std::move(to_a), std::move(to_b)};
  DeliverRaw raw[2] = {std::move(raw_to_a), std::move(raw_to_b)};
  for (std::size_t i = 0; i < 2; ++i) {
    tasks_.push_back(rt::spawn(runtime_, send_loop(std::move(shared_->outgoing[i]), shared_->sessions[i]->sender()),
                               "link-send"));
    tasks_.push_back(rt::spawn(runtime_, recv_loop(&*shared_->sessions[i], std::move(deliver[i]), std::move(raw[i])),
                               "link-recv"));
  }
}

asio::awaitable<bool> SessionLink::send_raw(Side from, std::vector<std::uint8_t> payload) {
  auto shared = shared_;
  const auto sent = co_await shared->sessions[from == Side::A ? 0 : 1]->send_owned(std::move(payload));
  co_return sent.has_value();
}

}  // namespace quillory_testing
