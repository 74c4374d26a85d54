#pragma once

// A stand-in for the relay server in tests: it speaks the relay side of the
// node-to-relay protocol on one UDP socket (it answers from the socket it
// listens on, which is how nodes recognise it) and can be switched to every
// behaviour the node reacts to.
//
//   auto relay = quillory_testing::relay::RelayDouble::start({.auth = AuthMode::Password, .password = "pw"});
//   node = Node::bind_with_identity_creds(rt, any, (*relay)->addr(), …);
//   (*relay)->wait_for([](const auto& seen) { return count(seen, Kind::Heartbeat) >= 2; });
//   (*relay)->send_error(node_addr, ErrCode::NotRegistered);
//
// It takes Register, Heartbeat, Connect, Answer and Relay, and sends
// Registered, Empty, Incoming, PeerFound, Relayed, Error and AuthRequired.
// Every datagram it decodes is recorded for the test to inspect.
//
// Thread-safety: one thread serves the socket; every member may be called
// from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/messages.h"

namespace quillory_testing::relay {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

enum class AuthMode : std::uint8_t {
  Open,      // every Register is accepted
  KeyOnly,   // the Register must carry the relay key
  Password,  // challenge with the password flag, check the password proof
  KeyProof,  // challenge without flags, check the key proof made toward server_secret
  Totp,      // challenge with the two-factor flag, check the code
};

struct RelayOptions {
  Endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 0};
  AuthMode auth = AuthMode::Open;
  std::string relay_key;
  std::string password;
  std::string totp;
  std::array<std::uint8_t, 32> server_secret{};  // KeyProof: the relay's X25519 secret
  std::uint32_t first_id = 100'000'001;
  bool e2e_required = false;
  std::optional<std::string> auth_key;  // sent in Registered when present
  std::uint32_t rate_cap_kbps = 0;
};

// The relay's free texts for its error codes.
std::string_view error_text(quillory_proto::ErrCode code);

// One decoded datagram the relay received.
struct Received {
  enum class Kind : std::uint8_t { Register, Heartbeat, Connect, Answer, Relay, Reserved };
  Kind kind = Kind::Register;
  Endpoint from;
  std::uint16_t version = 0;                       // Register
  std::optional<quillory_proto::AuthProof> auth;   // Register
  std::optional<std::string> device_name;          // Register
  std::uint32_t id = 0;                            // all but Register
  std::uint64_t session = 0;                       // Connect, Answer, Relay
  std::chrono::steady_clock::time_point at;
};
std::size_t count(const std::vector<Received>& seen, Received::Kind kind);

class RelayDouble {
 public:
  static std::expected<std::unique_ptr<RelayDouble>, std::string> start(RelayOptions options = {});
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  Endpoint addr() const { return addr_; }
  // The relay's X25519 public key (KeyProof mode).
  quillory_proto::PublicKey server_public_key() const;

  // ---- switchable behaviour
  void set_silent(bool on);                                           // answer nothing at all
  void set_auth(AuthMode mode);
  void set_refuse_v6(bool on, bool as_protocol_error = false);        // Register with version ≥ 6 → Error
  void set_register_error(std::optional<quillory_proto::ErrCode> c);  // answer every Register with it
  void set_always_challenge(bool on);  // challenge every Register, whatever it carries
  void set_next_id(std::uint32_t id);  // id for the next registration (a changed id)
  void set_duplicate_rendezvous(bool on);  // Incoming and PeerFound sent twice
  void set_relay_drop_every(std::uint32_t n);  // drop every n-th relayed datagram (0: none)

  // ---- unsolicited frames
  void send_error(const Endpoint& to, quillory_proto::ErrCode code, std::optional<std::string> text = {});
  void send_auth_required(const Endpoint& to, bool password, bool totp);
  void send_registered(const Endpoint& to, std::uint32_t id);
  void send_empty(const Endpoint& to);
  void send_raw(const Endpoint& to, const Bytes& datagram);

  // A session between two registered ids, as a rendezvous would record it.
  void add_session(std::uint64_t session, std::uint32_t a, std::uint32_t b);

  // ---- observation
  std::vector<Received> received() const;
  // Waits (real time) until `pred(received())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::optional<Endpoint> client_addr(std::uint32_t id) const;
  std::uint64_t relayed_count() const;
  std::uint64_t relay_dropped() const;

 private:
  struct Client {
    std::uint32_t id = 0;
    quillory_proto::Token token{};
    Endpoint addr;
    quillory_proto::PublicKey key{};
  };
  struct Rendezvous {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
  };

  explicit RelayDouble(RelayOptions options);
  void serve();
  void handle(const Endpoint& from, std::span<const std::uint8_t> datagram);
  void on_register(const Endpoint& from, const quillory_proto::client::Register& r);
  bool auth_ok(AuthMode mode, const quillory_proto::client::Register& r);
  void challenge(const Endpoint& from, AuthMode mode);
  void accept(const Endpoint& from, const quillory_proto::client::Register& r);
  // Sends NotRegistered or BadToken and returns false for a stranger.
  bool authenticate(const Endpoint& from, std::uint32_t id, const quillory_proto::Token& token);
  void on_heartbeat(const Endpoint& from, const quillory_proto::client::Heartbeat& h);
  void on_connect(const Endpoint& from, const quillory_proto::client::Connect& c);
  void on_answer(const Endpoint& from, const quillory_proto::client::Answer& a);
  void on_relay(const Endpoint& from, const quillory_proto::client::Relay& r);
  void send(const Endpoint& to, const quillory_proto::RelayFrame& frame);

  RelayOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  Endpoint addr_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stop_ = false;
  bool silent_ = false;
  bool refuse_v6_ = false;
  bool refuse_as_protocol_ = false;
  bool always_challenge_ = false;
  bool duplicate_ = false;
  std::uint32_t drop_every_ = 0;
  std::optional<quillory_proto::ErrCode> register_error_;
  std::optional<std::uint32_t> next_id_override_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, Client> clients_;
  std::map<std::string, quillory_proto::Nonce> nonces_;  // by source address text
  std::map<std::uint64_t, Rendezvous> sessions_;
  std::vector<Received> received_;
  std::uint64_t relayed_ = 0;
  std::uint64_t relay_dropped_ = 0;
};

}  // namespace quillory_testing::relay
