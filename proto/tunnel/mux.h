#pragma once

// The tunnel multiplexer: many ordered, flow-controlled byte streams over one
// message connection (one frame per message, reliable and in order). The mux
// consumes received frames, queues frames to send, and hands the streams the
// peer opens to its owner. It knows nothing of WebSockets or TCP.
//
//   auto [mux, outbox] = mux::Mux::create(runtime.executor(), rt::system_clock(), true, 256);
//   // owner's reading task, for every received message:
//   if (auto in = mux.on_frame(message)) {
//     if (auto target = lookup(in->target_id())) serve(std::move(*in).accept(), *target);
//     else std::move(*in).refuse(reset_code::kNoTarget);
//   }
//   // owner's writing task sends every frame of outbox.control and outbox.data,
//   // each as one message, until both are closed; when the connection ends:
//   mux.close();
//
// Control queue: at most kControlQueueFrames frames wait in outbox.control.
// A frame that would need one more answer closes the mux instead: every
// stream is reset locally (code 0, nothing sent) as by close(), later frames
// are ignored, the outbox closes once its queued frames are taken, and
// overflowed() is true. The owner then ends the connection.
//
// Flow control: each direction of a stream has a window of kWindow bytes;
// the receiver returns credit in batches of at least kCreditStep bytes as its
// user takes the data. A peer that overruns the window, sends data after its
// Close or over-credits gets Reset 3 for that stream. Malformed frames and
// frames for unknown streams are ignored.
//
// Threads: on_frame(), close(), Incoming::accept/refuse are plain calls that
// never wait; call them from any thread (on_frame from one reader at a time).
// Each stream runs two tasks on the executor given to create(); the mux works
// on one-thread and multi-thread runtimes. Streams, tasks and guards hold only
// weak references: dropping the Mux ends every stream. The clock must outlive
// the mux and the streams it handed out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/pipe.h"
#include "base/short_names.h"
#include "proto/tunnel/frame.h"

namespace quillory_proto::tunnel::mux {

using FrameBytes = std::vector<uint8_t>;

// Bytes either side may have in flight on one stream; both start with all of it.
inline constexpr std::size_t kWindow = 262144;
// Credit goes back in batches at least this large, to keep control traffic small.
inline constexpr std::size_t kCreditStep = 65536;
// Buffer of the in-memory pipe between the mux and the stream's user, per direction.
inline constexpr std::size_t kPipeCapacity = 65536;
// Data frames queued for all streams together before senders wait for the owner.
inline constexpr std::size_t kDataQueueFrames = 64;
// How long a cleanly shut-down, dropped stream may wait for the peer's Close.
inline constexpr std::chrono::seconds kShutdownLinger{30};
// Stream limit of the tunnel carriers.
inline constexpr std::size_t kCarrierMaxStreams = 256;
// Control frames queued and not yet taken by the owner's writer. While that
// writer is stalled a peer that waits for our answers can cause at most, per
// live stream, an Accept or a Reset and a window's worth of Credit
// (kWindow / kCreditStep frames): 1536 at the carriers' stream limit. Twice
// that leaves room for streams that end and are replaced meanwhile; a peer that
// gets further ahead is sending frames that need answers without reading them.
inline constexpr std::size_t kControlQueueFrames = 2 * kCarrierMaxStreams * (kWindow / kCreditStep + 2);

namespace internal {
struct Inner;
}

// The frames to send, handed to the owner by Mux::create. Control frames
// (Accept, Credit, Reset) are never held up by a full data queue.
struct Outbox {
  rt::Receiver<FrameBytes> control;  // bounded to kControlQueueFrames (see above)
  rt::Receiver<FrameBytes> data;     // Data and Close, bounded to kDataQueueFrames
};

// Decides what happens to a stream when its Stream or Incoming is dropped.
class Guard {
 public:
  Guard() = default;
  Guard(std::weak_ptr<internal::Inner> mux, uint32_t id, uint64_t serial)
      : mux_(std::move(mux)), id_(id), serial_(serial) {}
  Guard(Guard&& o) noexcept = default;
  // Drops what this guard guarded first.
  Guard& operator=(Guard&& o) noexcept;
  ~Guard() { drop(); }

  void set_code(uint8_t code) { code_ = code; }
  void set_shut_down() { shut_down_ = true; }
  uint32_t id() const { return id_; }

 private:
  void drop();

  std::weak_ptr<internal::Inner> mux_;
  uint32_t id_ = 0;
  uint64_t serial_ = 0;  // tells this stream from a later one with the same id
  uint8_t code_ = reset_code::kAbandoned;
  bool shut_down_ = false;
  friend class Incoming;
};

// One multiplexed byte stream, as its user sees it. An Asio AsyncReadStream and
// AsyncWriteStream, plus coroutine helpers.
//
// Reading gives the peer's bytes in order, then eof after the peer's Close or
// a reset. Writing fails (broken_pipe) once the stream was reset. shutdown()
// ends our direction: the peer gets Close after the data already written.
// Dropping the Stream without shutdown() resets it (code 5) at once; after
// shutdown() the peer has kShutdownLinger to close its side, then it is reset.
// One task at a time per Stream.
class Stream {
 public:
  using executor_type = rt::PipeStream::executor_type;

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  uint32_t id() const { return guard_.id(); }
  executor_type get_executor() const { return pipe_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return pipe_.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return pipe_.async_write_some(b, std::forward<Token>(t));
  }

  // 1..buf.size() bytes, or eof at the end of the peer's data.
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(std::span<std::byte> buf) {
    return pipe_.read_some(buf);
  }
  boost::asio::awaitable<std::expected<void, boost::system::error_code>> write_all(std::span<const std::byte> data) {
    return pipe_.write_all(data);
  }
  // Clean end of our direction (see above). Idempotent.
  void shutdown() {
    pipe_.shutdown_write();
    guard_.set_shut_down();
  }

 private:
  friend class Incoming;
  Stream(rt::PipeStream pipe, Guard guard) : pipe_(std::move(pipe)), guard_(std::move(guard)) {}

  rt::PipeStream pipe_;
  Guard guard_;  // declared last: destroyed first, while the pipe is still open
};

// A stream the peer opened and the owner has not answered yet. Bytes the peer
// sends already flow into it, within the window. Dropping it unanswered
// resets the stream with code 5.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;

  const TargetId& target_id() const { return target_id_; }
  uint32_t id() const { return guard_.id(); }

  // Queues Accept and gives the stream to the owner.
  Stream accept() &&;
  // Ends the stream and queues Reset with `code` (the carriers use 1 and 2).
  void refuse(uint8_t code) &&;

 private:
  friend struct internal::Inner;
  Incoming(TargetId target, rt::PipeStream pipe, Guard guard)
      : target_id_(target), pipe_(std::move(pipe)), guard_(std::move(guard)) {}

  TargetId target_id_;
  rt::PipeStream pipe_;
  Guard guard_;
};

// The owner's handle. Not to be used after it was moved from.
class Mux {
 public:
  // A mux whose stream tasks and timers run on `executor`, with at most
  // `max_streams` live streams. With `accept` false every Open is ignored.
  static std::pair<Mux, Outbox> create(boost::asio::any_io_executor executor, rt::Clock& clock, bool accept,
                                       std::size_t max_streams);

  Mux(Mux&&) noexcept = default;
  Mux& operator=(Mux&&) noexcept = default;
  // Ends every stream: users read eof, their writes fail; no frames are sent.
  ~Mux();

  // Handles one received frame. Returns the Incoming when it opened a stream;
  // an Open that cannot be served (limit reached, id in use) is answered with
  // Reset 4. Never fails; malformed frames are ignored.
  std::optional<Incoming> on_frame(std::span<const uint8_t> frame);

  // Resets every live stream locally (code 0) without sending anything and
  // ignores every later Open. The owner calls it when the connection ends.
  void close();

  // Live streams now (opened, not yet finished or reset).
  std::size_t stream_count() const;

  // True once the control queue was full when an answer was due: the mux has
  // closed itself and the owner should end the connection.
  bool overflowed() const;

 private:
  explicit Mux(std::shared_ptr<internal::Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<internal::Inner> inner_;
};

}  // namespace quillory_proto::tunnel::mux
