#include "desktop_helper/unix/daemon.h"

#include <variant>

#include "base/log/log.h"
#include "base/overload.h"
#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix::daemon {

namespace protocol = quillory_desktop_helper::protocol;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::daemon");
  return log;
}

// The loop after the machine_key answer; returns how the lease ended.
std::expected<void, IoError> serve_lease(const Stream& conn, const AdmittedPeer& client, const SeatHold& held,
                                         std::chrono::milliseconds timeout) {
  for (;;) {
    auto req = held.next(conn, client, timeout);
    if (!req) return std::unexpected(req.error());
    if (!std::holds_alternative<protocol::State>(*req)) return {};
    if (auto seat = client.check_seat(conn); !seat) return seat;
    if (auto w = send(conn, protocol::Reply{protocol::Ok{}}); !w) return w;
  }
}

protocol::Reply done(const std::expected<void, std::error_code>& r) {
  if (!r) return protocol::Err{r.error().message()};
  return protocol::Ok{};
}

protocol::Reply serve(const protocol::Request& request, Machine& machine, const std::atomic<bool>& hosting,
                      const Peer& peer, const AdminCheck& admin) {
  const protocol::Reply refused = protocol::Err{kNotAdmin};
  return std::visit(
      quillory_base::Overload{
          [&](const protocol::MachineInfo&) -> protocol::Reply { return machine.info(hosting.load()); },
          [&](const protocol::MachineEnroll& e) -> protocol::Reply {
            if (!admin(peer)) return refused;
            auto r = machine.enroll(e.server, e.token, e.user, e.host);
            if (r) logger()->info("service: enrolled by the app uid={} host={}", peer.uid, e.host);
            return done(r);
          },
          [&](const protocol::MachineHost& h) -> protocol::Reply {
            if (!admin(peer)) return refused;
            return done(machine.set_host(h.on));
          },
          [&](const protocol::TunnelTargets& t) -> protocol::Reply {
            if (!admin(peer)) return refused;
            if (!machine.enrollment() && !t.targets.empty()) return protocol::Err{kNotEnrolled};
            return done(machine.set_tunnels(t.targets));
          },
          [&](const protocol::MachineUnenroll&) -> protocol::Reply { return done(machine.unenroll()); },
          [&](const auto&) -> protocol::Reply { return protocol::Err{"not a machine request"}; },
      },
      static_cast<const protocol::Request::variant&>(request));
}

}  // namespace

bool is_machine_request(const protocol::Request& r) {
  return std::holds_alternative<protocol::MachineInfo>(r) || std::holds_alternative<protocol::MachineEnroll>(r) ||
         std::holds_alternative<protocol::MachineHost>(r) || std::holds_alternative<protocol::TunnelTargets>(r) ||
         std::holds_alternative<protocol::MachineUnenroll>(r);
}

std::expected<void, IoError> machine_requests(const Stream& conn, Machine& machine, const std::atomic<bool>& hosting,
                                              const AdmittedPeer& client, const SeatHold& held,
                                              protocol::Request request, const AdminCheck& admin) {
  for (;;) {
    if (held.lost()) return held.refuse(conn);
    if (auto seat = client.check_seat(conn); !seat) return seat;
    if (auto w = send(conn, serve(request, machine, hosting, client.peer(), admin)); !w) return w;
    auto next = held.next(conn, client, kRequestTimeout);
    if (!next) return std::unexpected(next.error());
    if (!protocol::validate(*next) || !is_machine_request(*next)) return {};
    request = std::move(*next);
  }
}

std::expected<void, IoError> lease(const Stream& conn, Machine& machine, const std::optional<std::string>& adopt,
                                   const AdmittedPeer& client, const SeatHold& held,
                                   std::chrono::milliseconds timeout) {
  if (held.lost()) return held.refuse(conn);
  const std::uint32_t uid = client.peer().uid;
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
  if (result) result = serve_lease(conn, client, held, timeout);
  machine.end_lease();
  logger()->info("service: a lease ended uid={} leases={}", uid, machine.leases());
  return result;
}

}  // namespace quillory_desktop_helper::unix::daemon
