// Going online and offline in a network namespace of the test's own: the
// relay double, the account double, the LAN beacon on loopback multicast, a
// real shell for the UI events, and for the mapping a scripted PCP router or
// miniupnpd.
#include "app/host/hosting/host.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <fstream>
#include <future>

#include "app/host/auth/delivered_events_test_support.h"
#include "app/host/connections/connections.h"
#include "app/host/hosting/app_env.h"
#include "app/host/hosting/commands.h"
#include "app/host/hosting/privacy/backend/guard.h"
#include "app/shared/account/account.h"
#include "app/shared/account/host_keys.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/machine/service.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/auth/viewer.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/audio/sink_unix.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/relay_routes.h"
#include "testing/child.h"
#include "testing/desktop_suite.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/gateways/gateways.h"
#include "testing/gateways/router_netns.h"
#include "testing/netns.h"
#include "testing/procfs.h"
#include "testing/pulse_server.h"
#include "testing/relay/relay_double.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::host {
namespace {

namespace gw = quillory_testing::gateways;
namespace relay_double = quillory_testing::relay;
namespace node = quillory_core::connection::node;
namespace portmap = quillory_core::portmap;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using quillory_testing::ScopedEnv;
using quillory_testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kServerKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

udp::endpoint loopback(std::uint16_t port) { return {make_address("127.0.0.1"), port}; }

// A UDP socket holding `port` on 0.0.0.0 (0: any), for "port in use".
struct Squatter {
  explicit Squatter(std::uint16_t port = 0) : socket(io, udp::endpoint(udp::v4(), port)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  boost::asio::io_context io;
  udp::socket socket;
};

class HostOnline : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    auto mc = quillory_testing::route_multicast_on_loopback();
    ASSERT_TRUE(mc) << mc.error();
  }

  // Runs first in SetUp, before any thread of the test exists.
  virtual void prepare() {}

  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    runtime_.emplace(rt::RuntimeOptions{.worker_threads = 3});
    auto app = shell::App::create(nullptr, nullptr);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    state_.account = &account;
    env_ = make_app_env(*app_, state_, runtime_->executor(), clipboard_);
    app_->listen("node-port", [this](const std::string& p) { ports_.push_back(p); });
    app_->listen("node-id", [this](const std::string& p) { ids_.push_back(p); });
    app_->listen("node-version-error", [this](const std::string&) { ++version_errors_; });
    events_.emplace(*app_);

    auto r = relay_double::RelayDouble::start();
    ASSERT_TRUE(r) << r.error();
    relay_ = std::move(*r);
    auto a = quillory_testing::account::AccountDouble::start();
    ASSERT_TRUE(a) << a.error();
    account_ = std::move(*a);
    routes_ = quillory_testing::account::install_relay_routes(
        *account_, {.address = "127.0.0.1:" + std::to_string(relay_->addr().port()), .server_key = kServerKey});
    set_account(R"("guest": true)");
    if (!with_service_) state_.machine.set_backend(nullptr);
    {
      std::lock_guard lock(state_.config_mu);
      state_.config.port_mapping = false;
      state_.config.device_name = "Desk";
    }
  }

  void TearDown() override {
    if (!runtime_) return;
    runtime_->block_on(stop_node_tasks(state_));
    std::lock_guard lock(state_.discovery_mu);
    state_.discovery.reset();
  }

  void set_account(const std::string& members) {
    std::ofstream(dir_.path() / "account.json", std::ios::trunc)
        << R"({"server": ")" << account_->url() << "\", " << members << "}";
    account::load(account, dir_.path() / "account.json");
  }

  std::expected<std::string, std::string> online(portmap::Targets targets = portmap::Targets::standard()) {
    GoOnlineOptions options{.targets = targets, .warm_up = [this](const std::string&, const std::string&) { ++warm_ups_; },
                            .host_env = env_.get()};
    return runtime_->block_on(go_online(*app_, state_, *runtime_, options));
  }
  void offline() { runtime_->block_on(go_offline(*app_, state_)); }

  // Delivers every event emitted so far.
  void deliver_all() { events_->deliver_all(); }
  // Spins the main loop until `pred` holds.
  bool spin_until(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < until) gtk_main_iteration_do(FALSE);
    return pred();
  }

  std::shared_ptr<node::Node> held_node() {
    std::lock_guard lock(state_.node_mu);
    return state_.node;
  }
  std::shared_ptr<quillory_core::discovery::Discovery> beacon() {
    std::lock_guard lock(state_.discovery_mu);
    return state_.discovery;
  }
  bool mapping() {
    std::lock_guard lock(state_.port_mapper_mu);
    return state_.port_mapper.has_value();
  }
  void set_config(const std::function<void(quillory_core::config::Config&)>& change) {
    std::lock_guard lock(state_.config_mu);
    change(state_.config);
  }

  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv portmap_env_{"QUILLORY_PORTMAP", std::nullopt};
  bool with_service_ = false;
  clipboard::os::Clipboard clipboard_;  // the desktop's, which the environment's clipboard service uses
  std::optional<rt::Runtime> runtime_;
  // The account the app's owners hand down; state_ points to it.
  quillory::account::Account account;
  state::AppState state_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<auth::HostEnv> env_;  // the sessions' admission, as the app's
  std::unique_ptr<relay_double::RelayDouble> relay_;
  std::unique_ptr<quillory_testing::account::AccountDouble> account_;
  std::shared_ptr<quillory_testing::account::RelayRoutes> routes_;
  std::vector<std::string> ports_, ids_;
  int version_errors_ = 0;
  std::atomic<int> warm_ups_{0};
  std::optional<auth::test::DeliveredEvents> events_;
};

TEST_F(HostOnline, GoesOnlineWithIdPortBeaconAndANewPassword) {
  state_.one_time_password.set("old0-pass");
  auto id = online();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "100 000 001");
  auto node = held_node();
  ASSERT_TRUE(node);
  const auto port = node->local_addr()->port();
  EXPECT_EQ(state_.published_port.load(), port);
  EXPECT_EQ(state_.remembered_port.load(), port);
  deliver_all();
  EXPECT_EQ(ports_, (std::vector<std::string>{"0", std::to_string(port)}));
  ASSERT_TRUE(beacon());
  EXPECT_EQ(beacon()->own_announce().id, 100000001u);
  EXPECT_EQ(beacon()->own_announce().name, "Desk");
  const auto password = state_.one_time_password.get();
  EXPECT_NE(password, "old0-pass");
  EXPECT_EQ(password.size(), 9u);
  EXPECT_EQ(password[4], '-');
  EXPECT_EQ(account::relay_id(account), "100000001");
  {
    std::lock_guard lock(state_.config_mu);
    EXPECT_EQ(state_.config.relay, "127.0.0.1:" + std::to_string(relay_->addr().port()));
    EXPECT_EQ(state_.config.relay_key_for(state_.config.relay), "relay-key-1");
  }
  EXPECT_TRUE(quillory_testing::eventually([&] { return warm_ups_ == 1; }));
  // The node registered with the key the account handed out, and keeps the
  // registration alive.
  EXPECT_TRUE(relay_->wait_for([](const auto& seen) { return count(seen, relay_double::Received::Kind::Heartbeat) >= 1; },
                               15s));
}

// Three viewers in a stream each; going offline tears every session down
// through its clean-up: one "disconnected" per session, an empty list, and
// no stream child or task left.
TEST_F(HostOnline, GoingOfflineEndsThreeLiveSessionsEachAnnouncedOnce) {
  namespace svc = quillory_core::service;
  namespace wire = quillory_core::service::wire;
  std::vector<std::uint64_t> ended;  // sids of "disconnected" events, on the main thread
  app_->listen("session", [&](const std::string& payload) {
    const auto event = quillory_base::json::Value::parse(payload);
    if (event.at("kind") == "disconnected") ended.push_back(event.at("sid").get<std::uint64_t>());
  });
  // Each session's stream: a child program and a task, as an encoder start leaves them.
  auto tasks_ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  GoOnlineOptions options{.warm_up = {}, .host_env = env_.get()};
  options.make_on_stream = [tasks_ended, started](handlers::StreamContext ctx) -> StreamHandler {
    auto children = ctx.children;
    auto stream_tasks = ctx.tasks;
    return [children, stream_tasks, tasks_ended, started](wire::StreamReq, quillory_core::service::host::Endpoint)
               -> boost::asio::awaitable<void> {
      EXPECT_TRUE(process::spawn_tracked(*children, "/bin/sleep", {"600"}));
      std::shared_ptr<void> alive(nullptr, [tasks_ended](void*) { ++*tasks_ended; });
      auto forever = [](std::shared_ptr<void> alive) -> boost::asio::awaitable<void> {
        rt::Notify never;
        co_await never.notified();
      };
      auto task = rt::spawn(co_await boost::asio::this_coro::executor, forever(std::move(alive)), "stream-task");
      {
        std::lock_guard lock(stream_tasks->mu);
        stream_tasks->value.push_back(std::move(task));
      }
      ++*started;
      co_return;
    };
  };
  const auto before = quillory_testing::descendants(::getpid());
  ASSERT_TRUE(runtime_->block_on(go_online(*app_, state_, *runtime_, options)));
  const auto port = held_node()->local_addr()->port();

  struct Viewer {
    std::shared_ptr<node::Node> node;
    std::optional<quillory_core::connection::session::Session> session;
    std::optional<svc::NodeTransport> t;
  };
  std::vector<Viewer> viewers(3);
  for (auto& v : viewers) {
    auto bound = node::Node::bind_with_identity_creds(*runtime_, loopback(0), relay_->addr(),
                                                      quillory_core::crypto::Identity::generate(), {}, "viewer",
                                                      quillory_core::config::NetworkMode::Auto);
    ASSERT_TRUE(bound) << bound.error().message();
    v.node = std::move(*bound);
    auto s = runtime_->block_on(v.node->connect_direct_with(loopback(port), std::nullopt, true));
    ASSERT_TRUE(s) << quillory_core::connection::to_string(s.error());
    v.session.emplace(std::move(*s));
    v.t.emplace(*v.session);
    auto outcome = runtime_->block_on(
        auth::authenticate_once(*v.t, {.protocol = 6}, {state_.one_time_password.get(), false}));
    ASSERT_TRUE(std::holds_alternative<auth::Authenticated>(outcome)) << outcome.index();
    svc::Message start = svc::msg::StartStream{wire::StreamReq{.port = 5000, .codec = "h264", .encoder = "auto"}};
    ASSERT_TRUE(runtime_->block_on(v.t->send(svc::into_frame(std::move(start)))));
    for (;;) {  // the stream runs once its Ok is in
      auto got = runtime_->block_on(rt::timeout(20s, v.session->recv()));
      ASSERT_TRUE(got && *got);
      auto m = svc::dec(**got);
      if (m && std::holds_alternative<svc::msg::Ok>(*m)) break;
    }
  }
  ASSERT_EQ(started->load(), 3);
  // The list shows each viewer by its address, with nulls for what it did not send.
  const auto rows = connections::list_connections(state_);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    const bool known = std::any_of(viewers.begin(), viewers.end(), [&](const Viewer& v) {
      return row.peer == "127.0.0.1:" + std::to_string(v.node->local_addr()->port());
    });
    EXPECT_TRUE(known) << row.peer;
    EXPECT_EQ(row.mode, state::ConnMode::Remote);
    EXPECT_FALSE(row.view_only);
    EXPECT_GT(row.since_ms, 0u);
    const auto text = quillory_base::json::write(row);
    EXPECT_NE(text.find(R"("name":null,"avatar":null,"client_id":null)"), std::string::npos) << text;
  }
  // The stream children among this test's descendants (the desktop session
  // of the suite may start helpers of its own meanwhile).
  auto stream_children = [&] {
    std::vector<pid_t> out;
    for (pid_t p : quillory_testing::descendants(::getpid())) {
      const bool fresh = std::find(before.begin(), before.end(), p) == before.end();
      if (fresh && quillory_testing::slurp("/proc/" + std::to_string(p) + "/cmdline").starts_with("/bin/sleep"))
        out.push_back(p);
    }
    return out;
  };
  // A stream that has started may still be between its fork and its exec.
  std::vector<pid_t> streams;
  ASSERT_TRUE(spin_until([&] { return (streams = stream_children()).size() >= 3; }));
  ASSERT_EQ(streams.size(), 3u);

  offline();
  ASSERT_TRUE(spin_until([&] { return ended.size() >= 3; }));
  deliver_all();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(std::adjacent_find(ended.begin(), ended.end()), ended.end());  // one each
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_TRUE(connections::list_connections(state_).empty());
  {
    std::lock_guard lock(state_.disconnects_mu);
    EXPECT_TRUE(state_.disconnects.empty());
  }
  {
    std::lock_guard lock(state_.session_senders_mu);
    EXPECT_TRUE(state_.session_senders.empty());
  }
  {
    std::lock_guard lock(state_.owned_tasks_mu);
    EXPECT_TRUE(state_.owned_tasks.empty());
  }
  EXPECT_EQ(tasks_ended->load(), 3);
  for (pid_t p : streams) EXPECT_FALSE(quillory_testing::process_alive(p)) << p;
  EXPECT_TRUE(stream_children().empty());
  EXPECT_FALSE(held_node());
  for (auto& v : viewers) v.t.reset(), v.session.reset(), v.node.reset();
}

TEST_F(HostOnline, RefusesWithoutAccountOrWithAnotherUserAtTheScreen) {
  set_account(R"("guest": false)");
  EXPECT_EQ(online().error(), "sign in to your Quillory account first");

  struct OtherUser : machine::service::Backend {
    bool available() override { return true; }
    std::expected<std::unique_ptr<machine::service::Lease>, machine::service::TakeError> take(
        const std::optional<machine::service::Secret>&) override {
      return std::unexpected(machine::service::TakeError{true, "other user"});
    }
  };
  set_account(R"("guest": true)");
  state_.machine.set_backend(std::make_shared<OtherUser>());
  EXPECT_EQ(online().error(), "another user of this Mac uses Quillory now");
  state_.machine.set_backend(nullptr);
  EXPECT_FALSE(held_node());
  EXPECT_EQ(account_->requests().size(), 0u);
  EXPECT_EQ(warm_ups_, 0);
}

TEST_F(HostOnline, OnlineAgainRebindsTheSamePortAndATakenOneIsReplaced) {
  ASSERT_TRUE(online());
  const auto port = state_.published_port.load();
  std::weak_ptr<node::Node> first = held_node();  // weak: a strong one would keep the port bound
  std::weak_ptr<quillory_core::discovery::Discovery> first_beacon = beacon();
  ASSERT_TRUE(online());  // while online
  EXPECT_TRUE(first_beacon.expired());  // its watchers ended with its node
  EXPECT_EQ(state_.published_port.load(), port);
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(held_node());
  deliver_all();
  const auto p = std::to_string(port);
  EXPECT_EQ(ports_, (std::vector<std::string>{"0", p, "0", p}));

  offline();
  EXPECT_FALSE(held_node());
  EXPECT_EQ(state_.published_port.load(), 0);
  Squatter squatter(port);
  ASSERT_TRUE(online());
  const auto fresh = state_.published_port.load();
  EXPECT_NE(fresh, port);
  EXPECT_NE(fresh, 0);
  EXPECT_EQ(state_.remembered_port.load(), fresh);
}

TEST_F(HostOnline, OverlappingCallsRunOneAfterTheOther) {
  ASSERT_TRUE(online());
  const auto port = state_.published_port.load();
  auto call = [this]() -> boost::asio::awaitable<std::string> {
    auto id = co_await go_online(*app_, state_, *runtime_, {.warm_up = {}, .host_env = env_.get()});
    co_return id ? *id : id.error();
  };
  auto offline_call = [this]() -> boost::asio::awaitable<std::string> {
    co_await go_offline(*app_, state_);
    co_return "offline";
  };
  auto a = rt::spawn(*runtime_, call(), "online-a");
  auto b = rt::spawn(*runtime_, call(), "online-b");
  EXPECT_EQ(a.block(), "100 000 001");
  EXPECT_EQ(b.block(), "100 000 001");
  EXPECT_EQ(state_.published_port.load(), port);
  EXPECT_EQ(held_node()->local_addr()->port(), port);
  {
    std::lock_guard lock(state_.owned_tasks_mu);
    EXPECT_EQ(state_.owned_tasks.size(), 2u);  // one node's two watchers
  }
  // A sign-out while a go_online waits for the account: it comes after it,
  // and the host ends offline.
  set_account(R"("guest": true)");  // no remembered relay: the call asks the account
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  account_->route("POST", "/v1/relay/guest", [this, open](const quillory_testing::account::Request& r) {
    open.wait();
    return routes_->relay(r, true);
  });
  const auto asked = account_->count("POST", "/v1/relay/guest");
  auto c = rt::spawn(*runtime_, call(), "online-c");
  ASSERT_TRUE(account_->wait_for([&](const auto& seen) {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const auto& r) {
             return r.path == "/v1/relay/guest";
           })) > asked;
  }));
  auto d = rt::spawn(*runtime_, offline_call(), "offline-d");
  gate->set_value();
  EXPECT_EQ(c.block(), "100 000 001");
  EXPECT_EQ(d.block(), "offline");
  EXPECT_FALSE(held_node());
  EXPECT_EQ(state_.published_port.load(), 0);
}

TEST_F(HostOnline, AConfiguredPortInUseFailsAndLeavesTheHostOffline) {
  ASSERT_TRUE(online());
  Squatter squatter;
  set_config([&](auto& c) { c.node_port = squatter.port(); });
  auto got = online();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Port is in use — pick a different one in Settings → Network, or leave it empty (" +
                             std::to_string(squatter.port()) + "): Address already in use");
  EXPECT_FALSE(held_node());
  EXPECT_EQ(state_.published_port.load(), 0);
  std::lock_guard lock(state_.host_loop_mu);
  EXPECT_FALSE(state_.host_loop.has_value());
}

TEST_F(HostOnline, AnUnreachableRelayLeavesNodeBeaconAndMappingForLanPeers) {
  auto gateway = gw::UdpGateway::start("127.0.0.1", 0, gw::pcp_router({198, 51, 100, 20}, 7200));
  ASSERT_TRUE(gateway) << gateway.error();
  auto ssdp = gw::UdpGateway::start("127.0.0.1", 0, gw::silent());
  ASSERT_TRUE(ssdp) << ssdp.error();
  set_config([](auto& c) { c.port_mapping = true; });
  relay_->set_silent(true);
  auto got = online({loopback((*ssdp)->port()), loopback((*gateway)->port())});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "relay did not respond (is it reachable?)");
  auto host = held_node();
  ASSERT_TRUE(host);
  EXPECT_TRUE(beacon());
  EXPECT_TRUE(mapping());
  EXPECT_FALSE(host->self_id());

  // A viewer on the LAN still completes its handshake.
  auto viewer = node::Node::bind_with_identity_creds(*runtime_, loopback(0), relay_->addr(),
                                                     quillory_core::crypto::Identity::generate(), {}, "viewer",
                                                     quillory_core::config::NetworkMode::Auto);
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto connect = [](std::shared_ptr<node::Node> v, udp::endpoint to) -> boost::asio::awaitable<bool> {
    auto s = co_await v->connect_direct_with(to, std::nullopt, true);
    co_return s.has_value();
  };
  EXPECT_TRUE(runtime_->block_on(connect(*viewer, loopback(host->local_addr()->port()))));
  viewer->reset();
}

TEST_F(HostOnline, ARefusedKeyFetchesANewKeyOnce) {
  relay_->set_auth(relay_double::AuthMode::KeyOnly);  // wants a key the account did not give
  auto got = online();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the Quillory relay refused the guest key of this device; trying again with a new key");
  EXPECT_EQ(routes_->issued(), 2u);
  EXPECT_EQ(account::snapshot(account).relay->key, "relay-key-2");
  EXPECT_TRUE(held_node());

  set_account(R"("token": "tok")");  // signed in: the other text
  got = online();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the Quillory relay refused this device; sign in again");
}

TEST_F(HostOnline, SigningOutTakesTheHostDownAndForgetsTheAccountsDeviceKeys) {
  set_account(R"("token": "tok")");
  auto devices = quillory_testing::account::install_device_routes(*account_, {.session_token = "tok"});
  devices->set_devices(quillory_base::json::Value::array(
      {quillory_testing::account::device_entry("123456789", std::string(64, 'a'), true, 6)}));
  commands::Dispatcher dispatcher(*app_, *runtime_, state_);
  install_commands(dispatcher, *app_, state_, *runtime_, *env_);
  ASSERT_TRUE(online());
  // The key cache is the lent app's.
  auto lent = account.attach({.state = &state_, .executor = runtime_->executor()});
  runtime_->block_on(account::host_keys::refresh(*state_.account));
  const auto device = *quillory_proto::DeviceId::parse("123456789");
  ASSERT_TRUE(
      std::holds_alternative<account::host_keys::HostKey>(account::host_keys::lookup(*state_.account, device, false)));

  account::signed_out(account);
  EXPECT_TRUE(quillory_testing::eventually([&] { return held_node() == nullptr; }));
  EXPECT_TRUE(
      std::holds_alternative<account::host_keys::Unknown>(account::host_keys::lookup(*state_.account, device, false)));
  account.set_hooks({});
}

TEST_F(HostOnline, AReissuedIdIsSentToTheUiTheAccountAndTheBeacon) {
  ASSERT_TRUE(online());
  auto node = held_node();
  relay_->set_next_id(200'000'002);
  relay_->send_error(*relay_->client_addr(100'000'001), quillory_proto::ErrCode::NotRegistered);
  ASSERT_TRUE(spin_until([&] { return !ids_.empty(); }));
  EXPECT_EQ(ids_, std::vector<std::string>{"\"200 000 002\""});
  EXPECT_EQ(account::relay_id(account), "200000002");
  EXPECT_EQ(beacon()->own_announce().id, 200000002u);
}

TEST_F(HostOnline, AVersionRejectionTakesTheNodeDownAndKeepsThePort) {
  ASSERT_TRUE(online());
  const auto port = state_.published_port.load();
  relay_->send_error(*relay_->client_addr(100'000'001), quillory_proto::ErrCode::IncompatibleVersion);
  ASSERT_TRUE(spin_until([&] { return version_errors_ == 1; }));
  EXPECT_FALSE(held_node());
  EXPECT_EQ(state_.published_port.load(), port);
  EXPECT_EQ(beacon()->own_announce().id, std::nullopt);
  deliver_all();
  EXPECT_EQ(ports_, (std::vector<std::string>{"0", std::to_string(port)}));
}

TEST_F(HostOnline, PortmapZeroNeverMaps) {
  for (const char* value : {"0", "1", "00", ""}) {
    ScopedEnv env("QUILLORY_PORTMAP", value);
    auto gateway = gw::UdpGateway::start("127.0.0.1", 0, gw::pcp_router({198, 51, 100, 20}, 7200));
    ASSERT_TRUE(gateway);
    set_config([](auto& c) { c.port_mapping = true; });
    ASSERT_TRUE(online({loopback(1), loopback((*gateway)->port())}));
    EXPECT_EQ(mapping(), std::string_view(value) != "0") << value;
    offline();
    EXPECT_FALSE(mapping());
  }
}

TEST_F(HostOnline, ARelayNameResolves) {
  EXPECT_EQ(runtime_->block_on(resolve_relay("127.0.0.1")), loopback(21116));
  EXPECT_EQ(runtime_->block_on(resolve_relay("127.0.0.1:9")), loopback(9));
  EXPECT_EQ(runtime_->block_on(resolve_relay("localhost:9"))->port(), 9);
  EXPECT_EQ(runtime_->block_on(resolve_relay("::1")), std::nullopt);  // a bare IPv6 literal gets no port
  EXPECT_EQ(runtime_->block_on(resolve_relay("[::1]:7")), udp::endpoint(make_address("::1"), 7));
  set_account(R"("relay": {"address": "no-such-host.invalid", "key": "k", "server_key": ")" + std::string(kServerKey) +
              "\"}, \"guest\": true");
  EXPECT_EQ(online().error(), "Could not resolve the relay server: no-such-host.invalid");
}

TEST_F(HostOnline, EachEnvironmentKeepsItsOwnThrottles) {
  namespace throttle = auth::throttle;
  const std::string_view peer = "192.0.2.7:40000";
  auto other = make_app_env(*app_, state_, runtime_->executor(), clipboard_);
  for (std::uint32_t i = 1; i < throttle::kPeerLockThreshold; ++i)
    EXPECT_FALSE(env_->throttles().attempts.record_failure(peer));
  EXPECT_TRUE(env_->throttles().attempts.record_failure(peer));
  for (std::uint32_t i = 1; i < throttle::kPermanentThreshold; ++i)
    EXPECT_FALSE(env_->throttles().permanent.note_failure());
  EXPECT_TRUE(env_->throttles().permanent.note_failure());
  EXPECT_TRUE(env_->throttles().attempts.locked_out(peer));
  EXPECT_TRUE(env_->throttles().permanent.locked());
  // The other host's counts start from nothing.
  EXPECT_FALSE(other->throttles().attempts.locked_out(peer));
  EXPECT_FALSE(other->throttles().permanent.locked());
  EXPECT_FALSE(other->throttles().attempts.record_failure(peer));
}

// Against miniupnpd: the mapping is made on going online and deleted on
// going offline before the node goes; a router that stops answering costs at
// most the 3 s stop wait.
class HostMapping : public HostOnline {
 protected:
  void SetUp() override {
    HostOnline::SetUp();
    auto r = gw::MiniupnpdRouter::start(router_dir_.path().string());
    QUILLORY_REQUIRE(r || r.error() != gw::MiniupnpdRouter::kNotInstalled, r.error());
    ASSERT_TRUE(r) << r.error();
    router_ = std::move(*r);
    set_config([](auto& c) { c.port_mapping = true; });
  }
  bool mapped(std::uint16_t port) {
    auto rules = router_->nat_rules();
    return rules && rules->find(std::string(gw::MiniupnpdRouter::kHostLan) + ":" + std::to_string(port)) !=
                        std::string::npos;
  }
  TempDir router_dir_;
  std::unique_ptr<gw::MiniupnpdRouter> router_;
};

TEST_F(HostMapping, OfflineDeletesTheMappingBeforeTheNodeGoesOverRepeatedRounds) {
  std::ostringstream log;
  quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)});
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(online()) << round;
    const auto port = state_.published_port.load();
    ASSERT_TRUE(quillory_testing::eventually([&] { return mapped(port); }, 15s)) << router_->daemon_log();
    std::weak_ptr<node::Node> weak = held_node();
    offline();
    EXPECT_FALSE(mapped(port)) << round;
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_TRUE(state_.port_map_watching.load());
  quillory_base::log::set_sinks({});
  const std::string text = log.str();
  const std::string line = "port mapping: following network changes";
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;  // one watcher for the process
}

TEST_F(HostMapping, AHangingRouterIsGivenUpAfterTheStopWait) {
  ASSERT_TRUE(online());
  const auto port = state_.published_port.load();
  ASSERT_TRUE(quillory_testing::eventually([&] { return mapped(port); }, 15s)) << router_->daemon_log();
  // The router stops answering: its mapping requests are dropped.
  for (const char* proto : {"udp", "tcp"}) {
    auto r = router_->run_in_router({"nft", "add table inet hang"});
    (void)r;
    r = router_->run_in_router({"nft", "add chain inet hang in { type filter hook input priority -10 ; }"});
    r = router_->run_in_router({"nft", std::string("add rule inet hang in ") + proto + " dport { 5000, 5351 } drop"});
    ASSERT_TRUE(r) << r.error();
  }
  offline();
  EXPECT_FALSE(held_node());
  EXPECT_FALSE(mapping());
}

#ifdef QUILLORY_ARM_HELPER
// A private sound server with a tone playing: a host process that armed the
// silencing redirect and was killed leaves the output on the null sink
// "quillory_silent"; going online again puts everything back.
class HostSilenced : public HostOnline {
 protected:
  void prepare() override {
    const auto err = pulse_.start();
    QUILLORY_REQUIRE(err.empty(), err);
    ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-sine", "frequency=440"}));
    default_sink_ = pulse_.default_sink();
    ASSERT_FALSE(default_sink_.empty());
  }
  // The sink index of each playing stream.
  std::vector<std::string> sinks_of_streams() const {
    std::vector<std::string> out;
    for (const auto& r : pulse_.rows("sink-inputs"))
      if (r.size() >= 2) out.push_back(r[1]);
    return out;
  }
  std::string sink_index(const std::string& name) const {
    for (const auto& r : pulse_.rows("sinks"))
      if (r.size() >= 2 && r[1] == name) return r[0];
    return {};
  }

  quillory_testing::PulseServer pulse_;
  ScopedEnv tmp_env_{"TMPDIR", pulse_.dir().string()};
  std::string default_sink_;
};

TEST_F(HostSilenced, AHostKilledWithTheRedirectArmedIsUndoneByGoingOnline) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto child = quillory_testing::Child::spawn(
      // bash: the descriptor may have two digits, which sh does not take
      {"/bin/bash", "-c", "exec \"$0\" >&" + std::to_string(out[1]), QUILLORY_ARM_HELPER}, {out[1]});
  ::close(out[1]);
  ASSERT_TRUE(child) << child.error();
  const auto said = quillory_testing::read_line(out[0], 20s);
  ::close(out[0]);
  ASSERT_EQ(said, "armed");
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait_for(10s);
  const auto marker = quillory_core::audio::sink_unix::linux::host_silent_marker_path();
  ASSERT_EQ(pulse_.default_sink(), "quillory_silent");
  ASSERT_EQ(sinks_of_streams(), std::vector<std::string>{sink_index("quillory_silent")});
  ASSERT_TRUE(std::filesystem::exists(marker));

  ASSERT_TRUE(online());
  EXPECT_EQ(pulse_.default_sink(), default_sink_);
  EXPECT_EQ(pulse_.list("modules").find("quillory_silent"), std::string::npos) << pulse_.list("modules");
  EXPECT_EQ(sinks_of_streams(), std::vector<std::string>{sink_index(default_sink_)});
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(pulse_.output({"pactl", "get-sink-mute", default_sink_}), "Mute: no");
}
#endif  // QUILLORY_ARM_HELPER

// With quillory-service --daemon in a private mount namespace: the node runs
// under the leased machine identity, and another user at the screen keeps
// the host offline.
class HostWithService : public HostOnline {
 protected:
  void prepare() override {
    auto r = quillory_desktop_helper::testing::enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    std::filesystem::create_directories(dir_.path());  // the namespace has a fresh /tmp
    ASSERT_TRUE(daemon_.start());
    with_service_ = true;
    state_.machine.set_backend(machine::service::client_backend());
  }
  void TearDown() override {
    HostOnline::TearDown();
    state_.machine.set_backend(nullptr);  // the lease ends before the daemon goes
  }
  quillory_desktop_helper::testing::Daemon daemon_;
};

TEST_F(HostWithService, TheNodeRunsUnderTheLeasedIdentityAndGoingOfflineGivesItBack) {
  ASSERT_TRUE(online());
  std::ifstream in("/var/lib/quillory/identity.key", std::ios::binary);
  std::string key{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(key.size(), 32u);
  const auto expected = quillory_core::crypto::Identity::from_secret_bytes(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32));
  EXPECT_EQ(held_node()->identity().public_key, expected.public_key);
  EXPECT_TRUE(state_.machine.held());
  offline();
  EXPECT_FALSE(state_.machine.held());
  EXPECT_TRUE(daemon_.wait_for_line("service: a lease ended uid=0 leases=0"));
}

TEST_F(HostWithService, AnotherUserAtTheScreenKeepsTheHostOffline) {
  ASSERT_TRUE(quillory_desktop_helper::testing::write_seat("ACTIVE_UID=1000\n"));
  auto got = online();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "another user of this Mac uses Quillory now");
  EXPECT_FALSE(held_node());
  EXPECT_EQ(routes_->issued(), 0u);
}

}  // namespace
}  // namespace quillory::host

// Last: the X headers' macros would break the code above.
#include "testing/x11_desktop.h"

namespace quillory::host {
namespace {

// A crashed privacy run left the screen black and its marker behind, and
// its guard is gone too: going online puts the gamma back.
TEST_F(HostOnline, AGammaMarkerLeftBehindIsRestoredByGoingOnline) {
  quillory_testing::TempDir runtime_dir;
  ScopedEnv marker_dir("XDG_RUNTIME_DIR", runtime_dir.path().string());
  quillory_testing::XDesktop desk(xvfb_->display());
  const auto linear = quillory_testing::GammaRamp::linear(256);
  desk.set_gamma(desk.crtc(), quillory_testing::GammaRamp::zeros(256));
  namespace guard = privacy::backend::guard;
  std::ofstream(guard::marker_path()) << guard::encode(
      {.kind = guard::Kind::X11, .display = xvfb_->display(), .ramps = {{desk.crtc(), linear.red, linear.green, linear.blue}}});
  ASSERT_TRUE(online());
  EXPECT_EQ(desk.gamma(desk.crtc()), linear);
  EXPECT_FALSE(std::filesystem::exists(guard::marker_path()));
}

}  // namespace
}  // namespace quillory::host
