#include "desktop_helper/unix/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/crypto/identity.h"
#include "core/fsutil.h"
#include "desktop_helper/tunnels/online.h"
#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix {

namespace crypto = quillory_core::crypto;
namespace fsutil = quillory_core::fsutil;

namespace {

constexpr mode_t kDirMode = 0700;
// Largest file the store reads; its own files are far smaller.
constexpr std::size_t kMaxRead = 1 << 20;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix");
  return log;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys::last_error());
  auto out = sys::read_to_end(fd, kMaxRead);
  ::close(fd);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool missing(const std::error_code& e) { return e == std::errc::no_such_file_or_directory; }

std::expected<void, std::error_code> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(dir.c_str(), kDirMode) != 0) return std::unexpected(sys::last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return fsutil::write_private_atomic(path, bytes);
}

Machine::Machine(fs::path dir, WriteFile write) : dir_(std::move(dir)), write_(std::move(write)) {}

std::expected<std::shared_ptr<Machine>, std::error_code> Machine::open(const fs::path& dir, WriteFile write) {
  if (auto r = make_dir(dir); !r) return std::unexpected(r.error());
  std::shared_ptr<Machine> m(new Machine(dir, std::move(write)));
  // Not locked: nobody else holds the store yet.
  if (auto text = read_file(dir / kMachineFile)) {
    auto parsed = json::read<MachineFile>(*text);
    if (parsed) {
      m->file_ = std::move(*parsed);
    } else {
      m->machine_json_damaged_ = true;
    }
  } else if (!missing(text.error())) {
    m->machine_json_damaged_ = true;
  }

  const fs::path key_path = dir / kIdentityFile;
  auto key = read_file(key_path);
  if (key && key->size() == Secret::size()) {
    m->secret_ = Secret(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key->data()), 32));
    crypto::secure_zero({reinterpret_cast<std::uint8_t*>(key->data()), key->size()});
    return m;
  }
  if (key) crypto::secure_zero({reinterpret_cast<std::uint8_t*>(key->data()), key->size()});
  if (key || !missing(key.error())) {
    // Unusable but present: keep it for a person to look at, never overwrite it.
    auto aside = fsutil::move_aside(key_path);
    if (!aside) return std::unexpected(aside.error());
    logger()->warn("machine: identity.key is unusable; kept as identity.key.bad");
  }
  const auto identity = crypto::Identity::generate();
  if (auto r = m->write_(key_path, identity.secret.span()); !r) return std::unexpected(r.error());
  m->secret_ = identity.secret;
  m->file_ = MachineFile{};
  m->file_.fresh = true;
  m->file_.host = true;
  if (auto r = m->save_locked(); !r) return std::unexpected(r.error());
  logger()->info("machine: a new identity");
  return m;
}

std::expected<void, std::error_code> Machine::save_locked() {
  const fs::path path = dir_ / kMachineFile;
  if (machine_json_damaged_) {
    auto aside = fsutil::move_aside(path);
    if (!aside && !missing(aside.error())) return std::unexpected(aside.error());
    if (aside) logger()->warn("machine: machine.json does not read; kept as machine.json.bad");
    machine_json_damaged_ = false;
  }
  const std::string text = json::write_pretty(file_);
  return write_(path, bytes_of(text));
}

void Machine::changed_locked() {
  ++changes_;
  cv_.notify_all();
}

MachineFile Machine::file() const {
  std::lock_guard lock(mu_);
  return file_;
}

std::optional<std::pair<std::string, std::string>> Machine::enrollment() const {
  std::lock_guard lock(mu_);
  if (!file_.server || !file_.token) return std::nullopt;
  return std::pair{*file_.server, *file_.token};
}

std::string Machine::public_hex() const {
  const Secret s = secret();
  return hex(crypto::Identity::from_secret_bytes(s.span()).public_key);
}

Secret Machine::secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

protocol::MachineState Machine::info(bool hosting_now) const {
  protocol::MachineState st;
  Secret s;
  {
    std::lock_guard lock(mu_);
    s = secret_;
    st.enrolled = file_.token.has_value();
    st.server = file_.server;
    st.user = file_.user;
    st.host = file_.host;
    st.tunnels = file_.tunnels.size();
  }
  st.public_key = hex(crypto::Identity::from_secret_bytes(s.span()).public_key);
  st.hosting = hosting_now;
  st.tunnels_online = tunnels::ONLINE.load();
  return st;
}

std::vector<protocol::TunnelTarget> Machine::tunnels() const {
  std::lock_guard lock(mu_);
  if (!file_.token) return {};
  return file_.tunnels;
}

bool Machine::hosts() const {
  std::lock_guard lock(mu_);
  return file_.token.has_value() && file_.host;
}

std::uint32_t Machine::leases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

std::uint64_t Machine::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

std::expected<void, std::error_code> Machine::enroll(std::string server, std::string token, std::string user,
                                                     bool host) {
  std::lock_guard lock(mu_);
  const MachineFile before = file_;
  if (file_.user != user || file_.server != server) file_.tunnels.clear();
  file_.server = server;
  file_.token = std::move(token);
  file_.user = std::move(user);
  file_.host = host;
  file_.fresh = false;
  if (auto r = save_locked(); !r) {
    file_ = before;
    return r;
  }
  changed_locked();
  logger()->info("machine: enrolled server={}", server);
  return {};
}

std::expected<void, std::error_code> Machine::unenroll() {
  std::lock_guard lock(mu_);
  const MachineFile before = file_;
  file_.server.reset();
  file_.token.reset();
  file_.user.reset();
  file_.host = true;
  file_.tunnels.clear();
  if (auto r = save_locked(); !r) {
    file_ = before;
    return r;
  }
  changed_locked();
  logger()->info("machine: not enrolled");
  return {};
}

std::expected<void, std::error_code> Machine::set_host(bool on) {
  std::lock_guard lock(mu_);
  if (file_.host == on) return {};
  file_.host = on;
  if (auto r = save_locked(); !r) {
    file_.host = !on;
    return r;
  }
  changed_locked();
  logger()->info("machine: host on={}", on);
  return {};
}

std::expected<void, std::error_code> Machine::set_tunnels(std::vector<protocol::TunnelTarget> targets) {
  std::lock_guard lock(mu_);
  if (file_.tunnels == targets) return {};
  const std::size_t n = targets.size();
  std::swap(file_.tunnels, targets);  // `targets` holds the previous list now
  if (auto r = save_locked(); !r) {
    std::swap(file_.tunnels, targets);
    return r;
  }
  changed_locked();
  logger()->info("machine: tunnel targets n={}", n);
  return {};
}

std::expected<Secret, std::error_code> Machine::lease(const std::optional<Secret>& offered) {
  std::lock_guard lock(mu_);
  if (file_.fresh) {
    const Secret previous = secret_;
    const fs::path key_path = dir_ / kIdentityFile;
    if (offered) {
      if (auto r = write_(key_path, offered->span()); !r) return std::unexpected(r.error());
      secret_ = *offered;
    }
    file_.fresh = false;
    if (auto r = save_locked(); !r) {
      file_.fresh = true;
      if (offered) {
        secret_ = previous;
        if (!write_(key_path, previous.span()))
          logger()->warn("machine: identity.key could not be put back after a failed save");
      }
      return std::unexpected(r.error());
    }
    if (offered) logger()->info("machine: the identity of the first app is the machine identity");
  }
  ++leases_;
  changed_locked();
  return secret_;
}

void Machine::end_lease() {
  std::lock_guard lock(mu_);
  if (leases_ > 0) --leases_;
  changed_locked();
}

void Machine::wait_change(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  const std::uint64_t seen = changes_;
  cv_.wait_for(lock, timeout, [&] { return changes_ != seen; });
}

}  // namespace quillory_desktop_helper::unix
