#include "desktop_helper/unix/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/version.h"
#include "desktop_helper/linux/backend.h"
#include "desktop_helper/linux/privacy.h"
#include "desktop_helper/linux/service.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/daemon.h"
#include "desktop_helper/unix/host/api.h"
#include "desktop_helper/unix/host/supervisor.h"
#include "desktop_helper/unix/tunnels.h"

namespace quillory_desktop_helper::unix::service {

namespace protocol = quillory_desktop_helper::protocol;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::service");
  return log;
}

constexpr mode_t kSocketDirMode = 0755;
constexpr mode_t kSocketMode = 0666;
constexpr int kBacklog = 64;

std::expected<void, IoError> make_socket_dir() {
  std::error_code ec;
  if (fs::is_directory(kSocketDir, ec)) return {};
  const fs::path dir(kSocketDir);
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kSocketDirMode) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os());
  }
  // The umask may have narrowed the mode.
  if (::chmod(kSocketDir, kSocketDirMode) != 0) return std::unexpected(IoError::last_os());
  return {};
}

std::expected<Stream, IoError> bind_socket() {
  ::unlink(kSocketPath);  // a stale socket of a crash, or a running daemon's: taken over
  Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(IoError::last_os());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSocketPath, sizeof kSocketPath);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), kBacklog) != 0)
    return std::unexpected(IoError::last_os());
  if (::chmod(kSocketPath, kSocketMode) != 0) return std::unexpected(IoError::last_os());
  return s;
}

// The live connections of each user, at most kMaxConnections each: counted
// per uid, so that however many one user holds, another (the seat's user
// above all) still gets one. `mu_` is a leaf lock.
class Slots {
 public:
  bool take(std::uint32_t uid) {
    std::lock_guard lock(mu_);
    int& n = live_[uid];
    if (n >= kMaxConnections) return false;
    ++n;
    return true;
  }
  void release(std::uint32_t uid) {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(uid); it != live_.end() && --it->second <= 0) live_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, int> live_;  // guarded by mu_; no entry for a user without one
};

// Gives the connection's slot back when its work is over, however it ends.
class CountGuard {
 public:
  CountGuard(std::shared_ptr<Slots> slots, std::uint32_t uid) : slots_(std::move(slots)), uid_(uid) {}
  CountGuard(CountGuard&& other) noexcept : slots_(std::move(other.slots_)), uid_(other.uid_) {}
  CountGuard& operator=(CountGuard&&) = delete;
  ~CountGuard() {
    if (slots_) slots_->release(uid_);
  }

 private:
  std::shared_ptr<Slots> slots_;
  std::uint32_t uid_;
};

// The account server of the unattended host.
std::shared_ptr<host::AccountApi> account_api() { return host::api::http_account(); }

// The user of the process that connected, as the kernel took it at connect time.
std::optional<std::uint32_t> peer_uid(const Stream& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

void serve_connection(Stream conn, CountGuard guard, std::shared_ptr<Machine> machine,
                      std::shared_ptr<std::atomic<bool>> hosting, std::shared_ptr<SeatWatch> seats,
                      const Options& options) {
  (void)guard;
  try {
    auto r = handle(conn, *machine, *hosting, *seats, options);
    if (!r && r.error().kind() != ErrorKind::UnexpectedEof)
      logger()->info("service: a connection ended error={}", r.error().message());
  } catch (const std::exception& e) {
    logger()->error("service: a connection failed error={}", e.what());
  }
}

void accept_loop(const Stream& listener, const std::shared_ptr<Machine>& machine,
                 const std::shared_ptr<std::atomic<bool>>& hosting, const std::shared_ptr<SeatWatch>& seats,
                 const Options& options) {
  auto slots = std::make_shared<Slots>();
  // The connections' threads; each ends with its connection, whose every
  // read has a time-out.
  quillory_base::rt::ThreadSet connections;
  for (;;) {
    Stream conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    const auto uid = peer_uid(conn);
    if (!uid) continue;
    if (!slots->take(*uid)) {
      conn.reset();
      logger()->debug("service: too many connections");
      std::this_thread::sleep_for(kFloodPause);
      continue;
    }
    CountGuard guard(slots, *uid);
    if (!set_write_timeout(conn, kWriteTimeout)) continue;  // the guard releases the slot
    try {
      // Shared: the set keeps a copy of the function, the connection goes to the thread.
      connections.start("service-conn", [conn = std::make_shared<Stream>(std::move(conn)),
                                         guard = std::make_shared<CountGuard>(std::move(guard)), machine, hosting,
                                         seats, options] {
        serve_connection(std::move(*conn), std::move(*guard), machine, hosting, seats, options);
      });
    } catch (const std::system_error&) {
      // No thread: the lambda and with it the connection and the slot are gone.
    }
  }
}

}  // namespace

std::expected<void, IoError> handle(const Stream& conn, Machine& machine, const std::atomic<bool>& hosting,
                                    SeatWatch& seats, const Options& options) {
  auto client = verify_client(conn);
  if (!client) {
    if (is_other_user(client.error())) (void)send(conn, protocol::Reply{protocol::Err{std::string(protocol::kOtherUser)}});
    return std::unexpected(client.error());
  }
  // Dropped before the caller closes the connection.
  const SeatHold held = seats.hold(conn, client->peer().uid);
  auto first = recv<protocol::Request>(conn, kFirstRequestTimeout);
  if (held.lost()) return held.refuse(conn);
  if (!first) return std::unexpected(first.error());
  if (!protocol::validate(*first)) return std::unexpected(IoError::make(ErrorKind::InvalidData, kBadRequest));
  if (auto same = client->recheck(); !same) return same;
  if (const auto* capture = std::get_if<protocol::CaptureStart>(&*first)) {
    if (capture->codec != "h264") return send(conn, protocol::Reply{protocol::Err{kH264Only}});
    return linux::service::capture_loop(
        conn,
        linux::capture::Kms::start(capture->width, capture->height, capture->fps, capture->bitrate_kbps, capture->dest),
        *client, held);
  }
  if (const auto* lease = std::get_if<protocol::MachineLease>(&*first)) {
    return daemon::lease(conn, machine, lease->adopt, *client, held, options.lease_timeout);
  }
  if (daemon::is_machine_request(*first)) {
    return daemon::machine_requests(conn, machine, hosting, *client, held, std::move(*first),
                                    [](const Peer& p) { return is_admin(p); });
  }
  if (std::holds_alternative<protocol::PrivacyLock>(*first)) {
    // The lock speaks only `state` after its `ok`: a lost seat just closes it.
    auto locked = linux::privacy::lock_loop(conn, *client);
    if (!locked && held.lost()) return std::unexpected(IoError::other_user(client->peer().uid));
    return locked;
  }
  return linux::service::input_loop(conn, std::move(*first), *client, held);
}

Options options_from_env() {
  Options options;
  const auto text = quillory_base::sys::env(kLeaseTimeoutVariable);
  if (!text) return options;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms == 0) {
    logger()->warn("service: {} is not a number of milliseconds, the lease time-out stays", kLeaseTimeoutVariable);
    return options;
  }
  options.lease_timeout = std::chrono::milliseconds(ms);
  return options;
}

std::expected<void, IoError> run(const fs::path& state_dir) {
  if (::geteuid() != 0) return std::unexpected(IoError::make(ErrorKind::PermissionDenied, kMustBeRoot));
  auto opened = Machine::open(state_dir);
  if (!opened) return std::unexpected(IoError::os(opened.error()));
  std::shared_ptr<Machine> machine = std::move(*opened);
  auto watched = SeatWatch::start();
  if (!watched) return std::unexpected(watched.error());
  const std::shared_ptr<SeatWatch> seats = std::move(*watched);
  if (auto r = make_socket_dir(); !r) return std::unexpected(r.error());
  auto listener = bind_socket();
  if (!listener) return std::unexpected(listener.error());
  auto hosting = std::make_shared<std::atomic<bool>>(false);
  const quillory_base::rt::Thread supervisor =
      host::spawn_supervisor(machine, hosting, std::make_shared<linux::backend::LinuxBackend>(), account_api());
  const quillory_base::rt::Thread tunnel_supervisor = tunnels::spawn_supervisor(machine);
  const Options options = options_from_env();
  logger()->info("service: ready version={} machine={}", quillory_base::kVersion, machine->public_hex().substr(0, 16));
  accept_loop(*listener, machine, hosting, seats, options);
  return {};
}

}  // namespace quillory_desktop_helper::unix::service
