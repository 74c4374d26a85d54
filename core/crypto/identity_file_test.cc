// Identity::load_or_create on real files: missing, damaged, too open,
// unwritable, and two racing first calls.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log/log.h"
#include "base/short_names.h"
#include "core/crypto/identity.h"
#include "testing/temp_dir.h"

namespace {

namespace crypto = quillory_core::crypto;
using namespace quillory_base::short_names;
using quillory_testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
std::string secret_of(const crypto::Identity& id) { return {id.secret.data(), id.secret.data() + 32}; }

class LogCapture {
 public:
  LogCapture() { quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(IdentityFile, AMissingFileBecomesAnOwnerOnlyKeyThatLaterCallsReturn) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "identity.key";
  fs::create_directories(path.parent_path());
  LogCapture log;
  const auto first = crypto::Identity::load_or_create(path);
  EXPECT_EQ(read(path), secret_of(first));
  EXPECT_EQ(read(path).size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(secret_of(crypto::Identity::load_or_create(path)), secret_of(first));
  EXPECT_EQ(crypto::Identity::load_or_create(path).public_key, first.public_key);
  EXPECT_EQ(log.text(), "");
}

TEST(IdentityFile, AWrongLengthIsKeptAsBadAndReplaced) {
  for (std::size_t len : {0u, 31u, 33u, 5000u}) {
    TempDir dir;
    const auto path = dir.path() / "identity.key";
    const std::string damaged(len, 'x');
    write(path, damaged);
    LogCapture log;
    const auto id = crypto::Identity::load_or_create(path);
    EXPECT_EQ(read(dir.path() / "identity.key.bad"), damaged) << len;
    EXPECT_EQ(read(path), secret_of(id)) << len;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_NE(log.text().find("identity key file is damaged; kept a backup and made a new identity (the device ID "
                              "can change)"),
              std::string::npos)
        << log.text();
    if (len == 31) {
      EXPECT_NE(log.text().find("len: 31"), std::string::npos) << log.text();
    }
  }
}

TEST(IdentityFile, AReadableKeyWithOpenModeIsRestrictedToTheOwner) {
  TempDir dir;
  const auto path = dir.path() / "identity.key";
  const std::string key(32, '\x07');
  write(path, key);
  ::chmod(path.c_str(), 0644);
  const auto id = crypto::Identity::load_or_create(path);
  EXPECT_EQ(secret_of(id), key);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(id.public_key, crypto::Identity::from_secret_bytes(id.secret.span()).public_key);
}

TEST(IdentityFile, AnUnwritableDirectoryGivesATemporaryIdentityEachTime) {
  // A read-only bind mount in a mount namespace of this process's own: even
  // root cannot write there.
  TempDir dir;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto path = dir.path() / "identity.key";
  LogCapture log;
  const auto a = crypto::Identity::load_or_create(path);
  const auto b = crypto::Identity::load_or_create(path);
  ::umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_NE(secret_of(a), secret_of(b));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(log.text().find("cannot save the identity key; the device ID can change at the next start"),
            std::string::npos)
      << log.text();
}

TEST(IdentityFile, AnUnreadableFileIsLeftAloneForATemporaryIdentity) {
  TempDir dir;
  const auto path = dir.path() / "identity.key";
  fs::create_directory(path);  // reading a directory fails with EISDIR
  LogCapture log;
  (void)crypto::Identity::load_or_create(path);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_NE(log.text().find("cannot read the identity key file; using a temporary identity"), std::string::npos)
      << log.text();
}

TEST(IdentityFile, RacingFirstCallsAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto path = dir.path() / "identity.key";
    constexpr int kCallers = 8;
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
      threads.emplace_back([&, i] { got[i] = secret_of(crypto::Identity::load_or_create(path)); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, read(path)) << round;
  }
}

}  // namespace
