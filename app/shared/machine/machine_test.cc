#include "app/shared/machine/machine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shared/machine/service.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/identity.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace {

namespace machine = quillory::machine;
namespace service = quillory::machine::service;
namespace crypto = quillory_core::crypto;
using namespace quillory_base::short_names;
using quillory_testing::TempDir;

std::string hex(const service::Secret& s) { return quillory_base::text::hex_encode(s.span()); }
service::Secret filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return service::Secret(std::span<const std::uint8_t, 32>(bytes));
}

// What the scripted service does and saw.
struct Script {
  std::atomic<bool> available{true};
  std::atomic<bool> other_user{false};
  std::atomic<bool> fail{false};
  std::atomic<std::uint8_t> secret_byte{0x42};
  std::atomic<int> takes{0};
  std::atomic<int> ended{0};
  std::optional<std::string> last_offer;  // hex; written by take (under STATE)
  // The live lease's flags.
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<std::atomic<bool>> displaced;
};

class FakeLease : public service::Lease {
 public:
  FakeLease(Script& s, service::Secret secret) : script_(s), secret_(secret), alive_(s.alive), displaced_(s.displaced) {}
  ~FakeLease() override { ++script_.ended; }
  const service::Secret& secret() const override { return secret_; }
  bool is_alive() const override { return *alive_; }
  bool displaced() const override { return *displaced_; }

 private:
  Script& script_;
  service::Secret secret_;
  std::shared_ptr<std::atomic<bool>> alive_, displaced_;
};

class FakeBackend : public service::Backend {
 public:
  explicit FakeBackend(Script& s) : s_(s) {}
  bool available() override { return s_.available; }
  std::expected<std::unique_ptr<service::Lease>, service::TakeError> take(
      const std::optional<service::Secret>& adopt) override {
    ++s_.takes;
    s_.last_offer = adopt ? std::optional(hex(*adopt)) : std::nullopt;
    if (s_.other_user) return std::unexpected(service::TakeError{true, "other user"});
    if (s_.fail) return std::unexpected(service::TakeError{false, "connection refused"});
    s_.alive = std::make_shared<std::atomic<bool>>(true);
    s_.displaced = std::make_shared<std::atomic<bool>>(false);
    return std::make_unique<FakeLease>(s_, filled(s_.secret_byte));
  }

 private:
  Script& s_;
};

class LogCapture {
 public:
  LogCapture() { quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::string text() const { return out_.str(); }
  std::size_t count(const std::string& s) const {
    std::size_t n = 0;
    const auto t = text();
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

class Machine : public testing::Test {
 protected:
  fs::path key_file() const { return dir.path() / "dev.quillory.app" / "identity.key"; }
  std::string own_hex() {
    std::ifstream in(key_file(), std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return quillory_base::text::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }

  TempDir dir;
  Script script;
  LogCapture log;
  machine::Service svc{[this] { return key_file(); }, std::make_shared<FakeBackend>(script)};
};

TEST_F(Machine, WithoutTheServiceTheOwnKeyFileIsUsed) {
  script.available = false;
  const auto first = machine::secret(svc);
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(hex(first), own_hex());
  EXPECT_EQ(hex(machine::secret(svc)), hex(first));
  EXPECT_FALSE(svc.held());
  EXPECT_FALSE(svc.other_user());
  EXPECT_EQ(script.takes, 0);
  const auto pub = machine::public_hex(svc);
  EXPECT_EQ(pub, quillory_base::text::hex_encode(crypto::Identity::from_secret_bytes(first.span()).public_key));
  EXPECT_EQ(pub.size(), 64u);
  EXPECT_EQ(pub, quillory_base::text::ascii_lower(pub));
}

TEST_F(Machine, AGrantedLeaseGivesTheServicesSecretAndOffersTheOwnKey) {
  script.available = false;
  (void)machine::secret(svc);  // makes identity.key
  script.available = true;
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x42)));
  EXPECT_TRUE(svc.held());
  EXPECT_EQ(script.last_offer, own_hex());
  EXPECT_EQ(machine::public_hex(svc),
            quillory_base::text::hex_encode(crypto::Identity::from_secret_bytes(filled(0x42).span()).public_key));
  EXPECT_EQ(script.takes, 1);  // the live lease is reused
  EXPECT_EQ(log.count("machine: the app holds the machine identity"), 1u);
}

TEST_F(Machine, NoOwnKeyMeansNoOffer) {
  (void)machine::secret(svc);
  EXPECT_EQ(script.last_offer, std::nullopt);
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(Machine, ADisplacedLeaseIsDroppedAndTakenAgainByTheWatch) {
  (void)machine::secret(svc);
  *script.displaced = true;
  script.secret_byte = 0x43;
  svc.watch_round();
  EXPECT_EQ(script.ended, 1);
  EXPECT_EQ(script.takes, 2);
  EXPECT_TRUE(svc.held());
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x43)));
  EXPECT_EQ(log.count("machine: the identity of the service changed"), 1u);
}

TEST_F(Machine, WhenTheServiceGoesTheLastSecretStays) {
  (void)machine::secret(svc);
  *script.alive = false;  // the keeper ended
  script.available = false;
  EXPECT_FALSE(svc.held());
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x42)));
  svc.watch_round();  // the dead lease goes; the service is absent
  EXPECT_EQ(script.ended, 1);
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x42)));
  EXPECT_FALSE(fs::exists(key_file()));

  script.available = true;  // back: the watch takes the lease again
  svc.watch_round();
  EXPECT_TRUE(svc.held());
}

TEST_F(Machine, AnotherUserAtTheScreenIsLoggedOnceAndNotRetriedByTheWatch) {
  script.other_user = true;
  EXPECT_TRUE(svc.other_user());
  EXPECT_TRUE(svc.other_user());
  const int takes = script.takes;
  svc.watch_round();
  EXPECT_EQ(script.takes, takes);
  EXPECT_EQ(log.count("machine: another user has the screen: no lease"), 1u);
  EXPECT_FALSE(svc.held());
  script.other_user = false;
  EXPECT_FALSE(svc.other_user());
  EXPECT_TRUE(svc.held());
}

TEST_F(Machine, OtherFailuresWarnOnceThenDebug) {
  script.fail = true;
  (void)machine::secret(svc);
  (void)machine::secret(svc);
  EXPECT_EQ(log.count("machine: no lease of the machine identity"), 1u);  // the debug line is not shown
  EXPECT_TRUE(fs::exists(key_file()));
}

TEST_F(Machine, ReleaseLeavesTheWatchIdleUntilTheNextUse) {
  (void)machine::secret(svc);
  svc.release();
  EXPECT_FALSE(svc.held());
  EXPECT_EQ(script.ended, 1);
  EXPECT_EQ(log.count("machine: the app gave back the machine identity"), 1u);
  svc.watch_round();
  svc.watch_round();
  EXPECT_EQ(script.takes, 1);
  EXPECT_FALSE(svc.held());
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x42)));  // the next use takes it again
  EXPECT_EQ(script.takes, 2);
  EXPECT_TRUE(svc.held());
}

// The watch threads of this process.
int watch_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == std::string("machine-lease-watch").substr(0, 15)) ++n;  // the OS keeps 15 characters
  }
  return n;
}

TEST_F(Machine, TheWatchThreadStartsOnce) {
  svc.start_watch();
  svc.start_watch();
  EXPECT_TRUE(quillory_testing::eventually([] { return watch_threads() == 1; })) << watch_threads();
  svc.start_watch();
  EXPECT_EQ(watch_threads(), 1);
}

TEST_F(Machine, TwoServicesKeepTheirOwnLeasesAndEachWatchEndsWithItsService) {
  Script other_script;
  other_script.secret_byte = 0x51;
  auto other = std::make_unique<machine::Service>([this] { return dir.path() / "other.key"; },
                                                  std::make_shared<FakeBackend>(other_script));
  EXPECT_EQ(hex(machine::secret(svc)), hex(filled(0x42)));
  EXPECT_EQ(hex(machine::secret(*other)), hex(filled(0x51)));
  EXPECT_EQ(script.takes, 1);
  EXPECT_EQ(other_script.takes, 1);
  other->release();
  EXPECT_FALSE(other->held());
  EXPECT_TRUE(svc.held());
  EXPECT_EQ(script.ended, 0);

  svc.start_watch();
  other->start_watch();
  EXPECT_TRUE(quillory_testing::eventually([] { return watch_threads() == 2; })) << watch_threads();
  other.reset();
  EXPECT_TRUE(quillory_testing::eventually([] { return watch_threads() == 1; })) << watch_threads();
  EXPECT_TRUE(svc.held());
}

}  // namespace
