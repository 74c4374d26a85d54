#include "desktop_helper/unix/machine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto/identity.h"
#include "desktop_helper/unix/hex.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using quillory_testing::put_file;
using quillory_testing::slurp;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

unix::Secret key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return unix::Secret(std::span<const std::uint8_t, 32>(b));
}

std::string bytes(const unix::Secret& s) { return std::string(reinterpret_cast<const char*>(s.data()), 32); }

const char kEnrolled[] = R"({
  "server": "https://acct.example",
  "token": "qlm_secret",
  "user": "ann@example.org",
  "fresh": false,
  "host": false,
  "tunnels": [
    {
      "id": "123e4567-e89b-12d3-a456-426614174000",
      "host": "127.0.0.1",
      "port": 8080,
      "tls": false
    }
  ]
})";

protocol::TunnelTarget target(std::uint16_t port) { return {"123e4567-e89b-12d3-a456-426614174000", "h", port, false}; }

// Writes through to the real files, except to the one named `fail`, which
// fails with EIO without touching it. Counts every write it is asked for.
struct Writes {
  std::string fail;
  std::atomic<int> count{0};
  unix::WriteFile writer() {
    return [this](const fs::path& p, std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
      ++count;
      if (p.filename() == fail) return std::unexpected(std::make_error_code(std::errc::io_error));
      return unix::write_private(p, b);
    };
  }
};

TEST(MachineOpen, FirstStartMakesOwnerOnlyFilesAndAFreshIdentity) {
  quillory_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "var" / "lib" / "quillory";
  auto m = unix::Machine::open(dir);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "machine.json"), 0600u);
  const std::string key = slurp(dir / "identity.key");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(slurp(dir / "machine.json"),
            "{\n  \"server\": null,\n  \"token\": null,\n  \"user\": null,\n  \"fresh\": true,\n  \"host\": true\n}");
  EXPECT_EQ(bytes((*m)->secret()), key);
  const auto id = quillory_core::crypto::Identity::from_secret_bytes((*m)->secret().span());
  EXPECT_EQ((*m)->public_hex(), unix::hex(id.public_key));
  EXPECT_EQ((*m)->changes(), 0u);
  EXPECT_EQ((*m)->leases(), 0u);
  const auto info = (*m)->info(true);
  EXPECT_EQ(info.public_key, (*m)->public_hex());
  EXPECT_FALSE(info.enrolled);
  EXPECT_TRUE(info.hosting);
  EXPECT_TRUE(info.host);
}

TEST(MachineOpen, ReopenKeepsEverythingAndNarrowsTheDirectory) {
  quillory_testing::TempDir tmp;
  put_file(tmp.path() / "identity.key", bytes(key_of(7)));
  put_file(tmp.path() / "machine.json", kEnrolled);
  ::chmod(tmp.path().c_str(), 0755);
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(mode_of(tmp.path()), 0700u);
  EXPECT_EQ(bytes((*m)->secret()), bytes(key_of(7)));
  EXPECT_EQ((*m)->enrollment(), (std::pair<std::string, std::string>{"https://acct.example", "qlm_secret"}));
  EXPECT_FALSE((*m)->hosts());
  EXPECT_EQ((*m)->tunnels().size(), 1u);
  EXPECT_EQ(slurp(tmp.path() / "machine.json"), kEnrolled);  // not rewritten
  const auto info = (*m)->info(false);
  EXPECT_EQ(info.server, "https://acct.example");
  EXPECT_EQ(info.user, "ann@example.org");
  EXPECT_EQ(info.tunnels, 1u);
  EXPECT_FALSE(info.host);
}

TEST(MachineOpen, KeyOfWrongLengthIsKeptAsBadAndEnrolmentDropped) {
  for (std::size_t size : {0u, 31u, 33u}) {
    quillory_testing::TempDir tmp;
    const std::string old(size, '\x5a');
    put_file(tmp.path() / "identity.key", old);
    put_file(tmp.path() / "machine.json", kEnrolled);
    auto m = unix::Machine::open(tmp.path());
    ASSERT_TRUE(m) << size;
    EXPECT_EQ(slurp(tmp.path() / "identity.key.bad"), old) << size;
    EXPECT_EQ(mode_of(tmp.path() / "identity.key.bad"), 0600u);
    EXPECT_EQ(slurp(tmp.path() / "identity.key").size(), 32u);
    EXPECT_FALSE((*m)->enrollment()) << size;
    EXPECT_TRUE((*m)->file().fresh);
    EXPECT_TRUE((*m)->file().tunnels.empty());
  }
}

TEST(MachineOpen, UnmovableBadKeyFailsAndWritesNothing) {
  quillory_testing::TempDir tmp;
  put_file(tmp.path() / "identity.key", std::string(31, 'x'));
  fs::create_directory(tmp.path() / "identity.key.bad");
  put_file(tmp.path() / "identity.key.bad" / "keep", "x");
  auto m = unix::Machine::open(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(slurp(tmp.path() / "identity.key"), std::string(31, 'x'));
  EXPECT_FALSE(fs::exists(tmp.path() / "machine.json"));
}

TEST(MachineOpen, MachineJsonRules) {
  struct Case {
    const char* text;
    bool enrolled;
    bool fresh;
    bool host;
    bool damaged;
  };
  const Case cases[] = {
      {R"({"server":"s","token":"t","user":"u"})", true, false, true, false},  // no host: on; no fresh: settled
      {R"({"server":"s","token":"t","host":false,"fresh":true,"extra":1})", true, true, false, false},
      {R"({"server":"s","token":"t"} x)", false, false, true, true},
      {R"({"server":"s","token":7})", false, false, true, true},
      {"not json", false, false, true, true},
  };
  for (const auto& c : cases) {
    quillory_testing::TempDir tmp;
    put_file(tmp.path() / "identity.key", bytes(key_of(1)));
    put_file(tmp.path() / "machine.json", c.text);
    auto m = unix::Machine::open(tmp.path());
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ((*m)->enrollment().has_value(), c.enrolled) << c.text;
    EXPECT_EQ((*m)->file().fresh, c.fresh) << c.text;
    EXPECT_EQ((*m)->file().host, c.host) << c.text;
    EXPECT_EQ(slurp(tmp.path() / "machine.json"), c.text);  // left alone until a save
    ASSERT_TRUE((*m)->set_host(!c.host));
    EXPECT_EQ(fs::exists(tmp.path() / "machine.json.bad"), c.damaged) << c.text;
    if (c.damaged) {
      EXPECT_EQ(slurp(tmp.path() / "machine.json.bad"), c.text);
    }
    auto again = unix::Machine::open(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->file(), (*m)->file());
  }
}

TEST(MachineLease, FirstOfferedKeyBecomesTheIdentityLaterOnesAreIgnored) {
  quillory_testing::TempDir tmp;
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  const std::string generated_hex = (*m)->public_hex();
  auto first = (*m)->lease(key_of(0x11));
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes(*first), bytes(key_of(0x11)));
  EXPECT_EQ(slurp(tmp.path() / "identity.key"), bytes(key_of(0x11)));
  EXPECT_NE((*m)->public_hex(), generated_hex);
  EXPECT_FALSE((*m)->file().fresh);
  auto second = (*m)->lease(key_of(0x22));
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes(*second), bytes(key_of(0x11)));
  EXPECT_EQ((*m)->leases(), 2u);
  (*m)->end_lease();
  EXPECT_EQ((*m)->leases(), 1u);
  (*m)->end_lease();
  (*m)->end_lease();  // never below 0
  EXPECT_EQ((*m)->leases(), 0u);
}

TEST(MachineLease, WithoutAnOfferTheGeneratedKeyIsFinal) {
  quillory_testing::TempDir tmp;
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  const std::string generated = bytes((*m)->secret());
  auto s = (*m)->lease(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(bytes(*s), generated);
  EXPECT_FALSE((*m)->file().fresh);
  auto later = (*m)->lease(key_of(3));
  ASSERT_TRUE(later);
  EXPECT_EQ(bytes(*later), generated);
  EXPECT_EQ(slurp(tmp.path() / "identity.key"), generated);
}

TEST(MachineLease, EnrolmentSettlesTheIdentity) {
  quillory_testing::TempDir tmp;
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  const std::string generated = bytes((*m)->secret());
  ASSERT_TRUE((*m)->enroll("https://a", "qlm_t", "u", true));
  auto s = (*m)->lease(key_of(9));
  ASSERT_TRUE(s);
  EXPECT_EQ(bytes(*s), generated);
}

TEST(MachineChange, NoOpChangesNeitherSaveNorWake) {
  quillory_testing::TempDir tmp;
  Writes writes;
  auto m = unix::Machine::open(tmp.path(), writes.writer());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->enroll("https://a", "qlm_t", "u", true));
  ASSERT_TRUE((*m)->set_tunnels({target(1), target(2)}));
  const int saved = writes.count;
  const auto changes = (*m)->changes();
  ASSERT_TRUE((*m)->set_host(true));
  ASSERT_TRUE((*m)->set_tunnels({target(1), target(2)}));
  EXPECT_EQ(writes.count, saved);
  EXPECT_EQ((*m)->changes(), changes);
  ASSERT_TRUE((*m)->set_tunnels({target(2), target(1)}));  // another order is a change
  EXPECT_EQ(writes.count, saved + 1);
  EXPECT_EQ((*m)->changes(), changes + 1);
  ASSERT_TRUE((*m)->unenroll());
  ASSERT_TRUE((*m)->unenroll());  // not enrolled: still saves and wakes
  EXPECT_EQ(writes.count, saved + 3);
  EXPECT_EQ((*m)->changes(), changes + 3);
  EXPECT_TRUE((*m)->tunnels().empty());
}

TEST(MachineChange, ReEnrolmentKeepsTargetsOnlyForTheSameServerAndUser) {
  quillory_testing::TempDir tmp;
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->enroll("https://a", "qlm_t", "u", true));
  ASSERT_TRUE((*m)->set_tunnels({target(1)}));
  ASSERT_TRUE((*m)->enroll("https://a", "qlm_t2", "u", false));
  EXPECT_EQ((*m)->tunnels().size(), 1u);
  EXPECT_FALSE((*m)->hosts());
  ASSERT_TRUE((*m)->enroll("https://a", "qlm_t3", "v", true));
  EXPECT_TRUE((*m)->tunnels().empty());
  EXPECT_TRUE((*m)->hosts());
  ASSERT_TRUE((*m)->set_tunnels({target(1)}));
  ASSERT_TRUE((*m)->enroll("https://b", "qlm_t4", "v", true));
  EXPECT_TRUE((*m)->tunnels().empty());
  // What was saved is what a restart reads.
  auto again = unix::Machine::open(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->file(), (*m)->file());
  EXPECT_EQ((*again)->enrollment()->second, "qlm_t4");
}

TEST(MachineChange, WaitChangeReturnsOnAChangeOrAfterItsTimeOut) {
  quillory_testing::TempDir tmp;
  auto m = unix::Machine::open(tmp.path());
  ASSERT_TRUE(m);
  (*m)->wait_change(10ms);  // nothing changes: returns after the time-out
  std::atomic<bool> woke{false};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    (*m)->wait_change(std::chrono::hours(1));
    woke = true;
  });
  while (!waiting) std::this_thread::yield();
  // A change made before the waiter noted the counter would be missed, so
  // keep changing until it wakes; a no-op change would never wake it.
  bool on = false;
  while (!woke) {
    ASSERT_TRUE((*m)->set_host(on));
    on = !on;
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  auto l = (*m)->lease(std::nullopt);
  ASSERT_TRUE(l);
  EXPECT_GT((*m)->changes(), 0u);
}

struct Snapshot {
  std::string key, json;
  unix::MachineFile file;
  std::string secret;
  std::uint32_t leases;
  std::uint64_t changes;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& dir, const unix::Machine& m) {
  return {slurp(dir / "identity.key"), slurp(dir / "machine.json"), m.file(), bytes(m.secret()), m.leases(),
          m.changes()};
}

TEST(MachineChange, AFailedSaveLeavesFilesAndMemoryAsTheyWere) {
  struct Case {
    const char* name;
    bool enrol_first;
    const char* fail;
    std::function<bool(unix::Machine&)> change;
  };
  const std::vector<Case> cases = {
      {"enroll", false, "machine.json", [](auto& m) { return !!m.enroll("https://b", "qlm_x", "v", false); }},
      {"unenroll", true, "machine.json", [](auto& m) { return !!m.unenroll(); }},
      {"set_host", true, "machine.json", [](auto& m) { return !!m.set_host(false); }},
      {"set_tunnels", true, "machine.json", [](auto& m) { return !!m.set_tunnels({target(9)}); }},
      {"lease", false, "machine.json", [](auto& m) { return !!m.lease(std::nullopt); }},
      {"lease adopting", false, "machine.json", [](auto& m) { return !!m.lease(key_of(0x44)); }},
      {"lease adopting key", false, "identity.key", [](auto& m) { return !!m.lease(key_of(0x44)); }},
  };
  for (const auto& c : cases) {
    quillory_testing::TempDir tmp;
    Writes writes;
    auto m = unix::Machine::open(tmp.path(), writes.writer());
    ASSERT_TRUE(m);
    if (c.enrol_first) {
      ASSERT_TRUE((*m)->enroll("https://a", "qlm_t", "u", true));
      ASSERT_TRUE((*m)->set_tunnels({target(1)}));
    }
    const Snapshot before = snapshot(tmp.path(), **m);
    writes.fail = c.fail;
    EXPECT_FALSE(c.change(**m)) << c.name;
    writes.fail.clear();
    EXPECT_EQ(snapshot(tmp.path(), **m), before) << c.name;
    ASSERT_TRUE(c.change(**m)) << c.name << " works once saving works";
  }
}

TEST(MachineOpen, AFailedWriteOfANewIdentityFailsOpen) {
  for (const char* fail : {"identity.key", "machine.json"}) {
    quillory_testing::TempDir tmp;
    Writes writes;
    writes.fail = fail;
    auto m = unix::Machine::open(tmp.path(), writes.writer());
    ASSERT_FALSE(m) << fail;
    EXPECT_EQ(m.error(), std::errc::io_error);
  }
}

}  // namespace
