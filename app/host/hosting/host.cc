#include "app/host/hosting/host.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "app/host/auth/host_env.h"
#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/host/hosting/handlers/data_handlers.h"
#include "app/host/hosting/incoming.h"
#include "app/host/hosting/port_map.h"
#include "app/host/hosting/privacy/backend/guard.h"
#include "app/shared/account/account.h"
#include "app/shared/account/host_keys.h"
#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/machine/machine.h"
#include "app/shared/process/gst_encoders.h"
#include "app/shared/process/process.h"
#include "app/shared/process/validated.h"
#include "app/shared/util/socket_addr.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/config.h"
#include "core/connection/session.h"
#include "core/crypto/identity.h"
#include "core/discovery/discovery.h"
#include "core/service/password.h"

namespace quillory::host {

namespace config = quillory_core::config;
namespace discovery = quillory_core::discovery;
using quillory_core::connection::ConnError;
using quillory_core::connection::ConnErrorKind;
using quillory_core::connection::node::Node;
using udp = asio::ip::udp;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::host"); }

std::string t(std::string_view key) { return std::string(i18n::t(key)); }

// How long stop_node_tasks waits for the released node to close, and how
// often it looks; a holder beyond that (a caller's copy) keeps it open.
constexpr std::chrono::seconds kNodeCloseWait{2};
constexpr std::chrono::milliseconds kNodeClosePoll{5};
// What the end of the app gives its sessions to say Bye and close (their
// Wayland capture stops within its own bound, the children are killed at
// once); a session still open after it is cancelled, its children killed
// all the same. Well under the time a desktop gives an app to quit.
constexpr std::chrono::milliseconds kSessionsEndWait{1000};
constexpr std::chrono::milliseconds kSessionsEndPoll{5};

void send_port(shell::App& app, std::uint16_t port) { (void)events::emit(app, "node-port", port); }

// Re-advertises a device id the relay reissued, for as long as its node lives.
asio::awaitable<void> id_watcher(shell::App* app, account::Account* a, std::weak_ptr<Node> weak,
                                 std::shared_ptr<rt::Notify> notify,
                                 std::shared_ptr<discovery::Discovery> beacon) {
  for (;;) {
    co_await notify->notified();
    std::optional<quillory_proto::DeviceId> id;
    {
      auto node = weak.lock();
      if (!node) co_return;
      id = node->self_id();
    }
    if (!id) continue;
    logger()->warn("relay reissued a new device ID — re-advertising (id: {})", id->to_string());
    if (beacon) beacon->set_id(id->value());
    (void)events::emit(*app, "node-id", id->grouped());
    account::set_relay_id(*a, id->to_string());
  }
}

// The version watcher's take-down. It runs apart from the watcher, which is
// one of the owned tasks that stop_node_tasks aborts and waits for.
asio::awaitable<void> take_down_refused(shell::App* app, state::AppState* state,
                                        std::shared_ptr<discovery::Discovery> beacon) {
  if (beacon) beacon->set_id(std::nullopt);
  co_await stop_node_tasks(*state);
  (void)events::emit_null(*app, "node-version-error");
}

asio::awaitable<void> version_watcher(shell::App* app, state::AppState* state, std::weak_ptr<Node> weak,
                                      std::shared_ptr<rt::Notify> notify,
                                      std::shared_ptr<discovery::Discovery> beacon) {
  co_await notify->notified();
  if (weak.expired()) co_return;
  logger()->warn("relay rejected re-registration: incompatible protocol version — going offline");
  auto ex = co_await asio::this_coro::executor;
  // Left to run free: this watcher is one of the tasks the take-down stops and
  // waits for, so it cannot own it; the take-down ends once those have.
  rt::spawn(ex, take_down_refused(app, state, std::move(beacon)), "host-version-refused").detach();
}

std::string address_text(const udp::endpoint& ep) {
  const auto a = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

bool relay_auth_error(const ConnError& e) {
  return e.kind == ConnErrorKind::RelayAuthRequired || e.kind == ConnErrorKind::RelayAuthFailed;
}

// The device name announced and given to sessions.
std::string announced_name(const config::Config& cfg) {
  std::string name(quillory_base::text::trim(cfg.device_name));
  if (config::is_generic_device_name(name)) return discovery::os_display_name();
  return name;
}

// The node on the settings' port, else the remembered one (a fresh one when
// that is taken), else any.
std::expected<std::shared_ptr<Node>, std::string> bind_node(rt::Runtime& runtime, state::AppState& state,
                                                            const config::Config& cfg, const udp::endpoint& relay,
                                                            const quillory_core::crypto::Identity& identity,
                                                            const quillory_core::connection::node::RelayCreds& creds,
                                                            const std::string& name) {
  const std::uint16_t port = cfg.node_port != 0 ? cfg.node_port : state.remembered_port.load();
  auto bind = [&](std::uint16_t p) {
    return Node::bind_with_identity_creds(runtime, udp::endpoint(asio::ip::address_v4::any(), p), relay, identity,
                                          creds, name, cfg.network_mode);
  };
  auto node = bind(port);
  if (node) return std::move(*node);
  if (cfg.node_port != 0)
    return std::unexpected(t("err.portInUse") + " (" + std::to_string(cfg.node_port) + "): " + node.error().message());
  if (port == 0) return std::unexpected(node.error().message());
  logger()->info("remembered node port unavailable — taking a fresh one (port: {})", port);
  state.remembered_port = 0;
  node = bind(0);
  if (!node) return std::unexpected(node.error().message());
  return std::move(*node);
}

// The LAN beacon, or none (logged, and its error kept for the Connect view).
std::shared_ptr<discovery::Discovery> start_beacon(state::AppState& state, const std::shared_ptr<Node>& node,
                                                   const std::string& name, std::uint16_t port) {
  auto beacon = discovery::Discovery::start(node->executor(), name, std::nullopt, node->identity().public_key, port);
  if (!beacon) {
    logger()->warn("LAN discovery failed to start (e: {})", beacon.error().message());
    std::lock_guard lock(state.discovery_mu);
    state.discovery_error = beacon.error().message();
    return nullptr;
  }
  logger()->info("LAN discovery beacon started (port: {}, name: {})", port, name);
  {
    std::lock_guard lock(state.discovery_mu);
    state.discovery_error.clear();
  }
  return std::move(*beacon);
}

// The registration at the relay failed: the text to return.
asio::awaitable<std::string> registration_failed(state::AppState& state, const ConnError& error) {
  if (!relay_auth_error(error)) {
    logger()->info("relay unreachable — staying offline, LAN discovery + serving still active (error: {})",
                   quillory_core::connection::to_string(error));
    co_return quillory_core::connection::to_string(error);
  }
  logger()->warn("relay refused the key of this device — getting a new key");
  auto fresh = co_await account::relay_access(account::of(state), state, /*refresh=*/true);
  if (!fresh) logger()->warn("no new relay key (error: {})", fresh.error());
  co_return t(account::is_guest(account::of(state)) ? "err.relayAuthGuest" : "err.relayAuth");
}

// Why going online is refused: no permission (a sign-in first), or another
// user owns the screen; nothing when it may go ahead.
asio::awaitable<std::optional<std::string>> refusal_to_go_online(account::Account& a,
                                                                 machine::Service& service) {
  if (!account::may_go_online(a)) co_return t("err.signIn");
  auto ask_owner = [service = &service] { return service->other_user(); };
  const bool other_user = co_await rt::spawn_blocking(std::move(ask_owner));
  if (other_user) co_return t("err.otherUser");
  co_return std::nullopt;
}

// Keeps the account's relay and this device's key for it in the settings;
// the settings as they are then.
config::Config adopt_relay(state::AppState& state, const account::RelayAccess& access) {
  {
    std::lock_guard lock(state.config_mu);
    state.config.relay = access.address;
    state.config.set_relay_key(access.address, access.key.reveal());
  }
  std::lock_guard lock(state.config_mu);
  return state.config;
}

// What ran before goes (the approved-peer memory and the host silence of
// `host_env` too, when given), and leftovers of a crashed process are
// repaired.
asio::awaitable<void> clear_previous_run(shell::App& app, state::AppState& state, auth::HostEnv* host_env) {
  co_await stop_node(app, state);
  if (host_env != nullptr) host_env->preauth().clear_all();
  // The host's output: silence of this run ends, what a crashed run left is undone.
  auto restore_audio = [silence = host_env != nullptr ? &host_env->silence() : nullptr] {
    if (silence != nullptr) {
      silence->reset_and_restore_stale();
    } else {
      handlers::audio_redirect::restore_stale();
    }
  };
  co_await rt::spawn_blocking(std::move(restore_audio));
  // The screens: a gamma that a crashed privacy run left black comes back.
  auto restore_gamma = [] { privacy::backend::guard::restore_marker(); };
  co_await rt::spawn_blocking(std::move(restore_gamma));
}

// The relay's address, logged on the way; the "err.relayResolve" text when
// it does not resolve.
asio::awaitable<std::expected<udp::endpoint, std::string>> find_relay(const config::Config& cfg) {
  logger()->info("go_online: resolving relay (relay: {})", cfg.relay);
  auto relay = co_await resolve_relay(cfg.relay);
  if (!relay) co_return std::unexpected(t("err.relayResolve") + ": " + cfg.relay);
  logger()->info("go_online: binding node + registering (relay: {})", address_text(*relay));
  co_return *relay;
}

// The node (bind_node) with this machine's identity and the relay's credentials.
asio::awaitable<std::expected<std::shared_ptr<Node>, std::string>> bind_identified_node(
    rt::Runtime& runtime, state::AppState& state, const config::Config& cfg, const udp::endpoint& relay,
    const account::RelayAccess& access, const std::string& name) {
  auto get_secret = [service = &state.machine] { return machine::secret(*service); };
  const auto secret = co_await rt::spawn_blocking(std::move(get_secret));
  const auto identity = quillory_core::crypto::Identity::from_secret_bytes(secret.span());
  quillory_core::connection::node::RelayCreds creds;
  if (auto key = cfg.relay_key_for(cfg.relay)) creds.relay_key = std::string(*key);
  creds.server_key = access.server_key_bytes();
  co_return bind_node(runtime, state, cfg, relay, identity, creds, name);
}

// Publishes the node's port: remembered for the next start, kept in the
// state and sent to the windows. The port, 0 when unknown.
std::uint16_t publish_port(shell::App& app, state::AppState& state, const std::shared_ptr<Node>& node) {
  const auto local = node->local_addr();
  const std::uint16_t port = local ? local->port() : 0;
  if (port != 0) state.remembered_port = port;
  state.published_port = port;
  send_port(app, port);
  return port;
}

// The account's device with the static key a direct peer proved.
asio::awaitable<std::optional<std::uint32_t>> account_device(account::Account& a,
                                                             std::array<std::uint8_t, 32> key) {
  auto found = account::host_keys::find_device(a, key);  // named: no temporary inside co_await
  const auto id = co_await std::move(found);
  if (!id) co_return std::nullopt;
  co_return id->value();
}

// What the LAN announcement carrying `key` says: its device name and grouped
// id. None while no beacon runs or no device heard announces that key.
std::optional<auth::ViewerClaim> lan_claim(state::AppState& state, const std::array<std::uint8_t, 32>& key) {
  std::shared_ptr<discovery::Discovery> beacon;
  {
    std::lock_guard lock(state.discovery_mu);
    beacon = state.discovery;
  }
  if (!beacon) return std::nullopt;
  for (const auto& peer : beacon->peers()) {
    if (peer.pubkey != key) continue;
    return auth::ViewerClaim{.name = peer.name, .device = peer.id ? peer.id->grouped() : std::string()};
  }
  return std::nullopt;
}

// Serves sessions on the node: the incoming loop, the node slot, the loop
// slot and the port mapping.
void serve_sessions(shell::App& app, state::AppState& state, rt::Runtime& runtime, const GoOnlineOptions& options,
                    const std::shared_ptr<Node>& node, const std::string& name, const asio::ip::address& relay_ip) {
  IncomingEnv incoming{.app = &app, .state = &state, .runtime = &runtime, .device_name = name,
                      .relay_ip = relay_ip, .make_on_stream = options.make_on_stream,
                      .host_env = options.host_env, .inject_input = {},
                      .make_data_handlers = options.make_data_handlers ? options.make_data_handlers
                                                                       : handlers::app_data_handlers(),
                      .peer_device = [&a = account::of(state)](std::array<std::uint8_t, 32> key) {
                        return account_device(a, key);
                      },
                      .peer_claim = [&state](const std::array<std::uint8_t, 32>& key) {
                        return lan_claim(state, key);
                      }};
  state::OwnedTask loop = rt::spawn(runtime, incoming_loop(node, std::move(incoming)), "host-loop");
  (void)state::replace(state.node_mu, state.node, node);
  (void)state::replace(state.host_loop_mu, state.host_loop, std::optional<state::OwnedTask>(std::move(loop)));
  port_map::start(state, runtime.executor(), node, options.targets);
}

// The watchers of a reissued device id and of a refused protocol version;
// owned tasks, so they end with the node.
void watch_node(shell::App& app, state::AppState& state, rt::Runtime& runtime, const std::shared_ptr<Node>& node,
                const std::shared_ptr<discovery::Discovery>& beacon) {
  std::vector<state::OwnedTask> watchers;
  account::Account* const a = &account::of(state);
  watchers.push_back(
      rt::spawn(runtime, id_watcher(&app, a, node, node->id_changed(), beacon), "host-id-watch"));
  watchers.push_back(
      rt::spawn(runtime, version_watcher(&app, &state, node, node->version_refused(), beacon), "host-version-watch"));
  std::lock_guard lock(state.owned_tasks_mu);
  for (auto& w : watchers) state.owned_tasks.push_back(std::move(w));
}

asio::awaitable<std::expected<std::string, std::string>> go_online_locked(shell::App& app, state::AppState& state,
                                                                          rt::Runtime& runtime,
                                                                          const GoOnlineOptions& options) {
  // Refused without permission or while another user owns the screen.
  auto refusal = co_await refusal_to_go_online(account::of(state), state.machine);
  if (refusal) co_return std::unexpected(std::move(*refusal));

  // Warm up the encoder probes, not waited for.
  if (options.warm_up) {
    try {
      std::string ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg");
      std::string vaapi_device;
      {
        std::lock_guard lock(state.stream_cfg_mu);
        vaapi_device = state.stream_cfg.vaapi_device;
      }
      // On the blocking pool, not waited for: it ends when both probes are
      // done, and the runtime joins it when it stops.
      auto warm_up = [warm_up = options.warm_up, ffmpeg = std::move(ffmpeg), vaapi_device = std::move(vaapi_device)] {
        warm_up(ffmpeg, vaapi_device);
      };
      rt::spawn(runtime, rt::spawn_blocking(std::move(warm_up)), "encoder-warm-up").detach();
    } catch (const std::system_error&) {
      // Without it the first stream request runs the probes itself.
    }
  }

  // The relay comes from the account.
  auto access = co_await account::relay_access(account::of(state), state, /*refresh=*/false);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const config::Config cfg = adopt_relay(state, *access);

  co_await clear_previous_run(app, state, options.host_env);

  // Find the relay and bind the node.
  auto relay = co_await find_relay(cfg);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  const std::string name = announced_name(cfg);
  auto bound = co_await bind_identified_node(runtime, state, cfg, *relay, *access, name);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::shared_ptr<Node> node = std::move(*bound);

  // Publish the port; the beacon and a new one-time password.
  const std::uint16_t port = publish_port(app, state, node);
  auto beacon = start_beacon(state, node, name, port);
  if (beacon) (void)state::replace(state.discovery_mu, state.discovery, beacon);
  state.one_time_password.set(quillory_core::service::gen_password());

  serve_sessions(app, state, runtime, options, node, name, relay->address());

  // Register (the node starts its heartbeat itself).
  auto id = co_await node->register_at_relay();
  if (!id) co_return std::unexpected(co_await registration_failed(state, id.error()));
  logger()->info("go_online: registered with relay (id: {})", id->to_string());
  account::set_relay_id(account::of(state), id->to_string());
  if (beacon) beacon->set_id(id->value());

  watch_node(app, state, runtime, node, beacon);
  co_return id->grouped();
}

}  // namespace

void GoOnlineOptions::default_warm_up(const std::string& ffmpeg, const std::string& vaapi_device) {
  (void)process::validated_encoders(ffmpeg, vaapi_device);
  (void)process::validated_gst_encoders();
}

asio::awaitable<std::expected<std::string, std::string>> go_online(shell::App& app, state::AppState& state,
                                                                   rt::Runtime& runtime, GoOnlineOptions options) {
  auto permit = co_await state.online_lock.acquire();
  co_return co_await go_online_locked(app, state, runtime, options);
}

asio::awaitable<void> go_offline(shell::App& app, state::AppState& state) {
  // After a go_online in flight, so that its node does not outlive the sign-out.
  auto permit = co_await state.online_lock.acquire();
  co_await stop_node(app, state);
  // Under the lease state's lock, which a lease request may hold for a while.
  auto give_back = [service = &state.machine] { service->release(); };
  co_await rt::spawn_blocking(std::move(give_back));
  logger()->info("go_offline: signed out, the node stopped");
}

asio::awaitable<void> stop_node(shell::App& app, state::AppState& state) {
  co_await stop_node_tasks(state);
  state.published_port = 0;
  send_port(app, 0);
}

namespace {

// Aborts the incoming-session loop and every owned task and waits for each to end.
asio::awaitable<void> stop_loop_and_owned_tasks(state::AppState& state) {
  auto loop = state::take(state.host_loop_mu, state.host_loop);
  auto tasks = state::take(state.owned_tasks_mu, state.owned_tasks);
  if (loop && *loop) loop->cancel();
  for (auto& task : tasks) task.cancel();
  // A task that panicked counts as ended; so does one already gone.
  if (loop && *loop) (void)co_await loop->join();
  for (auto& task : tasks) {
    if (task) (void)co_await task.join();
  }
  // Tasks added while the first round was waited for.
  auto late = state::take(state.owned_tasks_mu, state.owned_tasks);
  for (auto& task : late) task.cancel();
  for (auto& task : late) {
    if (task) (void)co_await task.join();
  }
}

bool sessions_left(state::AppState& state) {
  std::lock_guard lock(state.disconnects_mu);
  return !state.disconnects.empty();
}

}  // namespace

asio::awaitable<void> stop_sessions(state::AppState& state) {
  // No new session while the others end.
  auto loop = state::take(state.host_loop_mu, state.host_loop);
  if (loop && *loop) (void)co_await loop->stop();
  // Each admitted session ends as when the host user ends it: Bye, then its
  // close (capture, children, silence); it leaves the table as it goes.
  {
    std::lock_guard lock(state.disconnects_mu);
    for (auto& [sid, session] : state.disconnects) (void)session.stop.send(std::monostate{});
  }
  const auto until = std::chrono::steady_clock::now() + kSessionsEndWait;
  while (sessions_left(state) && std::chrono::steady_clock::now() < until) co_await rt::sleep_for(kSessionsEndPoll);
  co_await stop_loop_and_owned_tasks(state);
}

asio::awaitable<void> stop_node_tasks(state::AppState& state) {
  co_await port_map::stop(state);
  co_await stop_loop_and_owned_tasks(state);
  // The node closes once its last holder lets go. Its receive loops hold it
  // for the moment of one datagram, and its socket until they have unwound
  // after it; waiting for both frees the port for the next bind of it.
  std::shared_ptr<Node> node = state::take(state.node_mu, state.node);
  if (!node) co_return;
  std::weak_ptr<Node> weak = node;
  std::weak_ptr<quillory_core::connection::node::UdpSocket> socket = node->primary_socket();
  node.reset();
  const auto until = std::chrono::steady_clock::now() + kNodeCloseWait;
  while ((!weak.expired() || !socket.expired()) && std::chrono::steady_clock::now() < until)
    co_await rt::sleep_for(kNodeClosePoll);
}

asio::awaitable<std::optional<udp::endpoint>> resolve_relay(std::string relay) {
  if (relay.find(':') == std::string::npos) relay += ":" + std::to_string(config::kDefaultRelayPort);
  if (auto numeric = util::parse_socket_addr(relay)) co_return *numeric;
  const auto colon = relay.rfind(':');
  const std::string host = relay.substr(0, colon);
  const std::string port = relay.substr(colon + 1);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  co_return results.begin()->endpoint();
}

}  // namespace quillory::host
