// PBKDF2-HMAC-SHA-256 against the published vectors in testdata (their
// first 32 bytes: one block), and the inputs that need no bytes.
#include "core/crypto/pbkdf2.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/short_names.h"
#include "base/text/text.h"

namespace {

namespace crypto = quillory_core::crypto;
using namespace quillory_base::short_names;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Pbkdf2, PublishedVectorsGiveTheirFirstBlock) {
  std::ifstream in(QUILLORY_CRYPTO_TESTDATA "/pbkdf2_sha256.json");
  ASSERT_TRUE(in) << "testdata/pbkdf2_sha256.json";
  std::stringstream content;
  content << in.rdbuf();
  const auto file = nlohmann::json::parse(content.str());
  ASSERT_EQ(file["vectors"].size(), 2u);
  for (const auto& v : file["vectors"]) {
    const std::string password = v["password"];
    const std::string salt = v["salt"];
    const std::string dk = v["dk"];
    const auto got = crypto::pbkdf2(bytes_of(password), bytes_of(salt), v["iterations"].get<std::uint32_t>());
    EXPECT_EQ(text::hex_encode(got.span()), dk.substr(0, 64)) << password;
  }
}

TEST(Pbkdf2, EmptyPasswordAndSaltAreInputsLikeAnyOther) {
  const std::string salt = "salt";
  const auto empty = crypto::pbkdf2({}, {}, 2);
  const auto salted = crypto::pbkdf2({}, bytes_of(salt), 2);
  EXPECT_FALSE(empty.ct_equals(salted));
  EXPECT_TRUE(crypto::pbkdf2({}, {}, 2).ct_equals(empty));  // deterministic
  EXPECT_TRUE(crypto::pbkdf2({}, {}, 0).ct_equals(crypto::pbkdf2({}, {}, 1)));  // 0 counts as 1
}

}  // namespace
