#include "proto/tunnel/mux.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/time.h"

namespace quillory_proto::tunnel::mux {
namespace internal {

namespace {

// An item of a stream's inbound queue: received bytes, or the peer's Close.
struct Inbound {
  std::vector<uint8_t> bytes;
  bool end = false;
};

}  // namespace

// What a stream's tasks share with its table entry.
struct StreamShared {
  explicit StreamShared(rt::PipeStream mux_end) : end(std::move(mux_end)) {}
  rt::Semaphore window{kWindow};         // bytes we may still send
  std::atomic<std::size_t> buffered{0};  // received, not yet given back as credit
  rt::PipeStream end;                    // the mux's end of the user's pipe
};

struct Entry {
  uint64_t serial = 0;
  std::shared_ptr<StreamShared> shared;
  rt::Sender<Inbound> inbound;
  rt::Task<void> send_task;
  rt::Task<void> recv_task;
  bool close_received = false;
  bool send_finished = false;
  bool recv_finished = false;
};

enum class Side { Send, Recv };

// Shared state of one mux. Lock order: `mu` is a leaf; it is never held across
// a wait, and entries are torn down (tasks stopped, pipes closed) after it is
// released.
struct Inner : std::enable_shared_from_this<Inner> {
  Inner(boost::asio::any_io_executor ex, rt::Clock& c, bool acc, std::size_t max, rt::Sender<FrameBytes> ctl,
        rt::Sender<FrameBytes> dat)
      : executor(std::move(ex)), clock(c), accept(acc), max_streams(max), control_tx(std::move(ctl)),
        data_tx(std::move(dat)) {}
  ~Inner() { teardown_all(); }

  const boost::asio::any_io_executor executor;
  rt::Clock& clock;
  const bool accept;
  const std::size_t max_streams;

  mutable std::mutex mu;  // guards everything below
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> table;
  uint64_t next_serial = 1;
  bool closing = false;
  bool overflowed = false;  // the control queue was full: closed for good
  rt::Sender<FrameBytes> control_tx;  // bounded; empty once overflowed
  rt::Sender<FrameBytes> data_tx;     // copied into each send task; empty once overflowed
  // Streams an overflow removed, to be torn down once `mu` is released (reap()).
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> overflow_dead;

  std::optional<Incoming> start_stream(uint32_t id, const TargetId& target);
  void on_data(uint32_t id, std::span<const uint8_t> payload);
  void on_credit(uint32_t id, uint32_t amount);
  void on_close(uint32_t id);

  // Removes the stream and, when `send` is set, queues Reset with `code`. A
  // `serial` of 0 matches any stream with this id.
  void reset(uint32_t id, uint8_t code, bool send, uint64_t serial = 0);
  void mark_finished(uint32_t id, uint64_t serial, Side side);
  bool is_live(uint32_t id, uint64_t serial) const;
  // Queues Credit and gives it back from the buffered count, in one step so
  // that on_data never sees the count without the frame.
  bool grant_credit(uint32_t id, uint64_t serial, std::size_t amount);
  // Queues a control frame; a full queue closes the mux (see mux.h). Every
  // caller calls reap() after releasing `mu`.
  void send_control_locked(const Frame& f);
  // Tears down what an overflow removed. Called without `mu`.
  void reap();
  void teardown_all();

  Entry* find_locked(uint32_t id, uint64_t serial) const {
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    if (serial != 0 && it->second->serial != serial) return nullptr;
    return it->second.get();
  }
};

namespace {

// Stops a removed stream: its sender waiting for credit stops, its user reads
// eof and fails to write, its tasks are cancelled. Called without `mu`.
void teardown(std::unique_ptr<Entry> e) {
  if (!e) return;
  e->shared->window.close();
  e->shared->end.close();
}

std::span<const std::byte> as_bytes(const std::vector<uint8_t>& v) {
  return std::as_bytes(std::span<const uint8_t>(v));
}

// Bytes from the local user to the peer.
boost::asio::awaitable<void> send_loop(std::weak_ptr<Inner> weak, uint32_t id, uint64_t serial,
                                       std::shared_ptr<StreamShared> s, rt::Sender<FrameBytes> data_tx) {
  std::vector<std::byte> buf(kMaxPayload);
  for (;;) {
    auto got = co_await s->end.read_some(buf);
    const std::size_t n = got ? *got : 0;  // a read error counts as the end of the stream
    if (n == 0) {
      auto inner = weak.lock();
      // A reset closes the pipe after removing the entry: no Close then.
      if (!inner || !inner->is_live(id, serial)) co_return;
      inner.reset();
      const bool sent = static_cast<bool>(co_await data_tx.send(Frame{frame::Close{id}}.encode()));  // a co_await inside an if condition miscompiles on g++ 12
      if (!sent) co_return;
      if (auto again = weak.lock()) again->mark_finished(id, serial, Side::Send);
      co_return;
    }
    auto permit = co_await s->window.acquire(n);
    if (!permit) co_return;  // window closed: the stream was reset
    permit->forget();        // the peer gives these back as Credit
    {
      auto inner = weak.lock();
      if (!inner || !inner->is_live(id, serial)) co_return;  // reset meanwhile
    }
    FrameBytes f = header(FrameType::Data, id, n);
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    f.insert(f.end(), p, p + n);
    const bool sent = static_cast<bool>(co_await data_tx.send(std::move(f)));  // a co_await inside an if condition miscompiles on g++ 12
    if (!sent) co_return;
  }
}

// Bytes from the peer to the local user, returning credit as the pipe takes them.
boost::asio::awaitable<void> recv_loop(std::weak_ptr<Inner> weak, uint32_t id, uint64_t serial,
                                       std::shared_ptr<StreamShared> s, rt::Receiver<Inbound> inbound) {
  std::size_t pending = 0;
  for (;;) {
    auto item = co_await inbound.recv();
    if (!item) co_return;
    if (item->end) {
      s->end.shutdown_write();
      if (auto inner = weak.lock()) inner->mark_finished(id, serial, Side::Recv);
      co_return;
    }
    auto wrote = co_await s->end.write_all(as_bytes(item->bytes));
    if (!wrote || item->bytes.empty()) {
      // The user's end is gone.
      if (auto inner = weak.lock()) inner->reset(id, reset_code::kAbandoned, true, serial);
      co_return;
    }
    pending += item->bytes.size();
    if (pending >= kCreditStep) {
      auto inner = weak.lock();
      if (!inner || !inner->grant_credit(id, serial, pending)) co_return;
      pending = 0;
    }
  }
}

// After a clean shutdown and drop: give the peer time to close its side.
boost::asio::awaitable<void> linger(std::weak_ptr<Inner> weak, rt::Clock& clock, uint32_t id, uint64_t serial) {
  co_await rt::sleep_for(clock, kShutdownLinger);
  if (auto inner = weak.lock()) inner->reset(id, reset_code::kAbandoned, true, serial);
}

}  // namespace

void Inner::send_control_locked(const Frame& f) {
  if (overflowed) return;
  auto sent = control_tx.try_send(f.encode());
  // Closed: the owner has dropped the receiver and sends nothing any more.
  if (sent || sent.error() == rt::TrySendError::Closed) return;
  // Full: this answer cannot be queued, so no stream can be kept in step
  // with the peer.
  overflowed = true;
  closing = true;
  for (auto& [id, e] : table) overflow_dead.emplace(id, std::move(e));
  table.clear();
  // The outbox closes once the owner has taken what is queued and the send
  // tasks, stopped by reap(), have dropped their copies of the data sender.
  control_tx = {};
  data_tx = {};
}

void Inner::reap() {
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> dead;
  {
    std::lock_guard lock(mu);
    dead.swap(overflow_dead);
  }
  for (auto& [id, e] : dead) teardown(std::move(e));
}

std::optional<Incoming> Inner::start_stream(uint32_t id, const TargetId& target) {
  auto [user_end, mux_end] = rt::DuplexPipe::make(executor, kPipeCapacity);
  auto [in_tx, in_rx] = rt::Channel<Inbound>::unbounded();
  auto shared = std::make_shared<StreamShared>(std::move(mux_end));
  rt::Sender<FrameBytes> data;
  uint64_t serial = 0;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    if (closing) return std::nullopt;  // closed since on_frame looked
    if (table.size() >= max_streams || table.contains(id)) {
      send_control_locked(Frame{frame::Reset{id, reset_code::kRefused}});
      refused = true;
    } else {
      auto e = std::make_unique<Entry>();
      e->serial = serial = next_serial++;
      e->shared = shared;
      e->inbound = std::move(in_tx);
      table.emplace(id, std::move(e));
      data = data_tx;
    }
  }
  if (refused) {
    reap();
    return std::nullopt;
  }
  // Spawned outside the lock: a task may start at once and look at the table.
  std::weak_ptr<Inner> weak = weak_from_this();
  auto send = rt::spawn(executor, send_loop(weak, id, serial, shared, std::move(data)), "mux-send");
  auto recv = rt::spawn(executor, recv_loop(weak, id, serial, shared, std::move(in_rx)), "mux-recv");
  {
    std::lock_guard lock(mu);
    // A stream reset meanwhile lets its tasks go here: the handles cancel them.
    if (Entry* e = find_locked(id, serial)) {
      e->send_task = std::move(send);
      e->recv_task = std::move(recv);
    }
  }
  return Incoming(target, std::move(user_end), Guard(weak, id, serial));
}

void Inner::on_data(uint32_t id, std::span<const uint8_t> payload) {
  std::unique_ptr<Entry> dead;
  {
    std::lock_guard lock(mu);
    Entry* e = find_locked(id, 0);
    if (!e) return;
    const std::size_t n = payload.size();
    if (e->close_received || e->shared->buffered.load() + n > kWindow) {
      dead = std::move(table.extract(id).mapped());
      send_control_locked(Frame{frame::Reset{id, reset_code::kFlowControl}});
    } else {
      e->shared->buffered.fetch_add(n);
      (void)e->inbound.try_send(Inbound{std::vector<uint8_t>(payload.begin(), payload.end()), false});
    }
  }
  teardown(std::move(dead));
  reap();
}

void Inner::on_credit(uint32_t id, uint32_t amount) {
  std::unique_ptr<Entry> dead;
  {
    std::lock_guard lock(mu);
    Entry* e = find_locked(id, 0);
    if (!e) return;
    if (amount > kWindow || e->shared->window.available() + amount > kWindow) {
      dead = std::move(table.extract(id).mapped());
      send_control_locked(Frame{frame::Reset{id, reset_code::kFlowControl}});
    } else {
      e->shared->window.add_permits(amount);
    }
  }
  teardown(std::move(dead));
  reap();
}

void Inner::on_close(uint32_t id) {
  std::lock_guard lock(mu);
  Entry* e = find_locked(id, 0);
  if (!e || e->close_received) return;
  e->close_received = true;
  (void)e->inbound.try_send(Inbound{{}, true});
}

void Inner::reset(uint32_t id, uint8_t code, bool send, uint64_t serial) {
  std::unique_ptr<Entry> dead;
  {
    std::lock_guard lock(mu);
    if (!find_locked(id, serial)) return;
    dead = std::move(table.extract(id).mapped());
    if (send) send_control_locked(Frame{frame::Reset{id, code}});
  }
  teardown(std::move(dead));
  reap();
}

void Inner::mark_finished(uint32_t id, uint64_t serial, Side side) {
  std::unique_ptr<Entry> done;
  {
    std::lock_guard lock(mu);
    Entry* e = find_locked(id, serial);
    if (!e) return;
    (side == Side::Send ? e->send_finished : e->recv_finished) = true;
    if (!(e->send_finished && e->recv_finished)) return;
    done = std::move(table.extract(id).mapped());
  }
  // Both loops have ended; nothing is left to stop.
  done->send_task.detach();
  done->recv_task.detach();
}

bool Inner::is_live(uint32_t id, uint64_t serial) const {
  std::lock_guard lock(mu);
  return find_locked(id, serial) != nullptr;
}

bool Inner::grant_credit(uint32_t id, uint64_t serial, std::size_t amount) {
  bool live = false;
  {
    std::lock_guard lock(mu);
    Entry* e = find_locked(id, serial);
    if (!e) return false;
    e->shared->buffered.fetch_sub(amount);
    send_control_locked(Frame{frame::Credit{id, static_cast<uint32_t>(amount)}});
    live = !overflowed;
  }
  reap();
  return live;
}

void Inner::teardown_all() {
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> all;
  {
    std::lock_guard lock(mu);
    all.swap(table);
    all.merge(overflow_dead);
  }
  for (auto& [id, e] : all) teardown(std::move(e));
}

}  // namespace internal

// ---- Guard, Incoming, Stream ----

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    drop();
    mux_ = std::move(o.mux_);
    o.mux_.reset();
    id_ = o.id_;
    serial_ = o.serial_;
    code_ = o.code_;
    shut_down_ = o.shut_down_;
  }
  return *this;
}

void Guard::drop() {
  std::weak_ptr<internal::Inner> weak = std::move(mux_);
  mux_.reset();
  auto inner = weak.lock();
  if (!inner) return;
  if (!shut_down_) {
    inner->reset(id_, code_, true, serial_);
    return;
  }
  if (!inner->is_live(id_, serial_)) return;
  rt::spawn(inner->executor, internal::linger(weak, inner->clock, id_, serial_), "mux-linger").detach();
}

Stream Incoming::accept() && {
  if (auto inner = guard_.mux_.lock()) {
    {
      std::lock_guard lock(inner->mu);
      inner->send_control_locked(Frame{frame::Accept{guard_.id()}});
    }
    inner->reap();
  }
  return Stream(std::move(pipe_), std::move(guard_));
}

void Incoming::refuse(uint8_t code) && {
  Guard g = std::move(guard_);
  g.set_code(code);
}

// ---- Mux ----

std::pair<Mux, Outbox> Mux::create(boost::asio::any_io_executor executor, rt::Clock& clock, bool accept,
                                   std::size_t max_streams) {
  auto [ctl_tx, ctl_rx] = rt::Channel<FrameBytes>::bounded(kControlQueueFrames);
  auto [dat_tx, dat_rx] = rt::Channel<FrameBytes>::bounded(kDataQueueFrames);
  auto inner = std::make_shared<internal::Inner>(std::move(executor), clock, accept, max_streams, std::move(ctl_tx),
                                                 std::move(dat_tx));
  return {Mux(std::move(inner)), Outbox{std::move(ctl_rx), std::move(dat_rx)}};
}

Mux::~Mux() {
  if (inner_) inner_->teardown_all();
}

std::optional<Incoming> Mux::on_frame(std::span<const uint8_t> bytes) {
  auto f = Frame::decode(bytes);
  if (!f) return std::nullopt;
  auto& in = *inner_;
  return std::visit(
      [&](const auto& fr) -> std::optional<Incoming> {
        using F = std::decay_t<decltype(fr)>;
        if constexpr (std::is_same_v<F, frame::Open>) {
          {
            std::lock_guard lock(in.mu);
            if (!in.accept || in.closing) return std::nullopt;
          }
          return in.start_stream(fr.stream, fr.target);
        } else if constexpr (std::is_same_v<F, frame::Data>) {
          in.on_data(fr.stream, fr.payload);
        } else if constexpr (std::is_same_v<F, frame::Credit>) {
          in.on_credit(fr.stream, fr.amount);
        } else if constexpr (std::is_same_v<F, frame::Close>) {
          in.on_close(fr.stream);
        } else if constexpr (std::is_same_v<F, frame::Reset>) {
          in.reset(fr.stream, fr.code, false);
        }
        // Accept: this side never opens streams, so nothing waits for one.
        return std::nullopt;
      },
      f->v);
}

void Mux::close() {
  {
    std::lock_guard lock(inner_->mu);
    inner_->closing = true;
  }
  inner_->teardown_all();
}

bool Mux::overflowed() const {
  std::lock_guard lock(inner_->mu);
  return inner_->overflowed;
}

std::size_t Mux::stream_count() const {
  std::lock_guard lock(inner_->mu);
  return inner_->table.size();
}

}  // namespace quillory_proto::tunnel::mux
