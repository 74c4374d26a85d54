#include "app/viewer/connect/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <string_view>
#include <utility>

#include "app/shared/account/account.h"
#include "app/shared/account/host_keys.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/state/state.h"
#include "app/shared/util/socket_addr.h"
#include "app/viewer/connect/known_peers.h"
#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::connect {
namespace {

using quillory_core::config::NetworkMode;
using quillory_core::connection::ConnError;
using quillory_core::connection::ConnErrorKind;
using quillory_core::connection::node::Node;
using quillory_core::connection::session::Session;
using quillory_core::discovery::Discovery;
using quillory_proto::DeviceId;
using quillory_proto::PublicKey;
using Endpoint = ip::udp::endpoint;
using SessionResult = std::expected<Session, ConnError>;
using util::parse_ip;
using util::parse_port;
using util::parse_socket_addr;

// The connect procedure logs under the name its lines have always carried,
// the viewer utilities' target (quillory::util), not its folder's.
constexpr const char kLogTarget[] = "quillory::util";

quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

std::string endpoint_text(const Endpoint& e) {
  std::ostringstream out;
  out << e;  // "10.0.0.5:21118", "[::1]:7"
  return out.str();
}

asio::awaitable<std::optional<Endpoint>> resolve_host(std::string host, std::string service) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, service, ip::resolver_base::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  co_return results.begin()->endpoint();
}

// Where the key demanded of the peer came from; decides the mismatch text.
enum class KeySource { None, Pinned, Account };

struct ExpectedKey {
  std::optional<PublicKey> key;
  bool v6 = false;
  KeySource source = KeySource::None;
};

// The key to demand: a pin first; else, for a signed-in account, its device list, asked
// again when the cache cannot tell (none, or too old to say the id is absent).
asio::awaitable<ExpectedKey> expected_key(account::Account& a, const std::filesystem::path& known_peers,
                                          std::string_view relay, DeviceId id,
                                          quillory_base::rt::Clock& clock) {
  if (auto pin = known_peer(known_peers, relay, id)) co_return ExpectedKey{pin->key, pin->v6, KeySource::Pinned};
  if (account::is_guest(a) || !account::is_signed_in(a)) co_return ExpectedKey{};
  namespace host_keys = account::host_keys;
  auto found = host_keys::lookup(a, id, true, clock);
  if (std::holds_alternative<host_keys::Unknown>(found)) {
    co_await host_keys::refresh(a, clock);
    found = host_keys::lookup(a, id, false, clock);
  }
  if (auto* k = std::get_if<host_keys::HostKey>(&found)) co_return ExpectedKey{k->key, k->v6, KeySource::Account};
  co_return ExpectedKey{};
}

std::string failure_text(const ConnError& e, KeySource source, DeviceId id) {
  if (e.kind == ConnErrorKind::IdentityChanged && source == KeySource::Pinned)
    return "IDENTITY_CHANGED:" + id.grouped();
  if (e.kind == ConnErrorKind::IdentityChanged && source == KeySource::Account) {
    return "HOST_KEY_MISMATCH:" + id.grouped();
  }
  if (e.kind == ConnErrorKind::Downgrade) return std::string(i18n::t("err.downgrade"));
  return quillory_core::connection::to_string(e);
}

// A key mismatch or a downgrade on the LAN is final: the relay would meet the same peer.
bool ends_connect(const ConnError& e) {
  return e.kind == ConnErrorKind::IdentityChanged || e.kind == ConnErrorKind::Downgrade;
}

// The same-LAN fast path. None: go on with the relay rendezvous.
asio::awaitable<std::optional<SessionResult>> try_lan(std::shared_ptr<Node> node,
                                                      std::shared_ptr<Discovery> discovery, DeviceId id,
                                                      ExpectedKey expected) {
  std::optional<Endpoint> addr;
  for (const auto& peer : discovery->peers()) {
    if (peer.id == id) {
      addr = peer.addr;
      break;
    }
  }
  if (!addr) co_return std::nullopt;
  auto attempt = co_await rt::timeout(node->clock(), kLanAttemptLimit,
                                      node->connect_direct_with(*addr, expected.key, expected.v6));
  if (attempt && *attempt) {
    logger()->info("same-LAN fast path: connected directly (discovery match) addr={} id={}",
                   endpoint_text(*addr), id.grouped());
    co_return std::move(*attempt);
  }
  if (attempt && ends_connect(attempt->error())) co_return std::move(*attempt);
  logger()->info("LAN fast path failed — falling back to the relay rendezvous addr={}", endpoint_text(*addr));
  co_return std::nullopt;
}

asio::awaitable<ConnectResult> connect_direct(std::shared_ptr<Node> node, Endpoint addr) {
  auto s = co_await node->connect_direct_with(addr, std::nullopt, false);
  if (!s) co_return std::unexpected(quillory_core::connection::to_string(s.error()));
  co_return Connected{std::move(*s), endpoint_text(addr), false};
}

asio::awaitable<ConnectResult> connect_device(account::Account& a, std::mutex& pin_writers,
                                              std::filesystem::path known_peers, std::shared_ptr<Node> node,
                                              std::string relay, DeviceId id,
                                              std::shared_ptr<Discovery> discovery,
                                              NetworkMode network_mode) {
  const ExpectedKey expected = co_await expected_key(a, known_peers, relay, id, node->clock());
  std::optional<SessionResult> result;
  if (network_mode != NetworkMode::RelayOnly && expected.key && discovery) {
    result = co_await try_lan(node, discovery, id, expected);
  }
  if (!result) result = co_await node->connect_with(id, expected.key, expected.v6);
  if (!*result) co_return std::unexpected(failure_text(result->error(), expected.source, id));
  pin_session_key(pin_writers, known_peers, relay, id, **result);
  co_return Connected{std::move(**result), id.grouped(), expected.key.has_value()};
}

}  // namespace

asio::awaitable<std::optional<Endpoint>> resolve_direct_target(std::string target) {
  if (auto whole = parse_socket_addr(target)) co_return whole;
  if (auto bare = parse_ip(target)) co_return Endpoint(*bare, kDefaultDirectPort);
  if (target.find_first_of(".:") == std::string::npos) co_return std::nullopt;
  const auto colon = target.rfind(':');
  if (colon != std::string::npos) {
    // The resolver would wrap a numeric service above 65535 instead of refusing it.
    if (!parse_port(std::string_view(target).substr(colon + 1))) co_return std::nullopt;
    co_return co_await resolve_host(target.substr(0, colon), target.substr(colon + 1));
  }
  co_return co_await resolve_host(target, std::to_string(kDefaultDirectPort));
}

void pin_session_key(std::mutex& pin_writers, const std::filesystem::path& known_peers,
                     std::string_view relay, DeviceId id, const Session& session) {
  const auto key = session.peer_pubkey();
  if (!key) return;
  pin_peer_key(pin_writers, known_peers, relay, id, *key, session.protocol_version() >= 6);
}

asio::awaitable<ConnectResult> connect_target(account::Account& a, std::mutex& pin_writers,
                                              std::filesystem::path known_peers, std::shared_ptr<Node> node,
                                              std::string relay, std::string target,
                                              std::shared_ptr<Discovery> discovery,
                                              NetworkMode network_mode) {
  if (auto refusal = account::refuse_guest(a)) co_return std::unexpected(std::move(*refusal));
  std::string text(quillory_base::text::trim(target));
  const auto direct = co_await resolve_direct_target(text);
  if (direct) co_return co_await connect_direct(std::move(node), *direct);
  const auto id = DeviceId::parse(text);
  if (!id) co_return std::unexpected(std::string(i18n::t("err.badTarget")));
  co_return co_await connect_device(a, pin_writers, std::move(known_peers), std::move(node), std::move(relay),
                                    *id, std::move(discovery), network_mode);
}

asio::awaitable<ConnectResult> connect_target(state::AppState& state, std::shared_ptr<Node> node,
                                              std::string relay, std::string target,
                                              std::shared_ptr<Discovery> discovery,
                                              NetworkMode network_mode) {
  return connect_target(account::of(state), state.known_peers_mu, known_peers_file(), std::move(node),
                        std::move(relay), std::move(target), std::move(discovery), network_mode);
}

}  // namespace quillory::connect
QUILLORY_GCC12_COROUTINE_FRAMES_END
