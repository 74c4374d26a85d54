// A viewer app engine (side_main.cc) plays a machine that the real
// quillory-service --daemon hosts unattended, each in a network namespace of
// its own joined by a veth pair; the relay and account doubles listen on the
// daemon's side. The daemon also has its files in a private mount namespace
// (tmpfs over /run, /var/lib/quillory and an empty /dev/dri, a seat file) and
// runs with its default log filter, as an administrator starts it.
//
//   viewer ns  eth0 10.77.17.1 ──── veth ──── eth0 10.77.17.2  daemon ns (relay, account doubles)
//
// The machine has neither a DRM card nor /dev/uinput: the viewer is told
// that the host cannot capture its screen and, at its first key, that the
// host cannot take input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/viewer/play/e2e/first_view_test_support.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/machine_host_routes.h"
#include "testing/require.h"

namespace quillory::play::first_view {
namespace {

namespace account = quillory_testing::account;
using quillory_desktop_helper::testing::Daemon;

constexpr const char* kViewerAt = "10.77.17.1";
constexpr const char* kDaemonAt = "10.77.17.2";
// The daemon's warm-up (20 s) and its first registration at the relay.
constexpr std::chrono::seconds kOnlineLimit{60};

// The lines of `daemon` that contain `text`.
std::size_t count(Daemon& daemon, std::string_view text) {
  const auto lines = daemon.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string all(Daemon& daemon) {
  std::string out;
  for (const auto& l : daemon.lines()) out += l + "\n";
  return out;
}

class UnattendedView : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(!std::filesystem::exists("/dev/uinput"), "this machine has a /dev/uinput the daemon would use");
    auto in_ns = quillory_desktop_helper::testing::enter_service_namespace(0);
    ASSERT_TRUE(in_ns) << in_ns.error();
    ASSERT_TRUE(quillory_desktop_helper::testing::place_dri(false));  // no card, whatever this machine has
    dir_.emplace();  // inside the namespace
    topo_.emplace();
    daemon_ns_ = topo_->add_namespace("qud");
    viewer_ns_ = topo_->add_namespace("quv");
    topo_->veth({viewer_ns_, "eth0", std::string(kViewerAt) + "/24", ""},
                {daemon_ns_, "eth0", std::string(kDaemonAt) + "/24", ""});
    quillory_testing::InNetns in(daemon_ns_);
    ASSERT_NO_FATAL_FAILURE(start_doubles());
    ASSERT_NO_FATAL_FAILURE(enrol());
    ASSERT_TRUE(daemon_.start({"NO_COLOR=1"})) << all(daemon_);
  }
  void TearDown() override {
    viewer_.reset();
    daemon_.kill();
  }

  void start_doubles() {
    quillory_testing::relay::RelayOptions o;
    o.listen = {boost::asio::ip::make_address(kDaemonAt), 0};
    auto relay = quillory_testing::relay::RelayDouble::start(o);
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    auto a = account::AccountDouble::start({.port = 0, .address = kDaemonAt, .https = true});
    ASSERT_TRUE(a) << a.error();
    account_ = std::move(*a);
    const std::string relay_at = std::string(kDaemonAt) + ":" + std::to_string(relay_->addr().port());
    std::array<std::uint8_t, 32> server_secret{};
    server_secret.fill(0x42);
    const std::string server_key =
        quillory_base::text::hex_encode(quillory_core::crypto::x25519_base(server_secret));
    // The viewer's relay key and devices as a signed-in app gets them.
    (void)account::install_relay_routes(*account_, {.address = relay_at, .server_key = server_key});
    (void)account::install_device_routes(*account_, {.session_token = "viewer-session"});
    // The machine's calls: one challenge for both kinds of proof, its relay
    // key, and a trust answer that takes every viewer as the account's.
    account_->route("GET", "/v1/proof/challenge", [server_key](const account::Request&) {
      return account::Reply::json(
          {{"nonce", "00112233445566778899aabbccddeeff"}, {"challenge", "challenge-1"}, {"server_key", server_key}});
    });
    auto machine_calls = account::install_machine_host_routes(
        *account_, {.machine_token = "qlm_tok", .relay_address = relay_at, .relay_key = "machine-relay-key"});
    machine_calls->set_default_trust(account::Reply::json({{"trusted", true}, {"kind", "account"}}));
  }

  void enrol() {
    auto machine = quillory_desktop_helper::unix::Machine::open(quillory_desktop_helper::unix::kStateDir);
    ASSERT_TRUE(machine);
    ASSERT_TRUE((*machine)->enroll(account_->url(), "qlm_tok", "ann", true));
  }

  // The viewer side, signed in and online.
  void start_viewer() {
    viewer_x_.emplace(*quillory_testing::Xvfb::start("1280x720x24"));
    const auto vd = dir_->path() / "viewer";
    write_config(vd, "Viewer Desk", true);
    write_file(vd / "config" / "dev.quillory.app" / "account.json",
               R"({"server": ")" + account_->url() + R"(", "token": "viewer-session"})");
    viewer_ = std::make_unique<Side>(viewer_ns_, viewer_x_->display(), vd);
    viewer_->send("online");
    auto online = viewer_->next("online");
    ASSERT_TRUE(online && online->starts_with(" ")) << online.value_or("no answer") << "\n" << viewer_->log_tail();
  }

  std::optional<quillory_testing::TempDir> dir_;
  std::optional<quillory_testing::Topology> topo_;
  std::string daemon_ns_, viewer_ns_;
  std::unique_ptr<quillory_testing::relay::RelayDouble> relay_;
  std::unique_ptr<account::AccountDouble> account_;
  Daemon daemon_;
  std::optional<quillory_testing::Xvfb> viewer_x_;
  std::unique_ptr<Side> viewer_;
};

TEST_F(UnattendedView, TheViewerIsToldThatTheHostCanNeitherCaptureItsScreenNorTakeInput) {
  // The administrator reads the machine's id from the daemon's default output.
  ASSERT_TRUE(daemon_.wait_for_line("info host: online with the machine identity id=", kOnlineLimit)) << all(daemon_);
  std::string id;
  for (const auto& l : daemon_.lines()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(^info host: online with the machine identity id=(\d+)$)"))) id = m[1];
  }
  ASSERT_FALSE(id.empty()) << all(daemon_);
  ASSERT_NO_FATAL_FAILURE(start_viewer());

  viewer_->send(play_line(id, ""));
  auto played = viewer_->next("play-");
  ASSERT_TRUE(played && played->starts_with("ok ")) << played.value_or("no answer") << "\n" << viewer_->log_tail();
  const auto info = nlohmann::json::parse(played->substr(3));
  const auto play = info["id"].get<std::uint64_t>();

  // No card: the host's report is the viewer's video error.
  const std::string no_card =
      "!The host cannot capture its screen (no DRM device for the KMS capture: there is no /dev/dri/card0).";
  auto stats = viewer_->next("event host-stats ");
  ASSERT_TRUE(stats) << viewer_->log_tail() << "\n--- daemon\n" << all(daemon_);
  EXPECT_EQ(nlohmann::json::parse(*stats), (nlohmann::json{{"id", play}, {"label", no_card}}));
  EXPECT_TRUE(daemon_.has_line(
      "warning host: no KMS capture error=no DRM device for the KMS capture: there is no /dev/dri/card0"))
      << all(daemon_);
  EXPECT_EQ(count(daemon_, "kms ffmpeg: "), 0u) << "no grab was started";

  // No uinput: the first key brings one line of the host's chat.
  viewer_->send("key\t" + std::to_string(play) + "\t30");
  ASSERT_EQ(viewer_->next("keyed "), std::to_string(play));
  auto chat = viewer_->next("event chat-msg ");
  ASSERT_TRUE(chat) << viewer_->log_tail() << "\n--- daemon\n" << all(daemon_);
  EXPECT_EQ(nlohmann::json::parse(*chat)["text"],
            "The host cannot take keyboard or mouse input (no uinput device: there is no /dev/uinput (load the uinput "
            "kernel module)). You can watch, but not control it.");
  viewer_->send("key\t" + std::to_string(play) + "\t31");
  ASSERT_EQ(viewer_->next("keyed "), std::to_string(play));
  EXPECT_TRUE(daemon_.wait_for_line(
      "warning host: no input error=no uinput device: there is no /dev/uinput (load the uinput kernel module)"))
      << all(daemon_);
  EXPECT_EQ(count(daemon_, "host: no input "), 1u);
  EXPECT_EQ(count(daemon_, "Install the Quillory .deb"), 0u);
}

}  // namespace
}  // namespace quillory::play::first_view
