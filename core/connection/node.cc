#include "core/connection/node.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <variant>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/net/route.h"
#include "base/rt/recv_within.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/connection/internal/node_inner.h"
#include "core/connection/key_proof.h"
#include "core/connection/session.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/key_proof.h"
#include "proto/v6.h"

namespace quillory_core::connection::node {

namespace proto = quillory_proto;
using ip::udp;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::connection::node");
  return log;
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Buffer sizes are a wish: a kernel that refuses them is not an error. So
// is coalesced receive: without it every datagram arrives alone.
void ask_buffers(udp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(Node::kSocketBufferBytes), ignored);
  s.set_option(asio::socket_base::send_buffer_size(Node::kSocketBufferBytes), ignored);
  const int on = 1;
  (void)::setsockopt(s.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

std::shared_ptr<udp::socket> try_bind_v6(const asio::any_io_executor& ex, std::uint16_t port,
                                         boost::system::error_code& ec) {
  auto s = std::make_shared<udp::socket>(ex);
  s->open(udp::v6(), ec);
  if (!ec) s->set_option(ip::v6_only(true), ec);
  if (!ec) ask_buffers(*s);
  if (!ec) s->non_blocking(true, ec);
  if (!ec) s->bind(udp::endpoint(ip::address_v6::any(), port), ec);
  if (ec) return nullptr;
  return s;
}

bool ignorable_recv_error(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::connection_refused || ec == err::connection_reset || ec == err::host_unreachable ||
         ec == err::network_unreachable;
}

// Sends without holding anything across the wait; retries only while the
// socket would block.
asio::awaitable<std::expected<std::size_t, std::error_code>> send_on(udp::socket& s, udp::endpoint dest,
                                                                     std::span<const std::uint8_t> data) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.send_to(asio::buffer(data.data(), data.size()), dest, 0, ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(ec);
    co_await s.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
}

// The messages of one sendmmsg call: each a run of datagrams to one
// destination, segmented by the kernel when the run has more than one.
class SendBatch {
 public:
  // Fills messages from datagrams[from...]; returns how many datagrams they
  // carry (at least one when any are left).
  std::size_t fill(const udp::endpoint& dest, std::span<const std::span<const std::uint8_t>> datagrams,
                   std::size_t from, bool gso) {
    msgs_count_ = 0;
    std::size_t at = from;
    std::size_t iovs = 0;
    while (at < datagrams.size() && msgs_count_ < Node::kSendBatch && iovs < Node::kSendBatch) {
      const std::size_t run = gso ? run_length(datagrams, at, Node::kSendBatch - iovs) : 1;
      mmsghdr& m = msgs_[msgs_count_];
      m = mmsghdr{};
      m.msg_hdr.msg_name = const_cast<udp::endpoint&>(dest).data();
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
      m.msg_hdr.msg_iov = &iov_[iovs];
      m.msg_hdr.msg_iovlen = run;
      for (std::size_t i = 0; i < run; ++i) {
        const auto d = datagrams[at + i];
        iov_[iovs + i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (run > 1) {
        auto& c = control_[msgs_count_];
        m.msg_hdr.msg_control = c.data();
        m.msg_hdr.msg_controllen = c.size();
        cmsghdr* h = CMSG_FIRSTHDR(&m.msg_hdr);
        h->cmsg_level = IPPROTO_UDP;
        h->cmsg_type = UDP_SEGMENT;
        h->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(datagrams[at].size());
        std::memcpy(CMSG_DATA(h), &segment, sizeof segment);
      }
      runs_[msgs_count_] = run;
      ++msgs_count_;
      iovs += run;
      at += run;
    }
    return at - from;
  }

  mmsghdr* messages() { return msgs_.data(); }
  std::size_t messages_count() const { return msgs_count_; }
  // Datagrams carried by the first n messages.
  std::size_t datagrams_in(std::size_t n) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += runs_[i];
    return total;
  }
  bool segmented(std::size_t i) const { return runs_[i] > 1; }

 private:
  // Datagrams from `at` that can share one segmented send: all of the first
  // one's size except a shorter last one, within the kernel's limits.
  static std::size_t run_length(std::span<const std::span<const std::uint8_t>> datagrams, std::size_t at,
                                std::size_t room) {
    const std::size_t segment = datagrams[at].size();
    if (segment == 0) return 1;
    const std::size_t limit = std::min({room, Node::kMaxGsoSegments, Node::kMaxGsoBytes / segment});
    std::size_t n = 1;
    while (n < limit && at + n < datagrams.size()) {
      const std::size_t size = datagrams[at + n].size();
      if (size == 0 || size > segment) break;
      ++n;
      if (size < segment) break;
    }
    return n;
  }

  std::array<mmsghdr, Node::kSendBatch> msgs_{};
  std::array<iovec, Node::kSendBatch> iov_{};
  std::array<std::size_t, Node::kSendBatch> runs_{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, Node::kSendBatch> control_{};
  std::size_t msgs_count_ = 0;
};

// sendmmsg over `datagrams`, all to `dest`; retries only while the socket
// would block. A kernel that refuses segmented sends clears `gso` and the
// batch goes on one datagram per message.
asio::awaitable<std::expected<std::size_t, std::error_code>> send_batch_on(
    udp::socket& s, udp::endpoint dest, std::span<const std::span<const std::uint8_t>> datagrams,
    std::atomic<bool>& gso) {
  auto batch = std::make_unique<SendBatch>();
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const bool segmenting = gso.load(std::memory_order_relaxed);
    batch->fill(dest, datagrams, done, segmenting);
    const int rc = ::sendmmsg(s.native_handle(), batch->messages(), static_cast<unsigned>(batch->messages_count()), 0);
    if (rc > 0) {
      done += batch->datagrams_in(static_cast<std::size_t>(rc));
      continue;
    }
    const int err = rc == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (segmenting && batch->segmented(0) && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      gso.store(false, std::memory_order_relaxed);
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(std::error_code(err, std::system_category()));
    boost::system::error_code ec;
    co_await s.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
  co_return done;
}

// One recvmmsg worth of datagrams. Every slot takes the largest datagram;
// the storage is left uninitialised, so only the pages datagrams land in
// are ever touched.
class RecvBatch {
 public:
  static constexpr std::size_t kSlots = Node::kRecvBatch;

  RecvBatch() : storage_(new std::uint8_t[kSlots * Node::kRecvBufferBytes]) {}

  // Datagrams read without waiting (at least one), or the errno of the call.
  std::expected<std::size_t, int> receive(int fd) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov_[i] = iovec{storage_.get() + i * Node::kRecvBufferBytes, Node::kRecvBufferBytes};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].data();
      msgs_[i].msg_hdr.msg_controllen = control_[i].size();
    }
    const int rc = ::recvmmsg(fd, msgs_.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (rc < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(rc);
  }

  // What slot i holds: one datagram, or a coalesced run of them.
  std::span<const std::uint8_t> slot(std::size_t i) const {
    return {storage_.get() + i * Node::kRecvBufferBytes, msgs_[i].msg_len};
  }
  // The size of each datagram of a coalesced run in slot i (the last may be
  // shorter); the slot's whole length when it holds one datagram.
  std::size_t segment(std::size_t i) {
    for (cmsghdr* h = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); h != nullptr; h = CMSG_NXTHDR(&msgs_[i].msg_hdr, h)) {
      if (h->cmsg_level == IPPROTO_UDP && h->cmsg_type == UDP_GRO && h->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(h), sizeof size);
        if (size > 0) return static_cast<std::size_t>(size);
      }
    }
    return std::max<std::size_t>(msgs_[i].msg_len, 1);
  }
  udp::endpoint source(std::size_t i) const {
    udp::endpoint ep;
    const std::size_t len = std::min<std::size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), &names_[i], len);
    ep.resize(len);
    return ep;
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<mmsghdr, kSlots> msgs_{};
  std::array<iovec, kSlots> iov_{};
  std::array<sockaddr_storage, kSlots> names_{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kSlots> control_{};
};

asio::awaitable<void> heartbeat_loop(std::weak_ptr<Node> weak, rt::Clock& clock) {
  auto next = clock.now();
  for (;;) {
    {
      auto node = weak.lock();
      if (!node) co_return;
      std::optional<std::uint32_t> id;
      std::optional<proto::Token> token;
      {
        std::lock_guard lock(internal::InnerAccess::mutex(*node));
        id = internal::InnerAccess::locked(*node).self_id;
        token = internal::InnerAccess::locked(*node).relay_token;
      }
      if (id && token) {
        const auto frame = proto::encode(proto::ClientMsg{proto::client::Heartbeat{*id, *token}});
        (void)co_await node->send_to(node->relay_addr(), frame);
      }
    }
    next += Node::kHeartbeatInterval;
    co_await rt::sleep_until(clock, next);
  }
}

}  // namespace

// ------------------------------------------------------------------ free functions

std::uint8_t default_max_version() { return candidates::env_is_zero("QUILLORY_V6") ? 5 : 6; }

std::uint64_t new_session_id() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_bytes(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v >> 11;  // 53 bits: exact in a JSON number and a double
}

std::shared_ptr<UdpSocket> bind_v6(const asio::any_io_executor& ex, std::uint16_t port) {
  if (candidates::env_is_zero("QUILLORY_IPV6")) return nullptr;
  boost::system::error_code ec;
  if (auto s = try_bind_v6(ex, port, ec)) return s;
  if (auto s = try_bind_v6(ex, 0, ec)) return s;
  logger()->info("bind: no IPv6 socket: the direct IPv6 path is off (error={})", ec.message());
  return nullptr;
}

// ------------------------------------------------------------------ binding

Node::Node(rt::Runtime& runtime, Endpoint relay_addr, std::shared_ptr<UdpSocket> socket,
           std::shared_ptr<UdpSocket> socket6, crypto::Identity identity, RelayCreds creds, std::string device_name,
           config::NetworkMode network_mode, rt::Clock& clock)
    : ex_(runtime.executor()),
      clock_(clock),
      device_name_(std::move(device_name)),
      relay_addr_(relay_addr),
      socket_(std::move(socket)),
      socket6_(std::move(socket6)),
      primary_v6_(socket_->local_endpoint().address().is_v6()),
      id_changed_(std::make_shared<rt::Notify>()),
      version_refused_(std::make_shared<rt::Notify>()),
      identity_(std::move(identity)),
      creds_(std::move(creds)),
      incoming_(std::make_shared<IncomingQueue>()),
      qos_(candidates::QosMarker::create(primary_v6_)),
      network_mode_(network_mode),
      max_version_(default_max_version()),
      tasks_(ex_) {}

std::expected<std::shared_ptr<Node>, std::error_code> Node::bind_with_identity_creds(
    rt::Runtime& runtime, const Endpoint& bind_addr, const Endpoint& relay_addr, crypto::Identity identity,
    RelayCreds creds, std::string device_name, config::NetworkMode network_mode, rt::Clock& clock) {
  auto socket = std::make_shared<udp::socket>(runtime.executor());
  boost::system::error_code ec;
  socket->open(bind_addr.protocol(), ec);
  if (ec) return std::unexpected(ec);
  ask_buffers(*socket);
  asio::socket_base::receive_buffer_size achieved;
  socket->get_option(achieved, ec);
  if (!ec) {
    logger()->info("bind: UDP recv buffer (requested={}, achieved={})", kSocketBufferBytes, achieved.value());
  }
  socket->non_blocking(true, ec);
  if (!ec) socket->bind(bind_addr, ec);
  if (ec) return std::unexpected(ec);

  std::shared_ptr<udp::socket> socket6;
  if (bind_addr.address().is_v4()) {
    const auto local = socket->local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    socket6 = bind_v6(runtime.executor(), local.port());
  }

  std::shared_ptr<Node> node(new Node(runtime, relay_addr, std::move(socket), std::move(socket6),
                                      std::move(identity), std::move(creds), std::move(device_name),
                                      network_mode, clock));
  if (node->socket6_) node->recv6_task_ = rt::spawn(node->ex_, recv_loop_on(node, true), "recv_loop6");
  node->recv_task_ = rt::spawn(node->ex_, recv_loop_on(node, false), "recv_loop");
  return node;
}

Node::~Node() {
  // The receive tasks, the heartbeat and the short tasks are cancelled by their members;
  // the watchers of the start-up wake and find the node gone.
  id_changed_->notify_one();
  version_refused_->notify_one();
}

std::expected<Endpoint, std::error_code> Node::local_addr() const {
  boost::system::error_code ec;
  auto e = socket_->local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return e;
}

std::optional<Endpoint> Node::local_addr6() const {
  if (!socket6_) return std::nullopt;
  boost::system::error_code ec;
  auto e = socket6_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return e;
}

std::optional<proto::DeviceId> Node::self_id() const {
  std::lock_guard lock(inner_mu_);
  if (!inner_.self_id) return std::nullopt;
  return proto::DeviceId::create(*inner_.self_id);
}

std::size_t Node::session_count() const {
  std::lock_guard lock(inner_mu_);
  return inner_.sessions.size();
}

bool Node::has_session(std::uint64_t session) const {
  std::lock_guard lock(inner_mu_);
  return inner_.sessions.contains(session);
}

std::size_t Node::connects_in_flight() const {
  std::lock_guard lock(inner_mu_);
  return inner_.outbound.size();
}

// ------------------------------------------------------------------ registration

std::uint16_t Node::register_version() const {
  return std::min<std::uint16_t>(max_version_, register_version_.load());
}

bool Node::use_old_register_version() {
  if (register_version() < kRegisterVersion) return false;
  register_version_.store(kOldRegisterVersion);
  logger()->info("register: the relay refused the v6 Register; registering with v5");
  return true;
}

void Node::set_relay_creds(RelayCreds creds) {
  std::lock_guard lock(creds_mu_);
  creds_ = std::move(creds);
}

std::optional<proto::AuthProof> Node::key_only_proof() const {
  std::lock_guard lock(creds_mu_);
  if (!creds_.relay_key) return std::nullopt;
  proto::AuthProof p;
  p.relay_key = creds_.relay_key;
  return p;
}

proto::AuthProof Node::build_auth_proof(const proto::Nonce& nonce) const {
  std::lock_guard lock(creds_mu_);
  proto::AuthProof p;
  p.nonce = nonce;
  p.totp = creds_.totp;
  p.relay_key = creds_.relay_key;
  if (creds_.password) {
    p.proof = proto::password_proof(nonce, text_bytes(*creds_.password));
  } else if (creds_.server_key) {
    if (auto shared = crypto::x25519(identity_.secret.span(), *creds_.server_key)) {
      const auto challenge = proto::key_proof::relay_register_challenge(nonce);
      p.proof = key_proof_mac(shared->span(), crypto::labels::bytes(crypto::labels::kRelayRegistration),
                              text_bytes(challenge), identity_.public_key);
    }
  }
  return p;
}

Bytes Node::register_frame(std::optional<proto::AuthProof> auth) const {
  proto::client::Register r;
  r.version = register_version();
  r.public_key = identity_.public_key;
  r.device_name = text_bytes(device_name_);
  r.auth = std::move(auth);
  return proto::encode(proto::ClientMsg{std::move(r)});
}

void Node::wake_registration() {
  registration_wake_.notify_all();
  registration_wake_.notify_one();
}

// What a Check step decided: success, failure, or another Register.
struct Node::RegisterStep {
  std::optional<proto::DeviceId> done;
  std::optional<ConnError> failed;
  std::optional<proto::AuthProof> resend_proof;  // valid when neither of the above

  static RegisterStep success(proto::DeviceId id) {
    RegisterStep s;
    s.done = id;
    return s;
  }
  static RegisterStep failure(ConnError e) {
    RegisterStep s;
    s.failed = e;
    return s;
  }
  static RegisterStep resend(std::optional<proto::AuthProof> proof) {
    RegisterStep s;
    s.resend_proof = std::move(proof);
    return s;
  }
};

asio::awaitable<bool> Node::wait_for_answer(rt::Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(inner_mu_);
      if (inner_.self_id || inner_.challenge || inner_.register_error != types::kNoRegisterError) co_return true;
    }
    if (clock_.now() >= deadline) co_return false;
    if (!co_await rt::notified_within(clock_, deadline, registration_wake_)) co_return false;
  }
}

Node::RegisterStep Node::check_registration(std::uint8_t sends) {
  std::lock_guard lock(inner_mu_);
  if (inner_.self_id) {
    if (auto id = proto::DeviceId::create(*inner_.self_id)) return RegisterStep::success(*id);
    return RegisterStep::failure(ConnError::of(ConnErrorKind::RelayTimeout));
  }
  if (auto challenge = std::exchange(inner_.challenge, std::nullopt)) {
    bool password_missing = false;
    bool code_missing = false;
    {
      std::lock_guard creds_lock(creds_mu_);
      password_missing = challenge->password && !creds_.password;
      code_missing = challenge->totp && !creds_.totp;
    }
    if (password_missing || code_missing) return RegisterStep::failure(ConnError::auth_required(password_missing, code_missing));
    if (sends > kMaxRegisterSends) return RegisterStep::failure(ConnError::of(ConnErrorKind::RelayAuthFailed));
    inner_.register_error = types::kNoRegisterError;
    return RegisterStep::resend(build_auth_proof(challenge->nonce));
  }
  const auto code = inner_.register_error;
  if (code == static_cast<std::uint8_t>(proto::ErrCode::Protocol) ||
      code == static_cast<std::uint8_t>(proto::ErrCode::IncompatibleVersion)) {
    if (sends <= kMaxRegisterSends && use_old_register_version()) {
      inner_.register_error = types::kNoRegisterError;
      return RegisterStep::resend(key_only_proof());
    }
    return RegisterStep::failure(ConnError::of(ConnErrorKind::IncompatibleVersion));
  }
  if (code == static_cast<std::uint8_t>(proto::ErrCode::BadAuth)) {
    return RegisterStep::failure(ConnError::of(ConnErrorKind::RelayAuthFailed));
  }
  return RegisterStep::failure(ConnError::of(ConnErrorKind::RelayTimeout));
}

asio::awaitable<std::expected<proto::DeviceId, ConnError>> Node::register_at_relay() {
  auto self = shared_from_this();  // the run keeps the node alive
  {
    // A refusal of an earlier run must not answer this one.
    std::lock_guard lock(inner_mu_);
    inner_.register_error = types::kNoRegisterError;
  }
  std::uint8_t sends = 0;
  std::optional<proto::AuthProof> proof = key_only_proof();
  for (;;) {
    ++sends;
    const Bytes frame = register_frame(std::move(proof));
    const auto sent = co_await send_to(relay_addr_, frame);
    if (!sent) co_return std::unexpected(ConnError::io_error(sent.error()));
    const bool answered = co_await wait_for_answer(clock_.now() + kRegisterWait);
    if (!answered) co_return std::unexpected(ConnError::of(ConnErrorKind::RelayTimeout));
    RegisterStep step = check_registration(sends);
    if (step.done) {
      ensure_heartbeat();
      co_return *step.done;
    }
    if (step.failed) co_return std::unexpected(*step.failed);
    proof = std::move(step.resend_proof);
  }
}

void Node::ensure_heartbeat() {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_ && !heartbeat_.is_finished()) return;
  heartbeat_ = rt::spawn(ex_, heartbeat_loop(weak_from_this(), clock_), "heartbeat");
}

// ------------------------------------------------------------------ v6 start

std::optional<std::pair<v6::noise::Client, Bytes>> Node::start_v6(std::optional<proto::PublicKey> pinned,
                                                                 const v6::noise::HandshakeContext& ctx,
                                                                 const proto::Salt& salt) const {
  if (max_version_ <= 5) return std::nullopt;
  const auto blob = candidates::prefix_of(identity_.public_key, salt);
  auto client = v6::noise::Client::start_inner(identity_.secret.span(), pinned, ctx, blob);
  if (!client) {
    logger()->warn("start_v6: cannot start the v6 handshake; using v5 (error={})", v6::noise::to_string(client.error()));
    return std::nullopt;
  }
  Bytes tail;
  proto::v6::push_tail(tail, client->pattern(), client->first_message());
  return std::pair<v6::noise::Client, Bytes>(std::move(*client), std::move(tail));
}

// ------------------------------------------------------------------ sending

asio::awaitable<std::expected<std::size_t, std::error_code>> Node::send_to(Endpoint destination,
                                                                           std::span<const std::uint8_t> data) {
  const auto addr = destination.address();
  const bool mapped_v4 = addr.is_v6() && addr.to_v6().is_v4_mapped();
  if (addr.is_v6() && !mapped_v4 && socket6_) co_return co_await send_on(*socket6_, destination, data);
  // An IPv4 primary socket cannot take an IPv4-mapped destination as such.
  if (mapped_v4 && !primary_v6_) {
    destination = Endpoint(candidates::unmapped(addr), destination.port());
  }
  qos_.mark(*socket_, destination);
  co_return co_await send_on(*socket_, destination, data);
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Node::send_batch_to(
    Endpoint destination, std::span<const std::span<const std::uint8_t>> datagrams) {
  const auto addr = destination.address();
  const bool mapped_v4 = addr.is_v6() && addr.to_v6().is_v4_mapped();
  if (addr.is_v6() && !mapped_v4 && socket6_) co_return co_await send_batch_on(*socket6_, destination, datagrams, gso_);
  if (mapped_v4 && !primary_v6_) {
    destination = Endpoint(candidates::unmapped(addr), destination.port());
  }
  qos_.mark(*socket_, destination);
  co_return co_await send_batch_on(*socket_, destination, datagrams, gso_);
}

std::expected<int, std::error_code> Node::traffic_class() const {
  int value = 0;
  socklen_t len = sizeof value;
  const int rc = primary_v6_ ? ::getsockopt(socket_->native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &value, &len)
                    : ::getsockopt(socket_->native_handle(), IPPROTO_IP, IP_TOS, &value, &len);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return value;
}

// ------------------------------------------------------------------ candidates

namespace {
// Route probes only: connecting a UDP socket sends nothing, it makes the
// kernel pick the outgoing interface. Documentation addresses.
const ip::address_v4 kRouteProbeV4 = ip::make_address_v4("192.0.2.1");
constexpr std::uint16_t kRouteProbeV4Port = 80;
const ip::address_v6 kRouteProbeV6 = ip::make_address_v6("2001:db8::1");
constexpr std::uint16_t kRouteProbeV6Port = 53;

}  // namespace

std::optional<Endpoint> Node::lan_candidate() const {
  boost::system::error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto src = quillory_base::net::route_address(ip::address_v4::any(), udp::endpoint(kRouteProbeV4, kRouteProbeV4Port));
  if (!src || !src->is_v4() || src->to_v4().to_bytes()[0] == 127) return std::nullopt;
  return Endpoint(*src, local.port());
}

std::optional<Endpoint> Node::v6_candidate() const {
  const auto local = local_addr6();
  if (!local) return std::nullopt;
  const auto src = quillory_base::net::route_address(ip::address_v6::any(), udp::endpoint(kRouteProbeV6, kRouteProbeV6Port));
  if (!src || !src->is_v6() || !candidates::is_global_v6(src->to_v6())) return std::nullopt;
  return Endpoint(src->to_v6(), local->port());
}

std::optional<Endpoint> Node::mapped_candidate() const {
  std::lock_guard lock(mapped_mu_);
  return mapped_;
}

void Node::set_mapped_candidate(std::optional<Endpoint> addr) {
  std::lock_guard lock(mapped_mu_);
  mapped_ = addr;
}

// ------------------------------------------------------------------ receiving

asio::awaitable<void> recv_loop_on(std::weak_ptr<Node> weak, bool v6) {
  std::shared_ptr<udp::socket> socket;
  {
    auto node = weak.lock();
    if (!node) co_return;
    socket = v6 ? node->socket6_ : node->socket_;
  }
  if (!socket) co_return;
  auto batch = std::make_unique<RecvBatch>();
  Node::Opened opened;
  // Queues what was opened, in arrival order.
  const auto flush = [&opened] {
    for (auto& [tx, payload] : opened) tx.push(std::move(payload));
    opened.clear();
  };
  std::uint64_t handled = 0;
  for (;;) {
    // Read what is queued without a trip through the reactor; wait only when
    // the socket is empty.
    const auto got = batch->receive(socket->native_handle());
    if (!got) {
      const int err = got.error();
      if (err == EAGAIN || err == EWOULDBLOCK) {
        boost::system::error_code ec;
        co_await socket->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (err == EINTR) continue;
      const boost::system::error_code ec(err, boost::system::system_category());
      if (ignorable_recv_error(ec)) continue;
      logger()->warn("recv_loop: unexpected socket error ({})", ec.message());
      co_await rt::sleep_for(Node::kRecvErrorPause);
      continue;
    }
    const std::uint64_t before = handled;
    {
      auto node = weak.lock();
      if (!node) co_return;
      for (std::size_t i = 0; i < *got; ++i) {
        const auto source = batch->source(i);
        const auto slot = batch->slot(i);
        const std::size_t segment = batch->segment(i);
        for (std::size_t at = 0; at < slot.size(); at += segment) {
          const auto datagram = slot.subspan(at, std::min(segment, slot.size() - at));
          ++handled;
          if (node->deliver_if_data(source, datagram, opened)) continue;
          flush();
          co_await node->handle_datagram(source, datagram);
        }
      }
      flush();
    }
    // Under a flood the socket never runs dry: let other tasks have the thread now and then.
    if (before / Node::kRecvYieldEvery != handled / Node::kRecvYieldEvery) {
      const auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

bool Node::deliver_if_data(const Endpoint& source, std::span<const std::uint8_t> datagram, Opened& opened) {
  if (source == relay_addr_) return false;
  const auto msg = proto::decode_peer_msg(datagram);
  if (!msg) return true;  // undecodable: dropped, as handle_datagram would
  const auto* d = std::get_if<proto::peer::Data>(&*msg);
  if (!d) return false;
  if (auto o = open_data(d->session, d->counter, d->ciphertext)) opened.push_back(std::move(*o));
  return true;
}

asio::awaitable<void> Node::handle_datagram(Endpoint source, std::span<const std::uint8_t> datagram) {
  if (source == relay_addr_) {
    auto frame = proto::decode_relay_frame(datagram);
    if (!frame) co_return;
    co_await dispatch_relay(*frame);
    co_return;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) co_return;
  co_await dispatch_peer(source, *msg, datagram);
}

asio::awaitable<void> Node::dispatch_relay(const proto::RelayFrame& frame) {
  switch (frame.index()) {
    case 0:
      on_registered(std::get<proto::relay::Registered>(frame));
      break;
    case 2:
      co_await on_incoming_offer(std::get<proto::relay::Incoming>(frame));
      break;
    case 3:
      on_peer_found(std::get<proto::relay::PeerFound>(frame));
      break;
    case 4: {
      const auto& r = std::get<proto::relay::Relayed>(frame);
      handle_relay_data(r.session, r.payload);
      break;
    }
    case 5:
      co_await on_registration_error(std::get<proto::relay::Error>(frame));
      break;
    case 6:
      co_await on_registration_challenge(std::get<proto::relay::AuthRequired>(frame));
      break;
    default:  // Empty
      break;
  }
}

void Node::on_registered(const proto::relay::Registered& r) {
  bool changed = false;
  {
    std::lock_guard lock(inner_mu_);
    std::optional<std::string> key;
    if (r.auth_key) key.emplace(*r.auth_key);
    changed = inner_.accept_registration(r.id, r.token, r.e2e_required, std::move(key));
  }
  wake_registration();
  if (changed) id_changed_->notify_one();
}

asio::awaitable<void> Node::on_registration_error(const proto::relay::Error& e) {
  logger()->warn("relay: relay error (code={}, message={})", proto::name(e.code), e.message);
  bool was_registered = false;
  bool version_flag = false;
  {
    std::lock_guard lock(inner_mu_);
    was_registered = inner_.self_id.has_value();
    if (!was_registered) {
      inner_.register_error = static_cast<std::uint8_t>(e.code);
    } else {
      version_flag = e.code == proto::ErrCode::IncompatibleVersion ||
                     (e.code == proto::ErrCode::Protocol && e.message == proto::kIncompatibleProtocolMessage);
    }
  }
  if (!was_registered) wake_registration();
  if (version_flag) version_refused_->notify_one();
  if (e.code == proto::ErrCode::NotRegistered) {
    const Bytes frame = register_frame(std::nullopt);
    (void)co_await send_to(relay_addr_, frame);
  }
}

asio::awaitable<void> Node::on_registration_challenge(const proto::relay::AuthRequired& c) {
  bool registered = false;
  {
    std::lock_guard lock(inner_mu_);
    registered = inner_.self_id.has_value();
    // Unregistered: the registration run answers it.
    if (!registered) inner_.challenge = types::RegisterChallenge{c.password, c.totp, c.nonce};
  }
  if (!registered) {
    wake_registration();
    co_return;
  }
  bool answerable = false;
  {
    std::lock_guard lock(creds_mu_);
    answerable = !c.totp && (!c.password || creds_.password.has_value());
  }
  if (!answerable) {
    logger()->warn("relay: relay re-auth needed but no usable credentials — awaiting app re-login");
    co_return;
  }
  const Bytes frame = register_frame(build_auth_proof(c.nonce));
  (void)co_await send_to(relay_addr_, frame);
}

void Node::handle_relay_data(std::uint64_t session, std::span<const std::uint8_t> payload) {
  auto msg = proto::decode_peer_msg(payload);
  if (!msg) return;
  if (const auto* d = std::get_if<proto::peer::Data>(&*msg)) deliver(session, d->counter, d->ciphertext);
}

void Node::deliver(std::uint64_t session, std::uint64_t counter, std::span<const std::uint8_t> ciphertext) {
  if (auto opened = open_data(session, counter, ciphertext)) opened->first.push(std::move(opened->second));
}

std::optional<std::pair<types::QueueSender, Bytes>> Node::open_data(std::uint64_t session, std::uint64_t counter,
                                                                    std::span<const std::uint8_t> ciphertext) {
  std::optional<crypto::Session> aead;
  std::optional<types::QueueSender> tx;
  {
    std::lock_guard lock(inner_mu_);
    auto it = inner_.sessions.find(session);
    if (it == inner_.sessions.end()) return std::nullopt;
    aead.emplace(it->second.crypto);
    if (const auto* q = std::get_if<types::QueueSender>(&it->second.delivery)) tx.emplace(*q);
  }
  Bytes buffer(ciphertext.begin(), ciphertext.end());
  if (!aead->open_in_place(counter, buffer) || !tx) return std::nullopt;
  return std::pair<types::QueueSender, Bytes>(std::move(*tx), std::move(buffer));
}

}  // namespace quillory_core::connection::node
