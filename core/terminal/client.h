#pragma once

// The viewer side of remote terminals over one peer session: opens up to four
// shells on the host, carries each one's bytes both ways in a reliable stream,
// repeats the open and resize requests until they take effect, notices a host
// that never answers, paces the host by the application's own consumption of
// the output, and hands the application opened, data and closed events in
// order.
//
//   auto client = terminal::client::ClientHandle::start(executor, play_data_sender,
//       [&](terminal::client::ClientEvent e) { show(e); });
//   auto id = client.open(80, 24);          // the id, or "limit" with four terminals present
//   client.write(*id, keys);                // how many bytes were taken (up to 1 MiB queued)
//   client.on_msg(std::move(term_msg));     // TermData, TermAck, TermClose from the host
//   client.consume(*id, shown);             // credit for output the application is done with
//   client.close(*id);
//
// TerminalClient is the state machine alone (no threads, no clock: every call
// takes the time in milliseconds); ClientHandle keeps it behind a mutex and
// runs one task that polls it, sends its messages into the session's data
// channel and gives its events to the sink. Every terminal that ends while
// the task runs gets exactly one Closed: the host's reason ("closed" for an
// empty one), "no-answer" (no answer 10 s after the open), "lost" (the stream
// failed) or "closed"; a refused terminal gets it without an Opened.
//
// Thread-safety: ClientHandle's operations from any thread; the sink runs on
// the client's task, never under the client's mutex (a leaf lock, taken last
// after any lock of the caller's).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/rstream/rstream.h"
#include "core/service/data_msg.h"

namespace quillory_core::terminal::client {

namespace wire = quillory_core::service::wire;
using Bytes = std::vector<std::uint8_t>;

// Terminals one client holds at once, closing ones included.
inline constexpr std::size_t kMaxTerminals = 4;
// The open request goes again this often until the host answers…
inline constexpr std::uint64_t kOpenResendMs = 500;
// …and the terminal is given up this long after the open.
inline constexpr std::uint64_t kNoAnswerMs = 10000;
// A size change goes this often while it is this recent: three times.
inline constexpr std::uint64_t kResizeResendMs = 1000;
inline constexpr std::uint64_t kResizeRepeatForMs = 3000;
// A local close the host does not complete ends the terminal after this.
inline constexpr std::uint64_t kCloseGraceMs = 10000;
// Keyboard input (a paste) held per terminal before it fits into the stream.
inline constexpr std::size_t kMaxQueuedInput = 1 << 20;

// What the application receives, in order.
struct ClientEvent {
  struct Opened {
    std::uint32_t id = 0;
    bool operator==(const Opened&) const = default;
  };
  struct Data {
    std::uint32_t id = 0;
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Closed {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  std::variant<Opened, Data, Closed> event;
  bool operator==(const ClientEvent&) const = default;
};

// One open or opening terminal.
struct Term {
  Term(std::uint16_t c, std::uint16_t r, std::uint64_t now)
      : stream(rstream::kTerminalViewer, now), open_at(now), open_resend_at(now), cols(c), rows(r) {}
  rstream::Stream stream;
  std::optional<std::uint64_t> close_at;  // the local close request
  std::deque<std::uint8_t> input;         // keyboard input not yet in the stream
  std::uint64_t open_at = 0;
  std::uint64_t open_resend_at = 0;
  std::uint64_t resize_until = 0;
  std::uint64_t resize_resend_at = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool opened = false;          // the host has answered
  bool close_reported = false;  // Closed is queued
};

class TerminalClient {
 public:
  // A client whose first id is a random odd number below 2^24.
  TerminalClient();
  // A client whose first id is `first_id` (for tests; 0 becomes 1).
  explicit TerminalClient(std::uint32_t first_id);

  // The new terminal's id, or "limit" with kMaxTerminals present (nothing
  // is sent then). Its open request goes out with the next poll.
  std::expected<std::uint32_t, std::string> open(std::uint16_t cols, std::uint16_t rows, std::uint64_t now);
  // One incoming message of this session; only TermData, TermAck and
  // TermClose are acted on. A TermClose for an unknown id is acknowledged.
  void on_msg(wire::DataMsg msg, std::uint64_t now);
  // The messages to send and the events to deliver now.
  std::pair<std::vector<wire::DataMsg>, std::vector<ClientEvent>> poll(std::uint64_t now);
  // When poll() next has work; nothing when only a call can give it some.
  std::optional<std::uint64_t> next_wake(std::uint64_t now) const;

  // Queues keyboard input for `id`: as much of `bytes` as fits under
  // kMaxQueuedInput, from the front; 0 for an unknown or closing terminal.
  std::size_t write(std::uint32_t id, std::span<const std::uint8_t> bytes);
  // A new size, repeated for kResizeRepeatForMs; nothing for a zero or
  // unchanged size or an unknown id.
  void resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows, std::uint64_t now);
  // The application is done with `n` more bytes of output of `id`.
  void consume(std::uint32_t id, std::uint64_t n, std::uint64_t now);
  // Local close with "closed": queued input not yet in the stream is not sent.
  void close(std::uint32_t id, std::uint64_t now);
  void close_all(std::uint64_t now);

  // The terminal `id`, or null.
  const Term* term(std::uint32_t id) const;
  std::size_t size() const { return terms_.size(); }

 private:
  bool input_can_move(const Term& t) const;
  void poll_opening(std::uint32_t id, Term& t, std::uint64_t now, std::vector<std::uint32_t>& remove);
  void poll_open(std::uint32_t id, Term& t, std::uint64_t now, std::vector<std::uint32_t>& remove);

  std::vector<wire::DataMsg> out_;
  std::vector<ClientEvent> events_;
  std::map<std::uint32_t, Term> terms_;
  std::uint32_t next_id_;
};

using Sink = std::function<void(ClientEvent event)>;

// A shared handle of one session's client and its task. Copies share both;
// the task ends once the last handle is gone (it does not close terminals:
// call close_all() first to tell the host) or the session's data channel
// closes (later operations still change the state; nothing is sent).
class ClientHandle {
 public:
  // Creates the client and spawns its task on `ex`: messages go into
  // `sender` one at a time, each waiting for room; events go to `sink` in
  // order, always before the messages of the same poll. Times come from
  // `clock`, which must outlive the task.
  static ClientHandle start(boost::asio::any_io_executor ex, quillory_base::rt::Sender<wire::DataMsg> sender,
                            Sink sink, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  ClientHandle(const ClientHandle&) = default;
  ClientHandle(ClientHandle&&) noexcept = default;
  ClientHandle& operator=(const ClientHandle&) = default;
  ClientHandle& operator=(ClientHandle&&) noexcept = default;
  // Wakes the task, so it sees when the last handle is gone.
  ~ClientHandle();

  // Each locks the client, reads the clock, acts, unlocks and wakes the task.
  std::expected<std::uint32_t, std::string> open(std::uint16_t cols, std::uint16_t rows);
  std::size_t write(std::uint32_t id, std::span<const std::uint8_t> bytes);
  void resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  void consume(std::uint32_t id, std::uint64_t n);
  void close(std::uint32_t id);
  void close_all();
  // An incoming TermData, TermAck or TermClose of this session.
  void on_msg(wire::DataMsg msg);

  struct Core;

 private:
  explicit ClientHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  template <class F>
  decltype(auto) with_client(F&& f);
  std::shared_ptr<Core> core_;
};

}  // namespace quillory_core::terminal::client
