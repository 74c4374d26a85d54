#include "core/connection/session.h"

#include <cstring>

#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/connection/internal/node_inner.h"
#include "core/crypto/secret.h"
#include "proto/messages.h"

namespace quillory_core::connection::session {

namespace proto = quillory_proto;
using Inner = node::internal::InnerAccess;

namespace {
// Stands in for a ciphertext while its frame is laid out; as long as the
// largest datagram.
constexpr std::array<std::uint8_t, node::Node::kRecvBufferBytes> kZeros{};
}  // namespace

// ------------------------------------------------------------------ binding

types::SessionState* SessionBinding::state(types::Inner& inner) const {
  auto it = inner.sessions.find(session_id_);
  if (it == inner.sessions.end()) return nullptr;
  const auto* q = std::get_if<types::QueueSender>(&it->second.delivery);
  if (!q) return nullptr;
  // Holding the budget alive while comparing: its address cannot be reused.
  const auto mine = owner_.budget.lock();
  if (!mine || mine != q->budget) return nullptr;
  return &it->second;
}

namespace {

asio::awaitable<void> retire_entry(SessionBinding binding) {
  std::optional<types::SessionState> removed;  // released after the lock
  {
    std::lock_guard lock(Inner::mutex(*binding.node()));
    auto& inner = Inner::locked(*binding.node());
    if (binding.state(inner)) {
      auto it = inner.sessions.find(binding.session_id());
      removed.emplace(std::move(it->second));
      inner.sessions.erase(it);
    }
  }
  co_return;
}

}  // namespace

void SessionBinding::retire() const {
  const std::shared_ptr<node::Node> node = node_;  // keeps the set alive while the task is handed to it
  Inner::tasks(*node).spawn(retire_entry(*this), "session_retire");
}

// ------------------------------------------------------------------ snapshot

std::expected<SendSnapshot, ConnError> SendSnapshot::take_then_rekey(
    const SessionBinding& binding, std::optional<std::span<const std::uint8_t>> material) {
  return reserve(binding, 1, material);
}

std::expected<SendSnapshot, ConnError> SendSnapshot::take_many(const SessionBinding& binding, std::size_t n) {
  return reserve(binding, n, std::nullopt);
}

std::expected<SendSnapshot, ConnError> SendSnapshot::reserve(const SessionBinding& binding, std::size_t n,
                                                             std::optional<std::span<const std::uint8_t>> material) {
  const auto& node = *binding.node();
  std::lock_guard lock(Inner::mutex(node));
  auto& inner = Inner::locked(node);
  auto* st = binding.state_mut(inner);
  if (!st) return std::unexpected(ConnError::of(ConnErrorKind::DirectFailed));
  const std::uint64_t counter = st->send_counter;
  st->send_counter += n;
  crypto::Session aead = st->crypto;
  if (material) {
    if (auto next = st->crypto.rekey(*material)) st->crypto = std::move(*next);
  }
  SendPath path = Direct{st->peer_addr};
  if (st->relayed) {
    if (!inner.registered()) return std::unexpected(ConnError::of(ConnErrorKind::NotRegistered));
    path = ViaRelay{*inner.relay_token, *inner.self_id};
  }
  return SendSnapshot(std::move(path), binding.session_id(), std::move(aead), counter, node.relay_addr(), n);
}

std::pair<Bytes, Endpoint> SendSnapshot::seal_owned(Bytes payload) const {
  const Bytes sealed = crypto_.seal_owned(counter_, std::move(payload));
  return wrap(sealed);
}

std::pair<Bytes, Endpoint> SendSnapshot::seal(std::span<const std::uint8_t> payload) const {
  return seal_owned(Bytes(payload.begin(), payload.end()));
}

std::pair<Bytes, Endpoint> SendSnapshot::wrap(std::span<const std::uint8_t> sealed) const {
  return {frame(counter_, sealed), destination()};
}

Bytes SendSnapshot::seal_nth(std::size_t i, Bytes payload) const {
  const std::uint64_t counter = counter_ + i;
  const std::size_t sealed_len = payload.size() + crypto::Session::kTagBytes;
  if (!std::holds_alternative<Direct>(path_) || sealed_len > kZeros.size()) {
    const Bytes sealed = crypto_.seal_owned(counter, std::move(payload));
    return frame(counter, sealed);
  }
  // The Data frame laid out around a blank ciphertext, then sealed straight
  // into it: one buffer per datagram.
  Bytes data = frame(counter, std::span(kZeros.data(), sealed_len));
  crypto_.seal_into(counter, payload, std::span(data).last(sealed_len));
  return data;
}

Endpoint SendSnapshot::destination() const {
  if (const auto* d = std::get_if<Direct>(&path_)) return d->addr;
  return relay_;
}

Bytes SendSnapshot::frame(std::uint64_t counter, std::span<const std::uint8_t> sealed) const {
  Bytes data = proto::encode(proto::PeerMsg{proto::peer::Data{session_id_, counter, sealed}});
  if (std::holds_alternative<Direct>(path_)) return data;
  const auto& r = std::get<ViaRelay>(path_);
  return proto::encode(proto::ClientMsg{proto::client::Relay{r.id, r.token, session_id_, data}});
}

// ------------------------------------------------------------------ sending

namespace {

asio::awaitable<std::expected<void, ConnError>> send_with(SessionBinding binding, Bytes payload,
                                                          std::optional<std::vector<std::uint8_t>> material) {
  std::optional<std::span<const std::uint8_t>> m;
  if (material) m = std::span<const std::uint8_t>(*material);
  auto snap = SendSnapshot::take_then_rekey(binding, m);
  if (material) crypto::secure_zero(*material);  // the re-key has taken it; no copy of it stays behind
  if (!snap) co_return std::unexpected(snap.error());
  auto [datagram, dest] = snap->seal_owned(std::move(payload));
  const auto sent = co_await binding.node()->send_to(dest, datagram);
  if (!sent) co_return std::unexpected(ConnError::io_error(sent.error()));
  co_return std::expected<void, ConnError>{};
}

// Datagrams sealed before they go to the kernel together: the peer opens
// the first ones while the rest are still being sealed.
constexpr std::size_t kSealChunk = 32;

asio::awaitable<std::expected<void, ConnError>> send_many(SessionBinding binding, std::vector<Bytes> payloads) {
  if (payloads.empty()) co_return std::expected<void, ConnError>{};
  auto snap = SendSnapshot::take_many(binding, payloads.size());
  if (!snap) co_return std::unexpected(snap.error());
  const Endpoint dest = snap->destination();
  std::vector<Bytes> datagrams(std::min(kSealChunk, payloads.size()));
  std::vector<std::span<const std::uint8_t>> views(datagrams.size());
  for (std::size_t start = 0; start < payloads.size(); start += kSealChunk) {
    const std::size_t n = std::min(kSealChunk, payloads.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      datagrams[i] = snap->seal_nth(start + i, std::move(payloads[start + i]));
      views[i] = datagrams[i];
    }
    const auto sent = co_await binding.node()->send_batch_to(dest, std::span(views.data(), n));
    if (!sent) co_return std::unexpected(ConnError::io_error(sent.error()));
  }
  co_return std::expected<void, ConnError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ConnError>> send_owned_payload(SessionSender sender, Bytes payload) {
  return send_with(std::move(sender.binding), std::move(payload), std::nullopt);
}

asio::awaitable<std::expected<void, ConnError>> send_batch_payloads(SessionSender sender,
                                                                    std::vector<Bytes> payloads) {
  return send_many(std::move(sender.binding), std::move(payloads));
}

// ------------------------------------------------------------------ session

Session Session::open(std::shared_ptr<node::Node> node, std::uint64_t session_id, types::SessionState state,
                      std::uint32_t peer_id, std::uint32_t rate_cap_kbps, bool via_relay) {
  auto [tx, rx] = rt::Channel<Bytes>::unbounded();
  auto budget = std::make_shared<types::RecvBudget>();
  types::QueueOwner owner{tx.downgrade(), budget};
  state.delivery = types::QueueSender{std::move(tx), budget};
  std::optional<types::SessionState> replaced;  // released after the lock
  {
    std::lock_guard lock(Inner::mutex(*node));
    auto& sessions = Inner::locked(*node).sessions;
    auto it = sessions.find(session_id);
    if (it != sessions.end()) {
      replaced.emplace(std::move(it->second));
      sessions.erase(it);
    }
    sessions.emplace(session_id, std::move(state));
  }
  return Session(SessionBinding(std::move(node), session_id, std::move(owner)), std::move(rx), std::move(budget),
                 peer_id, rate_cap_kbps, via_relay);
}

Session::Session(Session&& other) noexcept
    : binding_(std::exchange(other.binding_, std::nullopt)),
      rx_(std::move(other.rx_)),
      budget_(std::move(other.budget_)),
      peer_id_(other.peer_id_),
      rate_cap_kbps_(other.rate_cap_kbps_),
      via_relay_(other.via_relay_) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (binding_) binding_->retire();
    binding_ = std::exchange(other.binding_, std::nullopt);
    rx_ = std::move(other.rx_);
    budget_ = std::move(other.budget_);
    peer_id_ = other.peer_id_;
    rate_cap_kbps_ = other.rate_cap_kbps_;
    via_relay_ = other.via_relay_;
  }
  return *this;
}

Session::~Session() {
  if (binding_) binding_->retire();
}

asio::awaitable<std::expected<void, ConnError>> Session::send_owned(Bytes payload) {
  return send_with(*binding_, std::move(payload), std::nullopt);
}

asio::awaitable<std::expected<void, ConnError>> Session::send_batch(std::vector<Bytes> payloads) {
  return send_many(*binding_, std::move(payloads));
}

asio::awaitable<std::expected<void, ConnError>> Session::send_then_rekey(Bytes payload,
                                                                         std::vector<std::uint8_t> material) {
  return send_with(*binding_, std::move(payload), std::move(material));
}

void Session::rekey(std::span<const std::uint8_t> material) {
  const auto& node = *binding_->node();
  std::lock_guard lock(Inner::mutex(node));
  auto* st = binding_->state_mut(Inner::locked(node));
  if (!st) return;
  if (auto next = st->crypto.rekey(material)) st->crypto = std::move(*next);
}

asio::awaitable<std::optional<Bytes>> Session::recv() {
  auto item = co_await rx_.recv();
  if (item) budget_->queued_bytes.fetch_sub(item->size());
  co_return item;
}

std::expected<Bytes, rt::TryRecvError> Session::try_recv() {
  auto item = rx_.try_recv();
  if (item) budget_->queued_bytes.fetch_sub(item->size());
  return item;
}

std::optional<quillory_proto::PublicKey> Session::peer_pubkey() const {
  return binding_->read([](const types::SessionState& s) { return s.peer_pubkey; });
}

std::optional<Endpoint> Session::peer_addr() const {
  return binding_->read([](const types::SessionState& s) { return s.peer_addr; });
}

std::optional<std::array<std::uint8_t, 32>> Session::handshake_hash() const {
  return binding_->read([](const types::SessionState& s) { return s.crypto.handshake_hash(); }).value_or(std::nullopt);
}

std::uint8_t Session::protocol_version() const {
  return binding_->read([](const types::SessionState& s) { return s.crypto.version(); }).value_or(0);
}

// ------------------------------------------------------------------ incoming

IncomingLease::~IncomingLease() {
  if (!armed_) return;
  if (auto node = node_.lock()) SessionBinding(std::move(node), session_id_, owner_).retire();
}

std::shared_ptr<node::Node> IncomingLease::disarm() {
  auto node = node_.lock();
  if (node) armed_ = false;
  return node;
}

std::optional<Session> IncomingSession::accept() && {
  auto node = lease_.disarm();
  if (!node) return std::nullopt;
  return Session::adopt(SessionBinding(std::move(node), lease_.session_id(), lease_.owner()), std::move(rx_),
                        std::move(budget_), peer_id_, rate_cap_kbps_, via_relay_);
}

}  // namespace quillory_core::connection::session
