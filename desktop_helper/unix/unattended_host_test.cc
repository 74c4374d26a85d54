// The unattended host inside quillory-service --daemon: with an enrolled
// machine and no app it goes online at the relay double under the machine
// identity (relay key from the account double), reports `hosting`, and a
// lease of the identity takes it offline until the lease ends. Private mount
// and network namespaces; this test program (root) is the seat's user.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_double.h"
#include "testing/eventually.h"
#include "testing/relay/relay_double.h"

namespace {

namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::unix::client;
namespace account = quillory_testing::account;
namespace json = quillory_base::json;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;

bool hosting_now() {
  auto info = client::machine_info();
  return info && info->hosting;
}

std::size_t count_lines(Daemon& daemon, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : daemon.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

TEST(UnattendedHost, GoesOnlineWithoutAnAppAndStaysOffWhileAnAppHoldsTheIdentity) {
  ASSERT_TRUE(enter_service_namespace(0));
  auto relay = quillory_testing::relay::RelayDouble::start();
  ASSERT_TRUE(relay) << relay.error();
  auto acct = account::AccountDouble::start();
  ASSERT_TRUE(acct) << acct.error();
  std::array<std::uint8_t, 32> server_secret{};
  server_secret.fill(0x42);
  const std::string server_key = quillory_base::text::hex_encode(quillory_core::crypto::x25519_base(server_secret));
  (*acct)->route("GET", "/v1/proof/challenge", [server_key](const account::Request&) {
    json::Value v = json::Value::object();
    v["challenge"] = "challenge-1";
    v["server_key"] = server_key;
    return account::Reply::json(v);
  });
  const std::string relay_addr = "127.0.0.1:" + std::to_string((*relay)->addr().port());
  (*acct)->route("POST", "/v1/machine/relay-key", [relay_addr](const account::Request&) {
    json::Value v = json::Value::object();
    v["address"] = relay_addr;
    v["key"] = "relay-key-1";
    return account::Reply::json(v);
  });
  {
    auto machine = unix::Machine::open(unix::kStateDir);
    ASSERT_TRUE(machine);
    ASSERT_TRUE((*machine)->enroll((*acct)->url(), "qlm_tok", "ann", true));
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start());
  EXPECT_FALSE(hosting_now());
  // The warm-up is 20 s of the daemon's own clock.
  ASSERT_TRUE(daemon.wait_for_line("info host: start (no app holds the machine identity)", 40s));
  ASSERT_TRUE(daemon.wait_for_line("info host: online with the machine identity id=", 20s));
  EXPECT_TRUE(hosting_now());

  auto lease = client::MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(daemon.wait_for_line("info host: stop"));
  EXPECT_TRUE(daemon.wait_for_line("info host: offline"));
  EXPECT_TRUE(quillory_testing::eventually([] { return !hosting_now(); }));

  lease = std::unexpected(unix::IoError::make(unix::ErrorKind::Other, "dropped"));
  EXPECT_TRUE(quillory_testing::eventually(
      [&] { return count_lines(daemon, "info host: online with the machine identity id=") == 2; }, 20s));
  EXPECT_TRUE(hosting_now());
  EXPECT_EQ(count_lines(daemon, "info host: start (no app holds the machine identity)"), 2u);
}

}  // namespace
