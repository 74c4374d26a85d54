#pragma once

// Two ends of one peer session in memory, for tests of the password step and
// the viewer helpers. The keys come from a real Noise IX handshake (or a
// version-5 key); every frame is sealed by the sending end with its current
// keys and opened by the receiving end with its own, so a key mismatch drops
// the datagram exactly as the node's receive loop would.
//
//   rt::ManualClock clock;
//   auto pair = test_support::SessionPair::v6(clock);
//   co_await auth::send_pake_start(*pair.viewer, kind, "pw", "");
//   pair.viewer->sent();          // every datagram the viewer sent, sealed and plain
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/crypto/session.h"
#include "core/service/transport.h"

namespace quillory_core::service::test_support {

// One datagram as it crossed the wire.
struct Datagram {
  std::uint64_t counter = 0;
  Frame sealed;  // ciphertext and tag
  Frame plain;   // what was sealed
};

class PairedEnd final : public Transport {
 public:
  PairedEnd(crypto::Session keys, std::optional<SessionId32> handshake_hash);

  boost::asio::awaitable<SendResult> send(Frame frame) override;
  boost::asio::awaitable<SendResult> send_then_rekey(Frame frame, crypto::SecretBytes<64> isk) override;
  void rekey(const crypto::SecretBytes<64>& isk) override;
  boost::asio::awaitable<std::optional<Frame>> recv() override;
  std::optional<SessionId32> pake_sid() const override;

  // Opens `sealed` under this end's current keys and queues the plaintext;
  // false (and nothing queued) when it does not open.
  bool deliver(std::uint64_t counter, Frame sealed);
  // Ends this end's receive queue, as when the peer's session entry goes.
  void close_queue();
  // Every later send fails with `e` and sends nothing.
  void fail_sends(ConnError e);

  // The current keys (a shared handle) and the datagrams sent so far.
  crypto::Session keys() const;
  std::vector<Datagram> sent() const;
  // Datagrams that arrived but did not open.
  std::size_t dropped() const;
  // Seals `plain` with `keys` under `counter` and delivers it to the peer,
  // bypassing this end's state: a datagram from the past.
  bool deliver_to_peer(const crypto::Session& keys, std::uint64_t counter, Frame plain);

  void set_peer(PairedEnd* peer) { peer_ = peer; }

 private:
  SendResult seal_and_deliver(const crypto::Session& keys, std::uint64_t counter, Frame plain);

  mutable std::mutex mu_;
  crypto::Session keys_;                     // guarded by mu_
  std::optional<SessionId32> hash_;
  std::uint64_t next_counter_ = 0;           // guarded by mu_
  std::optional<ConnError> send_error_;      // guarded by mu_
  std::vector<Datagram> sent_;               // guarded by mu_
  std::size_t dropped_ = 0;                  // guarded by mu_
  std::optional<quillory_base::rt::Sender<Frame>> in_tx_;  // guarded by mu_
  quillory_base::rt::Receiver<Frame> in_rx_;
  PairedEnd* peer_ = nullptr;
};

struct SessionPair {
  // A protocol-6 pair from a fresh Noise IX handshake; keys time their
  // re-key grace on `clock`.
  static SessionPair v6(const quillory_base::rt::Clock& clock);
  // A protocol-5 pair sharing one random key.
  static SessionPair v5(const quillory_base::rt::Clock& clock);

  std::unique_ptr<PairedEnd> viewer;
  std::unique_ptr<PairedEnd> host;
};

}  // namespace quillory_core::service::test_support
