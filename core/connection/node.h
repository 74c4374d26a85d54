#pragma once

// The process's one UDP endpoint toward the relay and toward peers. The node
// binds its primary socket (and, beside an IPv4 one, an IPv6-only socket on
// the same port), registers at the relay, keeps the registration alive with a
// heartbeat every 10 seconds, and runs one receive loop per socket that turns
// relay frames into registration state and session datagrams into plaintext
// on the sessions' queues (session.h).
//
//   auto node = node::Node::bind_with_identity_creds(runtime, bind_addr, relay_addr, identity,
//                                                    creds, device_name, NetworkMode::Auto);
//   if (!node) return fail(node.error());
//   auto id = co_await (*node)->register_at_relay();   // DeviceId or ConnError
//
// Ownership: held by std::shared_ptr; the node's own tasks (receive loops,
// heartbeat) hold weak references only and end when the last owner lets go.
// The Runtime and the Clock passed to bind must outlive the node.
//
// Locks: `inner` (registration, sessions) and then `creds`, never the other
// way round. Both are std::mutex held for a few statements, never across a
// co_await, a send or a wait; `mapped` and `heartbeat` are leaf locks.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/config.h"
#include "core/connection/candidates.h"
#include "core/connection/error.h"
#include "core/connection/types.h"
#include "core/crypto/identity.h"
#include "core/v6/noise.h"
#include "proto/device_id.h"
#include "proto/messages.h"

namespace quillory_core::connection::node {

using Endpoint = boost::asio::ip::udp::endpoint;
using UdpSocket = boost::asio::ip::udp::socket;
using Bytes = std::vector<std::uint8_t>;

// Relay credentials, replaced as a whole.
struct RelayCreds {
  std::optional<std::string> relay_key{};  // access key for this relay
  std::optional<std::string> password{};   // relay password
  std::optional<std::string> totp{};       // current two-factor code
  std::optional<quillory_proto::PublicKey> server_key{};  // the relay server's X25519 key
};

// Highest protocol version: 5 when QUILLORY_V6 is exactly "0", else 6.
std::uint8_t default_max_version();

// A random session id below 2^53.
std::uint64_t new_session_id();

// An IPv6-only UDP socket on [::]:`port` (then any port); nothing when
// QUILLORY_IPV6 is exactly "0" or both binds fail (logged at info level).
std::shared_ptr<UdpSocket> bind_v6(const boost::asio::any_io_executor& ex, std::uint16_t port);

class Node : public std::enable_shared_from_this<Node> {
 public:
  // The kernel buffers asked for on both sockets: room for bursts of video
  // while a receive task is busy with a handshake.
  static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
  // How long one Register waits for its answer.
  static constexpr std::chrono::seconds kRegisterWait{3};
  // Keeps the relay's registration (and NAT bindings toward it) alive.
  static constexpr std::chrono::seconds kHeartbeatInterval{10};
  // A run ends with RelayAuthFailed at the challenge after this many Registers.
  static constexpr std::uint8_t kMaxRegisterSends = 3;
  // Largest datagram read; UDP cannot carry more.
  static constexpr std::size_t kRecvBufferBytes = 65536;
  // Pause after an unexpected receive error, so a broken socket cannot spin.
  static constexpr std::chrono::milliseconds kRecvErrorPause{50};
  // Datagrams a receive loop handles in a row before it lets other tasks run.
  static constexpr std::uint64_t kRecvYieldEvery = 64;
  static constexpr std::uint16_t kRegisterVersion = 6;
  static constexpr std::uint16_t kOldRegisterVersion = 5;

  // Binds the primary socket on `bind_addr` (and an IPv6 socket beside an
  // IPv4 one), then starts the receive loops. Returns the I/O error of
  // creating or binding the primary socket or reading its port.
  static std::expected<std::shared_ptr<Node>, std::error_code> bind_with_identity_creds(
      quillory_base::rt::Runtime& runtime, const Endpoint& bind_addr, const Endpoint& relay_addr,
      crypto::Identity identity, RelayCreds creds, std::string device_name, config::NetworkMode network_mode,
      quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // One registration run: at most four Registers (the first, then one per
  // answered challenge or version fallback), each waiting 3 s for an answer.
  // Returns the device id, or RelayTimeout, IncompatibleVersion,
  // RelayAuthRequired, RelayAuthFailed, Io. Starts the heartbeat on success.
  // (`register` is a reserved word in C++.)
  boost::asio::awaitable<std::expected<quillory_proto::DeviceId, ConnError>> register_at_relay();

  std::optional<quillory_proto::DeviceId> self_id() const;
  // Wakes every registration waiter and stores one wake-up for the next.
  void wake_registration();

  std::expected<Endpoint, std::error_code> local_addr() const;
  // Local address of the IPv6 socket; nothing without one.
  std::optional<Endpoint> local_addr6() const;
  bool has_ipv6_socket() const { return socket6_ != nullptr; }

  std::uint8_t max_version() const { return max_version_; }
  // Protocol version 6 allowed (nothing to do with IPv6).
  bool v6_enabled() const { return max_version_ > 5; }
  // The version a Register carries now.
  std::uint16_t register_version() const;
  // Falls back to registering with version 5; false if already below 6.
  bool use_old_register_version();

  void set_relay_creds(RelayCreds creds);
  // A proof carrying only the relay key (zero nonce); nothing without a key.
  std::optional<quillory_proto::AuthProof> key_only_proof() const;
  // The answer to a challenge with `nonce`: password proof, else key proof
  // toward the server key, else none; the code and the relay key copied.
  quillory_proto::AuthProof build_auth_proof(const quillory_proto::Nonce& nonce) const;
  // An encoded Register with this node's version, key and name.
  Bytes register_frame(std::optional<quillory_proto::AuthProof> auth) const;

  // A Noise initiator (IK toward `pinned`, IX without) and its v6 tail;
  // nothing when protocol 6 is off or the start fails (logged).
  std::optional<std::pair<v6::noise::Client, Bytes>> start_v6(std::optional<quillory_proto::PublicKey> pinned,
                                                             const v6::noise::HandshakeContext& ctx,
                                                             const quillory_proto::Salt& salt) const;

  // Sends one datagram: native IPv6 destinations over the IPv6 socket when
  // there is one, everything else QoS-marked over the primary socket. Waits
  // while the socket would block; returns any other error.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> send_to(Endpoint destination,
                                                                              std::span<const std::uint8_t> data);

  // Classifies, decodes and handles one datagram (the receive loop's step).
  boost::asio::awaitable<void> handle_datagram(Endpoint source, std::span<const std::uint8_t> datagram);

  // Own candidates: the LAN address the default route would use, a global
  // IPv6 address of the IPv6 socket, the port-mapped address.
  std::optional<Endpoint> lan_candidate() const;
  std::optional<Endpoint> v6_candidate() const;
  std::optional<Endpoint> mapped_candidate() const;
  void set_mapped_candidate(std::optional<Endpoint> addr);

  // The traffic class currently set on the primary socket (read back).
  std::expected<int, std::error_code> traffic_class() const;
  const candidates::QosMarker& qos() const { return qos_; }

  // Signalled when a Registered answer changes the device id / when the relay
  // refuses this version after registration; one waiter each.
  std::shared_ptr<quillory_base::rt::Notify> id_changed() const { return id_changed_; }
  std::shared_ptr<quillory_base::rt::Notify> version_refused() const { return version_refused_; }

  // The `inner` lock and the state it guards (types.h).
  std::mutex& inner_mutex() const { return inner_mu_; }
  types::Inner& inner_locked() const { return inner_; }

  const Endpoint& relay_addr() const { return relay_addr_; }
  const crypto::Identity& identity() const { return identity_; }
  config::NetworkMode network_mode() const { return network_mode_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  quillory_base::rt::Clock& clock() const { return clock_; }

 private:
  Node(quillory_base::rt::Runtime& runtime, Endpoint relay_addr, std::shared_ptr<UdpSocket> socket,
       std::shared_ptr<UdpSocket> socket6, crypto::Identity identity, RelayCreds creds, std::string device_name,
       config::NetworkMode network_mode, quillory_base::rt::Clock& clock);

  struct RegisterStep;
  boost::asio::awaitable<bool> wait_for_answer(quillory_base::rt::Clock::time_point deadline);
  RegisterStep check_registration(std::uint8_t sends);
  void ensure_heartbeat();

  void dispatch_peer(const Endpoint& source, const quillory_proto::PeerMsg& msg);
  boost::asio::awaitable<void> dispatch_relay(const quillory_proto::RelayFrame& frame);
  void on_registered(const quillory_proto::relay::Registered& r);
  boost::asio::awaitable<void> on_registration_error(const quillory_proto::relay::Error& e);
  boost::asio::awaitable<void> on_registration_challenge(const quillory_proto::relay::AuthRequired& c);
  void on_incoming(const quillory_proto::relay::Incoming& in);
  void on_peer_found(const quillory_proto::relay::PeerFound& pf);
  void handle_relay_data(std::uint64_t session, std::span<const std::uint8_t> payload);
  void deliver(std::uint64_t session, std::uint64_t counter, std::span<const std::uint8_t> ciphertext);

  friend boost::asio::awaitable<void> recv_loop_on(std::weak_ptr<Node> weak, bool v6);

  boost::asio::any_io_executor ex_;
  quillory_base::rt::Clock& clock_;
  const std::string device_name_;
  const Endpoint relay_addr_;
  const std::shared_ptr<UdpSocket> socket_;
  const std::shared_ptr<UdpSocket> socket6_;  // null without an IPv6 socket
  const bool primary_v6_;
  const std::shared_ptr<quillory_base::rt::Notify> id_changed_;
  const std::shared_ptr<quillory_base::rt::Notify> version_refused_;
  const crypto::Identity identity_;
  quillory_base::rt::Notify registration_wake_;

  mutable std::mutex inner_mu_;
  mutable types::Inner inner_;  // guarded by inner_mu_

  mutable std::mutex creds_mu_;
  RelayCreds creds_;  // guarded by creds_mu_

  mutable std::mutex mapped_mu_;
  std::optional<Endpoint> mapped_;  // guarded by mapped_mu_

  std::mutex heartbeat_mu_;
  quillory_base::rt::Task<void> heartbeat_;  // guarded by heartbeat_mu_

  std::atomic<std::uint16_t> register_version_{kRegisterVersion};
  candidates::QosMarker qos_;
  const config::NetworkMode network_mode_;
  const std::uint8_t max_version_;

  // Declared last: cancelled first when the node goes.
  quillory_base::rt::Task<void> recv_task_;
  quillory_base::rt::Task<void> recv6_task_;
};

// The receive loop of the primary socket (v6 false) or of the IPv6 socket.
boost::asio::awaitable<void> recv_loop_on(std::weak_ptr<Node> weak, bool v6);

}  // namespace quillory_core::connection::node
