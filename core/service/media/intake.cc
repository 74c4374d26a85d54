#include "core/service/media/intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>
#include <system_error>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_core::service::media::intake {
namespace {

using quillory_base::sys::last_error;

bool is_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// Sends `p`, waiting for space while the channel is full. False once the
// receiver is gone or `stop` is requested.
class BlockingSender {
 public:
  BlockingSender(rt::Sender<Packet> tx, std::stop_token stop) : tx_(std::move(tx)), stop_(std::move(stop)) {}

  bool send(Packet p) {
    auto fast = tx_.try_send(std::move(p));
    if (fast) return true;
    if (fast.error() == rt::TrySendError::Closed) return false;
    return wait_send(std::move(p));
  }
  bool receiver_gone() const { return tx_.is_closed(); }

 private:
  bool wait_send(Packet p) {
    if (stop_.stop_requested()) return false;
    bool ok = false;
    auto work = asio::make_work_guard(ioc_);
    auto done = [&ok, &work](std::exception_ptr e, std::expected<void, rt::SendError> r) {
      ok = !e && r.has_value();
      work.reset();
    };
    asio::co_spawn(ioc_, tx_.send(std::move(p)), asio::bind_cancellation_slot(cancel_.slot(), done));
    {
      // A stop cancels the waiting send on this thread, the one running ioc_.
      std::stop_callback on_stop(stop_, [this] {
        asio::post(ioc_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
      });
      ioc_.run();
    }
    ioc_.restart();
    return ok;
  }

  rt::Sender<Packet> tx_;
  std::stop_token stop_;
  asio::io_context ioc_{1};
  asio::cancellation_signal cancel_;  // emitted on ioc_ only
};

void run_intake(Socket socket, rt::Sender<Packet> sender, std::stop_token stop) {
  BlockingSender tx(std::move(sender), stop);
  // A stop wakes a blocked read at once (it then returns 0 bytes from no
  // sender) instead of after the read time-out.
  std::stop_callback wake(stop, [fd = socket.fd()] { (void)::shutdown(fd, SHUT_RD); });
  SourceLatch filter;
  std::vector<std::uint8_t> buf(kReadBuffer);
  while (!stop.stop_requested()) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) {
      if (from_len != sizeof from || from.sin_family != AF_INET || !filter.accept(socket.fd(), from)) continue;
      if (!tx.send(Packet(buf.begin(), buf.begin() + n))) break;
      continue;
    }
    const int err = errno;
    if (tx.receiver_gone()) break;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
    std::this_thread::sleep_for(kErrorPause);
  }
}

}  // namespace

bool SourceLatch::accept(int fd, const sockaddr_in& from) {
  if (pinned_) return from.sin_addr.s_addr == source_.sin_addr.s_addr && from.sin_port == source_.sin_port;
  if (!is_loopback(from)) return false;
  pinned_ = true;
  source_ = from;
  // Let the kernel drop other senders from now on; the check above covers
  // what is already queued.
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&source_), sizeof source_);
  return true;
}

void SourceLatch::rearm(int fd) {
  pinned_ = false;
  source_ = {};
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0;
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspec, sizeof unspec);
  // Dissolving the connection also gives up a port the system chose at bind
  // time; the senders know the socket by that port, so it is taken back.
  sockaddr_in now{};
  socklen_t now_len = sizeof now;
  if (named && ::getsockname(fd, reinterpret_cast<sockaddr*>(&now), &now_len) == 0 && now.sin_port != own.sin_port)
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own);
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<BoundIntake, std::error_code> bind_packet_intake(int recv_buffer, std::optional<int> send_buffer) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(last_error());
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  if (send_buffer) (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &*send_buffer, sizeof *send_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(last_error());
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  return BoundIntake{std::move(sock), ntohs(addr.sin_port)};
}

std::expected<rt::Receiver<Packet>, std::error_code> IntakeThreads::spawn(Socket socket, std::size_t capacity,
                                                                         std::string_view name) {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(kReadTimeout).count());
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  auto [tx, rx] = rt::Channel<Packet>::bounded(capacity == 0 ? 1 : capacity);
  // The thread's function must be copyable; the socket and sender are not.
  auto sock = std::make_shared<Socket>(std::move(socket));
  auto sender = std::make_shared<rt::Sender<Packet>>(std::move(tx));
  try {
    threads_.start(name, [sock, sender](std::stop_token stop) { run_intake(std::move(*sock), std::move(*sender), stop); });
  } catch (const std::system_error& e) {
    // The function (and with it the sender) is gone: the channel is closed.
    return std::unexpected(e.code());
  }
  return std::move(rx);
}

std::expected<rt::Receiver<Packet>, std::error_code> spawn_packet_intake(Socket socket, std::size_t capacity,
                                                                        std::string_view name) {
  static IntakeThreads threads;  // ends the threads still running at exit
  return threads.spawn(std::move(socket), capacity, name);
}

}  // namespace quillory_core::service::media::intake
