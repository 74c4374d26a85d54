#include "core/terminal/client.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <random>

#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/terminal/internal/messages.h"
#include "core/terminal/terminal.h"

// g++ 12 takes the move of an Opened or Closed event into the queue for a
// read of the Data alternative's byte vector and warns that it may be
// uninitialized: a false alarm of its variant move.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quillory_core::terminal::client {

namespace data = quillory_core::service::wire::data;

namespace {

constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();

// A random 32-bit value, shifted right by 8 with bit 0 set: odd, below 2^24.
std::uint32_t random_first_id() {
  std::random_device device;
  return (static_cast<std::uint32_t>(device()) >> 8) | 1u;
}

}  // namespace

TerminalClient::TerminalClient() : TerminalClient(random_first_id()) {}

TerminalClient::TerminalClient(std::uint32_t first_id) : next_id_(first_id == 0 ? 1 : first_id) {}

std::expected<std::uint32_t, std::string> TerminalClient::open(std::uint16_t cols, std::uint16_t rows,
                                                               std::uint64_t now) {
  if (terms_.size() >= kMaxTerminals) return std::unexpected("limit");
  std::uint32_t id = next_id_;
  next_id_ = next_id_ == kLastId ? 1 : next_id_ + 1;  // 0 is never an id
  // An id still present after a full turn of the counter is skipped.
  while (terms_.contains(id)) {
    id = next_id_;
    next_id_ = next_id_ == kLastId ? 1 : next_id_ + 1;
  }
  terms_.emplace(id, Term(cols, rows, now));
  return id;
}

const Term* TerminalClient::term(std::uint32_t id) const {
  const auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : &it->second;
}

void TerminalClient::on_msg(wire::DataMsg msg, std::uint64_t now) {
  const bool stream_msg = std::holds_alternative<data::TermData>(msg) ||
                          std::holds_alternative<data::TermAck>(msg) || std::holds_alternative<data::TermClose>(msg);
  if (!stream_msg) return;
  const std::uint32_t id = *internal::term_id(msg);
  const auto it = terms_.find(id);
  if (it == terms_.end()) {
    // Lets the host finish a stream this side has already forgotten.
    if (const auto* close = std::get_if<data::TermClose>(&msg)) out_.push_back(internal::ack_unknown_close(*close));
    return;
  }
  Term& t = it->second;
  if (!t.opened) {
    t.opened = true;
    const auto* close = std::get_if<data::TermClose>(&msg);
    const bool refusal = close != nullptr && close->seq == 0;
    if (!refusal) events_.push_back(ClientEvent{ClientEvent::Opened{id}});
  }
  internal::feed(t.stream, std::move(msg), now);
}

bool TerminalClient::input_can_move(const Term& t) const {
  const rstream::Stream& s = t.stream;
  return !t.input.empty() && !s.local_close() && !s.failed() && s.send_buf_len() < s.send_buf_limit();
}

void TerminalClient::poll_opening(std::uint32_t id, Term& t, std::uint64_t now, std::vector<std::uint32_t>& remove) {
  if (now >= t.open_at + kNoAnswerMs) {
    events_.push_back(ClientEvent{ClientEvent::Closed{id, "no-answer"}});
    t.close_reported = true;
    remove.push_back(id);
  } else if (now >= t.open_resend_at) {
    out_.push_back(data::TermOpen{id, t.cols, t.rows});  // always the latest size
    t.open_resend_at = now + kOpenResendMs;
  }
}

void TerminalClient::poll_open(std::uint32_t id, Term& t, std::uint64_t now, std::vector<std::uint32_t>& remove) {
  rstream::Stream& s = t.stream;
  // Input into the stream, up to its send buffer.
  if (input_can_move(t)) {
    const std::size_t n = std::min<std::size_t>(t.input.size(), s.send_buf_limit() - s.send_buf_len());
    const Bytes block(t.input.begin(), t.input.begin() + static_cast<std::ptrdiff_t>(n));
    t.input.erase(t.input.begin(), t.input.begin() + static_cast<std::ptrdiff_t>(n));
    s.write(block);
  }
  // The last size change, repeated while recent.
  if (now < t.resize_until && now >= t.resize_resend_at) {
    out_.push_back(data::TermResize{id, t.cols, t.rows});
    t.resize_resend_at = now + kResizeResendMs;
  }
  // Output for the application; after Closed it is given back unseen.
  Bytes output = s.read();
  if (t.close_reported) {
    s.consume(output.size(), now);
  } else if (!output.empty()) {
    events_.push_back(ClientEvent{ClientEvent::Data{id, std::move(output)}});
  }
  for (rstream::Out& o : s.poll(now)) out_.push_back(internal::to_message(id, std::move(o)));
  // The host's close.
  if (!t.close_reported && s.peer_close()) {
    events_.push_back(ClientEvent{ClientEvent::Closed{id, s.peer_close()->empty() ? "closed" : *s.peer_close()}});
    t.close_reported = true;
  }
  // The end: the close handshake done, the local close overdue, or a failed stream.
  const bool overdue = t.close_at && now >= *t.close_at + kCloseGraceMs;
  if (s.is_finished() || overdue || s.failed()) {
    if (!t.close_reported) {
      events_.push_back(ClientEvent{ClientEvent::Closed{id, s.failed() ? "lost" : "closed"}});
      t.close_reported = true;
    }
    remove.push_back(id);
  }
}

std::pair<std::vector<wire::DataMsg>, std::vector<ClientEvent>> TerminalClient::poll(std::uint64_t now) {
  std::vector<std::uint32_t> remove;
  for (auto& [id, t] : terms_) {
    if (t.opened) {
      poll_open(id, t, now, remove);
    } else {
      poll_opening(id, t, now, remove);
    }
  }
  for (std::uint32_t id : remove) terms_.erase(id);
  return {std::exchange(out_, {}), std::exchange(events_, {})};
}

std::optional<std::uint64_t> TerminalClient::next_wake(std::uint64_t now) const {
  if (!out_.empty() || !events_.empty()) return now;
  if (terms_.empty()) return std::nullopt;
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t at) {
    if (!best || at < *best) best = at;
  };
  for (const auto& [id, t] : terms_) {
    if (!t.opened) {
      consider(std::min(t.open_at + kNoAnswerMs, t.open_resend_at));
      continue;
    }
    if (input_can_move(t)) consider(now);
    if (now < t.resize_until) consider(t.resize_resend_at);
    if (auto w = t.stream.next_wake(now)) consider(*w);
    if (t.close_at) consider(*t.close_at + kCloseGraceMs);
  }
  if (!best) return std::nullopt;
  return std::max(*best, now);
}

std::size_t TerminalClient::write(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  const auto it = terms_.find(id);
  if (it == terms_.end() || it->second.stream.local_close()) return 0;
  Term& t = it->second;
  const std::size_t n = std::min(kMaxQueuedInput - t.input.size(), bytes.size());
  t.input.insert(t.input.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void TerminalClient::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows, std::uint64_t now) {
  const auto it = terms_.find(id);
  if (it == terms_.end() || cols == 0 || rows == 0) return;
  Term& t = it->second;
  if (cols == t.cols && rows == t.rows) return;
  t.cols = cols;
  t.rows = rows;
  t.resize_resend_at = now;
  t.resize_until = now + kResizeRepeatForMs;
}

void TerminalClient::consume(std::uint32_t id, std::uint64_t n, std::uint64_t now) {
  const auto it = terms_.find(id);
  if (it != terms_.end()) it->second.stream.consume(n, now);
}

void TerminalClient::close(std::uint32_t id, std::uint64_t now) {
  const auto it = terms_.find(id);
  if (it == terms_.end()) return;
  it->second.stream.close("closed");
  if (!it->second.close_at) it->second.close_at = now;
}

void TerminalClient::close_all(std::uint64_t now) {
  for (auto& [id, t] : terms_) close(id, now);
}

// ---------------------------------------------------------------- handle

namespace {

// The client behind its mutex, shared by the handles; the task holds it weakly.
struct Locked {
  std::mutex mu;  // guards client; a leaf lock, held for one step
  TerminalClient client;
};

asio::awaitable<void> client_task(std::weak_ptr<Locked> weak, std::shared_ptr<rt::Notify> wake,
                                  rt::Sender<wire::DataMsg> sender, Sink sink, rt::Clock& clock) {
  for (;;) {
    // When the client next has work, while a handle is left.
    std::optional<std::uint64_t> wake_at;
    {
      const auto locked = weak.lock();
      if (!locked) co_return;
      std::lock_guard lock(locked->mu);
      wake_at = locked->client.next_wake(now_ms(clock));
    }
    // Until then, or until a handle operation.
    if (wake_at) {
      const std::array<rt::Ready, 1> sources{rt::Ready(*wake)};
      (void)co_await rt::first_ready(sources, clock, at_ms(*wake_at));
    } else {
      co_await wake->notified();
    }
    std::pair<std::vector<wire::DataMsg>, std::vector<ClientEvent>> due;
    {
      const auto locked = weak.lock();
      if (!locked) co_return;
      std::lock_guard lock(locked->mu);
      due = locked->client.poll(now_ms(clock));
    }
    // Events first, then the messages, each waiting for room.
    for (ClientEvent& e : due.second) sink(std::move(e));
    for (wire::DataMsg& m : due.first) {
      const auto sent = co_await sender.send(std::move(m));
      if (!sent) co_return;
    }
  }
}

}  // namespace

struct ClientHandle::Core {
  std::shared_ptr<Locked> locked = std::make_shared<Locked>();
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  rt::Clock* clock = nullptr;
  rt::Task<void> task;  // cancelled when the last handle goes
};

ClientHandle ClientHandle::start(asio::any_io_executor ex, rt::Sender<wire::DataMsg> sender, Sink sink,
                                 rt::Clock& clock) {
  auto core = std::make_shared<Core>();
  core->clock = &clock;
  core->task = rt::spawn(ex, client_task(core->locked, core->wake, std::move(sender), std::move(sink), clock),
                         "terminal-client");
  return ClientHandle(std::move(core));
}

ClientHandle::~ClientHandle() {
  if (core_) core_->wake->notify_one();
}

template <class F>
decltype(auto) ClientHandle::with_client(F&& f) {
  struct WakeAfter {
    rt::Notify& wake;
    ~WakeAfter() { wake.notify_one(); }
  } wake_after{*core_->wake};
  std::lock_guard lock(core_->locked->mu);
  return f(core_->locked->client, now_ms(*core_->clock));
}

std::expected<std::uint32_t, std::string> ClientHandle::open(std::uint16_t cols, std::uint16_t rows) {
  return with_client([&](TerminalClient& c, std::uint64_t now) { return c.open(cols, rows, now); });
}

std::size_t ClientHandle::write(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  return with_client([&](TerminalClient& c, std::uint64_t) { return c.write(id, bytes); });
}

void ClientHandle::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  with_client([&](TerminalClient& c, std::uint64_t now) { c.resize(id, cols, rows, now); });
}

void ClientHandle::consume(std::uint32_t id, std::uint64_t n) {
  with_client([&](TerminalClient& c, std::uint64_t now) { c.consume(id, n, now); });
}

void ClientHandle::close(std::uint32_t id) {
  with_client([&](TerminalClient& c, std::uint64_t now) { c.close(id, now); });
}

void ClientHandle::close_all() {
  with_client([&](TerminalClient& c, std::uint64_t now) { c.close_all(now); });
}

void ClientHandle::on_msg(wire::DataMsg msg) {
  with_client([&](TerminalClient& c, std::uint64_t now) { c.on_msg(std::move(msg), now); });
}

}  // namespace quillory_core::terminal::client
