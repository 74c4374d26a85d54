#include "app/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/sys/sys.h"

namespace quillory::instance {
namespace {

namespace fs = std::filesystem;

constexpr const char kTarget[] = "quillory::instance";
// Pending second launches beyond this wait in connect(); there is never more
// than a handful.
constexpr int kBacklog = 16;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using quillory_base::sys::errno_text;

std::string uid_text() { return std::to_string(getuid()); }

std::expected<sockaddr_un, std::string> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return std::unexpected("path too long for a unix socket");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The user id of the process at the other end of `fd`.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool peer_is_this_user(int fd) {
  auto uid = peer_uid(fd);
  return uid && *uid == getuid();
}

void write_all(int fd, const std::string& message) {
  std::size_t done = 0;
  while (done < message.size()) {
    ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Up to kMaxMessage bytes, until the end of the stream, an error or the
// read time-out; what came so far is kept.
std::string read_message(int fd) {
  timeval tv{.tv_sec = kReadTimeoutSeconds, .tv_usec = 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got(kMaxMessage, '\0');
  std::size_t have = 0;
  while (have < kMaxMessage) {
    ssize_t n = ::recv(fd, got.data() + have, kMaxMessage - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  got.resize(have);
  return got;
}

}  // namespace

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? fs::path(t) : fs::path("/tmp");
}

fs::path lock_path() { return temp_dir() / ("quillory-" + uid_text() + ".lock"); }

fs::path show_socket_path() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && *run != '\0') return fs::path(run) / "quillory-show.sock";
  return temp_dir() / ("quillory-" + uid_text() + ".sock");
}

Lease take_lease(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Lease{.state = LeaseState::OpenFailed, .fd = -1};
  struct stat st{};
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!trusted) {
    ::close(fd);
    quillory_base::log::get(kTarget)->warn(
        "single instance: the lock file is not this user's own; running without single-instance protection path={}",
        path.string());
    return Lease{.state = LeaseState::OpenFailed, .fd = -1};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Lease{.state = LeaseState::Busy, .fd = -1};
  }
  return Lease{.state = LeaseState::Held, .fd = fd};
}

const Lease& acquire() {
  static const Lease lease = take_lease(lock_path());
  return lease;
}

void signal_existing_instance_at(const fs::path& socket, const std::optional<std::string>& link) {
  auto log = quillory_base::log::get(kTarget);
  auto addr = unix_address(socket);
  if (!addr) {
    log->warn("show socket: the running instance does not answer error={}", addr.error());
    return;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log->warn("show socket: the running instance does not answer error={}", errno_text(errno));
    return;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    log->warn("show socket: the running instance does not answer error={}", errno_text(errno));
    ::close(fd);
    return;
  }
  std::string message = "show";
  if (link) {
    if (peer_is_this_user(fd)) {
      message = "open " + *link + "\n";
    } else {
      log->warn("show socket: the socket is of another user; the link is not sent");
    }
  }
  write_all(fd, message);
  ::close(fd);
}

void signal_existing_instance(const std::optional<std::string>& link) {
  signal_existing_instance_at(show_socket_path(), link);
}

std::expected<std::unique_ptr<ShowWatcher>, std::string> ShowWatcher::start(const fs::path& path,
                                                                              ShowHooks hooks) {
  std::error_code ignored;
  fs::remove(path, ignored);
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The mode of an unbound socket becomes the mode of the file bind creates,
  // so no other user can even connect.
  (void)fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, kBacklog) != 0) {
    std::string error = errno_text(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  (void)::chmod(path.c_str(), 0600);
  std::unique_ptr<ShowWatcher> watcher(new ShowWatcher(fd, std::move(hooks)));
  try {
    watcher->thread_ = quillory_base::rt::Thread("show-watch", [w = watcher.get()] { w->serve(); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return watcher;
}

ShowWatcher::~ShowWatcher() {
  stopping_.store(true);
  // Wakes the accept() the thread waits in.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void ShowWatcher::serve() {
  while (!stopping_.load()) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors and the like: try again a little later, not in a spin.
      if (errno != EINTR && errno != ECONNABORTED && !stopping_.load()) std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    serve_one(conn);
    ::close(conn);
  }
}

void ShowWatcher::serve_one(int conn) {
  auto log = quillory_base::log::get(kTarget);
  if (!peer_is_this_user(conn)) {
    log->warn("show socket: a process of another user connected; ignored");
    return;
  }
  log->info("a second launch asked for the main window");
  if (hooks_.reveal) hooks_.reveal();
  std::string message = read_message(conn);
  if (stopping_.load()) return;
  if (hooks_.message) hooks_.message(message);
}

ShowHooks app_hooks(deep_link::Effects links) {
  ShowHooks hooks;
  hooks.reveal = links.reveal_main;
  hooks.message = [links = std::move(links)](const std::string& message) {
    if (auto link = deep_link::link_of_message(message)) deep_link::deliver(links, *link, "second-launch");
  };
  return hooks;
}

std::unique_ptr<ShowWatcher> start_show_watcher(ShowHooks hooks) {
  fs::path path = show_socket_path();
  auto watcher = ShowWatcher::start(path, std::move(hooks));
  if (!watcher) {
    quillory_base::log::get(kTarget)->warn("show socket: bind failed path={} error={}", path.string(), watcher.error());
    return nullptr;
  }
  return std::move(*watcher);
}

}  // namespace quillory::instance
