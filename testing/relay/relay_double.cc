#include "testing/relay/relay_double.h"

#include <sys/socket.h>
#include <poll.h>

#include <sodium.h>

#include "base/short_names.h"
#include "core/connection/key_proof.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/key_proof.h"
#include "testing/locked.h"

namespace quillory_testing::relay {

namespace proto = quillory_proto;
using Kind = Received::Kind;

namespace {

// How often the serving thread looks at the stop flag.
constexpr int kPollMillis = 50;

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string key_of(const Endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

proto::SocketAddr to_wire(const Endpoint& e) {
  if (e.address().is_v4()) return proto::SocketAddr::v4(e.address().to_v4().to_bytes(), e.port());
  return proto::SocketAddr::v6(e.address().to_v6().to_bytes(), e.port());
}

template <class T>
T random_array() {
  T out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace

std::string_view error_text(proto::ErrCode code) {
  switch (code) {
    case proto::ErrCode::TargetOffline:
      return "target offline";
    case proto::ErrCode::BadToken:
      return "bad token";
    case proto::ErrCode::NotRegistered:
      return "not registered";
    case proto::ErrCode::Protocol:
      return "protocol error";
    case proto::ErrCode::RelayFull:
      return "relay full";
    case proto::ErrCode::IncompatibleVersion:
      return "incompatible protocol version";
    case proto::ErrCode::BadAuth:
      return "authentication failed";
  }
  return "error";
}

std::size_t count(const std::vector<Received>& seen, Kind kind) {
  std::size_t n = 0;
  for (const auto& r : seen) n += r.kind == kind ? 1 : 0;
  return n;
}

RelayDouble::RelayDouble(RelayOptions options)
    : options_(std::move(options)), socket_(io_), next_id_(options_.first_id) {}

std::expected<std::unique_ptr<RelayDouble>, std::string> RelayDouble::start(RelayOptions options) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to start");
  std::unique_ptr<RelayDouble> relay(new RelayDouble(std::move(options)));
  boost::system::error_code ec;
  relay->socket_.open(relay->options_.listen.protocol(), ec);
  if (!ec) relay->socket_.bind(relay->options_.listen, ec);
  if (ec) return std::unexpected("relay double: bind failed: " + ec.message());
  relay->addr_ = relay->socket_.local_endpoint();
  relay->thread_ = std::thread([r = relay.get()] { r->serve(); });
  return relay;
}

RelayDouble::~RelayDouble() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

proto::PublicKey RelayDouble::server_public_key() const {
  return quillory_core::crypto::x25519_base(options_.server_secret);
}

void RelayDouble::serve() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, kPollMillis) <= 0) continue;
    Endpoint from;
    boost::system::error_code ec;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) continue;  // time-out or ICMP error: look at the stop flag again
    handle(from, std::span<const std::uint8_t>(buf.data(), n));
  }
}

void RelayDouble::handle(const Endpoint& from, std::span<const std::uint8_t> datagram) {
  auto msg = proto::decode_client_msg(datagram);
  if (!msg) return;
  Received rec;
  rec.kind = static_cast<Kind>(msg->index());
  rec.from = from;
  rec.at = std::chrono::steady_clock::now();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, proto::client::Register>) {
          rec.version = m.version;
          rec.auth = m.auth;
          if (m.device_name) rec.device_name.emplace(m.device_name->begin(), m.device_name->end());
        } else {
          rec.id = m.id;
          if constexpr (requires { m.session; }) rec.session = m.session;
        }
      },
      *msg);
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    received_.push_back(rec);
    silent = silent_;
  }
  changed_.notify_all();
  if (silent) return;
  if (auto* r = std::get_if<proto::client::Register>(&*msg)) on_register(from, *r);
  if (auto* h = std::get_if<proto::client::Heartbeat>(&*msg)) on_heartbeat(from, *h);
  if (auto* c = std::get_if<proto::client::Connect>(&*msg)) on_connect(from, *c);
  if (auto* a = std::get_if<proto::client::Answer>(&*msg)) on_answer(from, *a);
  if (auto* r = std::get_if<proto::client::Relay>(&*msg)) on_relay(from, *r);
}

// ------------------------------------------------------------------ registration

void RelayDouble::on_register(const Endpoint& from, const proto::client::Register& r) {
  std::optional<proto::ErrCode> refuse;
  bool always_challenge = false;
  AuthMode auth = AuthMode::Open;
  {
    std::lock_guard lock(mu_);
    refuse = register_error_;
    if (!refuse && refuse_v6_ && r.version >= 6) {
      refuse = refuse_as_protocol_ ? proto::ErrCode::Protocol : proto::ErrCode::IncompatibleVersion;
    }
    always_challenge = always_challenge_;
    auth = options_.auth;
  }
  if (refuse) {
    const bool version = *refuse == proto::ErrCode::Protocol;
    send_error(from, *refuse, version ? std::optional<std::string>(std::string(proto::kIncompatibleProtocolMessage))
                                      : std::nullopt);
    return;
  }
  if (always_challenge) return challenge(from, auth);
  if (auth == AuthMode::Open || auth == AuthMode::KeyOnly) {
    const bool ok = auth == AuthMode::Open || (r.auth && r.auth->relay_key == options_.relay_key);
    if (!ok) return send_error(from, proto::ErrCode::BadAuth);
    return accept(from, r);
  }
  // Challenge modes: a Register that answers our nonce is checked, any other
  // gets a challenge.
  std::optional<proto::Nonce> issued;
  {
    std::lock_guard lock(mu_);
    if (auto it = nonces_.find(key_of(from)); it != nonces_.end()) issued = it->second;
  }
  if (!r.auth || !issued || r.auth->nonce != *issued) return challenge(from, auth);
  if (!auth_ok(auth, r)) return send_error(from, proto::ErrCode::BadAuth);
  accept(from, r);
}

bool RelayDouble::auth_ok(AuthMode mode, const proto::client::Register& r) {
  const auto& a = *r.auth;
  switch (mode) {
    case AuthMode::Password:
      return a.proof && *a.proof == proto::password_proof(a.nonce, text_bytes(options_.password));
    case AuthMode::KeyProof: {
      auto shared = quillory_core::crypto::x25519(options_.server_secret, r.public_key);
      if (!shared || !a.proof) return false;
      namespace labels = quillory_core::crypto::labels;
      const auto text = proto::key_proof::relay_register_challenge(a.nonce);
      return *a.proof == quillory_core::connection::key_proof_mac(shared->span(), labels::bytes(labels::kRelayRegistration),
                                                                  text_bytes(text), r.public_key);
    }
    case AuthMode::Totp:
      return a.totp && *a.totp == options_.totp;
    default:
      return true;
  }
}

void RelayDouble::challenge(const Endpoint& from, AuthMode mode) {
  const auto nonce = random_array<proto::Nonce>();
  {
    std::lock_guard lock(mu_);
    nonces_[key_of(from)] = nonce;
  }
  const bool password = mode == AuthMode::Password;
  const bool totp = mode == AuthMode::Totp;
  send(from, proto::relay::AuthRequired{password, totp, nonce});
}

void RelayDouble::accept(const Endpoint& from, const proto::client::Register& r) {
  Client c;
  {
    std::lock_guard lock(mu_);
    std::optional<std::uint32_t> existing;
    for (const auto& [id, known] : clients_) {
      if (known.key == r.public_key) existing = id;
    }
    if (next_id_override_) {
      if (existing) clients_.erase(*existing);
      c.id = *std::exchange(next_id_override_, std::nullopt);
    } else if (existing) {
      c.id = *existing;
    } else {
      c.id = next_id_++;
    }
    c.token = random_array<proto::Token>();
    c.addr = from;
    c.key = r.public_key;
    clients_[c.id] = c;
  }
  proto::relay::Registered reg{c.id, c.token, options_.e2e_required, std::nullopt};
  if (options_.auth_key) reg.auth_key = *options_.auth_key;
  send(from, reg);
}

// ------------------------------------------------------------------ registered traffic

bool RelayDouble::authenticate(const Endpoint& from, std::uint32_t id, const proto::Token& token) {
  std::optional<proto::ErrCode> refuse;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) {
      refuse = proto::ErrCode::NotRegistered;
    } else if (it->second.token != token) {
      refuse = proto::ErrCode::BadToken;
    }
  }
  if (refuse) send_error(from, *refuse);
  return !refuse;
}

void RelayDouble::on_heartbeat(const Endpoint& from, const proto::client::Heartbeat& h) {
  if (!authenticate(from, h.id, h.token)) return;
  std::lock_guard lock(mu_);
  clients_[h.id].addr = from;
}

void RelayDouble::on_connect(const Endpoint& from, const proto::client::Connect& c) {
  if (!authenticate(from, c.id, c.token)) return;
  std::optional<Endpoint> target;
  bool dup = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(c.target); it != clients_.end()) target = it->second.addr;
    if (target) sessions_[c.session] = Rendezvous{c.id, c.target};
    dup = duplicate_;
  }
  if (!target) return send_error(from, proto::ErrCode::TargetOffline);
  const proto::relay::Incoming in{c.id, to_wire(from), c.session, c.hello};
  send(*target, in);
  if (dup) send(*target, in);
}

void RelayDouble::on_answer(const Endpoint& from, const proto::client::Answer& a) {
  if (!authenticate(from, a.id, a.token)) return;
  std::optional<Endpoint> initiator;
  bool dup = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(a.session);
    if (it != sessions_.end() && it->second.b == a.id) initiator = clients_[it->second.a].addr;
    dup = duplicate_;
  }
  if (!initiator) return;
  const proto::relay::PeerFound pf{a.id, to_wire(from), a.session, a.answer, options_.rate_cap_kbps};
  send(*initiator, pf);
  if (dup) send(*initiator, pf);
}

void RelayDouble::on_relay(const Endpoint& from, const proto::client::Relay& r) {
  if (!authenticate(from, r.id, r.token)) return;
  std::optional<Endpoint> other;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(r.session);
    if (it == sessions_.end()) return;
    const std::uint32_t peer = it->second.a == r.id ? it->second.b : it->second.a;
    if (auto c = clients_.find(peer); c != clients_.end()) other = c->second.addr;
    if (!other) return;
    ++relayed_;
    if (drop_every_ != 0 && relayed_ % drop_every_ == 0) {
      ++relay_dropped_;
      return;
    }
  }
  send(*other, proto::relay::Relayed{r.session, r.payload});
}

// ------------------------------------------------------------------ switches and frames

void RelayDouble::set_silent(bool on) { set_locked(mu_, silent_, on); }
void RelayDouble::set_auth(AuthMode mode) { set_locked(mu_, options_.auth, mode); }
void RelayDouble::set_refuse_v6(bool on, bool as_protocol_error) {
  std::lock_guard lock(mu_);
  refuse_v6_ = on;
  refuse_as_protocol_ = as_protocol_error;
}
void RelayDouble::set_register_error(std::optional<proto::ErrCode> c) { set_locked(mu_, register_error_, c); }
void RelayDouble::set_always_challenge(bool on) { set_locked(mu_, always_challenge_, on); }
void RelayDouble::set_next_id(std::uint32_t id) { set_locked(mu_, next_id_override_, id); }
void RelayDouble::set_duplicate_rendezvous(bool on) { set_locked(mu_, duplicate_, on); }
void RelayDouble::set_relay_drop_every(std::uint32_t n) { set_locked(mu_, drop_every_, n); }

void RelayDouble::send_error(const Endpoint& to, proto::ErrCode code, std::optional<std::string> text) {
  const std::string message = text ? *text : std::string(error_text(code));
  send(to, proto::relay::Error{code, message});
}

void RelayDouble::send_auth_required(const Endpoint& to, bool password, bool totp) {
  const auto nonce = random_array<proto::Nonce>();
  {
    std::lock_guard lock(mu_);
    nonces_[key_of(to)] = nonce;
  }
  send(to, proto::relay::AuthRequired{password, totp, nonce});
}

void RelayDouble::send_registered(const Endpoint& to, std::uint32_t id) {
  send(to, proto::relay::Registered{id, random_array<proto::Token>(), options_.e2e_required, std::nullopt});
}

void RelayDouble::send_empty(const Endpoint& to) { send(to, proto::relay::Empty{}); }

void RelayDouble::send_raw(const Endpoint& to, const Bytes& datagram) {
  boost::system::error_code ignored;
  socket_.send_to(boost::asio::buffer(datagram), to, 0, ignored);
}

void RelayDouble::send(const Endpoint& to, const proto::RelayFrame& frame) { send_raw(to, proto::encode(frame)); }

void RelayDouble::add_session(std::uint64_t session, std::uint32_t a, std::uint32_t b) {
  std::lock_guard lock(mu_);
  sessions_[session] = Rendezvous{a, b};
}

std::vector<Received> RelayDouble::received() const { return copy_locked(mu_, received_); }

bool RelayDouble::wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(received_); });
}

std::optional<Endpoint> RelayDouble::client_addr(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(id); it != clients_.end()) return it->second.addr;
  return std::nullopt;
}

std::uint64_t RelayDouble::relayed_count() const { return copy_locked(mu_, relayed_); }

std::uint64_t RelayDouble::relay_dropped() const { return copy_locked(mu_, relay_dropped_); }

}  // namespace quillory_testing::relay
