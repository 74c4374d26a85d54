#include "base/rt/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include "base/short_names.h"

namespace quillory_base::rt {

using boost::system::error_code;

namespace internal {

// One pending read or write of an end.
struct PendingIo {
  bool active = false;
  std::uint64_t id = 0;
  PipeHandler handler;
  asio::any_io_executor ex;  // where handler completes
  asio::mutable_buffer read_into;
  asio::const_buffer write_from;
};

// Bytes flowing from one end to the other, in a ring of fixed capacity.
struct Direction {
  explicit Direction(std::size_t cap) : ring(cap) {}
  std::vector<std::byte> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool write_closed = false;  // writer shut down or closed: eof after the data
  bool read_closed = false;   // reader closed: writes fail
  PendingIo reader;
  PendingIo writer;

  std::size_t space() const { return ring.size() - size; }

  std::size_t push(const std::byte* p, std::size_t n) {
    n = std::min(n, space());
    const std::size_t cap = ring.size();
    const std::size_t tail = (head + size) % cap;
    const std::size_t first = std::min(n, cap - tail);  // up to the end of the ring, then from its start
    std::memcpy(ring.data() + tail, p, first);
    std::memcpy(ring.data(), p + first, n - first);
    size += n;
    return n;
  }
  std::size_t pop(std::byte* p, std::size_t n) {
    n = std::min(n, size);
    const std::size_t cap = ring.size();
    const std::size_t first = std::min(n, cap - head);
    std::memcpy(p, ring.data() + head, first);
    std::memcpy(p + first, ring.data(), n - first);
    head = (head + n) % cap;
    size -= n;
    return n;
  }
};

struct Completion {
  asio::any_io_executor ex;
  PipeHandler handler;
  error_code ec;
  std::size_t n;
};

struct PipeState {
  PipeState(asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), dir{Direction(cap), Direction(cap)} {}
  asio::any_io_executor ex;  // for handlers without an executor of their own
  std::mutex mu;             // guards everything below
  Direction dir[2];          // dir[s]: bytes written by end s, read by end 1 - s
  bool end_closed[2] = {false, false};
  std::uint64_t next_id = 1;
};

namespace {

using Completions = std::vector<Completion>;

void finish_op(PendingIo& op, error_code ec, std::size_t n, Completions& out) {
  op.active = false;
  out.push_back({std::move(op.ex), std::move(op.handler), ec, n});
}

// Posts completions after the lock is released, on each handler's executor.
void deliver(Completions& out) {
  for (auto& c : out) {
    asio::post(c.ex, [h = std::move(c.handler), ec = c.ec, n = c.n]() mutable { std::move(h)(ec, n); });
  }
  out.clear();
}

// Moves buffered bytes to a waiting reader, and waiting writer bytes into
// freed space, as far as possible. Holds mu.
void serve(Direction& d, Completions& out) {
  if (d.reader.active && d.size > 0) {
    auto& b = d.reader.read_into;
    finish_op(d.reader, {}, d.pop(static_cast<std::byte*>(b.data()), b.size()), out);
  }
  if (d.writer.active && d.space() > 0) {
    auto& b = d.writer.write_from;
    finish_op(d.writer, {}, d.push(static_cast<const std::byte*>(b.data()), b.size()), out);
  }
  if (d.reader.active && d.size > 0) {
    auto& b = d.reader.read_into;
    finish_op(d.reader, {}, d.pop(static_cast<std::byte*>(b.data()), b.size()), out);
  }
  if (d.reader.active && d.size == 0 && d.write_closed) finish_op(d.reader, asio::error::eof, 0, out);
}

void pend(const std::shared_ptr<PipeState>& st, Direction& d, bool is_read, PendingIo& op, PipeHandler h,
          asio::any_io_executor ex) {
  auto slot = asio::get_associated_cancellation_slot(h);
  op.active = true;
  op.ex = std::move(ex);
  op.id = st->next_id++;
  op.handler.swap(h);  // not operator=: in Boost 1.81 it recurses
  if (!slot.is_connected()) return;
  const std::size_t dir_index = static_cast<std::size_t>(&d - st->dir);
  slot.assign([weak = std::weak_ptr<PipeState>(st), dir_index, is_read, id = op.id](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto st = weak.lock();
    if (!st) return;
    Completions out;
    {
      std::lock_guard lock(st->mu);
      auto& d = st->dir[dir_index];
      PendingIo& op = is_read ? d.reader : d.writer;
      if (op.active && op.id == id) finish_op(op, asio::error::operation_aborted, 0, out);
    }
    deliver(out);
  });
}

}  // namespace

void pipe_start_read(const std::shared_ptr<PipeState>& st, int side, asio::mutable_buffer buf, PipeHandler h,
                     asio::any_io_executor ex) {
  Completions out;
  {
    std::lock_guard lock(st->mu);
    Direction& d = st->dir[1 - side];
    if (st->end_closed[side]) {
      out.push_back({ex, std::move(h), asio::error::bad_descriptor, 0});
    } else if (buf.size() == 0) {
      out.push_back({ex, std::move(h), {}, 0});
    } else if (d.reader.active) {
      out.push_back({ex, std::move(h), asio::error::in_progress, 0});
    } else if (d.size > 0) {
      const std::size_t n = d.pop(static_cast<std::byte*>(buf.data()), buf.size());
      out.push_back({ex, std::move(h), {}, n});
      serve(d, out);
    } else if (d.write_closed) {
      out.push_back({ex, std::move(h), asio::error::eof, 0});
    } else {
      d.reader.read_into = buf;
      pend(st, d, true, d.reader, std::move(h), std::move(ex));
    }
  }
  deliver(out);
}

void pipe_start_write(const std::shared_ptr<PipeState>& st, int side, asio::const_buffer buf, PipeHandler h,
                      asio::any_io_executor ex) {
  Completions out;
  {
    std::lock_guard lock(st->mu);
    Direction& d = st->dir[side];
    if (st->end_closed[side]) {
      out.push_back({ex, std::move(h), asio::error::bad_descriptor, 0});
    } else if (d.write_closed || d.read_closed) {
      out.push_back({ex, std::move(h), asio::error::broken_pipe, 0});
    } else if (buf.size() == 0) {
      out.push_back({ex, std::move(h), {}, 0});
    } else if (d.writer.active) {
      out.push_back({ex, std::move(h), asio::error::in_progress, 0});
    } else if (d.space() > 0) {
      const std::size_t n = d.push(static_cast<const std::byte*>(buf.data()), buf.size());
      out.push_back({ex, std::move(h), {}, n});
      serve(d, out);
    } else {
      d.writer.write_from = buf;
      pend(st, d, false, d.writer, std::move(h), std::move(ex));
    }
  }
  deliver(out);
}

namespace {

void shutdown_write_locked(PipeState& st, int side, Completions& out) {
  Direction& d = st.dir[side];
  d.write_closed = true;
  if (d.writer.active) finish_op(d.writer, asio::error::operation_aborted, 0, out);
  serve(d, out);
}

void close_locked(PipeState& st, int side, Completions& out) {
  if (st.end_closed[side]) return;
  st.end_closed[side] = true;
  shutdown_write_locked(st, side, out);
  Direction& in = st.dir[1 - side];
  in.read_closed = true;
  in.size = 0;
  if (in.reader.active) finish_op(in.reader, asio::error::operation_aborted, 0, out);
  if (in.writer.active) finish_op(in.writer, asio::error::broken_pipe, 0, out);
}

// Throws operation_aborted if the awaiting task has been cancelled, so a
// cancelled task unwinds here as it does at every other wait; other errors
// are returned as values.
asio::awaitable<void> throw_if_cancelled(error_code ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(ec, "pipe");
}

}  // namespace
}  // namespace internal

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    close();
    executor_ = std::move(other.executor_);
    state_ = std::move(other.state_);
    side_ = other.side_;
  }
  return *this;
}

PipeStream::~PipeStream() { close(); }

namespace {

// The operations on a handle's shared state (not null), so coroutine frames
// do not depend on the PipeStream object staying where it is.
template <class Buffer, class Token>
auto some_on(const std::shared_ptr<internal::PipeState>& st, int side, Buffer b, Token&& token) {
  return internal::pipe_async_some<Token>(st, side, st->ex, b, token);
}

asio::awaitable<std::expected<std::size_t, error_code>> read_some_on(std::shared_ptr<internal::PipeState> st,
                                                                      int side, std::span<std::byte> buf) {
  if (!st) co_return std::unexpected(error_code(asio::error::bad_descriptor));
  auto [ec, n] = co_await some_on(st, side, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  co_await internal::throw_if_cancelled(ec);
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

}  // namespace

asio::awaitable<std::expected<std::size_t, error_code>> PipeStream::read_some(std::span<std::byte> buf) {
  return read_some_on(state_, side_, buf);
}

asio::awaitable<std::expected<void, error_code>> PipeStream::read_exact(std::span<std::byte> buf) {
  return [](std::shared_ptr<internal::PipeState> st, int side,
            std::span<std::byte> buf) -> asio::awaitable<std::expected<void, error_code>> {
    while (!buf.empty()) {
      auto n = co_await read_some_on(st, side, buf);
      if (!n) co_return std::unexpected(n.error());
      buf = buf.subspan(*n);
    }
    co_return std::expected<void, error_code>{};
  }(state_, side_, buf);
}

asio::awaitable<std::expected<void, error_code>> PipeStream::write_all(std::span<const std::byte> data) {
  return [](std::shared_ptr<internal::PipeState> st, int side,
            std::span<const std::byte> data) -> asio::awaitable<std::expected<void, error_code>> {
    if (!st) co_return std::unexpected(error_code(asio::error::bad_descriptor));
    while (!data.empty()) {
      auto [ec, n] =
          co_await some_on(st, side, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
      co_await internal::throw_if_cancelled(ec);
      if (ec) co_return std::unexpected(ec);
      data = data.subspan(n);
    }
    co_return std::expected<void, error_code>{};
  }(state_, side_, data);
}

void PipeStream::shutdown_write() {
  if (!state_) return;
  internal::Completions out;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->end_closed[side_]) internal::shutdown_write_locked(*state_, side_, out);
  }
  internal::deliver(out);
}

void PipeStream::close() {
  if (!state_) return;
  internal::Completions out;
  {
    std::lock_guard lock(state_->mu);
    internal::close_locked(*state_, side_, out);
  }
  internal::deliver(out);
}

bool PipeStream::is_open() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->end_closed[side_];
}

std::size_t PipeStream::available() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->dir[1 - side_].size;
}

std::pair<PipeStream, PipeStream> DuplexPipe::make(asio::any_io_executor ex, std::size_t capacity) {
  auto st = std::make_shared<internal::PipeState>(ex, capacity == 0 ? 1 : capacity);
  return {PipeStream(ex, st, 0), PipeStream(ex, st, 1)};
}

}  // namespace quillory_base::rt
