// The relay double's rendezvous, relaying and refusals, driven by raw sockets.

#include "base/short_names.h"
#include "testing/relay/relay_double.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace quillory_testing::relay {
namespace {

namespace proto = quillory_proto;

// A raw node: registers and reads relay frames.
struct RawClient {
  boost::asio::io_context io;
  ip::udp::socket s{io, Endpoint(ip::make_address("127.0.0.1"), 0)};
  Endpoint relay;
  std::uint32_t id = 0;
  proto::Token token{};
  std::vector<std::uint8_t> last;

  explicit RawClient(Endpoint r, std::uint8_t key_byte) : relay(r) {
    proto::client::Register reg;
    reg.version = 6;
    reg.public_key.fill(key_byte);
    send(proto::ClientMsg{reg});
    auto f = next();
    if (f && std::holds_alternative<proto::relay::Registered>(*f)) {
      id = std::get<proto::relay::Registered>(*f).id;
      token = std::get<proto::relay::Registered>(*f).token;
    }
  }
  void send(const proto::ClientMsg& m) { s.send_to(boost::asio::buffer(proto::encode(m)), relay); }
  // The next frame within 2 s; the frame's views point into `last`.
  std::optional<proto::RelayFrame> next(int wait_ms = 2000) {
    pollfd pfd{s.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) return std::nullopt;
    last.assign(65536, 0);
    last.resize(s.receive(boost::asio::buffer(last)));
    auto f = proto::decode_relay_frame(last);
    if (!f) return std::nullopt;
    return *f;
  }
};

TEST(RelayDouble, RendezvousForwardsConnectAndAnswerWithObservedAddresses) {
  auto relay = RelayDouble::start();
  ASSERT_TRUE(relay.has_value());
  RawClient a((*relay)->addr(), 1), b((*relay)->addr(), 2);
  ASSERT_NE(a.id, 0u);
  ASSERT_NE(a.id, b.id);
  const std::vector<std::uint8_t> hello(64, 7), answer(64, 8);
  a.send(proto::ClientMsg{proto::client::Connect{a.id, a.token, b.id, 99, hello}});
  auto in = b.next();
  ASSERT_TRUE(in && std::holds_alternative<proto::relay::Incoming>(*in));
  const auto& incoming = std::get<proto::relay::Incoming>(*in);
  EXPECT_EQ(incoming.from, a.id);
  EXPECT_EQ(incoming.session, 99u);
  EXPECT_EQ(incoming.from_addr.port, a.s.local_endpoint().port());
  b.send(proto::ClientMsg{proto::client::Answer{b.id, b.token, 99, answer}});
  auto pf = a.next();
  ASSERT_TRUE(pf && std::holds_alternative<proto::relay::PeerFound>(*pf));
  EXPECT_EQ(std::get<proto::relay::PeerFound>(*pf).target, b.id);
  EXPECT_EQ(std::get<proto::relay::PeerFound>(*pf).answer.size(), 64u);
}

TEST(RelayDouble, DuplicatesRendezvousWhenAsked) {
  auto relay = RelayDouble::start();
  (*relay)->set_duplicate_rendezvous(true);
  RawClient a((*relay)->addr(), 1), b((*relay)->addr(), 2);
  const std::vector<std::uint8_t> hello(64, 7);
  a.send(proto::ClientMsg{proto::client::Connect{a.id, a.token, b.id, 5, hello}});
  EXPECT_TRUE(b.next().has_value());
  EXPECT_TRUE(b.next().has_value());
}

TEST(RelayDouble, RelaysDataAndDropsEveryNthWhenAsked) {
  auto relay = RelayDouble::start();
  (*relay)->set_relay_drop_every(2);
  RawClient a((*relay)->addr(), 1), b((*relay)->addr(), 2);
  (*relay)->add_session(3, a.id, b.id);
  const std::vector<std::uint8_t> payload{1, 2, 3};
  int delivered = 0;
  for (int i = 0; i < 4; ++i) {
    a.send(proto::ClientMsg{proto::client::Relay{a.id, a.token, 3, payload}});
    if (auto f = b.next(300); f && std::holds_alternative<proto::relay::Relayed>(*f)) ++delivered;
  }
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ((*relay)->relay_dropped(), 2u);
}

TEST(RelayDouble, RefusesStrangersAndUnknownTargetsWithItsTexts) {
  auto relay = RelayDouble::start();
  RawClient a((*relay)->addr(), 1);
  a.send(proto::ClientMsg{proto::client::Heartbeat{123'456'789, {}}});
  auto e = a.next();
  ASSERT_TRUE(e && std::holds_alternative<proto::relay::Error>(*e));
  EXPECT_EQ(std::get<proto::relay::Error>(*e).code, proto::ErrCode::NotRegistered);
  a.send(proto::ClientMsg{proto::client::Heartbeat{a.id, {}}});
  e = a.next();
  ASSERT_TRUE(e && std::holds_alternative<proto::relay::Error>(*e));
  EXPECT_EQ(std::get<proto::relay::Error>(*e).code, proto::ErrCode::BadToken);
  const std::vector<std::uint8_t> hello(64, 0);
  a.send(proto::ClientMsg{proto::client::Connect{a.id, a.token, 987'654'321, 1, hello}});
  e = a.next();
  ASSERT_TRUE(e && std::holds_alternative<proto::relay::Error>(*e));
  EXPECT_EQ(std::get<proto::relay::Error>(*e).code, proto::ErrCode::TargetOffline);
  EXPECT_EQ(std::get<proto::relay::Error>(*e).message, error_text(proto::ErrCode::TargetOffline));
}

TEST(RelayDouble, RecordsEveryDecodedDatagramAndIgnoresTheRest) {
  auto relay = RelayDouble::start();
  RawClient a((*relay)->addr(), 1);
  a.s.send_to(boost::asio::buffer(std::vector<std::uint8_t>{9, 0, 0, 0}), (*relay)->addr());
  a.send(proto::ClientMsg{proto::client::Heartbeat{a.id, a.token}});
  EXPECT_TRUE((*relay)->wait_for([](const auto& seen) { return count(seen, Received::Kind::Heartbeat) == 1; }));
  EXPECT_EQ((*relay)->received().size(), 2u);  // the Register and the Heartbeat
}

}  // namespace
}  // namespace quillory_testing::relay
