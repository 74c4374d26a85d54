#include "app/viewer/forward/forward.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shared/i18n/i18n.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/connect/reach.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/connection/error.h"
#include "core/forward/tcp_io.h"
#include "core/service/client.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::forward {
namespace {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;
namespace engine = quillory_core::forward;
using quillory_core::connection::session::Session;
using tcp = asio::ip::tcp;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::forward");
  return log;
}

std::string t(std::string_view key) { return std::string(i18n::t(key)); }

// A session and its transport, at one address for the pump's life.
struct Link {
  explicit Link(Session s) : session(std::move(s)), transport(session) {}
  Session session;
  service::NodeTransport transport;
};

// ---- opening

std::optional<std::string> saved_password(const Env& env, const std::string& relay_id) {
  return env.passwords.empty() ? peer_passwords::get(*env.state, relay_id)
                               : peer_passwords::get(env.state->peer_passwords_mu, env.passwords, relay_id);
}

asio::awaitable<void> bye(Link& link) {
  const auto sent = co_await service::client::send_bye(link.transport);
  (void)sent;  // the session ends either way
}

}  // namespace

// A pump ends by itself once its session ends; ended ones are forgotten
// whenever another starts.
void Forwards::keep(rt::Task<void> pump) { (void)pumps_.adopt(std::move(pump)); }  // once stopped: cancelled

void Forwards::stop() { pumps_.stop_and_wait(); }

engine::OnEvent connection_events(Counter counter, std::shared_ptr<Status> status, Env env, std::string path) {
  return [counter, status = std::move(status), env = std::move(env), path = std::move(path)](engine::Event e) {
    if (std::holds_alternative<engine::Event::Opened>(e.event)) {
      counter->fetch_add(1);
      // A refusal is over once a connection goes through again.
      if (status && status->get().state == "error") set_status(env, *status, path);
    } else if (std::holds_alternative<engine::Event::Closed>(e.event)) {
      std::uint64_t n = counter->load();
      while (n > 0 && !counter->compare_exchange_weak(n, n - 1)) {
      }
    } else {
      const auto& r = std::get<engine::Event::Refused>(e.event);
      logger()->info("forward: the host refused a connection (service: {}, reason: {})", r.service, r.reason);
      if (status) set_status(env, *status, "error", r.reason);
    }
  };
}

namespace {

// ---- the pump

struct Pump {
  std::unique_ptr<Link> link;
  rt::Receiver<wire::DataMsg> out;
  std::optional<engine::ForwardClient> client;
  rt::OneshotReceiver<std::monostate> stop;
  std::optional<netwatch::Receiver> network;
  rt::Clock* clock = nullptr;
};

// Messages from the host: the engine's go to the client; Bye, the end of
// the session or kSilenceLimit without a message end the pump.
asio::awaitable<void> from_host(Pump* p) {
  for (;;) {
    auto got = co_await rt::recv_within(*p->clock, kSilenceLimit, p->link->session);
    if (!got) {
      logger()->info("forward: the host does not answer");
      co_return;
    }
    if (!*got || service::client::is_bye(**got)) co_return;
    auto msg = service::client::decode_data(**got);
    if (!msg) continue;
    if (std::holds_alternative<data::FwdData>(*msg) || std::holds_alternative<data::FwdAck>(*msg) ||
        std::holds_alternative<data::FwdClose>(*msg)) {
      p->client->on_msg(std::move(*msg));
    }
  }
}

asio::awaitable<void> to_host(Pump* p) {
  for (;;) {
    auto m = co_await p->out.recv();
    if (!m) co_return;  // every sender gone
    const auto sent = co_await service::client::send_data(p->link->transport, *m);
    if (!sent) co_return;
  }
}

asio::awaitable<void> keep_alive(Pump* p) {
  for (;;) {
    const auto sent = co_await service::client::send_keepalive(p->link->transport);
    (void)sent;  // a lost keep-alive is the host's silence limit to notice
    co_await rt::sleep_for(*p->clock, kKeepAlive);
  }
}

asio::awaitable<void> stopped(Pump* p) {
  const auto got = co_await p->stop.recv();
  (void)got;  // sent or dropped: both stop
}

asio::awaitable<void> network_moved(Pump* p) {
  co_await netwatch::changed(*p->network);
  logger()->info("forward: the network changed");
}

asio::awaitable<void> pump(Pump p, rt::OneshotSender<std::monostate> ended) {
  {
    std::vector<asio::awaitable<void>> activities;
    activities.push_back(from_host(&p));
    activities.push_back(to_host(&p));
    activities.push_back(keep_alive(&p));
    activities.push_back(stopped(&p));
    activities.push_back(network_moved(&p));
    (void)co_await rt::first_of(std::move(activities));
  }
  // Ending, in this order: Bye, the engine's handle, the watch, `ended`,
  // the session, the queue, the stop signal.
  co_await bye(*p.link);
  p.client.reset();
  logger()->info("forward: the session ended");
  p.network.reset();
  { auto fired = std::move(ended); }
  p.link.reset();
  p.out = rt::Receiver<wire::DataMsg>();
  p.stop = rt::OneshotReceiver<std::monostate>();
}

}  // namespace

asio::awaitable<std::expected<Opened, std::string>> open_session(Forwards& forwards, const Env& env,
                                                                 std::string relay_id, Counter counter,
                                                                 std::shared_ptr<Status> status) {
  // The node, the LAN table and the settings.
  connect::Reach reach = connect::reach_of(*env.state);
  if (!reach.node) co_return std::unexpected(t("err.online"));

  // Connect.
  auto connecting = connect::connect_with(std::move(reach), env.known_peers, relay_id);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  const bool relayed = connected->session.via_relay();
  const bool key_checked = connected->host_key_checked;
  auto link = std::make_unique<Link>(std::move(connected->session));

  // Authenticate once with the saved password, or none.
  std::string password = saved_password(env, relay_id).value_or("");
  const bool saved = !password.empty();
  auth::HostSession host{.protocol = link->session.protocol_version(), .host_key_checked = key_checked};
  auto authenticating = auth::authenticate_once(link->transport, host, auth::InitialPassword{std::move(password), saved});
  auto limited = rt::timeout(*env.clock, kAuthLimit, std::move(authenticating));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return std::unexpected(t("forward.timeout"));
  if (!std::holds_alternative<auth::Authenticated>(*outcome)) {
    co_await bye(*link);
    if (std::holds_alternative<auth::NeedsPassword>(*outcome)) co_return std::unexpected(t("forward.needPassword"));
    if (std::holds_alternative<auth::Denied>(*outcome)) co_return std::unexpected(t("err.denied"));
    co_return std::unexpected(std::get<auth::Failed>(*outcome).error);
  }

  // Name this device, then ask for the host's features.
  const wire::DataMsg name = data::PeerName{account::device_name(*env.state)};
  const auto named = co_await service::client::send_data(link->transport, name);
  (void)named;
  auto caps = co_await service::client::query_stream_caps(link->transport, *env.clock);
  if (!caps) co_return std::unexpected(quillory_core::connection::to_string(caps.error()));
  const auto& features = caps->features;
  if (std::find(features.begin(), features.end(), "forward") == features.end()) {
    co_await bye(*link);
    co_return std::unexpected(t("forward.oldHost"));
  }

  // The engine and the pump.
  auto [out_tx, out_rx] = rt::Channel<wire::DataMsg>::bounded(kOutgoingQueue);
  auto events = connection_events(std::move(counter), std::move(status), env, relayed ? "relay" : "direct");
  auto client = engine::ForwardClient::start(env.executor, std::move(out_tx), std::move(events), *env.clock);
  auto [ended_tx, ended_rx] = rt::Oneshot<std::monostate>::make();
  auto [stop_tx, stop_rx] = rt::Oneshot<std::monostate>::make();
  Pump p{.link = std::move(link),
         .out = std::move(out_rx),
         .client = client,
         .stop = std::move(stop_rx),
         .network = env.state->network_watch.subscribe(),
         .clock = env.clock};
  forwards.keep(rt::spawn(env.executor, pump(std::move(p), std::move(ended_tx)), "forward-pump"));
  co_return Opened{.live = Live{.client = std::move(client), .ended = std::move(ended_rx), .stop = std::move(stop_tx)},
                   .relayed = relayed};
}

namespace {

// The next connection on the listener, or its error.
struct Accepted {
  std::optional<tcp::socket> socket;
  bool failed = false;
};

// An accept cancelled because the session ended first is no failure: the
// listener is fine and is waited on again at once.
asio::awaitable<void> accept_into(tcp::acceptor* listener, Accepted* out) {
  auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    out->socket.emplace(std::move(socket));
  } else if (ec != asio::error::operation_aborted) {
    out->failed = true;
  }
}

asio::awaitable<void> until_ended(rt::OneshotReceiver<std::monostate>* ended, bool* fired) {
  const auto got = co_await ended->recv();
  (void)got;
  *fired = true;
}

}  // namespace

asio::awaitable<void> serve(Forwards& forwards, Env env, tcp::acceptor listener, std::string relay_id,
                            std::string service, std::shared_ptr<Status> status, Counter counter,
                            Live first) {
  std::optional<Live> live(std::move(first));
  for (;;) {
    // The next event: the session's end, or a connection.
    Accepted accepted;
    bool ended = false;
    if (live) {
      std::vector<asio::awaitable<void>> waits;
      waits.push_back(until_ended(&live->ended, &ended));
      waits.push_back(accept_into(&listener, &accepted));
      (void)co_await rt::first_of(std::move(waits));
    } else {
      co_await accept_into(&listener, &accepted);
    }
    if (ended) {
      live.reset();
      counter->store(0);
      set_status(env, *status, "idle");
      logger()->info("forward: the session ended; the next connection opens a new one");
    }
    if (accepted.failed) {
      co_await rt::sleep_for(*env.clock, kAcceptRetry);
      continue;
    }
    if (!accepted.socket) continue;
    tcp::socket socket = std::move(*accepted.socket);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // A session that can take it, else a new one.
    if (!live || live->client.is_closed()) {
      live.reset();
      counter->store(0);
      set_status(env, *status, "connecting");
      auto opening = open_session(forwards, env, relay_id, counter, status);
      auto opened = co_await std::move(opening);
      if (!opened) {
        logger()->info("forward: no session (error: {})", opened.error());
        set_status(env, *status, "error", opened.error());
        continue;  // the connection closes as it goes
      }
      live.emplace(std::move(opened->live));
      set_status(env, *status, opened->relayed ? "relay" : "direct");
    }
    if (!live->client.open(service, engine::tcp_io(std::move(socket)))) {
      live.reset();
      set_status(env, *status, "idle");
    }
  }
}

namespace {

// The device `device_id` of the account's list: its relay id and name.
struct Device {
  std::string relay_id;
  std::string name;
};
std::optional<Device> find_device(const json::Value& answer, const std::string& device_id) {
  auto devices = answer.find("devices");
  if (!answer.is_object() || devices == answer.end() || !devices->is_array()) return std::nullopt;
  for (const json::Value& d : *devices) {
    if (!d.is_object()) continue;
    auto id = d.find("id");
    if (id == d.end() || !id->is_string() || id->get_ref<const std::string&>() != device_id) continue;
    auto relay = d.find("relay_id");
    if (relay == d.end() || !relay->is_string() || relay->get_ref<const std::string&>().empty()) return std::nullopt;
    auto name = d.find("name");
    return Device{.relay_id = relay->get<std::string>(),
                  .name = name != d.end() && name->is_string() ? name->get<std::string>() : std::string()};
  }
  return std::nullopt;
}

std::expected<tcp::acceptor, boost::system::error_code> bind_local(const asio::any_io_executor& ex,
                                                                    std::uint16_t port) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  if (a.open(at.protocol(), ec); ec) return std::unexpected(ec);
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec);
  if (a.bind(at, ec); ec) return std::unexpected(ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec);
  return a;
}

// The remembered port when it binds, else a new one (then remembered).
std::expected<tcp::acceptor, std::string> listen_for(Forwards& forwards, const Env& env,
                                                     const std::string& key) {
  if (auto port = forwards.saved_port(env, key)) {
    if (auto bound = bind_local(env.executor, *port)) return std::move(*bound);
  }
  auto bound = bind_local(env.executor, 0);
  if (!bound) return std::unexpected("No local port: " + bound.error().message());
  boost::system::error_code ec;
  const auto at = bound->local_endpoint(ec);
  if (!ec) forwards.save_port(env, key, at.port());
  return std::move(*bound);
}

}  // namespace

asio::awaitable<std::expected<json::Value, account::CmdError>> forward_start(Forwards& forwards, Env env,
                                                                             std::string device_id,
                                                                             std::string service,
                                                                             std::string label) {
  using account::CmdError;
  account::Account& a = account::of(*env.state);
  if (auto refusal = account::refuse_guest(a)) co_return std::unexpected(CmdError::local(*refusal));
  const std::string key = forward_key(device_id, service);
  if (contains(forwards, key)) co_return list_view(forwards);

  // The device, from the account's list.
  auto asking = account::authed(a, http::Method::Get, "/v1/devices", std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  auto device = find_device(*answer, device_id);
  if (!device) co_return std::unexpected(CmdError::local(t("forward.noDevice")));

  // The listener and its port.
  auto listening = listen_for(forwards, env, key);
  if (!listening) co_return std::unexpected(CmdError::local(listening.error()));
  tcp::acceptor listener = std::move(*listening);
  boost::system::error_code ec;
  const auto at = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(CmdError::local(ec.message()));
  const std::uint16_t port = at.port();

  // The first session.
  auto status = std::make_shared<Status>();
  Counter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto opening = open_session(forwards, env, device->relay_id, counter, status);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(CmdError::local(opened.error()));
  {
    std::lock_guard lock(status->mu);
    status->value = StatusValue{.state = opened->relayed ? "relay" : "direct", .error = std::nullopt};
  }

  // The listener task, held by the registry entry.
  auto task = rt::spawn(env.executor,
                        serve(forwards, env, std::move(listener), device->relay_id, service, status, counter,
                              std::move(opened->live)),
                        "forward-listener");
  insert(forwards, key, Fwd{.device_id = device_id,
                  .device_name = device->name,
                  .service = service,
                  .label = stored_label(label),
                  .status = status,
                  .connections = counter,
                  .task = std::move(task),
                  .port = port});
  logger()->info("forward: started (port: {})", port);
  if (env.emit) env.emit("forwards-changed", "null");
  co_return list_view(forwards);
}

}  // namespace quillory::forward
