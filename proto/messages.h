#pragma once

// Every UDP datagram a node exchanges with the relay and with other nodes:
// `ClientMsg` (node to relay), `RelayFrame` (relay to node) and `PeerMsg`
// (node to node, also carried inside `Relay`/`Relayed`). One datagram holds
// exactly one message; the tag is its first four bytes. Pure encoding and
// decoding: no sockets, no state.
//
// Byte and text fields are views: a decoded message refers into the datagram
// it came from, and a message to encode refers to buffers the caller keeps
// alive until `encode` returns. So the node relays a payload or sends a
// handshake blob without copying it first. (`AuthProof` is the one owned
// record: it is small and built from credentials.)
//
//   std::vector<uint8_t> d = encode(ClientMsg{client::Heartbeat{id, token}});
//   auto frame = decode_relay_frame(datagram);
//   if (!frame) return;  // undecodable: dropped without an answer
//   if (auto* r = std::get_if<relay::Registered>(&*frame)) { ... }
//
// Decoding fails when the datagram ends before a field is complete, a tag is
// out of range, a bool byte is not 0 or 1, or a text is not UTF-8; bytes after
// a complete message are ignored (that is where a v6 tail rides).
//
// Thread-safety: free functions without shared state; call from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/wire.h"

namespace quillory_proto {

using ByteView = std::span<const uint8_t>;
using Token = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 16>;
using PublicKey = std::array<uint8_t, 32>;
using Salt = std::array<uint8_t, 32>;
using PunchTag = std::array<uint8_t, 16>;

// A socket address as the relay reports it: IPv4 or IPv6 address bytes in
// network order and a port. Flow label and scope are not carried.
struct SocketAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes, the rest stay 0
  uint16_t port = 0;

  static SocketAddr v4(std::array<uint8_t, 4> a, uint16_t port);
  static SocketAddr v6(std::array<uint8_t, 16> a, uint16_t port);
  bool operator==(const SocketAddr&) const = default;
};

// Encoded sizes of the messages without variable parts.
inline constexpr std::size_t kRegisterMinSize = 40;  // both options absent
inline constexpr std::size_t kHeartbeatSize = 24;
inline constexpr std::size_t kConnectBaseSize = 44;  // + hello
inline constexpr std::size_t kAnswerBaseSize = 40;   // + answer
inline constexpr std::size_t kRelayBaseSize = 40;    // + payload
inline constexpr std::size_t kPunchSize = 16;
inline constexpr std::size_t kSignedPunchSize = 32;
inline constexpr std::size_t kHelloSize = 76;
inline constexpr std::size_t kDataBaseSize = 28;  // + ciphertext

// Registration proof carried in `Register.auth`.
struct AuthProof {
  Nonce nonce{};                                // the challenge's nonce; zeros in a key-only proof
  std::optional<std::array<uint8_t, 32>> proof;  // password proof or key proof
  std::optional<std::string> totp;              // two-factor code
  std::optional<std::string> relay_key;         // relay key for this relay
  bool operator==(const AuthProof&) const = default;
};

// ---- Node to relay -------------------------------------------------------

namespace client {
struct Register {  // tag 0
  uint16_t version = 0;
  PublicKey public_key{};
  std::optional<ByteView> device_name;
  std::optional<AuthProof> auth;
};
struct Heartbeat {  // tag 1
  uint32_t id = 0;
  Token token{};
};
struct Connect {  // tag 2
  uint32_t id = 0;
  Token token{};
  uint32_t target = 0;
  uint64_t session = 0;
  ByteView hello;
};
struct Answer {  // tag 3
  uint32_t id = 0;
  Token token{};
  uint64_t session = 0;
  ByteView answer;
};
struct Relay {  // tag 4
  uint32_t id = 0;
  Token token{};
  uint64_t session = 0;
  ByteView payload;  // one complete encoded PeerMsg
};
struct Reserved {  // tag 5; never sent by this system
  uint32_t id = 0;
  Token token{};
};
}  // namespace client

// The variant index is the wire tag.
using ClientMsg = std::variant<client::Register, client::Heartbeat, client::Connect, client::Answer,
                               client::Relay, client::Reserved>;
// The borrowed forms (frames, relayed messages, admissions) are all this one type.
using BorrowedClientFrame = ClientMsg;
using BorrowedClientMsg = ClientMsg;
using BorrowedClientAdmission = ClientMsg;

// Exact encoded size, then the bytes in one allocation of that size. Never fails.
std::vector<uint8_t> encode(const ClientMsg& msg);
std::size_t encoded_size(const ClientMsg& msg);
// The relay's side; used by the relay double in tests.
std::expected<ClientMsg, wire::DecodeError> decode_client_msg(ByteView datagram);

// ---- Relay to node -------------------------------------------------------

// Relay error codes; 7 or more fails to decode.
enum class ErrCode : uint32_t {
  TargetOffline = 0,
  BadToken = 1,
  NotRegistered = 2,
  Protocol = 3,
  RelayFull = 4,
  IncompatibleVersion = 5,
  BadAuth = 6,
};
inline constexpr uint32_t kErrCodeCount = 7;
// The code's name as logs show it ("TargetOffline", …).
std::string_view name(ErrCode code);
// The `Protocol` message that means the relay refused the protocol version.
inline constexpr std::string_view kIncompatibleProtocolMessage = "incompatible protocol version";

namespace relay {
struct Registered {  // tag 0
  uint32_t id = 0;
  Token token{};
  bool e2e_required = false;
  std::optional<std::string_view> auth_key;
};
struct Empty {};  // tag 1
struct Incoming {  // tag 2
  uint32_t from = 0;
  SocketAddr from_addr;
  uint64_t session = 0;
  ByteView hello;
};
struct PeerFound {  // tag 3
  uint32_t target = 0;
  SocketAddr target_addr;
  uint64_t session = 0;
  ByteView answer;
  uint32_t rate_cap_kbps = 0;
};
struct Relayed {  // tag 4
  uint64_t session = 0;
  ByteView payload;
};
struct Error {  // tag 5
  ErrCode code = ErrCode::TargetOffline;
  std::string_view message;
};
struct AuthRequired {  // tag 6
  bool password = false;
  bool totp = false;
  Nonce nonce{};
};
}  // namespace relay

using RelayFrame = std::variant<relay::Registered, relay::Empty, relay::Incoming, relay::PeerFound,
                                relay::Relayed, relay::Error, relay::AuthRequired>;
using BorrowedRelayFrame = RelayFrame;

// Fails on a tag of 7 or more, an ErrCode of 7 or more, and the general rules above.
std::expected<RelayFrame, wire::DecodeError> decode_relay_frame(ByteView datagram);
// The relay's side; used by the relay double in tests.
std::vector<uint8_t> encode(const RelayFrame& frame);

// ---- Node to node --------------------------------------------------------

namespace peer {
struct Punch {  // tag 0
  uint64_t session = 0;
  uint32_t seq = 0;
};
struct PunchAck {  // tag 1
  uint64_t session = 0;
  uint32_t seq = 0;
};
struct Data {  // tag 2
  uint64_t session = 0;
  uint64_t counter = 0;
  ByteView ciphertext;  // includes the 16-byte AEAD tag
};
struct Reserved {  // tag 3; never sent, ignored on receipt
  uint64_t session = 0;
};
struct Hello {  // tag 4
  uint64_t session = 0;
  PublicKey pubkey{};
  Salt salt{};
};
struct HelloAck {  // tag 5
  uint64_t session = 0;
  PublicKey pubkey{};
  Salt salt{};
};
struct PunchSigned {  // tag 6
  uint64_t session = 0;
  uint32_t seq = 0;
  PunchTag tag{};
};
struct PunchAckSigned {  // tag 7
  uint64_t session = 0;
  uint32_t seq = 0;
  PunchTag tag{};
};
}  // namespace peer

using PeerMsg = std::variant<peer::Punch, peer::PunchAck, peer::Data, peer::Reserved, peer::Hello,
                             peer::HelloAck, peer::PunchSigned, peer::PunchAckSigned>;
using BorrowedPeerMsg = PeerMsg;

std::vector<uint8_t> encode(const PeerMsg& msg);
// Fails on a tag of 8 or more and the general rules above.
std::expected<PeerMsg, wire::DecodeError> decode_peer_msg(ByteView datagram);

// Field writers shared by `encode` and the fixed-size packet builders.
void put(wire::Counter& w, const PeerMsg& msg);
void put(wire::Writer& w, const PeerMsg& msg);

}  // namespace quillory_proto
