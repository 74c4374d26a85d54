#pragma once

// Test and benchmark support: the opening side of the multiplexer protocol, as
// the server end of a tunnel speaks it, plus an echoing device-side carrier.
// Frames travel as whole messages over two in-memory channels.
//
//   Link link = Link::make();
//   auto [mux, outbox] = Mux::create(ex, clock, true, 256);
//   auto carrier = rt::spawn(ex, run_echo_carrier(mux, std::move(link.to_device_rx), std::move(outbox),
//                                                 link.to_peer_tx));
//   TestPeer peer(link.to_device_tx);
//   auto s = peer.open(1);
//   co_await peer.send(*s, data);  co_await peer.close(*s);
//   while (auto chunk = co_await peer.recv(*s)) …
//
// Not for production code.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "proto/tunnel/frame.h"
#include "proto/tunnel/mux.h"

namespace quillory_proto::tunnel::mux::test_support {

// Bytes of one side's queue toward the other; bounded, as a socket would be.
inline constexpr std::size_t kLinkFrames = 256;

struct Link {
  rt::Sender<FrameBytes> to_device_tx;
  rt::Receiver<FrameBytes> to_device_rx;
  rt::Sender<FrameBytes> to_peer_tx;
  rt::Receiver<FrameBytes> to_peer_rx;

  static Link make() {
    auto [a_tx, a_rx] = rt::Channel<FrameBytes>::bounded(kLinkFrames);
    auto [b_tx, b_rx] = rt::Channel<FrameBytes>::bounded(kLinkFrames);
    return Link{std::move(a_tx), std::move(a_rx), std::move(b_tx), std::move(b_rx)};
  }
};

// Copies every frame of `q` onto `out` until `q` closes.
inline boost::asio::awaitable<void> forward(rt::Receiver<FrameBytes> q, rt::Sender<FrameBytes> out) {
  while (auto f = co_await q.recv()) {
    const bool sent = static_cast<bool>(co_await out.send(std::move(*f)));  // a co_await inside an if condition miscompiles on g++ 12
    if (!sent) co_return;
  }
}

// Echoes a stream back until the peer closes it, then shuts it down.
inline boost::asio::awaitable<void> echo(Stream s) {
  std::vector<std::byte> buf(kMaxPayload);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) break;
    const bool sent = static_cast<bool>(co_await s.write_all(std::span<const std::byte>(buf.data(), *n)));  // a co_await inside an if condition miscompiles on g++ 12
    if (!sent) co_return;
  }
  s.shutdown();
}

// The device side: feeds received frames to `mux`, accepts every stream and
// echoes it, and sends what the mux queues. Ends when the link from the peer
// closes; then closes the mux and waits for its echo tasks.
inline boost::asio::awaitable<void> run_echo_carrier(Mux& mux, rt::Receiver<FrameBytes> from_peer, Outbox outbox,
                                                      rt::Sender<FrameBytes> to_peer) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ctl = rt::spawn(ex, forward(std::move(outbox.control), to_peer), "fwd-control");
  auto dat = rt::spawn(ex, forward(std::move(outbox.data), std::move(to_peer)), "fwd-data");
  std::vector<rt::Task<void>> echoes;
  while (auto f = co_await from_peer.recv()) {
    if (auto in = mux.on_frame(*f)) echoes.push_back(rt::spawn(ex, echo(std::move(*in).accept()), "echo"));
  }
  for (auto& t : echoes) co_await t.join();
  mux.close();
}

// The opening side. One PeerStream per stream; its methods are for one task
// each (a writer and a reader may run at once).
class TestPeer {
 public:
  struct PeerStream {
    explicit PeerStream(uint32_t i) : id(i) {}
    const uint32_t id;
    rt::Semaphore window{kWindow};  // credit the device has given us
    rt::Sender<std::optional<FrameBytes>> in_tx;  // Data frames; nullopt at Close or Reset
    rt::Receiver<std::optional<FrameBytes>> in_rx;
    std::size_t unreturned = 0;  // consumed, not yet credited back (reader only)
    std::atomic<int> reset_code{-1};
    std::atomic<bool> accepted{false};
  };

  explicit TestPeer(rt::Sender<FrameBytes> to_device) : out_(std::move(to_device)) {}

  // Registers the stream and sends Open for `target` (all zero unless given).
  boost::asio::awaitable<std::shared_ptr<PeerStream>> open(uint32_t id, TargetId target = {}) {
    auto s = std::make_shared<PeerStream>(id);
    auto [tx, rx] = rt::Channel<std::optional<FrameBytes>>::unbounded();
    s->in_tx = std::move(tx);
    s->in_rx = std::move(rx);
    {
      std::lock_guard lock(mu_);
      streams_[id] = s;
    }
    co_await sender().send(Frame{frame::Open{id, target}}.encode());
    co_return s;
  }

  // Sends `data` in frames of at most kMaxPayload bytes, within the window.
  boost::asio::awaitable<bool> send(PeerStream& s, std::span<const uint8_t> data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kMaxPayload);
      auto permit = co_await s.window.acquire(n);
      if (!permit) co_return false;
      permit->forget();
      const bool sent = static_cast<bool>(co_await sender().send(Frame{frame::Data{s.id, data.first(n)}}.encode()));  // a co_await inside an if condition miscompiles on g++ 12
      if (!sent) co_return false;
      data = data.subspan(n);
    }
    co_return true;
  }

  boost::asio::awaitable<bool> close(PeerStream& s) {
    co_return (co_await sender().send(Frame{frame::Close{s.id}}.encode())).has_value();
  }

  // The next block the device sent on `s` (as a Data frame; the payload starts
  // at kHeaderSize), or nullopt after its Close or Reset. Returns credit as
  // blocks are consumed, in batches of kCreditStep.
  boost::asio::awaitable<std::optional<FrameBytes>> recv(PeerStream& s) {
    auto item = co_await s.in_rx.recv();
    if (!item || !*item) co_return std::nullopt;
    s.unreturned += (*item)->size() - kHeaderSize;
    if (s.unreturned >= kCreditStep) {
      co_await sender().send(Frame{frame::Credit{s.id, static_cast<uint32_t>(s.unreturned)}}.encode());
      s.unreturned = 0;
    }
    co_return std::move(**item);
  }

  // Routes the device's frames to their streams until the link closes.
  boost::asio::awaitable<void> dispatch(rt::Receiver<FrameBytes> from_device) {
    while (auto f = co_await from_device.recv()) {
      auto fr = Frame::decode(*f);
      if (!fr) continue;
      std::visit([&](const auto& x) { handle(x, *f); }, fr->v);
    }
    std::lock_guard lock(mu_);
    for (auto& [id, s] : streams_) (void)s->in_tx.try_send(std::nullopt);
  }

  // A sender per call: one Sender object is not for two tasks at once.
  rt::Sender<FrameBytes> sender() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Drops our sender so the device side sees the link close.
  void hang_up() {
    std::lock_guard lock(mu_);
    out_ = rt::Sender<FrameBytes>();
  }

 private:
  std::shared_ptr<PeerStream> find(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void handle(const frame::Accept& a, const FrameBytes&) {
    if (auto s = find(a.stream)) s->accepted = true;
  }
  void handle(const frame::Data& d, FrameBytes& bytes) {
    if (auto s = find(d.stream)) (void)s->in_tx.try_send(std::move(bytes));
  }
  void handle(const frame::Credit& c, const FrameBytes&) {
    if (auto s = find(c.stream)) s->window.add_permits(c.amount);
  }
  void handle(const frame::Close& c, const FrameBytes&) {
    if (auto s = find(c.stream)) (void)s->in_tx.try_send(std::nullopt);
  }
  void handle(const frame::Reset& r, const FrameBytes&) {
    if (auto s = find(r.stream)) {
      s->reset_code = r.code;
      s->window.close();
      (void)s->in_tx.try_send(std::nullopt);
    }
  }
  void handle(const frame::Open&, const FrameBytes&) {}

  rt::Sender<FrameBytes> out_;
  std::mutex mu_;  // guards streams_ and out_
  std::map<uint32_t, std::shared_ptr<PeerStream>> streams_;
};

}  // namespace quillory_proto::tunnel::mux::test_support
