#include "app/shared/machine/service.h"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "core/fsutil.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/error.h"

#include <fcntl.h>
#include <unistd.h>

namespace quillory::machine {

namespace service {

namespace {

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

}  // namespace

std::shared_ptr<Backend> client_backend() { return std::make_shared<ClientBackend>(); }

}  // namespace service

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::machine::service"); }

// The app's own identity.key at `path` when it reads as exactly 32 bytes;
// nothing is created, moved or logged.
std::optional<service::Secret> own_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  service::Secret key;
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

}  // namespace

Service::Service(std::function<std::filesystem::path()> identity_key,
                 std::shared_ptr<service::Backend> backend)
    : identity_key_(std::move(identity_key)), backend_(std::move(backend)) {}

Service::~Service() = default;

std::filesystem::path Service::identity_key() const { return identity_key_(); }

std::optional<Service::Secret> Service::take() {
  State& s = state_;
  if (!backend_ || !backend_->available()) return s.last_secret;
  auto got = backend_->take(own_key(identity_key()));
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

void Service::set_backend(std::shared_ptr<service::Backend> backend) {
  std::unique_ptr<service::Lease> old;
  std::lock_guard lock(mu_);
  old = std::move(state_.lease);
  state_ = State{};
  backend_ = std::move(backend);
}

std::optional<Service::Secret> Service::lease_secret() {
  std::lock_guard lock(mu_);
  state_.given_back = false;
  if (state_.lease && state_.lease->is_alive()) return state_.lease->secret();
  return take();
}

bool Service::held() {
  std::lock_guard lock(mu_);
  return state_.lease && state_.lease->is_alive();
}

bool Service::other_user() {
  (void)lease_secret();
  std::lock_guard lock(mu_);
  return state_.other_user;
}

void Service::release() {
  std::unique_ptr<service::Lease> lease;
  {
    std::lock_guard lock(mu_);
    state_.given_back = true;
    lease = std::move(state_.lease);
  }
  if (lease) {
    lease.reset();  // ends the lease at the service
    logger()->info("machine: the app gave back the machine identity");
  }
}

void Service::watch_round() {
  std::unique_ptr<service::Lease> dropped;
  std::lock_guard lock(mu_);
  State& s = state_;
  if (s.lease && s.lease->displaced()) {
    dropped = std::move(s.lease);
    s.other_user = false;
  }
  if (s.given_back || !s.last_secret || s.other_user) return;
  if (s.lease && s.lease->is_alive()) return;
  // A dead lease goes before the next attempt.
  dropped = std::move(s.lease);
  (void)take();
}

void Service::start_watch() {
  std::lock_guard lock(watch_mu_);
  if (watch_.joinable()) return;
  try {
    // The thread is watch_, the last member: it is joined before the rest of
    // this Service goes.
    watch_ = quillory_base::rt::Thread("machine-lease-watch", [this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, service::kWatchPeriod, [] { return false; });
          if (stop.stop_requested()) return;
        }
        watch_round();
      }
    });
  } catch (const std::system_error&) {
    // Without the watch a lost lease is taken again at the next use.
  }
}

}  // namespace quillory::machine
