// The published cacophony vectors for the two protocols of the handshake:
// handshake messages, handshake hash, and transport messages under the split
// keys, with the vectors' fixed ephemerals and payloads.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "core/v6/noise_protocol.h"

namespace quillory_core::v6::noise_protocol {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> hex(const std::string& s) { return quillory_base::text::hex_decode(s).value(); }

Key32 key(const json& v) {
  const auto b = hex(v.get<std::string>());
  Key32 k{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.begin());
  return k;
}

json vector_for(std::string_view name) {
  std::ifstream in(std::string(QUILLORY_VECTORS_DIR) + "/noise/cacophony.txt");
  EXPECT_TRUE(in.good());
  const json all = json::parse(in);
  for (const auto& v : all["vectors"])
    if (v["protocol_name"] == name && !v.contains("init_psks") && !v.contains("hybrid")) return v;
  ADD_FAILURE() << "no vector for " << name;
  return json::object();
}

class Cacophony : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Cacophony, MessagesHashAndTransportMatch) {
  const json v = vector_for(GetParam());
  ASSERT_FALSE(v.empty());
  std::optional<Key32> rs;
  if (v.contains("init_remote_static")) rs = key(v["init_remote_static"]);
  auto init =
      HandshakeState::create(GetParam(), Role::Initiator, key(v["init_static"]), rs, hex(v["init_prologue"]));
  auto resp = HandshakeState::create(GetParam(), Role::Responder, key(v["resp_static"]), std::nullopt,
                                     hex(v["resp_prologue"]));
  ASSERT_TRUE(init && resp);
  init->set_ephemeral_for_testing(key(v["init_ephemeral"]));
  resp->set_ephemeral_for_testing(key(v["resp_ephemeral"]));

  const auto& messages = v["messages"];
  ASSERT_GE(messages.size(), 3u);
  CipherState send[2], recv[2];  // [0] initiator, [1] responder
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto payload = hex(messages[i]["payload"]);
    const auto expected = hex(messages[i]["ciphertext"]);
    const bool from_init = i % 2 == 0;
    HandshakeState& writer = from_init ? *init : *resp;
    HandshakeState& reader = from_init ? *resp : *init;
    std::vector<std::uint8_t> got, read;
    if (i < 2) {
      auto w = writer.write_message(payload);
      ASSERT_TRUE(w) << "message " << i;
      got = *w;
      auto r = reader.read_message(got);
      ASSERT_TRUE(r) << "message " << i;
      read = *r;
      if (i == 1) {
        ASSERT_TRUE(init->finished() && resp->finished());
        EXPECT_EQ(init->handshake_hash(), key(v["handshake_hash"]));
        EXPECT_EQ(resp->handshake_hash(), key(v["handshake_hash"]));
        EXPECT_EQ(init->remote_static(), std::optional(crypto::x25519_base(key(v["resp_static"]))));
        auto [ik1, ik2] = init->split();
        auto [rk1, rk2] = resp->split();
        EXPECT_TRUE(ik1.ct_equals(rk1) && ik2.ct_equals(rk2));
        send[0].initialize_key(ik1.span());
        recv[0].initialize_key(ik2.span());
        send[1].initialize_key(rk2.span());
        recv[1].initialize_key(rk1.span());
      }
    } else {
      auto w = send[from_init ? 0 : 1].encrypt_with_ad({}, payload);
      ASSERT_TRUE(w);
      got = *w;
      auto r = recv[from_init ? 1 : 0].decrypt_with_ad({}, got);
      ASSERT_TRUE(r) << "message " << i;
      read = *r;
    }
    EXPECT_EQ(got, expected) << "message " << i;
    EXPECT_EQ(read, payload) << "message " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Cacophony, ::testing::Values(kIK, kIX),
                         [](const auto& info) { return std::string(info.param.substr(6, 2)); });

TEST(HandshakeState, RefusesOtherProtocolsAndOutOfTurnMessages) {
  const Key32 s{7};
  EXPECT_EQ(HandshakeState::create("Noise_XX_25519_ChaChaPoly_SHA256", Role::Initiator, s, std::nullopt, {})
                .error(),
            Error::UnsupportedProtocol);
  EXPECT_EQ(HandshakeState::create(kIK, Role::Initiator, s, std::nullopt, {}).error(), Error::MissingKey);
  auto resp = HandshakeState::create(kIX, Role::Responder, s, std::nullopt, {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->write_message({}).error(), Error::WrongTurn);
  EXPECT_EQ(resp->read_message(std::vector<std::uint8_t>(31)).error(), Error::BadMessage);
  // A failed read ends the handshake.
  EXPECT_EQ(resp->read_message(std::vector<std::uint8_t>(64)).error(), Error::WrongTurn);
}

}  // namespace
}  // namespace quillory_core::v6::noise_protocol
