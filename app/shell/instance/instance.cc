#include "app/shell/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::instance {
namespace {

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

// The milliseconds until `when`, rounded up, for poll(); 0 once it is past.
int ms_until(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace

fs::path temp_dir() {
  const auto t = quillory_base::sys::env("TMPDIR");
  return (t && !t->empty()) ? fs::path(*t) : fs::path("/tmp");
}

fs::path lock_path() { return temp_dir() / ("quillory-" + uid_text() + ".lock"); }

fs::path show_socket_path() {
  const auto run = quillory_base::sys::env("XDG_RUNTIME_DIR");
  if (run && !run->empty()) return fs::path(*run) / "quillory-show.sock";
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

// One connection being read. Its descriptor is closed by the serving loop.
struct ShowWatcher::Client {
  int fd;
  std::string got;
  std::chrono::steady_clock::time_point deadline;   // whole message, from the connection
  std::chrono::steady_clock::time_point idle_until;  // silence, from the last byte
};

void ShowWatcher::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    // The listener is always polled, so that the shutdown in the destructor
    // is seen, but accepted from only while there is room.
    fds.assign(1, pollfd{listener_, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
    int timeout = -1;
    const auto now = Clock::now();
    for (const Client& c : clients) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      const int ms = ms_until(std::min(c.deadline, c.idle_until), now);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    if (stopping_.load()) break;
    const auto after = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (serve_one(clients[i], fds[i + 1].revents, after)) {
        if (kept != i) clients[kept] = std::move(clients[i]);  // a self-move would empty `got`
        ++kept;
      } else {
        ::close(clients[i].fd);
      }
    }
    clients.resize(kept);
    if ((fds[0].revents & POLLIN) != 0) accept_one(clients);
  }
  for (const Client& c : clients) ::close(c.fd);
}

void ShowWatcher::accept_one(std::vector<Client>& clients) {
  int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    // Out of descriptors and the like: try again a little later, not in a spin.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && !stopping_.load()) {
      std::this_thread::sleep_for(kAcceptRetry);
    }
    return;
  }
  auto log = quillory_base::log::get(kTarget);
  if (!peer_is_this_user(conn)) {
    log->warn("show socket: a process of another user connected; ignored");
    ::close(conn);
    return;
  }
  log->info("a second launch asked for the main window");
  if (hooks_.reveal) hooks_.reveal();
  const auto now = std::chrono::steady_clock::now();
  clients.push_back(Client{.fd = conn,
                           .got = {},
                           .deadline = now + kMessageDeadline,
                           .idle_until = now + std::chrono::seconds(kReadTimeoutSeconds)});
}

bool ShowWatcher::serve_one(Client& c, short revents, std::chrono::steady_clock::time_point now) {
  bool done = false;
  if (revents != 0) {
    char buf[kMaxMessage];
    const ssize_t n = ::recv(c.fd, buf, kMaxMessage - c.got.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.got.append(buf, static_cast<std::size_t>(n));
      c.idle_until = now + std::chrono::seconds(kReadTimeoutSeconds);
      done = c.got.size() == kMaxMessage;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      done = true;  // the end of the stream or an error: what came so far is kept
    }
  }
  if (!done && now >= c.deadline) {
    ++dropped_;
    quillory_base::log::get(kTarget)->warn(
        "show socket: a client did not finish its message within {} ms; dropped ({} so far)",
        kMessageDeadline.count(), dropped_);
    return false;
  }
  if (!done && now < c.idle_until) return true;
  if (!stopping_.load() && hooks_.message) hooks_.message(c.got);
  return false;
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
