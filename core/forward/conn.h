#pragma once

// One forwarded connection inside the engine (forward.h): its byte pipe to
// the local end and its reliable stream to the peer, and the two operations
// the engine's loop runs on it.
//
//   auto pipe = forward::spawn_pipe(executor, std::move(io), wake);    // reader and writer tasks
//   forward::Conn c(rstream::Stream(rstream::kForwardOpening, now), "web", std::move(pipe), false, now);
//   c.pump(now);            // bytes between the pipe and the stream, credit as the local end takes them
//   c.shut("refused", now); // ends it locally; what send_buf holds still goes before the close
//
// Pumping, in order: the local end's chunks into the stream while they fit
// in send_buf (only once the connection is open, never after the own close
// or a failure), the end of local input turning into the stream's close
// "closed"; everything received in order to the writer (discarded, but
// reported consumed, once there is no writer); window credit for what the
// writer has really written; the peer's close ending the write direction
// after what is queued; a failed write shutting the connection with "closed".
// The first reason and the first closing time recorded stay.
//
// Thread-safety: a Conn belongs to the engine's task. The pipe's tasks share
// with it only the chunk queues, two atomics and the engine's notification.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/forward/forward.h"
#include "core/rstream/rstream.h"

namespace quillory_core::forward {

// The byte plumbing of one connection. Dropping it cancels both tasks at
// once; the local end closes when they have unwound.
struct Pipe {
  // The local end, shared with both tasks.
  std::shared_ptr<Io> io;
  // Filled by the reader task, at most kQueuedChunks; closed once it stopped.
  quillory_base::rt::Receiver<Bytes> chunks;
  // Bytes the writer task has written to the local end.
  std::shared_ptr<std::atomic<std::uint64_t>> written = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set by the writer task when a write failed.
  std::shared_ptr<std::atomic<bool>> write_failed = std::make_shared<std::atomic<bool>>(false);
  // The writer task's queue (unbounded: the peer's window bounds it); none
  // once the engine ended the write direction.
  std::optional<quillory_base::rt::Sender<Bytes>> to_writer;
  // Last, so they are cancelled before the queues go.
  quillory_base::rt::Task<void> reader;
  quillory_base::rt::Task<void> writer;
};

// Starts the reader and the writer of `io` on `ex`; each signals `wake`
// after every chunk and when it stops (the writer also when a write fails).
Pipe spawn_pipe(const boost::asio::any_io_executor& ex, std::unique_ptr<Io> io,
                std::shared_ptr<quillory_base::rt::Notify> wake);

struct Conn {
  Conn(rstream::Stream s, std::string svc, std::optional<Pipe> p, bool is_opened, std::uint64_t now)
      : stream(std::move(s)), service(std::move(svc)), pipe(std::move(p)), created_at(now), last_open_at(now),
        opened(is_opened) {}

  // Moves bytes and credit between the pipe and the stream (see the top).
  void pump(std::uint64_t now);
  // Ends the connection locally with `why`: the stream's close, the pipe
  // dropped (closing the local end), nothing pending.
  void shut(const std::string& why, std::uint64_t now);

  rstream::Stream stream;
  std::string service;
  std::optional<std::string> reason;  // the local reason for the end; the first stays
  std::optional<Pipe> pipe;           // none once shut or its writer failed
  Bytes pending;                      // a chunk taken from the pipe, from pending_at on not yet in the stream
  std::size_t pending_at = 0;
  std::optional<std::uint64_t> closing_since;  // the first stays
  std::uint64_t written_seen = 0;              // Pipe::written already reported to the stream
  std::uint64_t handed = 0;                    // bytes given to the pipe's writer task
  std::uint64_t created_at = 0;
  std::uint64_t last_open_at = 0;  // the last FwdOpen sent (viewer)
  bool opened = false;             // the other side has answered; true from the start on the host

 private:
  void mark_closing(std::uint64_t now);
  void local_to_stream(std::uint64_t now);
  void stream_to_local(std::uint64_t now);
};

}  // namespace quillory_core::forward
