// Signatures made by the minisign program itself: both algorithms accepted,
// a changed file, trusted comment or key id refused.
#include "core/crypto/minisign.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/text/text.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace {

namespace minisign = quillory_core::crypto::minisign;
using quillory_testing::slurp;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(::access("/usr/bin/minisign", X_OK) == 0, "no minisign");
    ASSERT_EQ(sh("minisign -G -W -p pub -s sec"), 0);
    std::ofstream(dir.path() / "file", std::ios::binary) << file;
  }
  int sh(const std::string& command) {
    return std::system(("cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }
  // The signature of `file` with extra minisign options.
  std::string sign(const std::string& options) {
    std::filesystem::remove(dir.path() / "file.minisig");
    EXPECT_EQ(sh("minisign -S -s sec -m file -t 'version 1.2.3' " + options), 0);
    return slurp(dir.path() / "file.minisig");
  }
  minisign::PublicKey key() {
    auto k = minisign::read_public_key(slurp(dir.path() / "pub"));
    EXPECT_TRUE(k) << k.error();
    return k.value_or(minisign::PublicKey{});
  }

  quillory_testing::TempDir dir;
  std::string file = "the package\n\x01\x02";
};

TEST_F(Minisign, BothAlgorithmsAreAccepted) {
  for (const char* options : {"", "-l"}) {
    SCOPED_TRACE(options);
    auto sig = minisign::read_signature(sign(options));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, std::string(options).empty());
    EXPECT_EQ(sig->trusted_comment, "version 1.2.3");
    EXPECT_TRUE(minisign::verify(key(), *sig, bytes(file)));
  }
  // The key line alone reads as the file does.
  const std::string line = slurp(dir.path() / "pub").substr(slurp(dir.path() / "pub").find('\n') + 1);
  auto alone = minisign::read_public_key(line);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->key, key().key);
}

TEST_F(Minisign, ChangesAreRefused) {
  for (const char* options : {"", "-l"}) {
    SCOPED_TRACE(options);
    const std::string text = sign(options);
    auto sig = minisign::read_signature(text);
    ASSERT_TRUE(sig);
    std::string other = file;
    other[0] ^= 1;
    EXPECT_EQ(minisign::verify(key(), *sig, bytes(other)).error(), "the signature is not correct");
    auto comment = *sig;
    comment.trusted_comment = "version 9.9.9";
    EXPECT_EQ(minisign::verify(key(), comment, bytes(file)).error(), "the signature is not correct");
    auto id = *sig;
    id.key_id[0] ^= 1;
    EXPECT_EQ(minisign::verify(key(), id, bytes(file)).error(), "the signature is by another key");
    // The same in the text: a changed trusted comment line.
    std::string edited = text;
    edited.replace(edited.find("version 1.2.3"), 13, "version 1.2.4");
    auto reread = minisign::read_signature(edited);
    ASSERT_TRUE(reread);
    EXPECT_FALSE(minisign::verify(key(), *reread, bytes(file)));
  }
  // Another key pair's key.
  ASSERT_EQ(sh("minisign -G -W -p pub2 -s sec2"), 0);
  auto stranger = minisign::read_public_key(slurp(dir.path() / "pub2"));
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(minisign::verify(*stranger, *minisign::read_signature(sign("")), bytes(file)));
}

TEST_F(Minisign, TextsThatAreNotSignatures) {
  const std::string good = sign("");
  const auto at = good.find('\n');
  const std::string cases[] = {
      "",
      "untrusted comment: x\n",
      good.substr(at + 1),                                  // no untrusted comment
      good + "extra line\n",                                // five lines
      "untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n",  // short fields
  };
  for (const auto& c : cases) EXPECT_FALSE(minisign::read_signature(c)) << c;
  EXPECT_TRUE(minisign::read_signature(good));
  EXPECT_FALSE(minisign::read_public_key("RWQ"));
  EXPECT_FALSE(minisign::read_public_key(""));
}

}  // namespace
