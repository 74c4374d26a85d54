#include "app/viewer/native_view/ipc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory::native_view::ipc {
namespace {

proc::Fd connect_unix(const std::filesystem::path& path) {
  const std::string& p = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof addr.sun_path) return proc::Fd();
  std::memcpy(addr.sun_path, p.data(), p.size());
  proc::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return proc::Fd();
  return fd;
}

bool set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kIpcTimeout).count();
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<json::Value> property_value(const std::filesystem::path& socket, std::string_view name) {
  proc::Fd fd = connect_unix(socket);
  if (!fd || !set_timeouts(fd.get())) return std::nullopt;
  json::Value request = {{"command", json::Value::array({"get_property", std::string(name)})}};
  if (!write_all(fd.get(), request.dump() + "\n")) return std::nullopt;
  proc::LineReader lines(std::move(fd), kMaxAnswer);
  auto line = lines.next_line();
  if (!line || !*line) return std::nullopt;
  auto parsed = json::parse(**line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("data");
  if (it == parsed->end()) return std::nullopt;
  return *it;
}

}  // namespace quillory::native_view::ipc
