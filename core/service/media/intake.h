#pragma once

// The receiving end of a local encoder's RTP stream: a UDP socket on
// 127.0.0.1 and a named thread that turns each datagram into an owned byte
// string and hands it to the forwarder task through a bounded channel.
//
//   auto bound = intake::bind_packet_intake(4 << 20, 4 << 20);   // port for the encoder
//   auto rx = intake::spawn_packet_intake(std::move(bound->socket), 4096, "quillory-video-intake");
//   while (auto pkt = co_await rx->recv()) forward(std::move(*pkt));
//
// Only the encoder that feeds the socket is heard: the first datagram from a
// loopback address pins that source (address and port), and datagrams from
// any other source are dropped, so another local user cannot inject packets
// into the stream. The thread ends (closing the socket) within one read
// time-out of the receiver being dropped, and at once when its owner
// (IntakeThreads) is destroyed.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/rt/channel.h"
#include "base/rt/thread.h"

namespace quillory_core::service::media::intake {

using Packet = std::vector<std::uint8_t>;

// The receive buffer the application's forwarders ask for (also for sending).
inline constexpr int kForwarderSocketBuffer = 4 * 1024 * 1024;
// How long a read waits before the thread checks for a dropped receiver.
inline constexpr std::chrono::milliseconds kReadTimeout{500};
// Datagrams longer than this are cut to it.
inline constexpr std::size_t kReadBuffer = 2048;
// Pause after an unexpected socket error, so a failing socket cannot spin.
inline constexpr std::chrono::milliseconds kErrorPause{5};

// An owned UDP socket descriptor; closes on drop.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// The source an intake listens to: the first datagram from a loopback
// address pins its sender (address and port); later datagrams count only from
// that sender. Pinning also connects the socket to it, so the kernel drops
// other senders from then on. One per socket; not thread-safe.
//
// A socket whose sender is replaced (a restarted encoder) re-arms the latch
// once the old sender is gone: the next loopback sender is pinned in its place.
class SourceLatch {
 public:
  // True when the datagram from `from` on socket `fd` belongs to the stream.
  bool accept(int fd, const sockaddr_in& from);
  // Forgets the pinned sender and dissolves the socket's connection to it;
  // the socket keeps its local address and port.
  // Datagrams already queued on `fd` stay queued: the caller drains them when
  // they must not pin the next sender.
  void rearm(int fd);
  bool pinned() const { return pinned_; }

 private:
  bool pinned_ = false;
  sockaddr_in source_{};
};

struct BoundIntake {
  Socket socket;
  std::uint16_t port = 0;
};

// An IPv4 UDP socket bound to 127.0.0.1 on a port the system picks, with the
// receive (and, when given, send) buffer size set before binding; a refused
// buffer size is ignored. Returns the system error of socket creation, bind
// or address lookup (the socket is then closed).
std::expected<BoundIntake, std::error_code> bind_packet_intake(int recv_buffer,
                                                               std::optional<int> send_buffer = std::nullopt);

// The owner of intake threads. Each thread it starts runs until its receiver
// is dropped or this owner is destroyed; the destructor stops every thread
// still running, whether it waits in a read or for channel space, and joins
// them. spawn() may be called from any thread, not
// while the destructor runs.
class IntakeThreads {
 public:
  IntakeThreads() = default;
  ~IntakeThreads() = default;
  IntakeThreads(const IntakeThreads&) = delete;
  IntakeThreads& operator=(const IntakeThreads&) = delete;

  // Starts the intake thread `name` (the OS keeps 15 bytes of it) on `socket`
  // and returns the receiving end of a channel of `capacity` packets (at
  // least 1). The thread sends each datagram (cut to 2048 bytes) as a packet
  // of its exact length, waiting while the channel is full. Errors: the read
  // time-out cannot be set (the socket is closed), or the thread cannot start.
  std::expected<quillory_base::rt::Receiver<Packet>, std::error_code> spawn(Socket socket, std::size_t capacity,
                                                                           std::string_view name);
  // Threads that have not ended yet.
  std::size_t running() const { return threads_.running(); }

 private:
  quillory_base::rt::ThreadSet threads_;
};

// IntakeThreads::spawn on the process's owner, so the thread outlives this
// call (it serves the receiver); that owner is destroyed at exit, ending the
// threads still running. Not to be called once exit has begun.
std::expected<quillory_base::rt::Receiver<Packet>, std::error_code> spawn_packet_intake(Socket socket,
                                                                                       std::size_t capacity,
                                                                                       std::string_view name);

}  // namespace quillory_core::service::media::intake
