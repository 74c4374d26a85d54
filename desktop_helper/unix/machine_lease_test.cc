// The app's machine-identity lease: first against a scripted service on a
// socket of this (root) test, then against quillory-service --daemon in a
// private mount and network namespace, where this test program is the app of
// the seat's user (root).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/hex.h"
#include "desktop_helper/unix/scripted_service_test_support.h"
#include "desktop_helper/unix/service.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_base::short_names;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;
using client::MachineLease;
using quillory_testing::eventually;

namespace {

MachineLease::Secret key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return MachineLease::Secret(std::span<const std::uint8_t, 32>(b));
}

// Generous limits: the keeper acts every 4 s.
constexpr std::chrono::milliseconds kKeeperLimit{30000};


std::string key_reply(const std::string& hex) { return R"({"r":"machine_key","secret":")" + hex + R"("})"; }

TEST(MachineLeaseTake, OffersTheKeyInLowerCaseHexAndHoldsTheAnswer) {
  const std::string answer = unix::hex(key_of(0x0c).span());
  {
    ScriptedService service(key_reply(answer));
    auto lease = MachineLease::take(std::nullopt, service.path());
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_TRUE(lease->is_alive());
    EXPECT_FALSE(lease->displaced());
    EXPECT_EQ(unix::hex(lease->secret().span()), answer);
    EXPECT_EQ(service.requests().at(0), R"({"op":"machine_lease","adopt":null})");
  }
  ScriptedService service(key_reply(answer));
  auto lease = MachineLease::take(key_of(0x0a), service.path());
  ASSERT_TRUE(lease);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0a";
  EXPECT_EQ(service.requests().at(0), R"({"op":"machine_lease","adopt":")" + hex + R"("})");
}

TEST(MachineLeaseTake, RefusedAnswers) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"r":"ok"})", "unexpected service answer"},
      {R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":true})", "unexpected service answer"},
      {key_reply(std::string(63, 'a')), "a bad machine key"},
      {key_reply(std::string(64, 'g')), "a bad machine key"},
      {R"({"r":"err","msg":"no identity"})", "no identity"},
      {"", "the connection closed before a whole frame"},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.reply);
    auto lease = MachineLease::take(std::nullopt, service.path());
    ASSERT_FALSE(lease) << c.reply;
    EXPECT_EQ(lease.error().message(), c.error) << c.reply;
  }
  ScriptedService service(R"({"r":"err","msg":"other_user"})");
  auto lease = MachineLease::take(std::nullopt, service.path());
  ASSERT_FALSE(lease);
  EXPECT_TRUE(unix::is_other_user(lease.error()));
}

// A service that refuses before reading: it writes other_user and closes at
// once, so the client's send may fail; the refusal must still win.
TEST(MachineLeaseTake, ARefusalWinsOverAFailedSend) {
  quillory_testing::TempDir dir;
  const fs::path path = dir.path() / "desktop.sock";
  unix::Stream l = listen_at(path);
  ASSERT_TRUE(l);
  auto refuse = std::async(std::launch::async, [&] {
    unix::Stream conn(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    (void)unix::send(conn, protocol::Reply{protocol::Err{"other_user"}});
    ::shutdown(conn.get(), SHUT_RD);  // later writes of the client fail
  });
  auto lease = MachineLease::take(key_of(1), path);
  refuse.wait();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(unix::is_other_user(lease.error()));
}

TEST(MachineLeaseKeeper, OkAndStateAnswersKeepItAnErrLosesIt) {
  ScriptedService service(key_reply(std::string(64, 'b')),
                          {R"({"r":"ok"})", R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":true})",
                           R"({"r":"err","msg":"gone"})"});
  auto lease = MachineLease::take(std::nullopt, service.path());
  ASSERT_TRUE(lease);
  ASSERT_TRUE(eventually([&] { return service.answered() >= 3; }, kKeeperLimit));  // the lease, then ok and state
  EXPECT_TRUE(lease->is_alive());
  ASSERT_TRUE(eventually([&] { return !lease->is_alive(); }, kKeeperLimit));  // after the err
  EXPECT_FALSE(lease->displaced());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i], R"({"op":"state"})");
}

TEST(MachineLeaseKeeper, OtherUserDisplacesItBeforeItIsLost) {
  ScriptedService service(key_reply(std::string(64, 'b')), {R"({"r":"err","msg":"other_user"})"});
  auto lease = MachineLease::take(std::nullopt, service.path());
  ASSERT_TRUE(lease);
  // Whenever the lease reads as lost, it already reads as displaced.
  bool order_kept = true;
  ASSERT_TRUE(eventually([&] {
    const bool alive = lease->is_alive();
    const bool displaced = lease->displaced();
    if (!alive && !displaced) order_kept = false;
    return !alive;
  }, kKeeperLimit));
  EXPECT_TRUE(lease->displaced());
  EXPECT_TRUE(order_kept);
}

TEST(MachineLeaseKeeper, DroppingAWaitingLeaseReturnsAtOnce) {
  ScriptedService service(key_reply(std::string(64, 'b')));
  auto lease = MachineLease::take(std::nullopt, service.path());
  ASSERT_TRUE(lease);
  const auto before = std::chrono::steady_clock::now();
  lease = std::unexpected(unix::IoError::make(unix::ErrorKind::Other, "dropped"));
  // Well inside the keeper's 4-second wait: it was woken, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, client::kLeaseInterval);
  service.wait_closed();
  EXPECT_EQ(service.requests().size(), 1u);  // nothing was sent on drop
}

// ---- against the daemon --------------------------------------------------------

class LeaseService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(0);  // this test program, as root, is the seat's user
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(daemon_.start(daemon_env()));
  }
  virtual std::vector<std::string> daemon_env() const { return {"NO_COLOR=1", "QUILLORY_LOG=debug"}; }
  static std::string identity_key() { return quillory_testing::slurp("/var/lib/quillory/identity.key"); }
  Daemon daemon_;
};

TEST_F(LeaseService, TheFirstAppsKeyBecomesTheMachineIdentity) {
  auto lease = MachineLease::take(key_of(0x5e));
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(lease->is_alive());
  EXPECT_EQ(unix::hex(lease->secret().span()), unix::hex(key_of(0x5e).span()));
  EXPECT_EQ(identity_key(), std::string(32, '\x5e'));
  EXPECT_TRUE(daemon_.wait_for_line("info service: a lease of the machine identity uid=0 leases=1"));
  auto second = MachineLease::take(key_of(0x77));
  ASSERT_TRUE(second);
  EXPECT_EQ(unix::hex(second->secret().span()), unix::hex(key_of(0x5e).span()));
  EXPECT_TRUE(daemon_.wait_for_line("uid=0 leases=2"));
  const std::string secret = unix::hex(key_of(0x5e).span());
  for (const auto& line : daemon_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(LeaseService, DroppingTheLeaseEndsItInTheService) {
  auto lease = MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease);
  lease = std::unexpected(unix::IoError::make(unix::ErrorKind::Other, "dropped"));
  EXPECT_TRUE(daemon_.wait_for_line("info service: a lease ended uid=0 leases=0"));
}

TEST_F(LeaseService, AKilledServiceLosesTheLeaseWithoutDisplacingIt) {
  auto lease = MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease);
  daemon_.kill();
  // The keeper's next state request, within about 4 s, fails at once.
  EXPECT_TRUE(eventually([&] { return !lease->is_alive(); }, kKeeperLimit));
  EXPECT_FALSE(lease->displaced());
}

TEST_F(LeaseService, ASeatChangeToAnotherUserDisplacesTheLease) {
  auto lease = MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  bool order_kept = true;
  EXPECT_TRUE(eventually(
      [&] {
        const bool alive = lease->is_alive();
        const bool displaced = lease->displaced();
        if (!alive && !displaced) order_kept = false;
        return !alive;
      },
      kKeeperLimit));
  EXPECT_TRUE(lease->displaced());
  EXPECT_TRUE(order_kept);
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 0 is not the user of the screen"));
}

// The daemon with a lease time-out of a few seconds, given for the test.
class ShortLeaseService : public LeaseService {
 protected:
  static constexpr std::chrono::milliseconds kTimeOut{3000};
  // The pause between two `state` requests that stays well inside it.
  static constexpr std::chrono::milliseconds kInside{800};
  std::vector<std::string> daemon_env() const override {
    auto env = LeaseService::daemon_env();
    env.push_back(fmt::format("{}={}", unix::service::kLeaseTimeoutVariable, kTimeOut.count()));
    return env;
  }
};

// A raw lease connection: state well inside the time-out keeps it beyond the
// time-out, silence for the time-out loses it.
TEST_F(ShortLeaseService, StateInsideTheTimeOutKeepsItSilenceLosesIt) {
  auto conn = unix::connect(unix::kSocketPath);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(unix::send(*conn, protocol::Request{protocol::MachineLease{}}));
  auto key = client::read_reply(*conn);
  ASSERT_TRUE(key && std::holds_alternative<protocol::MachineKey>(*key));
  for (auto kept = 0ms; kept <= kTimeOut; kept += kInside) {
    std::this_thread::sleep_for(kInside);
    ASSERT_TRUE(unix::send(*conn, protocol::Request{protocol::State{}}));
    auto ok = client::read_reply(*conn);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, protocol::Reply{protocol::Ok{}});
  }
  EXPECT_FALSE(daemon_.has_line("service: a lease ended"));
  EXPECT_TRUE(daemon_.wait_for_line("info service: a lease ended uid=0 leases=0"));
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=Resource temporarily unavailable"));
  (void)unix::send(*conn, protocol::Request{protocol::State{}});
  auto late = client::read_reply(*conn);
  EXPECT_FALSE(late);
}

}  // namespace
