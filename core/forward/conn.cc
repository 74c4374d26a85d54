#include "core/forward/conn.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include "base/short_names.h"

namespace quillory_core::forward {

namespace {

// Signals the engine on every way out of a pipe task, cancellation included.
struct SignalOnExit {
  std::shared_ptr<rt::Notify> wake;
  ~SignalOnExit() { wake->notify_one(); }
};

asio::awaitable<void> read_local(std::shared_ptr<Io> io, rt::Sender<Bytes> chunks_in, std::shared_ptr<rt::Notify> wake) {
  SignalOnExit signal{wake};
  rt::Sender<Bytes> chunks = std::move(chunks_in);  // goes before the signal: the engine then sees the end
  for (;;) {
    Bytes buf(kReadChunk);
    const std::size_t n = co_await io->read(buf);
    if (n == 0) co_return;  // end of input or a read error: the same end
    buf.resize(n);
    if (!co_await chunks.send(std::move(buf))) co_return;  // the engine's side is gone
    wake->notify_one();
  }
}

asio::awaitable<void> write_local(std::shared_ptr<Io> io, rt::Receiver<Bytes> queue,
                                  std::shared_ptr<std::atomic<std::uint64_t>> written,
                                  std::shared_ptr<std::atomic<bool>> failed, std::shared_ptr<rt::Notify> wake) {
  SignalOnExit signal{wake};
  for (;;) {
    auto chunk = co_await queue.recv();
    if (!chunk) {
      io->shutdown_write();  // the engine ended the direction: what was queued is written
      co_return;
    }
    std::span<const std::uint8_t> left(*chunk);
    while (!left.empty()) {
      const std::size_t n = co_await io->write(left);
      if (n == 0) {
        failed->store(true);
        co_return;
      }
      left = left.subspan(std::min(n, left.size()));
    }
    written->fetch_add(chunk->size());
    wake->notify_one();
  }
}

}  // namespace

Pipe spawn_pipe(const asio::any_io_executor& ex, std::unique_ptr<Io> io, std::shared_ptr<rt::Notify> wake) {
  std::shared_ptr<Io> shared = std::move(io);
  auto [chunk_tx, chunk_rx] = rt::Channel<Bytes>::bounded(kQueuedChunks);
  auto [writer_tx, writer_rx] = rt::Channel<Bytes>::unbounded();
  Pipe pipe;
  pipe.io = shared;
  pipe.chunks = std::move(chunk_rx);
  pipe.to_writer = std::move(writer_tx);
  pipe.reader = rt::spawn(ex, read_local(shared, std::move(chunk_tx), wake), "forward-read");
  pipe.writer = rt::spawn(ex, write_local(shared, std::move(writer_rx), pipe.written, pipe.write_failed, wake),
                          "forward-write");
  return pipe;
}

void Conn::mark_closing(std::uint64_t now) {
  if (!closing_since) closing_since = now;
}

void Conn::local_to_stream(std::uint64_t now) {
  for (;;) {
    if (stream.local_close() || stream.failed()) return;
    if (pending_at == pending.size()) {
      auto chunk = pipe->chunks.try_recv();
      if (!chunk) {
        if (chunk.error() == rt::TryRecvError::Closed) {  // the reader ended, nothing left of it
          stream.close("closed");
          mark_closing(now);
        }
        return;
      }
      pending = std::move(*chunk);
      pending_at = 0;
    }
    if (stream.send_buf_len() >= stream.send_buf_limit()) return;
    const std::size_t room = stream.send_buf_limit() - stream.send_buf_len();
    const std::size_t n = std::min(room, pending.size() - pending_at);
    stream.write(std::span(pending).subspan(pending_at, n));
    pending_at += n;
    if (pending_at < pending.size()) return;  // the rest waits for room
    pending.clear();
    pending_at = 0;
  }
}

void Conn::stream_to_local(std::uint64_t now) {
  Bytes in = stream.read();
  if (in.empty()) return;
  const std::size_t n = in.size();
  if (pipe && pipe->to_writer && pipe->to_writer->try_send(std::move(in))) {
    handed += n;
    return;
  }
  stream.consume(n, now);  // nowhere to write them: discarded, and the peer may go on
}

void Conn::pump(std::uint64_t now) {
  if (!pipe) {
    stream_to_local(now);
    return;
  }
  // Local bytes into the stream, once the other side has answered.
  if (opened) local_to_stream(now);
  // Received bytes to the local end.
  stream_to_local(now);
  // Window credit as the local end takes the bytes.
  const std::uint64_t written = pipe->written->load();
  if (written > written_seen) {
    stream.consume(written - written_seen, now);
    written_seen = written;
  }
  // The peer's end: the writer finishes what is queued, then ends the direction.
  if (stream.peer_close() && pipe->to_writer) {
    pipe->to_writer.reset();
    mark_closing(now);
  }
  // A failed write: the local end is gone.
  if (pipe->write_failed->load()) {
    stream.close("closed");
    pipe.reset();
    pending.clear();
    pending_at = 0;
    if (!reason) reason = "closed";
    mark_closing(now);
  }
}

void Conn::shut(const std::string& why, std::uint64_t now) {
  stream.close(why);
  pipe.reset();
  pending.clear();
  pending_at = 0;
  if (!reason) reason = why;
  mark_closing(now);
}

}  // namespace quillory_core::forward
