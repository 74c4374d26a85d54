// Binding, relay registration, heartbeat, relay frames after registration,
// sockets and QoS marking, against the relay double.

#include "core/connection/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connection/key_proof.h"
#include "core/connection/test_support.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/key_proof.h"
#include "testing/env.h"

namespace quillory_core::connection {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using relay::AuthMode;
using Kind = relay::Received::Kind;
namespace proto = quillory_proto;

std::size_t registers(const relay::RelayDouble& r) { return relay::count(r.received(), Kind::Register); }
std::size_t heartbeats(const relay::RelayDouble& r) { return relay::count(r.received(), Kind::Heartbeat); }

relay::Received nth_register(const relay::RelayDouble& r, std::size_t n) {
  std::size_t seen = 0;
  for (const auto& rec : r.received()) {
    if (rec.kind == Kind::Register && seen++ == n) return rec;
  }
  ADD_FAILURE() << "no Register #" << n;
  return {};
}

// ------------------------------------------------------------------ registration

using RegisterResult = std::expected<quillory_proto::DeviceId, ConnError>;

// One registration run: the relay double as `options` and `script` set it
// up, the node with the credentials `creds` gives, and what the run must end
// with. `also` holds the case's own checks of what was sent and of the node.
struct RegistrationCase {
  std::string name;
  relay::RelayOptions options{};
  std::function<void(relay::RelayDouble&)> script{};
  std::function<RelayCreds(const relay::RelayDouble&)> creds{};
  bool registers_ok = false;
  std::optional<ConnErrorKind> error_kind{};
  std::optional<std::string> error_text{};
  std::optional<std::size_t> registers{};
  std::function<void(const relay::RelayDouble&, const Node&, const RegisterResult&)> also{};
};

relay::RelayOptions relay_with(AuthMode auth, std::string password = "", std::string totp = "",
                               std::string relay_key = "") {
  relay::RelayOptions o;
  o.auth = auth;
  o.password = std::move(password);
  o.totp = std::move(totp);
  o.relay_key = std::move(relay_key);
  return o;
}

std::function<RelayCreds(const relay::RelayDouble&)> creds_of(RelayCreds creds) {
  return [creds](const relay::RelayDouble&) { return creds; };
}

void run_registration(const RegistrationCase& c) {
  Harness h(c.options);
  if (c.script) c.script(*h.relay);
  auto node = h.bind(c.creds ? c.creds(*h.relay) : RelayCreds{});
  const auto id = h.register_node(node);
  if (c.registers_ok) {
    ASSERT_TRUE(id.has_value()) << to_string(id.error());
  } else {
    ASSERT_FALSE(id.has_value());
    if (c.error_kind) {
      EXPECT_EQ(id.error().kind, *c.error_kind);
    }
    if (c.error_text) {
      EXPECT_EQ(to_string(id.error()), *c.error_text);
    }
  }
  if (c.registers) {
    ASSERT_EQ(registers(*h.relay), *c.registers);
  }
  if (c.also) c.also(*h.relay, *node, id);
}

TEST(Registration, RunsEndAsTheRelayAndTheCredentialsDecide) {
  std::vector<RegistrationCase> cases = {
      {.name = "an open relay registers on the first Register",
       .registers_ok = true,
       .registers = 1,
       .also =
           [](const relay::RelayDouble& r, const Node& node, const RegisterResult& id) {
             EXPECT_EQ(id->value(), 100'000'001u);
             EXPECT_EQ(node.self_id(), id);
             const auto first = nth_register(r, 0);
             EXPECT_EQ(first.version, 6);
             EXPECT_EQ(first.device_name, "test-device");
             EXPECT_FALSE(first.auth.has_value());  // no relay key, no proof
           }},
      {.name = "a password challenge is answered with the password proof",
       .options = relay_with(AuthMode::Password, "correct horse"),
       .creds = creds_of(RelayCreds{.relay_key = "k1", .password = "correct horse"}),
       .registers_ok = true,
       .registers = 2,
       .also =
           [](const relay::RelayDouble& r, const Node&, const RegisterResult&) {
             const auto first = nth_register(r, 0);
             ASSERT_TRUE(first.auth.has_value());  // key-only proof
             EXPECT_EQ(first.auth->nonce, proto::Nonce{});
             EXPECT_EQ(first.auth->relay_key, "k1");
             EXPECT_FALSE(first.auth->proof.has_value());
             const auto second = nth_register(r, 1);
             ASSERT_TRUE(second.auth && second.auth->proof);
             const std::string pw = "correct horse";
             EXPECT_EQ(*second.auth->proof,
                       proto::password_proof(second.auth->nonce,
                                             {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()}));
           }},
      {.name = "a wrong password ends with authentication failed",
       .options = relay_with(AuthMode::Password, "right"),
       .creds = creds_of(RelayCreds{.password = "wrong"}),
       .error_text = "relay authentication failed — wrong password or 2FA code"},
      {.name = "a challenge for a missing password names what is missing",
       .options = relay_with(AuthMode::Password),
       .error_text = "relay requires authentication (password: true, 2FA: false)",
       .registers = 1},
      {.name = "a challenge for a missing code names what is missing",
       .options = relay_with(AuthMode::Totp),
       .creds = creds_of(RelayCreds{.password = "pw"}),
       .error_text = "relay requires authentication (password: false, 2FA: true)"},
      {.name = "the two-factor code is sent",
       .options = relay_with(AuthMode::Totp, "", "123456"),
       .creds = creds_of(RelayCreds{.totp = "123456"}),
       .registers_ok = true},
      {.name = "a fourth challenge ends with authentication failed",
       .options = relay_with(AuthMode::Password, "pw"),
       .script = [](relay::RelayDouble& r) { r.set_always_challenge(true); },
       .creds = creds_of(RelayCreds{.password = "pw"}),
       .error_kind = ConnErrorKind::RelayAuthFailed,
       .registers = 4},
      {.name = "a key proof toward the server key is accepted",
       .options =
           [] {
             auto o = relay_with(AuthMode::KeyProof);
             crypto::random_bytes(o.server_secret);
             return o;
           }(),
       .creds = [](const relay::RelayDouble& r) { return RelayCreds{.server_key = r.server_public_key()}; },
       .registers_ok = true,
       .also =
           [](const relay::RelayDouble& r, const Node&, const RegisterResult&) {
             const auto second = nth_register(r, 1);
             ASSERT_TRUE(second.auth && second.auth->proof);
           }},
      {.name = "a low-order server key gives a proofless answer",
       .options = relay_with(AuthMode::KeyProof),
       .creds = creds_of(RelayCreds{.server_key = proto::PublicKey{}}),  // the all-zero point
       .error_kind = ConnErrorKind::RelayAuthFailed,
       .also =
           [](const relay::RelayDouble& r, const Node&, const RegisterResult&) {
             const auto second = nth_register(r, 1);
             ASSERT_TRUE(second.auth.has_value());
             EXPECT_FALSE(second.auth->proof.has_value());
           }},
      {.name = "incompatible version twice retries once with version five",
       .script = [](relay::RelayDouble& r) { r.set_register_error(proto::ErrCode::IncompatibleVersion); },
       .creds = creds_of(RelayCreds{.relay_key = "key"}),
       .error_text = "incompatible protocol version — update both ends to the same release",
       .registers = 2,
       .also =
           [](const relay::RelayDouble& r, const Node&, const RegisterResult&) {
             EXPECT_EQ(nth_register(r, 0).version, 6);
             const auto retry = nth_register(r, 1);
             EXPECT_EQ(retry.version, 5);
             ASSERT_TRUE(retry.auth.has_value());
             EXPECT_EQ(retry.auth->relay_key, "key");
             EXPECT_EQ(retry.auth->nonce, proto::Nonce{});
           }},
      {.name = "a key-only relay takes the right key",
       .options = relay_with(AuthMode::KeyOnly, "", "", "good"),
       .creds = creds_of(RelayCreds{.relay_key = "good"}),
       .registers_ok = true},
      {.name = "a key-only relay refuses a wrong key",
       .options = relay_with(AuthMode::KeyOnly, "", "", "good"),
       .creds = creds_of(RelayCreds{.relay_key = "bad"}),
       .error_kind = ConnErrorKind::RelayAuthFailed},
  };
  for (const bool as_protocol : {false, true}) {
    cases.push_back({.name = std::string("a relay refusing v6 ") + (as_protocol ? "as a protocol error" : "by its version") +
                             " is registered with v5",
                     .script = [as_protocol](relay::RelayDouble& r) { r.set_refuse_v6(true, as_protocol); },
                     .registers_ok = true,
                     .also =
                         [](const relay::RelayDouble& r, const Node& node, const RegisterResult&) {
                           EXPECT_EQ(nth_register(r, 1).version, 5);
                           EXPECT_EQ(node.register_version(), 5);
                         }});
  }
  for (const auto& [code, kind] : {std::pair{proto::ErrCode::RelayFull, ConnErrorKind::RelayTimeout},
                                   std::pair{proto::ErrCode::BadAuth, ConnErrorKind::RelayAuthFailed},
                                   std::pair{proto::ErrCode::BadToken, ConnErrorKind::RelayTimeout}}) {
    cases.push_back({.name = std::string("relay error ") + std::string(proto::name(code)) + " maps to a connection error",
                     .script = [code](relay::RelayDouble& r) { r.set_register_error(code); },
                     .error_kind = kind,
                     .registers = 1});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_registration(c);
  }
}

TEST(Registration, SilentRelayGetsOneRegisterAndTimesOutAfterThreeSeconds) {
  Harness h;
  h.relay->set_silent(true);
  auto node = h.bind();
  auto run = rt::spawn(h.runtime, node->register_at_relay(), "register");
  ASSERT_TRUE(h.relay->wait_for([](const auto& seen) { return relay::count(seen, Kind::Register) == 1; }));
  ASSERT_TRUE(h.clock.wait_for_timers(1));
  h.clock.advance(2999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(run.is_finished());
  h.clock.advance(1ms);
  auto result = run.block();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "relay did not respond (is it reachable?)");
  EXPECT_EQ(registers(*h.relay), 1u);
}

TEST(Registration, ARefusalIsForgottenByTheNextRunWithNewCredentials) {
  Harness h(relay_with(AuthMode::KeyOnly, "", "", "good"));
  auto node = h.bind(RelayCreds{.relay_key = "stale"});
  auto refused = h.register_node(node);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnErrorKind::RelayAuthFailed);
  node->set_relay_creds(RelayCreds{.relay_key = "good"});
  auto second = h.register_node(node);
  EXPECT_TRUE(second) << to_string(second.error());
}

TEST(Registration, NewRunOnARegisteredNodeSendsOneRegisterAndKeepsTheId) {
  Harness h;
  auto node = h.bind();
  auto first = h.register_node(node);
  auto second = h.register_node(node);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The second run ends at once with the id it holds; its Register is still sent.
  EXPECT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Register) == 2; }));
}

TEST(Registration, ProtocolVersionFollowsQuilloryV6) {
  struct Case {
    const char* value;
    std::uint8_t expected;
  };
  for (const Case c : {Case{"0", 5}, Case{"00", 6}, Case{"false", 6}, Case{"", 6}, Case{nullptr, 6}}) {
    quillory_testing::ScopedEnv env("QUILLORY_V6", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(node::default_max_version(), c.expected) << (c.value ? c.value : "(unset)");
  }
  quillory_testing::ScopedEnv env("QUILLORY_V6", "0");
  Harness h;
  auto node = h.bind();
  EXPECT_FALSE(node->v6_enabled());
  ASSERT_TRUE(h.register_node(node).has_value());
  EXPECT_EQ(nth_register(*h.relay, 0).version, 5);
  EXPECT_FALSE(node->start_v6(std::nullopt, {}, proto::Salt{}).has_value());
}

TEST(Registration, StartV6GivesAnIxTailWithoutPinnedKeyAndIkWithOne) {
  Harness h;
  auto node = h.bind();
  auto ix = node->start_v6(std::nullopt, {.session_id = 7}, proto::Salt{});
  ASSERT_TRUE(ix.has_value());
  EXPECT_EQ(ix->second[4], v6::noise::kPatternIX);
  const auto peer = crypto::Identity::generate();
  auto ik = node->start_v6(peer.public_key, {.session_id = 7}, proto::Salt{});
  ASSERT_TRUE(ik.has_value());
  EXPECT_EQ(ik->second[4], v6::noise::kPatternIK);
  EXPECT_EQ(ik->second.size(), 5 + v6::noise::kIKFirstBytes);
}

TEST(SessionIds, StayBelowTwoToThe53) {
  for (int i = 0; i < 10000; ++i) EXPECT_LT(node::new_session_id(), std::uint64_t{1} << 53);
}

// ------------------------------------------------------------------ heartbeat

TEST(Heartbeat, FirstLeavesAtOnceThenEveryTenSecondsAndOnlyOneLoopRuns) {
  Harness h;
  auto node = h.bind();
  EXPECT_EQ(heartbeats(*h.relay), 0u);
  ASSERT_TRUE(h.register_node(node).has_value());
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Heartbeat) == 1; }));
  ASSERT_TRUE(h.clock.wait_for_timers(1));
  h.clock.advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heartbeats(*h.relay), 1u);
  h.clock.advance(1s);
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Heartbeat) == 2; }));

  ASSERT_TRUE(h.register_node(node).has_value());  // a second run leaves the running loop alone
  ASSERT_TRUE(h.clock.wait_for_timers(1));
  h.clock.advance(10s);
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Heartbeat) == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heartbeats(*h.relay), 3u);
  EXPECT_EQ(h.clock.pending_timers(), 1u);
}

TEST(Heartbeat, StopsWhenTheNodeIsDropped) {
  Harness h;
  auto node = h.bind();
  ASSERT_TRUE(h.register_node(node).has_value());
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Heartbeat) == 1; }));
  std::weak_ptr<Node> weak = node;
  node.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));  // a loop may hold it for one datagram
  EXPECT_TRUE(eventually([&] { return h.clock.pending_timers() == 0; }));
  h.clock.advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heartbeats(*h.relay), 1u);
}

// ------------------------------------------------------------------ relay frames after registration

// A node registered at the relay double, and the address the relay sees it at.
class RelayFrames : public ::testing::Test {
 protected:
  void register_node(RelayCreds creds = {}) {
    node = h.bind(std::move(creds));
    const auto registered = h.register_node(node);
    ASSERT_TRUE(registered.has_value());
    id = *registered;
    const auto at = h.relay->client_addr(id->value());
    ASSERT_TRUE(at.has_value());
    addr = *at;
  }

  Harness h;
  std::shared_ptr<Node> node;
  std::optional<quillory_proto::DeviceId> id;
  relay::Endpoint addr;
};

TEST_F(RelayFrames, NotRegisteredCausesAnImmediateRegisterWithoutAuth) {
  ASSERT_NO_FATAL_FAILURE(register_node(RelayCreds{.relay_key = "k"}));
  h.relay->send_error(addr, proto::ErrCode::NotRegistered);
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Register) == 2; }));
  EXPECT_FALSE(nth_register(*h.relay, 1).auth.has_value());
}

// True once `n` is notified; with rt::timeout, whether it was in time.
boost::asio::awaitable<bool> notified(std::shared_ptr<rt::Notify> n) {
  co_await n->notified();
  co_return true;
}

TEST_F(RelayFrames, ChangedIdFiresIdChangedAndSameIdDoesNot) {
  ASSERT_NO_FATAL_FAILURE(register_node());
  auto changed = node->id_changed();
  h.relay->send_registered(addr, id->value());
  ASSERT_TRUE(eventually([&] { return node->self_id() == id; }));
  auto same = h.runtime.block_on(rt::timeout(200ms, notified(changed)));
  EXPECT_FALSE(same.has_value());
  h.relay->send_registered(addr, 222'333'444);
  auto fired = h.runtime.block_on(rt::timeout(5s, notified(changed)));
  EXPECT_TRUE(fired.has_value());
  EXPECT_EQ(node->self_id()->value(), 222'333'444u);
}

TEST_F(RelayFrames, VersionRefusalAfterRegistrationFiresVersionRefused) {
  ASSERT_NO_FATAL_FAILURE(register_node());
  h.relay->send_error(addr, proto::ErrCode::Protocol, "something else");
  auto plain = h.runtime.block_on(rt::timeout(200ms, notified(node->version_refused())));
  EXPECT_FALSE(plain.has_value());
  h.relay->send_error(addr, proto::ErrCode::Protocol, "incompatible protocol version");
  EXPECT_TRUE(h.runtime.block_on(rt::timeout(5s, notified(node->version_refused()))).has_value());
}

TEST_F(RelayFrames, ReauthenticationIsAnsweredOnlyWithUsableCredentials) {
  ASSERT_NO_FATAL_FAILURE(register_node(RelayCreds{.password = "pw"}));
  h.relay->send_auth_required(addr, false, true);  // wants a code we do not have
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registers(*h.relay), 1u);
  h.relay->send_auth_required(addr, true, false);
  ASSERT_TRUE(h.relay->wait_for([](const auto& s) { return relay::count(s, Kind::Register) == 2; }));
  const auto answer = nth_register(*h.relay, 1);
  ASSERT_TRUE(answer.auth && answer.auth->proof);
}

TEST_F(RelayFrames, UndecodableFramesAndEmptyAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(register_node());
  h.relay->send_raw(addr, {7, 0, 0, 0});
  h.relay->send_raw(addr, {});
  h.relay->send_empty(addr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node->self_id(), id);
  EXPECT_EQ(registers(*h.relay), 1u);
}

// ------------------------------------------------------------------ key proofs

TEST(KeyProof, MacCoversLabelSeparatorsAndPublicKey) {
  std::array<std::uint8_t, 32> shared{};
  shared.fill(3);
  std::array<std::uint8_t, 32> pub{};
  pub.fill(9);
  const std::array<std::uint8_t, 2> a{'a', 'b'};
  const std::array<std::uint8_t, 1> b{'c'};
  std::string msg(crypto::labels::kKeyProof);
  msg += std::string("\0ab\0c\0", 6);
  msg.append(pub.begin(), pub.end());
  EXPECT_EQ(key_proof_mac(shared, a, b, pub), crypto::hmac_sha256(shared, crypto::labels::bytes(msg)));
  // Moving a byte across the separator changes the MAC.
  const std::array<std::uint8_t, 1> a2{'a'};
  const std::array<std::uint8_t, 2> b2{'b', 'c'};
  EXPECT_NE(key_proof_mac(shared, a, b, pub), key_proof_mac(shared, a2, b2, pub));
}

TEST(KeyProof, BothEndsAgreeAndALowOrderKeyGivesNone) {
  const auto me = crypto::Identity::generate();
  const auto server = crypto::Identity::generate();
  const std::array<std::uint8_t, 3> a{1, 2, 3};
  auto proof = key_proof(me.secret.span(), server.public_key, a, {});
  ASSERT_TRUE(proof.has_value());
  auto shared = crypto::x25519(server.secret.span(), me.public_key);
  EXPECT_EQ(*proof, key_proof_mac(shared->span(), a, {}, me.public_key));
  EXPECT_FALSE(key_proof(me.secret.span(), proto::PublicKey{}, a, {}).has_value());
}

// ------------------------------------------------------------------ sockets and QoS

TEST(Sockets, IPv6SocketSitsBesideAnIPv4PrimaryOnTheSamePort) {
  Harness h;
  auto node = h.bind();
  ASSERT_TRUE(node->has_ipv6_socket());
  EXPECT_EQ(node->local_addr6()->port(), node->local_addr()->port());
  EXPECT_TRUE(node->local_addr6()->address().is_v6());
}

TEST(Sockets, QuilloryIpv6ZeroLeavesTheNodeWithoutIPv6Socket) {
  for (const char* v : {"0", "00", "false"}) {
    quillory_testing::ScopedEnv env("QUILLORY_IPV6", v);
    Harness h;
    auto node = h.bind();
    EXPECT_EQ(node->has_ipv6_socket(), std::string(v) != "0") << v;
  }
}

TEST(Sockets, BoundIPv6PrimaryHasNoSecondSocket) {
  Harness h;
  auto n = Node::bind_with_identity_creds(h.runtime, Endpoint(boost::asio::ip::make_address("::1"), 0),
                                          h.relay->addr(), crypto::Identity::generate(), {}, "d",
                                          config::NetworkMode::Auto, h.clock);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE((*n)->has_ipv6_socket());
}

// Receives one datagram on a raw socket and reports the sender.
Endpoint receive_from(boost::asio::ip::udp::socket& s) {
  std::array<std::uint8_t, 2048> buf{};
  Endpoint from;
  s.receive_from(boost::asio::buffer(buf), from);
  return from;
}

TEST(Sockets, NativeIPv6GoesOutOnTheIPv6SocketAndMappedOnThePrimary) {
  Harness h;
  auto node = h.bind();
  boost::asio::io_context io;
  boost::asio::ip::udp::socket v6(io, Endpoint(boost::asio::ip::make_address("::1"), 0));
  boost::asio::ip::udp::socket v4(io, loopback());
  const std::array<std::uint8_t, 3> data{1, 2, 3};
  ASSERT_TRUE(h.runtime.block_on(node->send_to(v6.local_endpoint(), data)).has_value());
  EXPECT_EQ(receive_from(v6).port(), node->local_addr6()->port());
  const auto mapped = Endpoint(boost::asio::ip::make_address("::ffff:127.0.0.1"), v4.local_endpoint().port());
  ASSERT_TRUE(h.runtime.block_on(node->send_to(mapped, data)).has_value());
  EXPECT_EQ(receive_from(v4).port(), node->local_addr()->port());
  EXPECT_EQ(node->qos().changes(), 0u);  // neither destination is on a LAN
}

TEST(Qos, LanDestinationsAreMarkedOnceAndOthersResetOnce) {
  Harness h;
  auto node = h.bind();
  const std::array<std::uint8_t, 1> data{0};
  auto send = [&](const char* ip) {
    (void)h.runtime.block_on(node->send_to(Endpoint(boost::asio::ip::make_address(ip), 9), data));
  };
  EXPECT_EQ(node->traffic_class().value(), 0);
  send("192.168.1.5");
  EXPECT_EQ(node->traffic_class().value(), candidates::QosMarker::kLanClass);
  send("10.1.2.3");
  EXPECT_EQ(node->qos().changes(), 1u);
  send("127.0.0.1");
  EXPECT_EQ(node->traffic_class().value(), 0);
  send("100.64.0.1");
  EXPECT_EQ(node->qos().changes(), 2u);
}

TEST(Qos, QuilloryQosZeroLeavesTheSocketUnmarked) {
  quillory_testing::ScopedEnv env("QUILLORY_QOS", "0");
  Harness h;
  auto node = h.bind();
  const std::array<std::uint8_t, 1> data{0};
  (void)h.runtime.block_on(node->send_to(Endpoint(boost::asio::ip::make_address("192.168.1.5"), 9), data));
  EXPECT_EQ(node->traffic_class().value(), 0);
  EXPECT_EQ(node->qos().changes(), 0u);
}

TEST(Candidates, NoLanCandidateWithoutARouteAndMappedIsKept) {
  Harness h;
  auto node = h.bind();
  EXPECT_FALSE(node->lan_candidate().has_value());  // only loopback here
  EXPECT_FALSE(node->v6_candidate().has_value());
  EXPECT_FALSE(node->mapped_candidate().has_value());
  const Endpoint mapped(boost::asio::ip::make_address("203.0.113.7"), 4000);
  node->set_mapped_candidate(mapped);
  EXPECT_EQ(node->mapped_candidate(), mapped);
}

}  // namespace
}  // namespace quillory_core::connection
