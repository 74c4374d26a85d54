#include "proto/messages.h"

#include <algorithm>

namespace quillory_proto {
namespace {

using wire::DecodeError;
using wire::Reader;

template <class T>
using Result = std::expected<T, DecodeError>;

template <class T>
Result<T> finish(const Reader& r, T value) {
  if (!r.ok()) return std::unexpected(*r.error());
  return value;
}

// ---- shared field writers ----

template <class W>
void put_addr(W& w, const SocketAddr& a) {
  if (a.family == SocketAddr::Family::V4) {
    w.tag(0);
    w.fixed(ByteView(a.ip.data(), 4));
  } else {
    w.tag(1);
    w.fixed(a.ip);
  }
  w.u16(a.port);
}

SocketAddr get_addr(Reader& r) {
  SocketAddr a;
  if (r.tag(2) == 0) {
    auto ip = r.fixed<4>();
    std::copy(ip.begin(), ip.end(), a.ip.begin());
  } else {
    a.family = SocketAddr::Family::V6;
    a.ip = r.fixed<16>();
  }
  a.port = r.u16();
  return a;
}

template <class W, class T, class F>
void put_opt(W& w, const std::optional<T>& v, F&& f) {
  w.flag(v.has_value());
  if (v) f(*v);
}

template <class W>
void put_auth(W& w, const AuthProof& p) {
  w.fixed(p.nonce);
  put_opt(w, p.proof, [&](const auto& v) { w.fixed(v); });
  put_opt(w, p.totp, [&](const auto& v) { w.text(v); });
  put_opt(w, p.relay_key, [&](const auto& v) { w.text(v); });
}

std::optional<std::string> get_opt_text(Reader& r) {
  if (!r.flag()) return std::nullopt;
  std::string_view t = r.text();
  if (!r.ok()) return std::nullopt;
  return std::string(t);
}

AuthProof get_auth(Reader& r) {
  AuthProof p;
  p.nonce = r.fixed<16>();
  if (r.flag()) p.proof = r.fixed<32>();
  p.totp = get_opt_text(r);
  p.relay_key = get_opt_text(r);
  return p;
}

// ---- ClientMsg ----

template <class W>
void put_client(W& w, const ClientMsg& msg) {
  w.tag(static_cast<uint32_t>(msg.index()));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, client::Register>) {
          w.u16(m.version);
          w.fixed(m.public_key);
          put_opt(w, m.device_name, [&](const auto& v) { w.bytes(v); });
          put_opt(w, m.auth, [&](const auto& v) { put_auth(w, v); });
        } else {
          w.u32(m.id);
          w.fixed(m.token);
          if constexpr (std::is_same_v<M, client::Connect>) {
            w.u32(m.target);
            w.u64(m.session);
            w.bytes(m.hello);
          } else if constexpr (std::is_same_v<M, client::Answer>) {
            w.u64(m.session);
            w.bytes(m.answer);
          } else if constexpr (std::is_same_v<M, client::Relay>) {
            w.u64(m.session);
            w.bytes(m.payload);
          }
        }
      },
      msg);
}

// ---- RelayFrame ----

template <class W>
void put_relay(W& w, const RelayFrame& frame) {
  w.tag(static_cast<uint32_t>(frame.index()));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, relay::Registered>) {
          w.u32(m.id);
          w.fixed(m.token);
          w.boolean(m.e2e_required);
          put_opt(w, m.auth_key, [&](const auto& v) { w.text(v); });
        } else if constexpr (std::is_same_v<M, relay::Incoming>) {
          w.u32(m.from);
          put_addr(w, m.from_addr);
          w.u64(m.session);
          w.bytes(m.hello);
        } else if constexpr (std::is_same_v<M, relay::PeerFound>) {
          w.u32(m.target);
          put_addr(w, m.target_addr);
          w.u64(m.session);
          w.bytes(m.answer);
          w.u32(m.rate_cap_kbps);
        } else if constexpr (std::is_same_v<M, relay::Relayed>) {
          w.u64(m.session);
          w.bytes(m.payload);
        } else if constexpr (std::is_same_v<M, relay::Error>) {
          w.tag(static_cast<uint32_t>(m.code));
          w.text(m.message);
        } else if constexpr (std::is_same_v<M, relay::AuthRequired>) {
          w.boolean(m.password);
          w.boolean(m.totp);
          w.fixed(m.nonce);
        }
      },
      frame);
}

// ---- PeerMsg ----

template <class W>
void put_peer(W& w, const PeerMsg& msg) {
  w.tag(static_cast<uint32_t>(msg.index()));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        w.u64(m.session);
        if constexpr (std::is_same_v<M, peer::Punch> || std::is_same_v<M, peer::PunchAck>) {
          w.u32(m.seq);
        } else if constexpr (std::is_same_v<M, peer::PunchSigned> || std::is_same_v<M, peer::PunchAckSigned>) {
          w.u32(m.seq);
          w.fixed(m.tag);
        } else if constexpr (std::is_same_v<M, peer::Data>) {
          w.u64(m.counter);
          w.bytes(m.ciphertext);
        } else if constexpr (std::is_same_v<M, peer::Hello> || std::is_same_v<M, peer::HelloAck>) {
          w.fixed(m.pubkey);
          w.fixed(m.salt);
        }
      },
      msg);
}

template <class M>
M get_hello(Reader& r, uint64_t session) {
  M m;
  m.session = session;
  m.pubkey = r.fixed<32>();
  m.salt = r.fixed<32>();
  return m;
}

template <class M>
M get_signed(Reader& r, uint64_t session) {
  M m;
  m.session = session;
  m.seq = r.u32();
  m.tag = r.fixed<16>();
  return m;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
  SocketAddr s;
  std::copy(a.begin(), a.end(), s.ip.begin());
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> a, uint16_t port) {
  SocketAddr s;
  s.family = Family::V6;
  s.ip = a;
  s.port = port;
  return s;
}

std::string_view name(ErrCode code) {
  switch (code) {
    case ErrCode::TargetOffline: return "TargetOffline";
    case ErrCode::BadToken: return "BadToken";
    case ErrCode::NotRegistered: return "NotRegistered";
    case ErrCode::Protocol: return "Protocol";
    case ErrCode::RelayFull: return "RelayFull";
    case ErrCode::IncompatibleVersion: return "IncompatibleVersion";
    case ErrCode::BadAuth: return "BadAuth";
  }
  return "Unknown";
}

std::size_t encoded_size(const ClientMsg& msg) {
  wire::Counter c;
  put_client(c, msg);
  return c.size();
}

std::vector<uint8_t> encode(const ClientMsg& msg) {
  return wire::encode_with([&](auto& w) { put_client(w, msg); });
}

std::vector<uint8_t> encode(const RelayFrame& frame) {
  return wire::encode_with([&](auto& w) { put_relay(w, frame); });
}

std::vector<uint8_t> encode(const PeerMsg& msg) {
  return wire::encode_with([&](auto& w) { put_peer(w, msg); });
}

void put(wire::Counter& w, const PeerMsg& msg) { put_peer(w, msg); }
void put(wire::Writer& w, const PeerMsg& msg) { put_peer(w, msg); }

std::expected<ClientMsg, DecodeError> decode_client_msg(ByteView datagram) {
  Reader r(datagram);
  const uint32_t tag = r.tag(std::variant_size_v<ClientMsg>);
  if (!r.ok()) return std::unexpected(*r.error());
  if (tag == 0) {
    client::Register m;
    m.version = r.u16();
    m.public_key = r.fixed<32>();
    if (r.flag()) m.device_name = r.bytes();
    if (r.flag()) m.auth = get_auth(r);
    return finish(r, ClientMsg(std::move(m)));
  }
  const uint32_t id = r.u32();
  const Token token = r.fixed<16>();
  switch (tag) {
    case 1: return finish(r, ClientMsg(client::Heartbeat{id, token}));
    case 2: {
      client::Connect m{id, token, 0, 0, {}};
      m.target = r.u32();
      m.session = r.u64();
      m.hello = r.bytes();
      return finish(r, ClientMsg(m));
    }
    case 3: {
      client::Answer m{id, token, 0, {}};
      m.session = r.u64();
      m.answer = r.bytes();
      return finish(r, ClientMsg(m));
    }
    case 4: {
      client::Relay m{id, token, 0, {}};
      m.session = r.u64();
      m.payload = r.bytes();
      return finish(r, ClientMsg(m));
    }
    default: return finish(r, ClientMsg(client::Reserved{id, token}));
  }
}

std::expected<RelayFrame, DecodeError> decode_relay_frame(ByteView datagram) {
  Reader r(datagram);
  switch (r.tag(std::variant_size_v<RelayFrame>)) {
    case 0: {
      relay::Registered m;
      m.id = r.u32();
      m.token = r.fixed<16>();
      m.e2e_required = r.boolean();
      if (r.flag()) m.auth_key = r.text();
      return finish(r, RelayFrame(m));
    }
    case 1: return finish(r, RelayFrame(relay::Empty{}));
    case 2: {
      relay::Incoming m;
      m.from = r.u32();
      m.from_addr = get_addr(r);
      m.session = r.u64();
      m.hello = r.bytes();
      return finish(r, RelayFrame(m));
    }
    case 3: {
      relay::PeerFound m;
      m.target = r.u32();
      m.target_addr = get_addr(r);
      m.session = r.u64();
      m.answer = r.bytes();
      m.rate_cap_kbps = r.u32();
      return finish(r, RelayFrame(m));
    }
    case 4: {
      relay::Relayed m;
      m.session = r.u64();
      m.payload = r.bytes();
      return finish(r, RelayFrame(m));
    }
    case 5: {
      relay::Error m;
      m.code = static_cast<ErrCode>(r.tag(kErrCodeCount));
      m.message = r.text();
      return finish(r, RelayFrame(m));
    }
    case 6: {
      relay::AuthRequired m;
      m.password = r.boolean();
      m.totp = r.boolean();
      m.nonce = r.fixed<16>();
      return finish(r, RelayFrame(m));
    }
    default: return std::unexpected(*r.error());
  }
}

std::expected<PeerMsg, DecodeError> decode_peer_msg(ByteView datagram) {
  Reader r(datagram);
  const uint32_t tag = r.tag(std::variant_size_v<PeerMsg>);
  const uint64_t session = r.u64();
  if (!r.ok()) return std::unexpected(*r.error());
  switch (tag) {
    case 0: {
      const uint32_t seq = r.u32();
      return finish(r, PeerMsg(peer::Punch{session, seq}));
    }
    case 1: {
      const uint32_t seq = r.u32();
      return finish(r, PeerMsg(peer::PunchAck{session, seq}));
    }
    case 2: {
      peer::Data m{session, 0, {}};
      m.counter = r.u64();
      m.ciphertext = r.bytes();
      return finish(r, PeerMsg(m));
    }
    case 3: return finish(r, PeerMsg(peer::Reserved{session}));
    case 4: return finish(r, PeerMsg(get_hello<peer::Hello>(r, session)));
    case 5: return finish(r, PeerMsg(get_hello<peer::HelloAck>(r, session)));
    case 6: return finish(r, PeerMsg(get_signed<peer::PunchSigned>(r, session)));
    default: return finish(r, PeerMsg(get_signed<peer::PunchAckSigned>(r, session)));
  }
}

}  // namespace quillory_proto
