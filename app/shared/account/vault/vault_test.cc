// The vault's records and keys: seal and open round trips, the records made
// outside the app's code (testdata/make_records.py), every way a record is
// refused, and the reading of the local key.
#include "app/shared/account/vault/vault.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/pbkdf2.h"
#include "core/crypto/primitives.h"
#include "testing/log_capture.h"

namespace {

namespace vault = quillory::account::vault;
namespace crypto = quillory_core::crypto;
using namespace quillory_base::short_names;
using quillory::account::Secret;
using vault::Problem;

// The passwords, keys and saved passwords these tests hand the code: no log
// line may show one.
class VaultSecrets : public testing::Test {
 protected:
  quillory_testing::SecretWatch watch{{"correct horse battery", "tr0ub4dor&", "hunter2", "s3cr3t",
                                       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                       "6e410031143d026d129dd0b0fa867bd2bc11d22b50db8aabcf93eb8c22c4667a"}};
};
using VaultRecords = VaultSecrets;
using VaultItems = VaultSecrets;
using VaultLocalKey = VaultSecrets;
using VaultErrors = VaultSecrets;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

json::Value testdata() {
  std::ifstream in(QUILLORY_VAULT_TESTDATA "/records.json");
  std::stringstream content;
  content << in.rdbuf();
  auto parsed = json::parse(content.str());
  EXPECT_TRUE(parsed) << "testdata/records.json";
  return parsed ? *parsed : json::Value();
}

vault::VaultKey key_of(const std::string& hex) {
  auto key = vault::decode_local_key(hex);
  EXPECT_TRUE(key) << hex;
  return key ? *key : vault::VaultKey();
}

std::string hex(const vault::VaultKey& key) { return text::hex_encode(key.span()); }

std::vector<std::uint8_t> decoded(const json::Value& record, const char* member) {
  return *text::base64_decode(record[member].get<std::string>());
}

// A key record of our form sealing `plain` under `password` at `iterations`
// rounds, with a fixed salt and nonce (the salt "salt-for-tests!!").
json::Value hand_made_key_record(const std::string& password, std::uint32_t iterations,
                                 std::span<const std::uint8_t> plain, std::size_t nonce_bytes = 24) {
  const std::string salt = "salt-for-tests!!";
  const std::vector<std::uint8_t> nonce(nonce_bytes, 7);
  const auto derived = crypto::pbkdf2(bytes_of(password), bytes_of(salt), iterations);
  std::vector<std::uint8_t> full_nonce(24, 7);
  auto sealed = crypto::xchacha20poly1305_seal(derived.span(), full_nonce, bytes_of(vault::kKeyLabel), plain);
  return json::Value{{"v", 1},
                     {"kdf", "pbkdf2-sha256"},
                     {"iterations", iterations},
                     {"salt", text::base64(bytes_of(salt))},
                     {"nonce", text::base64(nonce)},
                     {"key", text::base64(*sealed)}};
}

TEST_F(VaultRecords, RecordsMadeElsewhereOpenToTheirKeyAndMap) {
  const auto data = testdata();
  const Secret password(data["password"].get<std::string>());
  auto key = vault::unwrap(password, data["key_record"]);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), data["vault_key_hex"].get<std::string>());
  auto map = vault::open_items(*key, data["items_record"]);
  ASSERT_TRUE(map);
  const vault::Map expected{{"123456789", {"hunter2", 1700000000000}}, {"nas.local", {std::nullopt, 1690000000000}}};
  EXPECT_EQ(*map, expected);
  // What we seal is the same compact text, so the other side opens ours.
  EXPECT_EQ(json::write(expected), data["item_text"].get<std::string>());
  const auto derived = crypto::pbkdf2(bytes_of(password.reveal()), decoded(data["key_record"], "salt"), 1000);
  EXPECT_EQ(text::hex_encode(derived.span()), data["password_key_hex"].get<std::string>());
}

TEST_F(VaultRecords, WrapThenUnwrapGivesTheKeyAndTwoWrapsDiffer) {
  vault::VaultKey key;
  crypto::random_bytes(key.span());
  const Secret password("tr0ub4dor&3");
  const auto first = vault::wrap(password, key);
  const auto second = vault::wrap(password, key);
  EXPECT_EQ(first["v"], 1);
  EXPECT_EQ(first["kdf"], "pbkdf2-sha256");
  EXPECT_EQ(first["iterations"], 600000);
  EXPECT_EQ(first["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(first["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["key"].get<std::string>().size(), 64u);
  EXPECT_EQ(first.size(), 6u);
  for (const char* member : {"salt", "nonce", "key"}) EXPECT_NE(first[member], second[member]) << member;
  for (const auto* record : {&first, &second}) {
    auto opened = vault::unwrap(password, *record);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->ct_equals(key));
  }
  EXPECT_EQ(vault::unwrap(Secret("tr0ub4dor&4"), first).error(), Problem::Wrong);
}

TEST_F(VaultRecords, UnwrapRefusals) {
  const auto data = testdata();
  const Secret password(data["password"].get<std::string>());
  const json::Value good = data["key_record"];
  const auto with = [&](const char* member, json::Value v) {
    json::Value r = good;
    r[member] = std::move(v);
    return r;
  };
  const auto without = [&](const char* member) {
    json::Value r = good;
    r.erase(member);
    return r;
  };
  const auto flipped = [&](const char* member, std::size_t at) {
    auto bytes = decoded(good, member);
    bytes.at(at) ^= 0x01;
    return with(member, text::base64(bytes));
  };
  const std::string key_b64 = good["key"].get<std::string>();
  const std::string salt_b64 = good["salt"].get<std::string>();  // ends in "=="
  std::string leftover = salt_b64;
  leftover[leftover.size() - 3] = 'x';  // "w" → "x": non-zero bits the padding drops
  std::vector<std::uint8_t> thirty_one(31, 9);
  const struct {
    const char* name;
    json::Value record;
    Problem problem;
  } cases[] = {
      {"another kdf", with("kdf", "pbkdf2-sha512"), Problem::Format},
      {"version 2", with("v", 2), Problem::Format},
      {"version as text", with("v", "1"), Problem::Format},
      {"999 rounds", with("iterations", 999), Problem::Format},
      {"10,000,001 rounds", with("iterations", 10000001), Problem::Format},
      {"rounds beyond 32 bits", with("iterations", 4294967296LL), Problem::Format},
      {"negative rounds", with("iterations", -1000), Problem::Format},
      {"no salt", without("salt"), Problem::Format},
      {"no key", without("key"), Problem::Format},
      {"not an object", json::Value::array({1, 2}), Problem::Format},
      {"null", json::Value(), Problem::Format},
      {"a missing =", with("salt", salt_b64.substr(0, salt_b64.size() - 1)), Problem::Format},
      {"a surplus =", with("key", key_b64 + "===="), Problem::Format},
      {"non-zero leftover bits", with("salt", leftover), Problem::Format},
      {"URL-safe alphabet", with("nonce", "sLGys7S1tre4ubq7vL2-v8DBwsPExcbH"), Problem::Format},
      {"sealed key of 31 bytes", hand_made_key_record(password.reveal(), 1000, thirty_one), Problem::Format},
      {"another password", good, Problem::Wrong},
      {"one byte of key altered", flipped("key", 5), Problem::Wrong},
      {"one byte of the tag altered", flipped("key", 47), Problem::Wrong},
      {"one byte of nonce altered", flipped("nonce", 0), Problem::Wrong},
      {"one byte of salt altered", flipped("salt", 15), Problem::Wrong},
      {"a 23-byte nonce", with("nonce", text::base64(std::vector<std::uint8_t>(23, 7))), Problem::Wrong},
  };
  for (const auto& c : cases) {
    const Secret& used = std::string_view(c.name) == "another password" ? Secret("correct horse battery!") : password;
    auto got = vault::unwrap(used, c.record);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.problem) << c.name;
  }
}

TEST_F(VaultRecords, RoundCountsAtTheBoundsAreRead) {
  vault::VaultKey key;
  crypto::random_bytes(key.span());
  for (std::uint32_t rounds : {vault::kMinIterations, vault::kMaxIterations}) {
    const auto record = hand_made_key_record("pw", rounds, key.span());
    auto opened = vault::unwrap(Secret("pw"), record);
    ASSERT_TRUE(opened) << rounds;
    EXPECT_TRUE(opened->ct_equals(key)) << rounds;
  }
}

TEST_F(VaultRecords, OtherFieldsAndMemberOrderDoNotMatter) {
  const auto data = testdata();
  json::Value record = data["key_record"];
  record["note"] = "from a newer client";
  EXPECT_TRUE(vault::unwrap(Secret(data["password"].get<std::string>()), record));
  json::Value items = data["items_record"];
  items["extra"] = json::Value::array();
  EXPECT_TRUE(vault::open_items(key_of(data["vault_key_hex"].get<std::string>()), items));
}

TEST_F(VaultItems, SealThenOpenAndEveryRefusalGivesNone) {
  vault::VaultKey key;
  crypto::random_bytes(key.span());
  const vault::Map map{{"111222333", {"s3cr3t", 5}}, {"gone", {std::nullopt, 9}}};
  const auto record = vault::seal_items(key, map);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record["v"], 1);
  EXPECT_NE(record["nonce"], vault::seal_items(key, map)["nonce"]);
  EXPECT_EQ(vault::open_items(key, record), map);
  EXPECT_EQ(vault::open_items(key, vault::seal_items(key, {})), vault::Map{});

  // Item texts sealed by hand under the key.
  const auto sealed_text = [&](std::string_view item_text, std::size_t nonce_bytes = 24) {
    const std::vector<std::uint8_t> nonce(24, 3);
    auto sealed = crypto::xchacha20poly1305_seal(key.span(), nonce, bytes_of(vault::kItemsLabel), bytes_of(item_text));
    return json::Value{{"v", 1},
                       {"nonce", text::base64(std::vector<std::uint8_t>(nonce_bytes, 3))},
                       {"data", text::base64(*sealed)}};
  };
  EXPECT_EQ(vault::open_items(key, sealed_text("[1,2]")), vault::Map{});
  EXPECT_EQ(vault::open_items(key, sealed_text(R"({"a":"old","b":{"t":"x"}})")),
            (vault::Map{{"a", {"old", 0}}}));

  vault::VaultKey other;
  crypto::random_bytes(other.span());
  json::Value v2 = record;
  v2["v"] = 2;
  json::Value no_data = record;
  no_data.erase("data");
  auto altered = *text::base64_decode(record["data"].get<std::string>());
  altered[0] ^= 0x80;
  json::Value tampered = record;
  tampered["data"] = text::base64(altered);
  const auto key_label = [&] {  // sealed with the key record's label
    const std::vector<std::uint8_t> nonce(24, 3);
    auto sealed = crypto::xchacha20poly1305_seal(key.span(), nonce, bytes_of(vault::kKeyLabel), bytes_of("{}"));
    return json::Value{{"v", 1}, {"nonce", text::base64(nonce)}, {"data", text::base64(*sealed)}};
  }();
  const struct {
    const char* name;
    json::Value record;
    const vault::VaultKey* key;
  } refused[] = {
      {"version 2", v2, &key},
      {"no data", no_data, &key},
      {"another key", record, &other},
      {"one byte altered", tampered, &key},
      {"the key record's label", key_label, &key},
      {"a 23-byte nonce", sealed_text("{}", 23), &key},
      {"text that is not JSON", sealed_text("{\"a\":"), &key},
      {"not an object", json::Value("x"), &key},
  };
  for (const auto& c : refused) EXPECT_FALSE(vault::open_items(*c.key, c.record)) << c.name;
}

TEST_F(VaultLocalKey, OnlyExactlySixtyFourHexDigitsAreAKey) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const struct {
    std::string text;
    bool key;
  } cases[] = {
      {lower, true},
      {upper, true},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {lower + "00", false},
      {lower.substr(0, 62) + "g0", false},
      {lower.substr(0, 62) + " 0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = vault::decode_local_key(c.text);
    EXPECT_EQ(got.has_value(), c.key) << c.text;
    if (got) EXPECT_EQ(hex(*got), lower);
  }
}

TEST_F(VaultErrors, TextsAndStatusesFromTheCatalogue) {
  const struct {
    quillory::account::CmdError error;
    const char* text;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {vault::wrong(), "The account password is not correct.", 403},
      {vault::stale(), "Your saved passwords were locked with an older account password. Type the older password, or start again.", 409},
      {vault::format(), "The saved passwords of your account have an unknown format. Update Quillory.", std::nullopt},
      {vault::busy(), "The saved passwords did not open. Try again.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.detail, c.text);
    EXPECT_EQ(c.error.status, c.status) << c.text;
    EXPECT_FALSE(c.error.conflict);
    EXPECT_FALSE(c.error.error);
    EXPECT_FALSE(c.error.mfa_token);
  }
}

}  // namespace
