// Two whole apps of one account: the viewer forwards a local port to the
// services the host shares as tunnel targets. Real loopback services stand
// behind the host (plain HTTP, TLS with a self-signed certificate, one that
// holds its connections silently, a port where nothing listens); the
// account double confirms the viewer as a device of the account and lists
// the host among the account's devices. A guest host, and a signed-in host
// that wants a password, are refused with their texts.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "app/shared/i18n/i18n.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/identity.h"
#include "testing/account/device_routes.h"
#include "testing/account/test_ca.h"
#include "testing/account/trust_routes.h"
#include "testing/account/tunnel_routes.h"
#include "testing/account/tunnel_targets.h"

namespace {

using namespace quillory_base::short_names;
using nlohmann::json;
using quillory_testing::call;
using quillory_testing::click;
using quillory_testing::slurp;
using quillory_testing::wait_for;
using quillory_testing::account::TargetServer;
using tcp = asio::ip::tcp;

constexpr const char* kWeb = "ab000000-0000-0000-0000-000000000001";
constexpr const char* kNas = "ab000000-0000-0000-0000-000000000002";
constexpr const char* kQuiet = "ab000000-0000-0000-0000-000000000003";
constexpr const char* kGone = "ab000000-0000-0000-0000-000000000004";
constexpr const char* kHostDevice = "dev-host";

std::string t(std::string_view key) { return std::string(quillory::i18n::t(key)); }


// A port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A blocking connection to 127.0.0.1:`port`, guarded against a hang far
// beyond a healthy run (no timing is judged).
struct Client {
  explicit Client(std::uint16_t port) : socket(io) {
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    connected = !ec;
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
  }
  // Everything until the far end closes.
  std::string rest() {
    std::string got;
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) return got;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  asio::io_context io;
  tcp::socket socket;
  bool connected = false;
};

// A request through the forward and the whole answer.
std::string http_get(std::uint16_t port, const std::string& path) {
  Client c(port);
  if (!c.connected) return "no connection";
  c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return c.rest();
}

class Forwards : public quillory_testing::TwoApps {
 protected:
  void SetUp() override {
    TwoApps::SetUp();
    if (HasFatalFailure()) return;
    trust_ = quillory_testing::account::install_trust_routes(*account_);
    devices_ = quillory_testing::account::install_device_routes(*account_, {});
  }

  // The host's tunnel records: the four services of this fixture, user u1's.
  void share_services() {
    std::filesystem::create_directories(state_dir("host"));
    const json records = json::array({
        {{"id", kWeb}, {"host", "127.0.0.1"}, {"port", web_.port()}, {"tls", false}, {"enabled", true}, {"user", "u1"}},
        {{"id", kNas}, {"host", "127.0.0.1"}, {"port", nas_.port()}, {"tls", true}, {"enabled", true}, {"user", "u1"}},
        {{"id", kQuiet}, {"host", "127.0.0.1"}, {"port", quiet_.port()}, {"tls", false}, {"enabled", true}, {"user", "u1"}},
        {{"id", kGone}, {"host", "127.0.0.1"}, {"port", closed_port()}, {"tls", false}, {"enabled", true}, {"user", "u1"}},
    });
    std::ofstream(state_dir("host") / "tunnels.json") << json{{"tunnels", records}, {"service", false}}.dump(2);
  }
  // The account lists the host under kHostDevice with its relay id.
  void list_host(const std::string& host_key) {
    auto entry = quillory_testing::account::device_entry(host_digits(), host_key);
    entry["id"] = kHostDevice;
    entry["name"] = "Host PC";
    devices_->set_devices(quillory_base::json::Value::array({entry}));
  }
  // A signed-in host with unattended access whose account knows the viewer.
  void start_account_pair() {
    const std::string host_key = give_identity("host", 0x21);
    const std::string viewer_key = give_identity("viewer", 0x42);
    trust_->set(viewer_key, quillory_testing::account::Reply::json({{"trusted", true}}));
    share_services();
    ASSERT_NO_FATAL_FAILURE(start_host({.account = R"("token": "tok-host", "user": {"id": "u1", "email": "ann@example.test"})",
                                        .config = R"("unattended_access": true)"}));
    ASSERT_EQ(host_->script("main", quillory_testing::record_events("forward-access", "__access", 900201))
                  .value("ok", json()),
              true);
    ASSERT_NO_FATAL_FAILURE(
        start_viewer({.account = R"("token": "tok", "user": {"id": "u1", "email": "ann@example.test"})"}));
    list_host(host_key);
  }
  json start_forward(const std::string& service, const std::string& label) {
    return call(*viewer_, "forward_start", {{"deviceId", kHostDevice}, {"service", service}, {"label", label}});
  }
  // The view of `key` in the viewer's list, or null.
  json view(const std::string& key) {
    auto list = call(*viewer_, "forwards_list", json::object());
    if (!list.contains("ok")) return nullptr;
    for (const auto& v : list["ok"]["forwards"])
      if (v["key"] == key) return v;
    return nullptr;
  }
  // Waits until the viewer's list counts `n` open connections of `key`.
  bool connections_reach(const std::string& key, int n) {
    auto reached = wait_for(*viewer_, "main",
                            "const h = window.webkit.messageHandlers.quillory;"
                            "const r = JSON.parse(await h.postMessage(JSON.stringify({ cmd: 'forwards_list', args: {} })));"
                            "const f = r.ok.forwards.find((v) => v.key === " + json(key).dump() + ");"
                            "return f && f.connections === " + std::to_string(n) + " ? true : null;");
    return reached.value("ok", json()) == true;
  }
  // The host's "forward-access" events so far with `kind`.
  std::vector<json> access(const std::string& kind) {
    std::vector<json> out;
    auto all = host_->script("main", "return window.__access ?? [];");
    for (const auto& e : all.value("ok", json::array()))
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  // Waits until the host told `count` events of `kind`; the last of them.
  json access_event(const std::string& kind, std::size_t count = 1) {
    for (int i = 0; i < 120; i++) {
      auto seen = access(kind);
      if (seen.size() >= count) return seen.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return nullptr;
  }

  TargetServer web_{TargetServer::Mode::Http};
  TargetServer nas_{TargetServer::Mode::Http, *quillory_testing::account::TestCa::self_signed("nas.local")};
  TargetServer quiet_{TargetServer::Mode::Silent};
  std::shared_ptr<quillory_testing::account::TrustRoutes> trust_;
  std::shared_ptr<quillory_testing::account::DeviceRoutes> devices_;
};

TEST_F(Forwards, AForwardCarriesRequestsToPlainAndTlsTargetsAndKeepsItsPort) {
  ASSERT_NO_FATAL_FAILURE(start_account_pair());
  const std::string web_key = std::string(kHostDevice) + "/" + kWeb;

  auto started = start_forward(kWeb, "Web");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << logs();
  const json v = view(web_key);
  ASSERT_TRUE(v.is_object()) << started.dump();
  EXPECT_EQ(v["status"], "direct");
  EXPECT_EQ(v["device_name"], "Host PC");
  EXPECT_TRUE(v["error"].is_null());
  const auto port = v["port"].get<std::uint16_t>();
  EXPECT_EQ(v["url"], "http://localhost:" + std::to_string(port));

  // A request goes to the target and its answer comes back.
  const std::string answer = http_get(port, "/through/the/forward");
  EXPECT_NE(answer.find("200"), std::string::npos) << answer << logs();
  EXPECT_NE(answer.find("/through/the/forward"), std::string::npos) << answer;
  auto opened = access_event("open");
  ASSERT_TRUE(opened.is_object()) << logs();
  EXPECT_EQ(opened["service"], kWeb);
  EXPECT_EQ(opened["reason"], "");
  auto closed = access_event("close");
  ASSERT_TRUE(closed.is_object()) << logs();
  EXPECT_EQ(closed["service"], "");

  // A TLS target with a self-signed certificate.
  auto nas = start_forward(kNas, "NAS");
  ASSERT_TRUE(nas.contains("ok")) << nas.dump() << logs();
  const json nv = view(std::string(kHostDevice) + "/" + kNas);
  ASSERT_TRUE(nv.is_object());
  const std::string tls_answer = http_get(nv["port"].get<std::uint16_t>(), "/over/tls");
  EXPECT_NE(tls_answer.find("200"), std::string::npos) << tls_answer << logs();
  EXPECT_NE(tls_answer.find("/over/tls"), std::string::npos) << tls_answer;

  // The list sorts by label; a stop keeps the port for the next start.
  auto list = call(*viewer_, "forwards_list", json::object());
  ASSERT_EQ(list["ok"]["forwards"].size(), 2u) << list.dump();
  EXPECT_EQ(list["ok"]["forwards"][0]["label"], "NAS");
  auto stopped = call(*viewer_, "forward_stop", {{"key", web_key}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["forwards"].size(), 1u);
  EXPECT_FALSE(Client(port).connected);
  auto again = start_forward(kWeb, "Web");
  ASSERT_TRUE(again.contains("ok")) << again.dump() << logs();
  EXPECT_EQ(view(web_key)["port"], port);
  EXPECT_NE(http_get(port, "/again").find("/again"), std::string::npos) << logs();

  // Opens and refusals are logged on the host, closes are not.
  const std::string host_log = slurp(host_->output());
  EXPECT_NE(host_log.find("kind: open"), std::string::npos) << host_log;
  EXPECT_EQ(host_log.find("kind: close"), std::string::npos) << host_log;
}

TEST_F(Forwards, AForwardStartedFromTheTunnelsViewIsListedAndCarriesRequests) {
  ASSERT_NO_FATAL_FAILURE(start_account_pair());
  auto tunnels = quillory_testing::account::install_tunnel_routes(*account_, {.session_token = "tok"});
  auto listing = tunnels->listing();
  listing["tunnels"] = quillory_base::json::Value::array({quillory_testing::account::listed_tunnel(
      {.id = kWeb, .name = "host-web", .label = "Web", .device_id = kHostDevice, .device_name = "Host PC"})});
  tunnels->set_listing(listing);
  const std::string key = std::string(kHostDevice) + "/" + kWeb;

  ASSERT_EQ(click(*viewer_, "main", "[data-nav=\"tunnels\"]").value("ok", json()), true) << logs();
  ASSERT_EQ(click(*viewer_, "main", std::string("[data-tunnel=\"") + kWeb + "\"] [data-forward]").value("ok", json()), true)
      << logs();
  auto card = wait_for(*viewer_, "main", "const c = document.querySelector(" + json("[data-forward-card=\"" + key + "\"]").dump() +
                                             "); return c && c.dataset.state === 'direct' ? c.querySelector('[data-url]').value : null;");
  ASSERT_TRUE(card.contains("ok") && card["ok"].is_string()) << card.dump() << logs();

  const json v = view(key);
  ASSERT_TRUE(v.is_object()) << logs();
  EXPECT_EQ(v["label"], "Web");
  EXPECT_EQ(v["url"], card["ok"]);
  const std::string answer = http_get(v["port"].get<std::uint16_t>(), "/from/the/view");
  EXPECT_NE(answer.find("/from/the/view"), std::string::npos) << answer << logs();
  auto pressed = wait_for(*viewer_, "main", std::string("return document.querySelector('[data-tunnel=\"") + kWeb +
                                                "\"] [data-forward]')?.disabled === true;");
  EXPECT_EQ(pressed.value("ok", json()), true) << "an open forward is not started twice";
}

TEST_F(Forwards, TheHostRefusesUnknownServicesClosedTargetsAndConnectionsOverTheLimit) {
  ASSERT_NO_FATAL_FAILURE(start_account_pair());

  // A closed target: the local connection ends, the host tells its user "target".
  auto gone = start_forward(kGone, "Gone");
  ASSERT_TRUE(gone.contains("ok")) << gone.dump() << logs();
  const auto gone_port = view(std::string(kHostDevice) + "/" + kGone)["port"].get<std::uint16_t>();
  EXPECT_EQ(http_get(gone_port, "/"), "");
  auto target = access_event("refused");
  ASSERT_TRUE(target.is_object()) << logs();
  EXPECT_EQ(target["service"], kGone);
  EXPECT_EQ(target["reason"], "target");

  // A service the host does not share.
  const std::string unknown = "ab000000-0000-0000-0000-00000000000f";
  auto nothing = start_forward(unknown, "Nothing");
  ASSERT_TRUE(nothing.contains("ok")) << nothing.dump() << logs();
  EXPECT_EQ(http_get(view(std::string(kHostDevice) + "/" + unknown)["port"].get<std::uint16_t>(), "/"), "");
  auto refused = access_event("refused", 2);
  ASSERT_TRUE(refused.is_object()) << logs();
  EXPECT_EQ(refused["service"], unknown);
  EXPECT_EQ(refused["reason"], "unknown");

  // The engine's limit: with 64 connections open the next one is closed at once.
  auto quiet = start_forward(kQuiet, "Quiet");
  ASSERT_TRUE(quiet.contains("ok")) << quiet.dump() << logs();
  const std::string quiet_key = std::string(kHostDevice) + "/" + kQuiet;
  const auto quiet_port = view(quiet_key)["port"].get<std::uint16_t>();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; i++) {
    held.push_back(std::make_unique<Client>(quiet_port));
    ASSERT_TRUE(held.back()->connected) << i;
  }
  ASSERT_TRUE(connections_reach(quiet_key, 64)) << logs();
  Client over(quiet_port);
  ASSERT_TRUE(over.connected);
  EXPECT_EQ(over.rest(), "");
  for (int i = 0; i < 120 && slurp(viewer_->output()).find("reason: limit") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(slurp(viewer_->output()).find("reason: limit"), std::string::npos) << logs();
  ASSERT_TRUE(access_event("open", 64).is_object()) << logs();
  EXPECT_EQ(access("open").size(), 64u) << "the one over the limit never reached the host";
  const json refused_view = view(quiet_key);
  EXPECT_EQ(refused_view["status"], "error") << "the card shows the refused connection";
  EXPECT_EQ(refused_view["error"], "limit");
  held.clear();
  // Once there is room again, the next connection that goes through ends the refusal.
  ASSERT_TRUE(connections_reach(quiet_key, 0)) << logs();
  Client next(quiet_port);
  ASSERT_TRUE(next.connected);
  json status;
  for (int i = 0; i < 60 && (status = view(quiet_key)["status"]) != "direct"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(status, "direct") << logs();
}

TEST_F(Forwards, AGuestHostOffersNoForwards) {
  constexpr const char* kPassword = "forward guest 7Tq";
  ASSERT_NO_FATAL_FAILURE(start_guest_host(kPassword));
  const auto saved = state_dir("viewer");
  std::filesystem::create_directories(saved);
  std::ofstream(saved / "peer_passwords.json") << json{{host_digits(), kPassword}}.dump();
  ASSERT_NO_FATAL_FAILURE(start_viewer({.account = R"("token": "tok", "user": {"id": "u1"})"}));
  auto entry = quillory_testing::account::device_entry(host_digits(), std::string(64, '0'), true, -1);
  entry.erase("public_key");
  entry["id"] = kHostDevice;
  devices_->set_devices(quillory_base::json::Value::array({entry}));

  auto started = start_forward(kWeb, "Web");
  EXPECT_EQ(started, (json{{"err", {{"status", nullptr}, {"detail", t("forward.oldHost")}}}})) << started.dump() << logs();
  EXPECT_EQ(call(*viewer_, "forwards_list", json::object()), (json{{"ok", {{"forwards", json::array()}}}}));
}

TEST_F(Forwards, AHostThatWantsAPasswordIsToldApart) {
  const std::string host_key = give_identity("host", 0x23);
  share_services();
  ASSERT_NO_FATAL_FAILURE(start_host({.account = R"("token": "tok-host", "user": {"id": "u1"})"}));
  ASSERT_NO_FATAL_FAILURE(start_viewer({.account = R"("token": "tok", "user": {"id": "u1"})"}));
  list_host(host_key);

  auto started = start_forward(kWeb, "Web");
  EXPECT_EQ(started, (json{{"err", {{"status", nullptr}, {"detail", t("forward.needPassword")}}}}))
      << started.dump() << logs();
  EXPECT_EQ(call(*viewer_, "forwards_list", json::object()), (json{{"ok", {{"forwards", json::array()}}}}));
}

}  // namespace
