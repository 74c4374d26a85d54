#include "desktop_helper/unix/host/run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/connection/error.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "core/portmap/portmap.h"
#include "desktop_helper/unix/host/session.h"

namespace quillory_desktop_helper::unix::host {

namespace connection = quillory_core::connection;
namespace node = quillory_core::connection::node;
namespace portmap = quillory_core::portmap;
using udp = asio::ip::udp;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::host");
  return log;
}

// The port after the last ":", when the tail is one.
std::optional<std::uint16_t> port_of(std::string_view tail) {
  if (tail.starts_with('+')) tail.remove_prefix(1);
  if (tail.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The first socket address of the relay; names go through the system
// resolver, which runs on asio's own resolver thread, not on a worker.
asio::awaitable<std::optional<udp::endpoint>> resolve_relay(std::string_view sent) {
  const std::string full = relay_address(sent);
  const auto colon = full.rfind(':');
  std::string host = full.substr(0, colon);
  const auto port = port_of(std::string_view(full).substr(colon + 1));
  if (!port) co_return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // A bare IPv6 address: its last group was taken as the port.
    co_return std::nullopt;
  }
  if (host.empty()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(*port), udp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

node::RelayCreds creds_of(const RelayAccess& access) {
  node::RelayCreds creds;
  creds.relay_key = access.key;
  if (access.server_key) creds.server_key = *access.server_key;
  return creds;
}

bool refused_credentials(const connection::ConnError& e) {
  return e.kind == connection::ConnErrorKind::RelayAuthRequired ||
         e.kind == connection::ConnErrorKind::RelayAuthFailed;
}

using SessionTasks = std::vector<rt::Task<void>>;
struct SessionList {
  std::mutex mu;  // held for list updates only, never across a wait
  SessionTasks tasks;
};

// Ready while a stop request is pending: a changed value or a gone sender.
// Readiness takes nothing, so the request stays visible to later waits.
asio::awaitable<void> stop_requested(rt::WatchReceiver<bool>* stop) {
  std::array<rt::Ready, 1> sources{rt::Ready(*stop)};
  co_await rt::first_ready(sources);
}

asio::awaitable<void> register_into(std::shared_ptr<node::Node> n,
                                    std::optional<std::expected<quillory_proto::DeviceId, connection::ConnError>>* out) {
  auto result = co_await n->register_at_relay();
  *out = std::move(result);
}

asio::awaitable<void> sleep_op(rt::Clock* clock, rt::Clock::duration d) { co_await rt::sleep_for(*clock, d); }

// True when the stop request came first.
asio::awaitable<bool> stop_or(asio::awaitable<void> op, rt::WatchReceiver<bool>* stop) {
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(std::move(op));
  ops.push_back(stop_requested(stop));
  const std::size_t first = co_await rt::first_of(std::move(ops));
  co_return first == 1;
}

asio::awaitable<void> accept_loop(std::shared_ptr<node::Node> n, std::shared_ptr<Ctx> ctx,
                                  std::shared_ptr<SessionList> sessions, asio::any_io_executor ex, ServeSession serve) {
  for (;;) {
    auto incoming = co_await n->next_incoming();
    // Nothing only once the queue is closed; a session that ended while
    // queued is dropped by the session service's accept, not here.
    if (!incoming) co_return;
    auto task = rt::spawn(ex, serve(ctx, std::move(*incoming)), "host-session");
    std::lock_guard lock(sessions->mu);
    std::erase_if(sessions->tasks, [](const rt::Task<void>& t) { return t.is_finished(); });
    sessions->tasks.push_back(std::move(task));
  }
}

// Registers, backs off and re-keys until a stop request, or until the
// account no longer knows the machine (then unenrolled).
asio::awaitable<void> register_until_stop(const std::shared_ptr<node::Node>& n, rt::WatchReceiver<bool>& stop,
                                           std::atomic<bool>& hosting, Machine& machine, AccountApi& api,
                                           const Secret& secret, const std::string& server, const std::string& token,
                                           rt::Clock& clock) {
  rt::Clock::duration backoff = kFirstBackoff;
  for (;;) {
    std::optional<std::expected<quillory_proto::DeviceId, connection::ConnError>> outcome;
    const bool stopped = co_await stop_or(register_into(n, &outcome), &stop);
    if (stopped || !outcome) co_return;
    if (*outcome) {
      logger()->info("host: online with the machine identity id={}", (*outcome)->to_string());
      hosting.store(true);
      co_await stop_requested(&stop);
      co_return;
    }
    const connection::ConnError& error = outcome->error();
    if (refused_credentials(error)) {
      logger()->warn("host: the relay refused the key; a new key");
      auto fresh = co_await api.relay_key(secret, server, token);
      if (fresh) {
        // The relay address stays the one of this life.
        n->set_relay_creds(creds_of(*fresh));
      } else if (std::holds_alternative<ApiRemoved>(fresh.error())) {
        (void)machine.unenroll();
        co_return;
      } else {
        logger()->warn("host: no relay key error={}", error_text(fresh.error()));
      }
    } else {
      logger()->info("host: relay not reachable error={}", connection::to_string(error));
    }
    const bool stopped_waiting = co_await stop_or(sleep_op(&clock, backoff), &stop);
    if (stopped_waiting) co_return;
    backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<void> teardown(std::atomic<bool>& hosting, portmap::PortMap map, rt::Task<void> accept,
                               std::shared_ptr<SessionList> sessions, std::shared_ptr<node::Node> n) {
  hosting.store(false);
  co_await std::move(map).stop();
  accept.cancel();
  SessionTasks tasks;
  {
    std::lock_guard lock(sessions->mu);
    tasks.swap(sessions->tasks);
  }
  for (auto& task : tasks) {
    auto ended = co_await task.stop();
    (void)ended;
  }
  auto accept_ended = co_await accept.join();
  (void)accept_ended;
  // The last owner: the node shuts down with this.
  n.reset();
  logger()->info("host: offline");
}

}  // namespace

std::string relay_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon != std::string_view::npos && port_of(address.substr(colon + 1))) return std::string(address);
  return std::string(address) + ":" + std::to_string(kDefaultRelayPort);
}

asio::awaitable<void> run(std::shared_ptr<Machine> machine, rt::WatchReceiver<bool> stop,
                          std::shared_ptr<std::atomic<bool>> hosting, std::shared_ptr<Backend> backend, RunEnv env) {
  auto enrolment = machine->enrollment();
  if (!enrolment) co_return;
  const std::string server = enrolment->first;
  const std::string token = enrolment->second;
  const Secret secret = machine->secret();

  auto first = co_await env.api->relay_key(secret, server, token);
  if (!first) {
    if (std::holds_alternative<ApiRemoved>(first.error())) {
      logger()->warn("host: the account removed this machine; the enrollment ends");
      (void)machine->unenroll();
    } else {
      logger()->warn("host: no relay key error={}", error_text(first.error()));
    }
    co_return;
  }

  auto relay = co_await resolve_relay(first->address);
  if (!relay) {
    logger()->warn("host: cannot resolve the relay address={}", first->address);
    co_return;
  }

  std::string name = backend->host_name();
  auto identity = quillory_core::crypto::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(secret.span()));
  const udp::endpoint any(asio::ip::address_v4::any(), 0);
  auto bound = node::Node::bind_with_identity_creds(*env.runtime, any, *relay, std::move(identity), creds_of(*first),
                                                    std::move(name), quillory_core::config::NetworkMode::Auto,
                                                    *env.clock);
  if (!bound) {
    logger()->warn("host: cannot bind the node error={}", bound.error().message());
    co_return;
  }
  std::shared_ptr<node::Node> n = std::move(*bound);
  const asio::any_io_executor ex = env.runtime->executor();
  portmap::PortMap map = portmap::PortMap::spawn(ex, n, *env.map_clock, env.map_targets);

  auto ctx = std::make_shared<Ctx>(server, token, machine, backend, env.api, *env.clock);
  auto sessions = std::make_shared<SessionList>();
  ServeSession serve = env.serve ? env.serve : ServeSession(serve_session);
  rt::Task<void> accept = rt::spawn(ex, accept_loop(n, ctx, sessions, ex, std::move(serve)), "host-accept");

  co_await register_until_stop(n, stop, *hosting, *machine, *env.api, secret, server, token, *env.clock);
  co_await teardown(*hosting, std::move(map), std::move(accept), std::move(sessions), std::move(n));
  // The sessions have ended: their threads follow, joined off the workers
  // they may still wait on.
  auto join = [&ctx] { ctx->threads.stop_and_join(); };
  co_await rt::spawn_blocking(std::move(join));
}

}  // namespace quillory_desktop_helper::unix::host
