#include "core/service/test_support.h"

#include <stdexcept>

#include "base/short_names.h"
#include "core/crypto/identity.h"
#include "core/v6/noise.h"

namespace quillory_core::service::test_support {
namespace {

SessionPair link(crypto::Session viewer, crypto::Session host, std::optional<SessionId32> hash) {
  SessionPair p{std::make_unique<PairedEnd>(std::move(viewer), hash), std::make_unique<PairedEnd>(std::move(host), hash)};
  p.viewer->set_peer(p.host.get());
  p.host->set_peer(p.viewer.get());
  return p;
}

}  // namespace

PairedEnd::PairedEnd(crypto::Session keys, std::optional<SessionId32> handshake_hash)
    : keys_(std::move(keys)), hash_(handshake_hash) {
  auto [tx, rx] = rt::Channel<Frame>::unbounded();
  in_tx_.emplace(std::move(tx));
  in_rx_ = std::move(rx);
}

SendResult PairedEnd::seal_and_deliver(const crypto::Session& keys, std::uint64_t counter, Frame plain) {
  Frame sealed = keys.seal_owned(counter, plain);
  {
    std::lock_guard lock(mu_);
    sent_.push_back(Datagram{counter, sealed, std::move(plain)});
  }
  if (peer_ != nullptr) peer_->deliver(counter, std::move(sealed));
  return {};
}

asio::awaitable<SendResult> PairedEnd::send(Frame frame) {
  std::optional<crypto::Session> keys;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mu_);
    if (send_error_) co_return std::unexpected(*send_error_);
    keys = keys_;
    counter = next_counter_++;
  }
  co_return seal_and_deliver(*keys, counter, std::move(frame));
}

asio::awaitable<SendResult> PairedEnd::send_then_rekey(Frame frame, crypto::SecretBytes<64> isk) {
  std::optional<crypto::Session> old;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mu_);
    if (send_error_) co_return std::unexpected(*send_error_);
    old = keys_;
    counter = next_counter_++;
    if (auto next = keys_.rekey(isk.span())) keys_ = std::move(*next);
  }
  co_return seal_and_deliver(*old, counter, std::move(frame));
}

void PairedEnd::rekey(const crypto::SecretBytes<64>& isk) {
  std::lock_guard lock(mu_);
  if (auto next = keys_.rekey(isk.span())) keys_ = std::move(*next);
}

asio::awaitable<std::optional<Frame>> PairedEnd::recv() { return in_rx_.recv(); }

std::optional<SessionId32> PairedEnd::pake_sid() const {
  std::lock_guard lock(mu_);
  // The crypto session hides its material; it can re-key exactly while it has it.
  if (!hash_ || !keys_.rekey({})) return std::nullopt;
  return hash_;
}

bool PairedEnd::deliver(std::uint64_t counter, Frame sealed) {
  std::lock_guard lock(mu_);
  if (!keys_.open_in_place(counter, sealed) || !in_tx_) {
    ++dropped_;
    return false;
  }
  (void)in_tx_->try_send(std::move(sealed));
  return true;
}

void PairedEnd::close_queue() {
  std::lock_guard lock(mu_);
  in_tx_.reset();
}

void PairedEnd::fail_sends(ConnError e) {
  std::lock_guard lock(mu_);
  send_error_ = e;
}

crypto::Session PairedEnd::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::vector<Datagram> PairedEnd::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::size_t PairedEnd::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool PairedEnd::deliver_to_peer(const crypto::Session& keys, std::uint64_t counter, Frame plain) {
  return peer_->deliver(counter, keys.seal_owned(counter, std::move(plain)));
}

SessionPair SessionPair::v6(const rt::Clock& clock) {
  namespace noise = v6::noise;
  const auto viewer_id = crypto::Identity::generate();
  const auto host_id = crypto::Identity::generate();
  const noise::HandshakeContext ctx{0x1234567890, 0, 0};
  noise::HelloBlob blob{};
  std::copy(viewer_id.public_key.begin(), viewer_id.public_key.end(), blob.begin());
  crypto::random_bytes(std::span(blob).subspan(32));
  auto client = noise::Client::start_inner(viewer_id.secret.span(), std::nullopt, ctx, blob);
  if (!client) throw std::logic_error("test pair: initiator did not start");
  auto answer = noise::respond_inner(host_id.secret.span(), ctx, blob, client->pattern(), client->first_message());
  if (!answer) throw std::logic_error("test pair: responder refused");
  auto keys = std::move(*client).finish(answer->reply);
  if (!keys) throw std::logic_error("test pair: initiator refused the reply");
  if (keys->handshake_hash != answer->keys.handshake_hash) throw std::logic_error("test pair: hashes differ");
  return link(crypto::Session::from_noise(*keys, crypto::Direction::Initiator, clock),
              crypto::Session::from_noise(answer->keys, crypto::Direction::Responder, clock), keys->handshake_hash);
}

SessionPair SessionPair::v5(const rt::Clock& clock) {
  crypto::SecretBytes<32> key;
  crypto::random_bytes(key.span());
  return link(crypto::Session::from_v5_key(key, crypto::Direction::Initiator, clock),
              crypto::Session::from_v5_key(key, crypto::Direction::Responder, clock), std::nullopt);
}

}  // namespace quillory_core::service::test_support
