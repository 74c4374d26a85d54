#pragma once

// Port forwarding through an established peer session: byte connections
// (TCP, or TLS over TCP) carried one reliable stream each (rstream) inside
// the session's data messages FwdOpen, FwdData, FwdAck and FwdClose. On the
// viewer a caller accepts a local connection and hands it to the engine with
// the name of a service on the host; on the host the engine asks the caller's
// connector for that service and pipes the two ends together. The engine
// knows nothing of accounts, tunnels or policies: the caller decides which
// services exist, who may use them and how they are reached, and hears the
// engine's events.
//
//   // viewer
//   auto client = forward::ForwardClient::start(executor, session_out, [](forward::Event e) { note(e); });
//   client.open("web", forward::tcp_io(std::move(accepted)));   // tcp_io.h; false: refused, closed
//   client.on_msg(std::move(fwd_msg));                          // FwdData, FwdAck, FwdClose from the host
//   // host
//   auto host = forward::ForwardHost{.check = allowed, .connect = dial, .on_event = report}.start(executor, out);
//   host.on_msg(std::move(fwd_msg));                            // every forwarding message of the session
//
// One engine serves one session in one role, as one task that owns every
// connection's state; each connection adds a reader and a writer task for its
// byte pipe, each host open a short dial task. The engine ends when a send
// finds the session's outgoing queue closed or when all its inputs are gone
// (every copy of a ForwardClient, or the HostEngine, dropped): each
// connection still present is then reported closed with "session".
//
// Reasons, in FwdClose and in events: "limit" (64 connections), "closed" (a
// local end ended, a host answer to an id seen before, or a reason left
// empty), "lost" (an open unanswered for 12 s, a close not complete 10 s
// after it began, a stream that failed), "session" (the engine ended), the
// check's reason, the connector's reason. A FwdClose with sequence number
// 4294967295 is the host's refusal of an open, effective at once.
//
// Half-close is not carried: the end of either direction ends the whole
// connection once the bytes already given to the stream are delivered. A
// connection ends cleanly when both closes are exchanged and acknowledged
// and its local end has taken every byte received; a local end that stops
// taking them makes it "lost" at kCloseLimitMs.
//
// Messages for an id the engine does not hold are dropped, with one
// exception: a connection that ended cleanly lingers for kLingerMs, and a
// repeat of the peer's data or close for it is answered with the final
// acknowledgement again. The side whose close completes first sends that
// acknowledgement last; when it is lost, the peer's repeat still finds it
// answered, so both ends close "closed" instead of the peer's "lost".
//
// Log target quillory_core::forward.
// Thread-safety: the handles' operations from any thread, none waits; the
// callbacks (on_event, check, connect) run on the engine's task, one at a
// time, and must not block for long.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "core/rstream/clock.h"
#include "core/service/data_msg.h"

namespace quillory_core::forward {

namespace wire = quillory_core::service::wire;
using Bytes = std::vector<std::uint8_t>;

// The engine's clock: unsigned milliseconds of the injected monotonic clock.
using rstream::at_ms;
using rstream::now_ms;

// Received data messages waiting for the engine; more are dropped (the
// streams resend what is lost).
inline constexpr std::size_t kDataQueue = 4096;
// Viewer commands waiting for the engine; more are refused.
inline constexpr std::size_t kCommandQueue = 64;
// Connections one engine holds: open ones, and on the host also dialing ones.
inline constexpr std::size_t kMaxConnections = 64;
// Open ids one host engine remembers; past this every new open is "closed",
// so a viewer cannot grow the record without end.
inline constexpr std::size_t kMaxSeenIds = 100000;
// The viewer repeats an unanswered open this often…
inline constexpr std::uint64_t kOpenResendMs = 500;
// …and gives it up ("lost") this long after it was made.
inline constexpr std::uint64_t kOpenGiveUpMs = 12000;
// A connection whose close is not complete this long after it began is "lost".
inline constexpr std::uint64_t kCloseLimitMs = 10000;
// A connection that closed cleanly still answers its peer's repeats this
// long: the peer began closing before this side finished, so it gives up
// within kCloseLimitMs of this side's end and repeats nothing later.
inline constexpr std::uint64_t kLingerMs = kCloseLimitMs;
// Lingering connections one engine remembers; past this the oldest is
// forgotten early, so a peer that churns connections cannot grow the record.
inline constexpr std::size_t kMaxLingering = 4096;
// The host asks its check again at most this often while connections exist.
inline constexpr std::uint64_t kCheckEveryMs = 1000;
// One read from a local end; at most kQueuedChunks of them wait for the engine.
inline constexpr std::size_t kReadChunk = 32768;
inline constexpr std::size_t kQueuedChunks = 4;
// The FwdClose sequence number of the host's refusal of an open.
inline constexpr std::uint32_t kRefusalSeq = 0xffffffff;

// One forwarded byte connection's local end. The engine owns it and closes it
// by dropping it. One read and one write may be pending at once (the pipe's
// reader and writer task); each of them alone is never pending twice.
class Io {
 public:
  virtual ~Io() = default;
  // Reads up to `buf.size()` bytes into `buf`: how many; 0 at the end of
  // input or on a read error.
  virtual boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes some of `bytes`: how many were taken; 0 is a failure.
  virtual boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // Ends the write direction (the peer reads the end of input); errors ignored.
  virtual void shutdown_write() = 0;
  // Marks the connection as failed: once the Io is dropped, its peer sees a
  // reset instead of the end of input. Safe beside running reads and writes.
  virtual void abort() {}
};

// What the engine reports, in this order of a connection's life.
struct Event {
  // The connection is open end to end.
  struct Opened {
    std::uint32_t id = 0;
    std::string service;
    bool operator==(const Opened&) const = default;
  };
  // The open was refused or failed before the connection was open; id 0 when
  // the viewer refused it before giving it an id.
  struct Refused {
    std::uint32_t id = 0;
    std::string service;
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  // A connection ended after it was open; when the engine ends, also one
  // still opening.
  struct Closed {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  std::variant<Opened, Refused, Closed> event;
  bool operator==(const Event&) const = default;
};
using OnEvent = std::function<void(Event event)>;

// A viewer's request to forward one more local connection.
struct Cmd {
  std::string service;
  std::unique_ptr<Io> io;
};

// The viewer's engine: a handle of its two input queues. Copies share the
// engine; it ends once the last copy is gone (or its session's queue closes).
class ForwardClient {
 public:
  // Starts the engine on `ex`. `out` is the bounded queue of data messages
  // the caller sends into the session (created with capacity 1024); the
  // engine waits for room in it. `on_event` runs on the engine's task. Times
  // come from `clock`, which must outlive the engine.
  static ForwardClient start(boost::asio::any_io_executor ex, quillory_base::rt::Sender<wire::DataMsg> out,
                             OnEvent on_event, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // Forwards `io` to `service` on the host: false, and `io` closed, when
  // kCommandQueue commands wait or the engine has ended (false also for a
  // null `io`).
  bool open(std::string service, std::unique_ptr<Io> io);
  // One received FwdData, FwdAck or FwdClose (a FwdOpen is ignored); dropped
  // when kDataQueue messages wait or the engine has ended.
  void on_msg(wire::DataMsg msg);
  // True once the engine has ended: the caller then starts a new session and
  // a new engine.
  bool is_closed() const;

 private:
  struct Core;
  explicit ForwardClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The host's engine: the owner of its task and its one input queue. Dropping
// it ends the engine (every connection reported closed with "session").
class HostEngine {
 public:
  HostEngine(HostEngine&&) noexcept = default;
  HostEngine& operator=(HostEngine&&) noexcept = default;
  ~HostEngine() = default;

  // One forwarding message of the session, without waiting; dropped when
  // kDataQueue messages wait or the engine has ended.
  void on_msg(wire::DataMsg msg);
  // True once the engine has ended.
  bool is_closed() const;

 private:
  friend struct ForwardHost;
  HostEngine(quillory_base::rt::Task<void> task, quillory_base::rt::Sender<wire::DataMsg> in)
      : task_(std::move(task)), in_(std::move(in)) {}
  // The queue closes first, then the task is cancelled.
  quillory_base::rt::Task<void> task_;
  quillory_base::rt::Sender<wire::DataMsg> in_;
};

// What the host's caller supplies.
struct ForwardHost {
  // Nothing while forwarding is allowed, else the refusal. Asked for each new
  // open and, while connections exist, every kCheckEveryMs.
  using Check = std::function<std::optional<std::string>()>;
  // Reaches `service`: the connected end, or the refusal (a null end counts
  // as "closed"). The engine sets no time limit on it; the connector bounds
  // itself. Each call runs in a dial task of its own, which the engine's end
  // cancels.
  using Connect = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<Io>, std::string>>(
      std::string service)>;

  Check check;
  Connect connect;
  OnEvent on_event;

  // Starts the host engine on `ex`, `out` as for the viewer. Consumes the record.
  HostEngine start(boost::asio::any_io_executor ex, quillory_base::rt::Sender<wire::DataMsg> out,
                   quillory_base::rt::Clock& clock = quillory_base::rt::system_clock()) &&;
};

}  // namespace quillory_core::forward
