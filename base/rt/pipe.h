#pragma once

// An in-memory duplex byte stream: two connected ends, each reading what the
// other writes, through a bounded buffer per direction (a writer waits for
// space: back-pressure). Stands in for a TCP stream in tests: an end models
// Asio's AsyncReadStream and AsyncWriteStream, so boost::asio::async_read /
// async_write / Beast accept it, and it has coroutine helpers.
//
//   auto [a, b] = rt::DuplexPipe::make(co_await boost::asio::this_coro::executor);
//   co_await a.write_all(bytes);                  // std::expected<void, error_code>
//   a.shutdown_write();                           // b reads EOF after the data
//   auto n = co_await b.read_some(buf);           // std::expected<size_t, error_code>
//
// Errors mirror a socket: reading after the peer's shutdown_write()/close()
// and the data gives boost::asio::error::eof; writing after the peer closed
// (or after our shutdown_write()) gives broken_pipe; an operation pending on
// an end that is close()d completes with operation_aborted, and later ones on
// it with bad_descriptor. Operations are cancellable (per-operation
// cancellation slots, so task cancellation wakes them). One read and one write
// may be pending per end at a time. Destroying an end closes it.
// Thread-safety: the two ends may be used from different threads; one end
// by one task at a time.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace quillory_base::rt {

namespace internal {
struct PipeState;
using PipeHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
// `ex` is where the handler completes (its associated executor).
void pipe_start_read(const std::shared_ptr<PipeState>& st, int side, boost::asio::mutable_buffer buf,
                     PipeHandler handler, boost::asio::any_io_executor ex);
void pipe_start_write(const std::shared_ptr<PipeState>& st, int side, boost::asio::const_buffer buf,
                      PipeHandler handler, boost::asio::any_io_executor ex);

// Starts a read of an end into `b` (a mutable_buffer) or a write from it (a
// const_buffer); the handler completes on its own executor when it has one,
// else on `ex`.
template <class Token, class Buffer>
auto pipe_async_some(std::shared_ptr<PipeState> st, int side, boost::asio::any_io_executor ex, Buffer b,
                     Token& token) {
  static_assert(std::is_same_v<Buffer, boost::asio::mutable_buffer> || std::is_same_v<Buffer, boost::asio::const_buffer>,
                "a read takes a mutable_buffer and a write a const_buffer, nothing derived from them");
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [st = std::move(st), side, ex = std::move(ex)](auto handler, Buffer b) {
        boost::asio::any_io_executor hex = boost::asio::get_associated_executor(handler, ex);
        if constexpr (std::is_same_v<Buffer, boost::asio::mutable_buffer>) {
          pipe_start_read(st, side, b, PipeHandler(std::move(handler)), std::move(hex));
        } else {
          pipe_start_write(st, side, b, PipeHandler(std::move(handler)), std::move(hex));
        }
      },
      token, b);
}

template <class Buffers, class Buffer>
Buffer first_nonempty(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer();
}
}  // namespace internal

class PipeStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  PipeStream() = default;
  PipeStream(PipeStream&&) noexcept = default;
  PipeStream& operator=(PipeStream&& other) noexcept;
  ~PipeStream();

  // The executor given at creation; completions run on the handler's own
  // executor when it has one (a task's strand), else on this one.
  executor_type get_executor() const { return executor_; }

  // Reads at least one byte into the first non-empty buffer, waiting for data.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return internal::pipe_async_some<Token>(
        state_, side_, executor_, internal::first_nonempty<MutableBufferSequence, boost::asio::mutable_buffer>(buffers),
        token);
  }

  // Writes at least one byte from the first non-empty buffer, waiting for space.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return internal::pipe_async_some<Token>(
        state_, side_, executor_, internal::first_nonempty<ConstBufferSequence, boost::asio::const_buffer>(buffers),
        token);
  }

  // Reads 1..buf.size() bytes (0 only for an empty buf); eof once the peer
  // has finished writing and everything has been read.
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(std::span<std::byte> buf);

  // Fills `buf` completely; eof if the stream ends first.
  boost::asio::awaitable<std::expected<void, boost::system::error_code>> read_exact(std::span<std::byte> buf);

  // Writes all of `data`, waiting for space as needed.
  boost::asio::awaitable<std::expected<void, boost::system::error_code>> write_all(std::span<const std::byte> data);

  // Ends our writing direction: the peer reads eof after the buffered data.
  void shutdown_write();

  // Closes this end in both directions: pending operations on it complete
  // with operation_aborted, the peer reads eof after buffered data, the
  // peer's writes fail with broken_pipe. Idempotent.
  void close();

  // False for a default-constructed or moved-from end, and after close().
  bool is_open() const;

  // Bytes written by the peer and not yet read by us.
  std::size_t available() const;

 private:
  friend struct DuplexPipe;
  PipeStream(executor_type ex, std::shared_ptr<internal::PipeState> st, int side)
      : executor_(std::move(ex)), state_(std::move(st)), side_(side) {}

  executor_type executor_;
  std::shared_ptr<internal::PipeState> state_;
  int side_ = 0;
};

struct DuplexPipe {
  // Bytes buffered per direction by default: a few frames' worth, small
  // enough that tests reach back-pressure quickly.
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // Two connected ends. `capacity` (at least 1) bounds the bytes in flight
  // per direction.
  static std::pair<PipeStream, PipeStream> make(boost::asio::any_io_executor ex,
                                                std::size_t capacity = kDefaultCapacity);
};

}  // namespace quillory_base::rt
