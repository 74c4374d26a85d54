#include "desktop_helper/unix/daemon.h"

#include <variant>

#include "base/log/log.h"
#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix::daemon {

namespace protocol = quillory_desktop_helper::protocol;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::daemon");
  return log;
}

// The loop after the machine_key answer; returns how the lease ended.
std::expected<void, IoError> serve_lease(const Stream& conn, std::uint32_t uid, const SeatUser& seat) {
  for (;;) {
    auto req = recv<protocol::Request>(conn, kLeaseTimeout);
    if (!req) return std::unexpected(req.error());
    if (!std::holds_alternative<protocol::State>(*req)) return {};
    if (seat() != uid) {
      (void)send(conn, protocol::Reply{protocol::Err{std::string(protocol::kOtherUser)}});
      return std::unexpected(IoError::other_user(uid));
    }
    if (auto w = send(conn, protocol::Reply{protocol::Ok{}}); !w) return w;
  }
}

}  // namespace

std::expected<void, IoError> lease(const Stream& conn, Machine& machine, const std::optional<std::string>& adopt,
                                   std::uint32_t pid, std::uint32_t uid, const SeatUser& seat) {
  (void)pid;
  std::optional<Secret> offered;
  if (adopt) offered = from_hex(*adopt);
  auto secret = machine.lease(offered);
  if (!secret) return std::unexpected(IoError::os(secret.error()));
  logger()->info("service: a lease of the machine identity uid={} leases={}", uid, machine.leases());
  std::expected<void, IoError> result;
  {
    std::string text = hex(secret->span());
    result = send(conn, protocol::Reply{protocol::MachineKey{std::move(text)}});
  }
  if (result) result = serve_lease(conn, uid, seat);
  machine.end_lease();
  logger()->info("service: a lease ended uid={} leases={}", uid, machine.leases());
  return result;
}

}  // namespace quillory_desktop_helper::unix::daemon
