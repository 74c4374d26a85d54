#include "desktop_helper/unix/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillory_desktop_helper::unix {

namespace {

constexpr std::size_t kLengthBytes = 4;

timeval to_timeval(std::chrono::milliseconds d) {
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  // A zero time-out would mean "wait forever" to the kernel.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

std::expected<void, IoError> set_timeout(const Stream& s, int option, std::chrono::milliseconds d) {
  const timeval tv = to_timeval(d);
  if (::setsockopt(s.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::last_os());
  return {};
}

std::expected<void, IoError> write_all(const Stream& s, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(s.get(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The reads of one frame, all of them by one deadline, so a peer that sends
// a byte now and then cannot stretch a frame. The socket's read time-out is
// the frame's whole time at the first read; a later read takes what has
// already come without waiting and, only when nothing has, waits for what is
// left of the time.
class FrameReads {
 public:
  FrameReads(const Stream& s, std::chrono::milliseconds timeout)
      : s_(s), deadline_(std::chrono::steady_clock::now() + timeout), timeout_(timeout) {}

  std::expected<void, IoError> start() { return set_timeout(s_, SO_RCVTIMEO, timeout_); }

  // Reads exactly `size` bytes.
  std::expected<void, IoError> read_exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = first_ ? ::recv(s_.get(), data, size, 0) : ::recv(s_.get(), data, size, MSG_DONTWAIT);
      if (n < 0 && !first_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(IoError::os(EAGAIN));  // as a read that timed out
        if (auto r = set_timeout(s_, SO_RCVTIMEO, left); !r) return r;
        n = ::recv(s_.get(), data, size, 0);
      }
      first_ = false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os());
      }
      if (n == 0) return std::unexpected(IoError::make(ErrorKind::UnexpectedEof, kEndOfStream));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  const Stream& s_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::chrono::milliseconds timeout_;
  bool first_ = true;  // the socket's time-out is still the whole of the frame's
};

IoError json_error(const quillory_base::json::Error& e) {
  const bool truncated = e.message.starts_with("EOF while parsing");
  return IoError::make(truncated ? ErrorKind::UnexpectedEof : ErrorKind::InvalidData, e.to_string());
}

template <class M>
auto parse(std::string_view text) {
  if constexpr (std::is_same_v<M, protocol::Request>) {
    return protocol::read_request(text);
  } else {
    return protocol::read_reply(text);
  }
}

}  // namespace

std::expected<void, IoError> set_read_timeout(const Stream& s, std::chrono::milliseconds d) {
  return set_timeout(s, SO_RCVTIMEO, d);
}

std::expected<void, IoError> set_write_timeout(const Stream& s, std::chrono::milliseconds d) {
  return set_timeout(s, SO_SNDTIMEO, d);
}

std::expected<Stream, IoError> connect(const std::filesystem::path& path) {
  const std::string& p = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(IoError::os(ENAMETOOLONG));
  std::memcpy(addr.sun_path, p.data(), p.size());
  Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(IoError::last_os());
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os());
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(IoError::last_os());
  if (cred.uid != 0) return std::unexpected(IoError::make(ErrorKind::PermissionDenied, kNotRoot));
  if (auto r = set_write_timeout(s, kWriteTimeout); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, IoError> send_text(const Stream& s, std::string_view json) {
  if (json.empty() || json.size() > protocol::kMaxFrame)
    return std::unexpected(IoError::make(ErrorKind::InvalidData, kFrameSize));
  std::string frame(kLengthBytes + json.size(), '\0');
  const std::uint32_t length = static_cast<std::uint32_t>(json.size());
  std::memcpy(frame.data(), &length, kLengthBytes);  // host byte order
  std::memcpy(frame.data() + kLengthBytes, json.data(), json.size());
  return write_all(s, reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
}

std::expected<void, IoError> send(const Stream& s, const protocol::Request& m) {
  return send_text(s, protocol::write(m));
}

std::expected<void, IoError> send(const Stream& s, const protocol::Reply& m) {
  return send_text(s, protocol::write(m));
}

template <class M>
std::expected<M, IoError> recv(const Stream& s, std::chrono::milliseconds timeout) {
  FrameReads reads(s, timeout);
  if (auto r = reads.start(); !r) return std::unexpected(r.error());
  std::uint8_t head[kLengthBytes];
  if (auto r = reads.read_exact(head, kLengthBytes); !r) return std::unexpected(r.error());
  std::uint32_t length = 0;
  std::memcpy(&length, head, kLengthBytes);
  if (length == 0 || length > protocol::kMaxFrame)
    return std::unexpected(IoError::make(ErrorKind::InvalidData, kFrameSize));
  std::array<std::uint8_t, protocol::kMaxFrame> buf{};
  if (auto r = reads.read_exact(buf.data(), length); !r) return std::unexpected(r.error());
  auto m = parse<M>(std::string_view(reinterpret_cast<const char*>(buf.data()), length));
  if (!m) return std::unexpected(json_error(m.error()));
  return std::move(*m);
}

template std::expected<protocol::Request, IoError> recv<protocol::Request>(const Stream&, std::chrono::milliseconds);
template std::expected<protocol::Reply, IoError> recv<protocol::Reply>(const Stream&, std::chrono::milliseconds);

}  // namespace quillory_desktop_helper::unix
