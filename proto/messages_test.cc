#include "proto/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "base/text/text.h"
#include "proto/device_id.h"
#include "proto/key_proof.h"
#include "proto/probe.h"
#include "proto/v6.h"

namespace quillory_proto {
namespace {

using Bytes = std::vector<uint8_t>;

// "00 01 ff" -> bytes; spaces are for the reader.
Bytes hex(std::string_view s) {
  std::string digits(s);
  std::erase(digits, ' ');
  return quillory_base::text::hex_decode(digits).value();
}
Bytes rep(uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <std::size_t N>
std::array<uint8_t, N> arr(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

const Bytes kName = str("office");
const Bytes kBlob = rep(0x5A, 64);

// One message of each codec table: its name, the value, and its bytes.
template <class Msg>
struct CodecCase {
  const char* name;
  Msg msg;
  Bytes golden;
};

// Each case encodes to its golden bytes, which `decode` reads back as the same
// alternative, encoding to them again.
template <class Msg, class Decode>
void expect_golden_round_trips(const std::vector<CodecCase<Msg>>& cases, const Decode& decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.msg), c.golden);
    auto back = decode(c.golden);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->index(), c.msg.index());
    EXPECT_EQ(encode(*back), c.golden);
  }
}

// ---- ClientMsg: every variant, both ways ----

using ClientCase = CodecCase<ClientMsg>;

std::vector<ClientCase> client_cases() {
  AuthProof full{arr<16>(0xAA), arr<32>(0xBB), std::string("123456"), std::nullopt};
  AuthProof key_only{arr<16>(0x00), std::nullopt, std::nullopt, std::string("rk")};
  return {
      {"RegisterBare", client::Register{6, arr<32>(0x11), std::nullopt, std::nullopt},
       cat({hex("00000000 0600"), rep(0x11, 32), hex("00 00")})},
      {"RegisterNamed", client::Register{5, arr<32>(0x11), ByteView(kName), std::nullopt},
       cat({hex("00000000 0500"), rep(0x11, 32), hex("01 0600000000000000"), kName, hex("00")})},
      {"RegisterFullProof", client::Register{6, arr<32>(0x11), ByteView(kName), full},
       cat({hex("00000000 0600"), rep(0x11, 32), hex("01 0600000000000000"), kName, hex("01"), rep(0xAA, 16),
            hex("01"), rep(0xBB, 32), hex("01 0600000000000000"), str("123456"), hex("00")})},
      {"RegisterKeyOnlyProof", client::Register{6, arr<32>(0x11), std::nullopt, key_only},
       cat({hex("00000000 0600"), rep(0x11, 32), hex("00 01"), rep(0, 16), hex("00 00 01 0200000000000000"),
            str("rk")})},
      {"Heartbeat", client::Heartbeat{123456789, arr<16>(0x77)},
       cat({hex("01000000 15cd5b07"), rep(0x77, 16)})},
      {"Connect", client::Connect{123456789, arr<16>(0x77), 987654321, 0x0102030405060708, kBlob},
       cat({hex("02000000 15cd5b07"), rep(0x77, 16), hex("b168de3a 0807060504030201 4000000000000000"), kBlob})},
      {"Answer", client::Answer{123456789, arr<16>(0x77), 42, kBlob},
       cat({hex("03000000 15cd5b07"), rep(0x77, 16), hex("2a00000000000000 4000000000000000"), kBlob})},
      {"RelayEmpty", client::Relay{123456789, arr<16>(0x77), 42, {}},
       cat({hex("04000000 15cd5b07"), rep(0x77, 16), hex("2a00000000000000 0000000000000000")})},
      {"Reserved", client::Reserved{123456789, arr<16>(0x77)}, cat({hex("05000000 15cd5b07"), rep(0x77, 16)})},
  };
}

TEST(ClientMsgCodec, EncodesToGoldenBytesAndDecodesBack) {
  expect_golden_round_trips(client_cases(), [](const Bytes& b) { return decode_client_msg(b); });
  for (const auto& c : client_cases()) EXPECT_EQ(encoded_size(c.msg), c.golden.size()) << c.name;
}

TEST(ClientMsgCodec, SizesOfTheFixedForms) {
  EXPECT_EQ(encode(client::Register{6, {}, std::nullopt, std::nullopt}).size(), kRegisterMinSize);
  EXPECT_EQ(encode(client::Register{6, {}, ByteView(kName), std::nullopt}).size(), 54u);
  EXPECT_EQ(encode(client::Heartbeat{}).size(), kHeartbeatSize);
  EXPECT_EQ(encode(client::Connect{1, {}, 2, 3, kBlob}).size(), 108u);
  EXPECT_EQ(encode(client::Relay{}).size(), kRelayBaseSize);
}

TEST(ClientMsgCodec, DecodedFieldsViewTheDatagram) {
  const Bytes d = client_cases()[2].golden;
  auto m = decode_client_msg(d);
  ASSERT_TRUE(m.has_value());
  const auto& r = std::get<client::Register>(*m);
  ASSERT_TRUE(r.device_name.has_value());
  EXPECT_EQ(r.device_name->data(), d.data() + 4 + 2 + 32 + 1 + 8);
  ASSERT_TRUE(r.auth.has_value());
  EXPECT_EQ(r.auth->totp, "123456");
  EXPECT_FALSE(r.auth->relay_key.has_value());
}

TEST(ClientMsgCodec, RefusesTag6) { EXPECT_FALSE(decode_client_msg(cat({hex("06000000"), rep(0, 20)}))); }

// ---- RelayFrame: every variant, both ways ----

using RelayCase = CodecCase<RelayFrame>;

std::vector<RelayCase> relay_cases() {
  static const std::string key = "k1";
  static const std::string msg = "incompatible protocol version";
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 0x01;
  return {
      {"RegisteredWithKey", relay::Registered{123456789, arr<16>(0x33), true, std::string_view(key)},
       cat({hex("00000000 15cd5b07"), rep(0x33, 16), hex("01 01 0200000000000000"), str("k1")})},
      {"RegisteredBare", relay::Registered{123456789, arr<16>(0x33), false, std::nullopt},
       cat({hex("00000000 15cd5b07"), rep(0x33, 16), hex("00 00")})},
      {"Empty", relay::Empty{}, hex("01000000")},
      {"IncomingV4", relay::Incoming{111222333, SocketAddr::v4({192, 168, 1, 20}, 21116), 9, kBlob},
       cat({hex("02000000 3d1ea106 00000000 c0a80114 7c52 0900000000000000 4000000000000000"), kBlob})},
      {"PeerFoundV6", relay::PeerFound{111222333, SocketAddr::v6(v6, 443), 9, kBlob, 2500},
       cat({hex("03000000 3d1ea106 01000000 20010000000000000000000000000001 bb01 0900000000000000"
                "4000000000000000"),
            kBlob, hex("c4090000")})},
      {"Relayed", relay::Relayed{9, ByteView(kName)},
       cat({hex("04000000 0900000000000000 0600000000000000"), kName})},
      {"Error", relay::Error{ErrCode::Protocol, msg},
       cat({hex("05000000 03000000 1d00000000000000"), str(msg)})},
      {"AuthRequired", relay::AuthRequired{true, false, arr<16>(0xC1)},
       cat({hex("06000000 01 00"), rep(0xC1, 16)})},
  };
}

TEST(RelayFrameCodec, EncodesToGoldenBytesAndDecodesBack) {
  expect_golden_round_trips(relay_cases(), [](const Bytes& b) { return decode_relay_frame(b); });
}

TEST(RelayFrameCodec, AddressesDecodeToTheirFields) {
  auto f = decode_relay_frame(relay_cases()[3].golden);
  ASSERT_TRUE(f.has_value());
  const auto& in = std::get<relay::Incoming>(*f);
  EXPECT_EQ(in.from_addr, SocketAddr::v4({192, 168, 1, 20}, 21116));
  EXPECT_EQ(in.session, 9u);
  EXPECT_EQ(in.hello.size(), 64u);
}

TEST(RelayFrameCodec, TrailingBytesAreIgnored) {
  Bytes d = cat({relay_cases()[0].golden, hex("deadbeef")});
  auto f = decode_relay_frame(d);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::get<relay::Registered>(*f).auth_key, "k1");
}

TEST(RelayFrameCodec, RefusesMalformedFrames) {
  struct Case {
    const char* name;
    Bytes bytes;
    wire::DecodeError error;
  };
  const Case cases[] = {
      {"tag 7", hex("07000000"), wire::DecodeError::BadTag},
      {"ErrCode 7", cat({hex("05000000 07000000 0000000000000000")}), wire::DecodeError::BadTag},
      {"e2e_required 2", cat({hex("00000000 15cd5b07"), rep(0x33, 16), hex("02 00")}), wire::DecodeError::BadBool},
      {"AuthRequired bool 2", cat({hex("06000000 02 00"), rep(0, 16)}), wire::DecodeError::BadBool},
      {"option flag 2", cat({hex("00000000 15cd5b07"), rep(0x33, 16), hex("00 02")}), wire::DecodeError::BadTag},
      {"address tag 2", hex("02000000 3d1ea106 02000000"), wire::DecodeError::BadTag},
      {"message not UTF-8", hex("05000000 00000000 0100000000000000 ff"), wire::DecodeError::BadUtf8},
      {"length past end", hex("04000000 0900000000000000 0700000000000000 010203"), wire::DecodeError::Truncated},
      {"short", hex("060000"), wire::DecodeError::Truncated},
      {"empty", Bytes{}, wire::DecodeError::Truncated},
      {"AuthRequired short nonce", cat({hex("06000000 01 00"), rep(0, 15)}), wire::DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = decode_relay_frame(c.bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(ErrCodeNames, AreTheVariantNames) {
  EXPECT_EQ(name(ErrCode::TargetOffline), "TargetOffline");
  EXPECT_EQ(name(ErrCode::IncompatibleVersion), "IncompatibleVersion");
  EXPECT_EQ(name(ErrCode::BadAuth), "BadAuth");
  EXPECT_EQ(kIncompatibleProtocolMessage.size(), 29u);
}

// ---- PeerMsg: every variant, both ways ----

using PeerCase = CodecCase<PeerMsg>;

std::vector<PeerCase> peer_cases() {
  static const Bytes ct = rep(0xEE, 20);
  return {
      {"Punch", peer::Punch{1, 2}, hex("00000000 0100000000000000 02000000")},
      {"PunchAck", peer::PunchAck{1, 2}, hex("01000000 0100000000000000 02000000")},
      {"Data", peer::Data{5, 0x100, ct},
       cat({hex("02000000 0500000000000000 0001000000000000 1400000000000000"), ct})},
      {"Reserved", peer::Reserved{5}, hex("03000000 0500000000000000")},
      {"Hello", peer::Hello{5, arr<32>(0x01), arr<32>(0x02)},
       cat({hex("04000000 0500000000000000"), rep(1, 32), rep(2, 32)})},
      {"HelloAck", peer::HelloAck{5, arr<32>(0x03), arr<32>(0x04)},
       cat({hex("05000000 0500000000000000"), rep(3, 32), rep(4, 32)})},
      {"PunchSigned", peer::PunchSigned{5, 3, arr<16>(0x09)},
       cat({hex("06000000 0500000000000000 03000000"), rep(9, 16)})},
      {"PunchAckSigned", peer::PunchAckSigned{5, 3, arr<16>(0x0A)},
       cat({hex("07000000 0500000000000000 03000000"), rep(10, 16)})},
  };
}

TEST(PeerMsgCodec, EncodesToGoldenBytesAndDecodesBack) {
  expect_golden_round_trips(peer_cases(), [](const Bytes& b) { return decode_peer_msg(b); });
}

TEST(PeerMsgCodec, RefusesTag8AndShortPackets) {
  EXPECT_EQ(decode_peer_msg(hex("08000000 0100000000000000 02000000")).error(), wire::DecodeError::BadTag);
  EXPECT_EQ(decode_peer_msg(hex("00000000 0100000000000000 0200")).error(), wire::DecodeError::Truncated);
  EXPECT_EQ(decode_peer_msg(cat({hex("04000000 0500000000000000"), rep(1, 63)})).error(),
            wire::DecodeError::Truncated);
}

TEST(PeerMsgCodec, HelloWithTailDecodesAsHello) {
  Bytes d = cat({peer_cases()[4].golden, hex("515936 06 02 aabb")});
  auto m = decode_peer_msg(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<peer::Hello>(*m));
}

// ---- Fixed packets ----

TEST(ProbePackets, MatchTheirPeerMessages) {
  const auto p = probe::punch_packet(1, 2);
  EXPECT_EQ(Bytes(p.begin(), p.end()), hex("00000000 0100000000000000 02000000"));
  const auto pa = probe::punch_ack_packet(1, 2);
  EXPECT_EQ(Bytes(pa.begin(), pa.end()), peer_cases()[1].golden);
  const auto s = probe::signed_punch_packet(5, 3, arr<16>(9));
  EXPECT_EQ(Bytes(s.begin(), s.end()), peer_cases()[6].golden);
  const auto sa = probe::signed_punch_ack_packet(5, 3, arr<16>(10));
  EXPECT_EQ(Bytes(sa.begin(), sa.end()), peer_cases()[7].golden);
  const auto h = probe::hello_packet(5, arr<32>(1), arr<32>(2));
  EXPECT_EQ(Bytes(h.begin(), h.end()), peer_cases()[4].golden);
  const auto ha = probe::hello_ack_packet(5, arr<32>(3), arr<32>(4));
  EXPECT_EQ(Bytes(ha.begin(), ha.end()), peer_cases()[5].golden);
}

TEST(ProbePackets, WrongFixedSizeIsAProgrammingError) {
  EXPECT_THROW(probe::encode_fixed<kPunchSize>(peer::Hello{}), std::logic_error);
  EXPECT_THROW(probe::encode_fixed<kHelloSize>(peer::Punch{}), std::logic_error);
}

// ---- v6 tail ----

Bytes hello_with_tail(std::size_t message_len, uint8_t version = 6) {
  const auto h = probe::hello_packet(1, arr<32>(1), arr<32>(2));
  Bytes d(h.begin(), h.end());
  v6::push_tail(d, v6::kKindIx, {});
  d[v6::kDirectOffset + 3] = version;
  d.resize(d.size() + message_len, 0x42);  // written by hand: push_tail refuses more than 128
  return d;
}

TEST(V6Tail, PushWritesMagicVersionKindMessage) {
  Bytes d;
  v6::push_tail(d, v6::kKindIk, hex("0102"));
  EXPECT_EQ(d, hex("515936 06 01 0102"));
  EXPECT_THROW(v6::push_tail(d, 1, rep(0, 129)), std::length_error);
}

TEST(V6Tail, DirectTailBounds) {
  struct Case {
    std::size_t message_len;
    uint8_t version;
    bool found;
  };
  const Case cases[] = {
      {0, 6, true},     // 81 bytes: empty message
      {128, 6, true},   // 209 bytes
      {129, 6, false},  // 210 bytes
      {10, 5, false},   // version below 6
      {10, 7, true},    // later versions are accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_len);
    auto d = hello_with_tail(c.message_len, c.version);
    auto t = v6::direct_tail(d);
    ASSERT_EQ(t.has_value(), c.found);
    if (!t) continue;
    EXPECT_EQ(t->version, c.version);
    EXPECT_EQ(t->kind, v6::kKindIx);
    EXPECT_EQ(t->message.size(), c.message_len);
  }
  auto d = hello_with_tail(0);
  d.pop_back();  // 80 bytes
  EXPECT_FALSE(v6::direct_tail(d));
  auto bad = hello_with_tail(4);
  bad[v6::kDirectOffset] = 'X';
  EXPECT_FALSE(v6::direct_tail(bad));
}

TEST(V6Tail, RelayTailBounds) {
  Bytes blob = rep(0, v6::kRelayOffset);
  v6::push_tail(blob, v6::kKindRefusal, {});
  auto t = v6::relay_tail(blob);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, v6::kKindRefusal);
  EXPECT_TRUE(t->message.empty());

  Bytes full = rep(0, v6::kRelayOffset);
  v6::push_tail(full, v6::kKindIk, rep(7, 128));
  ASSERT_EQ(full.size(), 228u);
  ASSERT_TRUE(v6::relay_tail(full));
  EXPECT_EQ(v6::relay_tail(full)->message.size(), 128u);
  full.push_back(7);  // 229 bytes
  EXPECT_FALSE(v6::relay_tail(full));
  EXPECT_FALSE(v6::direct_tail(blob));  // the direct place holds no magic here
}

// ---- proofs ----

TEST(KeyProof, ChallengeIsLowerCaseHex) {
  EXPECT_EQ(key_proof::relay_register_challenge(arr<16>(0)), std::string(32, '0'));
  Nonce n{};
  for (int i = 0; i < 16; ++i) n[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(key_proof::relay_register_challenge(n), "00112233445566778899aabbccddeeff");
}

TEST(PasswordProof, IsSha256OfNonceThenPassword) {
  // sha256 of 16 zero bytes, and of 16 zero bytes followed by "abc".
  const auto empty = password_proof(arr<16>(0), {});
  EXPECT_EQ(Bytes(empty.begin(), empty.end()),
            hex("374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb"));
  const Bytes pw = str("abc");
  const auto p = password_proof(arr<16>(0), pw);
  EXPECT_EQ(Bytes(p.begin(), p.end()), hex("277e7ff6d232b9763f4a66e8d05d210da32dac9c6dbce1026ad4cc98acb5fefe"));
}

// ---- DeviceId ----

TEST(DeviceIdParse, DigitsWithAnySeparators) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"123 456 789", 123456789}, {"123-456-789", 123456789}, {"id:123456789!", 123456789},
      {"12345678", std::nullopt}, {"012345678", std::nullopt}, {"1234567890", std::nullopt},
      {"99999999999", std::nullopt}, {"", std::nullopt},       {"100000000", 100000000},
      {"999999999", 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = DeviceId::parse(c.text);
    ASSERT_EQ(id.has_value(), c.value.has_value());
    if (id) {
      EXPECT_EQ(id->value(), *c.value);
    }
  }
}

// The id vectors shared with the web UI's peers list (`text` as typed; `value` and `grouped`
// what DeviceId makes of it, null when it is no id).
TEST(DeviceIdParse, SharedVectors) {
  std::ifstream in(std::string(QUILLORY_PROTO_TESTDATA) + "/device_ids.json");
  ASSERT_TRUE(in) << "device_ids.json not found";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = quillory_base::json::parse(text.str());
  ASSERT_TRUE(doc.has_value());
  const auto& cases = (*doc)["cases"];
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string typed = c["text"].get<std::string>();
    SCOPED_TRACE(typed);
    auto id = DeviceId::parse(typed);
    ASSERT_EQ(id.has_value(), !c["value"].is_null());
    if (id) {
      EXPECT_EQ(id->value(), c["value"].get<uint32_t>());
      EXPECT_EQ(id->grouped(), c["grouped"].get<std::string>());
    }
  }
}

TEST(DeviceIdCreate, OnlyNineDigitValues) {
  EXPECT_FALSE(DeviceId::create(99999999));
  EXPECT_TRUE(DeviceId::create(100000000));
  EXPECT_TRUE(DeviceId::create(999999999));
  EXPECT_FALSE(DeviceId::create(1000000000));
}

TEST(DeviceIdDisplay, GroupedAndPlain) {
  auto id = DeviceId::create(100000001);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->grouped(), "100 000 001");
  EXPECT_EQ(id->to_string(), "100000001");
  EXPECT_EQ(DeviceId::create(123045006)->grouped(), "123 045 006");
  EXPECT_EQ(grouped(42), "42");
  std::ostringstream os;
  os << *id;
  EXPECT_EQ(os.str(), "100000001");
}

}  // namespace
}  // namespace quillory_proto
