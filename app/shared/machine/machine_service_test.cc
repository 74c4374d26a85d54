// The machine identity against quillory-service --daemon, in private mount
// and network namespaces where this test program (root) is the app of the
// seat's user.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shared/machine/machine.h"
#include "app/shared/machine/service.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace {

namespace machine = quillory::machine;
namespace service = quillory::machine::service;
using namespace quillory_base::short_names;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;

std::string read_hex(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return quillory_base::text::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}
std::string hex(const service::Secret& s) { return quillory_base::text::hex_encode(s.span()); }

class LogCapture {
 public:
  LogCapture() { quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::size_t count(const std::string& s) const {
    std::size_t n = 0;
    const auto t = out_.str();
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

class MachineService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(daemon_.start());
  }
  fs::path own_key() const { return dir_.path() / "config" / "dev.quillory.app" / "identity.key"; }
  std::string service_key() const { return read_hex("/var/lib/quillory/identity.key"); }

  quillory_testing::TempDir dir_;
  Daemon daemon_;
  LogCapture log_;
  machine::Service machine_{[this] { return own_key(); }, service::client_backend()};
};

TEST_F(MachineService, AGrantedLeaseIsTheServicesSecret) {
  const auto secret = machine::secret(machine_);
  EXPECT_EQ(hex(secret), service_key());
  EXPECT_TRUE(machine_.held());
  EXPECT_FALSE(fs::exists(own_key()));  // no own key was needed
  EXPECT_TRUE(daemon_.wait_for_line("service: a lease of the machine identity uid=0 leases=1"));
  EXPECT_EQ(hex(machine::secret(machine_)), hex(secret));
  EXPECT_TRUE(daemon_.has_line("leases=1"));
  EXPECT_FALSE(daemon_.has_line("leases=2"));  // the live lease is reused
}

TEST_F(MachineService, AnotherUserTakingTheScreenDisplacesTheLeaseAndRefusesTheNext) {
  const auto secret = machine::secret(machine_);
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  ASSERT_TRUE(quillory_testing::eventually([this] { return !machine_.held(); }, 15s));
  machine_.watch_round();  // drops the displaced lease and asks again: refused
  EXPECT_TRUE(machine_.other_user());
  EXPECT_TRUE(machine_.other_user());
  machine_.watch_round();
  EXPECT_EQ(log_.count("machine: another user has the screen: no lease"), 1u);
  EXPECT_EQ(hex(machine::secret(machine_)), hex(secret));  // the last secret stays in use

  ASSERT_TRUE(write_seat("ACTIVE_UID=0\n"));
  EXPECT_FALSE(machine_.other_user());
  EXPECT_TRUE(machine_.held());
}

TEST_F(MachineService, TheServiceGoneKeepsTheLastSecret) {
  const auto secret = machine::secret(machine_);
  daemon_.kill();
  ASSERT_TRUE(quillory_testing::eventually([this] { return !machine_.held(); }, 15s));
  machine_.watch_round();
  EXPECT_EQ(hex(machine::secret(machine_)), hex(secret));
  EXPECT_FALSE(fs::exists(own_key()));
}

TEST_F(MachineService, ReleaseEndsTheLeaseAndTheWatchStaysIdle) {
  (void)machine::secret(machine_);
  machine_.release();
  EXPECT_FALSE(machine_.held());
  EXPECT_TRUE(daemon_.wait_for_line("service: a lease ended uid=0 leases=0"));
  machine_.watch_round();
  EXPECT_FALSE(machine_.held());
  EXPECT_FALSE(daemon_.has_line("leases=2"));
  (void)machine::secret(machine_);  // the next use takes it again
  EXPECT_TRUE(machine_.held());
}

}  // namespace
