#include "core/forward/tcp_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/short_names.h"

namespace quillory_core::forward {

using asio::ip::tcp;

namespace {

class TcpIo final : public Io {
 public:
  TcpIo(tcp::socket reading, tcp::socket writing) : reading_(std::move(reading)), writing_(std::move(writing)) {}

  asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    const std::size_t n =
        co_await reading_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
  }

  asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    const std::size_t n = co_await writing_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
  }

  void shutdown_write() override {
    if (aborted_.load()) return;  // the peer is to see the reset, not an end
    boost::system::error_code ignored;
    writing_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A zero linger time makes the last close send a reset. Only the socket
  // option changes, so the tasks' reads and writes may still be running.
  void abort() override {
    aborted_.store(true);
    const ::linger now{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(reading_.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }

 private:
  tcp::socket reading_;
  tcp::socket writing_;  // a duplicate descriptor of the same connection
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::unique_ptr<Io> tcp_io(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  const tcp::endpoint local = socket.local_endpoint(ec);
  tcp::socket writing(socket.get_executor());
  if (!ec) writing.assign(local.protocol(), copy, ec);
  if (ec) {
    ::close(copy);
    return nullptr;
  }
  return std::make_unique<TcpIo>(std::move(socket), std::move(writing));
}

}  // namespace quillory_core::forward
