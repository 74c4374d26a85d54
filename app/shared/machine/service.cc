#include "app/shared/machine/service.h"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "app/shared/state/app_file.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "core/fsutil.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/error.h"

#include <fcntl.h>
#include <unistd.h>

namespace quillory::machine::service {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::machine::service"); }

struct State {
  std::unique_ptr<Lease> lease;
  std::optional<Secret> last_secret;
  bool given_back = false;
  bool other_user = false;
  bool lease_warned = false;
};

// STATE, its backend and the watch thread. The thread is declared last so it
// is stopped before the state it uses goes.
// quillory-service through the desktop-service client.
class ClientLease final : public Lease {
 public:
  explicit ClientLease(quillory_desktop_helper::unix::client::MachineLease lease) : lease_(std::move(lease)) {}
  const Secret& secret() const override { return lease_.secret(); }
  bool is_alive() const override { return lease_.is_alive(); }
  bool displaced() const override { return lease_.displaced(); }

 private:
  quillory_desktop_helper::unix::client::MachineLease lease_;
};

class ClientBackend final : public Backend {
 public:
  bool available() override { return quillory_desktop_helper::unix::client::available(); }
  std::expected<std::unique_ptr<Lease>, TakeError> take(const std::optional<Secret>& adopt) override {
    auto lease = quillory_desktop_helper::unix::client::MachineLease::take(adopt);
    if (!lease) {
      return std::unexpected(
          TakeError{quillory_desktop_helper::unix::is_other_user(lease.error()), lease.error().message()});
    }
    return std::make_unique<ClientLease>(std::move(*lease));
  }
};

struct Global {
  std::mutex mu;  // guards state and backend; held across one lease request
  State state;
  std::shared_ptr<Backend> backend = std::make_shared<ClientBackend>();

  std::mutex watch_mu;  // guards watch
  quillory_base::rt::Thread watch;
};

Global& global() {
  static Global g;
  return g;
}

// The app's own identity.key when it reads as exactly 32 bytes; nothing is
// created, moved or logged.
std::optional<Secret> own_key() {
  const auto path = state::app_file("identity.key");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Secret key;
  std::uint8_t extra = 0;
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool longer = got == key.size() && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != key.size() || longer) return std::nullopt;
  return key;
}

// One attempt to lease; caller holds g.mu.
std::optional<Secret> take(Global& g) {
  State& s = g.state;
  if (!g.backend || !g.backend->available()) return s.last_secret;
  auto got = g.backend->take(own_key());
  if (got) {
    const Secret& secret = (*got)->secret();
    if (s.last_secret && !s.last_secret->ct_equals(secret)) logger()->warn("machine: the identity of the service changed");
    s.last_secret = secret;
    s.lease = std::move(*got);  // an older lease ends here
    s.other_user = false;
    s.lease_warned = false;
    logger()->info("machine: the app holds the machine identity");
    return s.last_secret;
  }
  if (got.error().other_user) {
    if (!s.other_user) logger()->info("machine: another user has the screen: no lease");
    s.other_user = true;
    return s.last_secret;
  }
  if (s.lease_warned) {
    logger()->debug("machine: no lease of the machine identity (error: {})", got.error().text);
  } else {
    logger()->warn("machine: no lease of the machine identity (error: {})", got.error().text);
  }
  s.lease_warned = true;
  return s.last_secret;
}

}  // namespace

void set_backend(std::shared_ptr<Backend> backend) {
  Global& g = global();
  std::unique_ptr<Lease> old;
  std::lock_guard lock(g.mu);
  old = std::move(g.state.lease);
  g.state = State{};
  g.backend = std::move(backend);
}

void set_backend_to_service() { set_backend(std::make_shared<ClientBackend>()); }

std::optional<Secret> lease_secret() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  g.state.given_back = false;
  if (g.state.lease && g.state.lease->is_alive()) return g.state.lease->secret();
  return take(g);
}

bool held() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.state.lease && g.state.lease->is_alive();
}

bool other_user() {
  (void)lease_secret();
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.state.other_user;
}

void release() {
  Global& g = global();
  std::unique_ptr<Lease> lease;
  {
    std::lock_guard lock(g.mu);
    g.state.given_back = true;
    lease = std::move(g.state.lease);
  }
  if (lease) {
    lease.reset();  // ends the lease at the service
    logger()->info("machine: the app gave back the machine identity");
  }
}

void watch_round() {
  Global& g = global();
  std::unique_ptr<Lease> dropped;
  std::lock_guard lock(g.mu);
  State& s = g.state;
  if (s.lease && s.lease->displaced()) {
    dropped = std::move(s.lease);
    s.other_user = false;
  }
  if (s.given_back || !s.last_secret || s.other_user) return;
  if (s.lease && s.lease->is_alive()) return;
  // A dead lease goes before the next attempt.
  dropped = std::move(s.lease);
  (void)take(g);
}

void start_watch() {
  Global& g = global();
  std::lock_guard lock(g.watch_mu);
  if (g.watch.joinable()) return;
  try {
    g.watch = quillory_base::rt::Thread("machine-lease-watch", [](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, kWatchPeriod, [] { return false; }); stop.stop_requested()) return;
        }
        watch_round();
      }
    });
  } catch (const std::system_error&) {
    // Without the watch a lost lease is taken again at the next use.
  }
}

}  // namespace quillory::machine::service
