// The vault's unlock, synchronisation, reset and password change against the
// account double over HTTPS, with the viewer's real peer_passwords.json. The
// other device of the account is this test writing the data store with the
// vault's own record functions, between or during the app's requests.
#include "app/shared/account/vault/vault.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/session.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"
#include "testing/account/account_app.h"
#include "testing/account/data_routes.h"
#include "testing/account/password_routes.h"
#include "testing/log_capture.h"

namespace {

namespace account = quillory::account;
namespace vault = quillory::account::vault;
namespace peer_passwords = quillory::peer_passwords;
namespace crypto = quillory_core::crypto;
using namespace quillory_base::short_names;
using account::Secret;
using quillory_testing::account::AccountApp;
using quillory_testing::account::DataRoutes;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::PasswordRoutes;
using quillory_testing::account::Reply;

constexpr const char* kPassword = "acct-Pw-7Rk2q";
constexpr const char* kOlderPassword = "acct-Old-4Hn8w";
constexpr const char* kWrongPassword = "acct-Bad-9Lp3v";
constexpr const char* kSaved = "saved-Pw-Tm5x";
constexpr const char* kSavedElsewhere = "saved-Other-Qa2j";

// The account's other device: it holds the vault key and writes the records
// straight into the data store.
class OtherDevice {
 public:
  explicit OtherDevice(DataRoutes& data) : data_(data) {}

  // A fresh vault sealed under `password` (the key record only).
  void create(const std::string& password) {
    crypto::random_bytes(key_.span());
    data_.set_item("vault_key", vault::wrap(Secret(password), key_), version_of("vault_key") + 1);
  }
  void write_items(const vault::Map& map) {
    data_.set_item("vault_items", vault::seal_items(key_, map), version_of("vault_items") + 1);
  }
  std::optional<vault::Map> read_items() const { return vault::open_items(key_, data_.item("vault_items")["value"]); }
  const vault::VaultKey& key() const { return key_; }
  std::int64_t version_of(const std::string& data_key) const {
    const auto item = data_.item(data_key);
    return item.is_object() ? item["version"].get<std::int64_t>() : 0;
  }

 private:
  DataRoutes& data_;
  vault::VaultKey key_;
};

class VaultFlows : public testing::Test {
 protected:
  VaultFlows() {
    app.set_signed_in();
    app.account.set_hook(&account::Hooks::peer_password_entries,
                         std::function<vault::Map()>([this] { return peer_passwords::entries(app.state); }));
    app.account.set_hook(&account::Hooks::merge_peer_passwords,
                         std::function<std::expected<bool, std::string>(const vault::Map&)>(
                             [this](const vault::Map& m) { return peer_passwords::merge_in(app.state, m); }));
    app.account.set_hook(&account::Hooks::clear_peer_passwords,
                         std::function<void()>([this] { peer_passwords::clear(app.state); }));
  }

  template <class A>
  auto run(A call) {
    return app.runtime->block_on(std::move(call));
  }
  std::expected<void, account::CmdError> unlock(const char* password, bool verified) {
    return run(vault::unlock(app.account, Secret(password), verified));
  }
  std::expected<void, account::CmdError> sync() { return run(vault::sync(app.account)); }
  void save(const std::string& id, const char* password) {
    ASSERT_TRUE(peer_passwords::set(app.state, id, password));
  }
  std::vector<std::string> put_keys() const { return data->put_keys(); }
  std::size_t checks() const { return passwords->bodies("/v1/me/password/check").size(); }
  bool held_key_is(const vault::VaultKey& key) {
    auto held = vault::local_key(app.account);
    return held && held->ct_equals(key);
  }

  quillory_testing::SecretWatch watch{{kPassword, kOlderPassword, kWrongPassword, kSaved, kSavedElsewhere}};
  AccountApp app{{.https = true}};
  std::shared_ptr<DataRoutes> data =
      quillory_testing::account::install_data_routes(*app.server, {.session_token = kSessionToken});
  std::shared_ptr<PasswordRoutes> passwords = quillory_testing::account::install_password_routes(
      *app.server, data, {.session_token = kSessionToken, .password = kPassword});
  OtherDevice other{*data};
};

TEST_F(VaultFlows, FirstUnlockAfterSignInCreatesTheVaultWithoutACheck) {
  ASSERT_TRUE(unlock(kPassword, /*verified=*/true));
  EXPECT_EQ(checks(), 0u);
  ASSERT_EQ(put_keys(), (std::vector<std::string>{"vault_key"}));  // an empty file uploads nothing
  EXPECT_EQ(data->puts()[0]["base_version"], 0);
  auto held = vault::local_key(app.account);
  ASSERT_TRUE(held);
  EXPECT_TRUE(vault::unwrap(Secret(kPassword), data->item("vault_key")["value"])->ct_equals(*held));
  EXPECT_EQ(account::status(app.account).vault, account::VaultState::Open);
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(json::parse(app.events().back().second)->at("vault"), "open");

  // The first passwords go up with base_version 0, sealed under that key.
  save("123 456 789", kSaved);
  ASSERT_TRUE(sync());
  ASSERT_EQ(put_keys(), (std::vector<std::string>{"vault_key", "vault_items"}));
  EXPECT_EQ(data->puts()[1]["base_version"], 0);
  EXPECT_EQ(vault::open_items(*held, data->item("vault_items")["value"]), peer_passwords::entries(app.state));
}

TEST_F(VaultFlows, UnlockCommandProvesThePasswordBeforeCreating) {
  auto refused = run(vault::unlock_command(app.account, Secret(kWrongPassword)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().detail, "The account password is not correct.");
  EXPECT_TRUE(put_keys().empty());
  EXPECT_FALSE(vault::local_key(app.account));
  auto opened = run(vault::unlock_command(app.account, Secret(kPassword)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->vault, account::VaultState::Open);
  EXPECT_EQ(checks(), 2u);
}

TEST_F(VaultFlows, TheLoserOfTwoCreationsOpensTheWinnersRecord) {
  bool raced = false;
  data->set_before_put([&](const std::string& key) {
    if (key != "vault_key" || std::exchange(raced, true)) return;
    other.create(kPassword);  // lands between our read and our write
  });
  ASSERT_TRUE(unlock(kPassword, /*verified=*/true));
  EXPECT_EQ(data->conflicts(), 1u);
  EXPECT_TRUE(held_key_is(other.key()));
}

TEST_F(VaultFlows, WrongPasswordOlderRecordAndUnknownFormat) {
  other.create(kOlderPassword);  // sealed before the password changed to kPassword
  const struct {
    const char* name;
    const char* password;
    bool verified;
    std::optional<std::uint16_t> status;
    std::size_t checks_made;
  } cases[] = {
      {"a wrong password", kWrongPassword, false, 403, 1},
      {"the account's password, an older record", kPassword, false, 409, 1},
      {"just signed in, an older record", kPassword, true, 409, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = checks();
    auto got = unlock(c.password, c.verified);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, c.status) << c.name;
    EXPECT_EQ(got.error().detail, c.status == 403 ? vault::wrong().detail : vault::stale().detail) << c.name;
    EXPECT_EQ(checks() - before, c.checks_made) << c.name;
  }
  // The older password still opens it.
  ASSERT_TRUE(unlock(kOlderPassword, false));
  EXPECT_TRUE(held_key_is(other.key()));

  json::Value foreign = data->item("vault_key")["value"];
  foreign["kdf"] = "argon2id";
  data->set_item("vault_key", foreign, 9);
  vault::set_local_key(app.account, std::nullopt);
  const std::size_t before = checks();
  auto got = unlock(kOlderPassword, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, vault::format().detail);
  EXPECT_FALSE(got.error().status);
  EXPECT_EQ(checks(), before);
  EXPECT_TRUE(put_keys().empty());
}

TEST_F(VaultFlows, AfterTheOtherDevicesResetTheKeyIsForgottenAndTheFileKept) {
  other.create(kPassword);
  ASSERT_TRUE(unlock(kPassword, true));
  save("nas.local", kSaved);
  ASSERT_TRUE(sync());
  const auto file = peer_passwords::entries(app.state);
  const auto puts = put_keys().size();

  other.create(kPassword);  // a reset there: a new key, the items sealed under it
  other.write_items({{"elsewhere", {kSavedElsewhere, 5}}});
  app.forget_events();
  ASSERT_TRUE(sync());
  EXPECT_FALSE(vault::local_key(app.account));
  EXPECT_EQ(account::status(app.account).vault, account::VaultState::Locked);
  ASSERT_EQ(app.event_names(), (std::vector<std::string>{"account"}));
  EXPECT_EQ(json::parse(app.events().back().second)->at("vault"), "locked");
  EXPECT_EQ(peer_passwords::entries(app.state), file);
  EXPECT_EQ(put_keys().size(), puts);
}

TEST_F(VaultFlows, NoUploadOverARemoteRecordThatDoesNotRead) {
  ASSERT_TRUE(unlock(kPassword, true));
  const auto key = *vault::local_key(app.account);
  save("123456789", kSaved);
  for (const json::Value& unreadable : {json::Value("not a record"), json::Value{{"v", 1}, {"nonce", "AAAA"}, {"data", "AAAA"}},
                                        json::Value{{"v", 2}, {"nonce", ""}, {"data", ""}}}) {
    vault::set_local_key(app.account, key);
    const auto before = put_keys().size();
    data->set_item("vault_items", unreadable, 3);
    ASSERT_TRUE(sync()) << unreadable;
    EXPECT_EQ(put_keys().size(), before) << unreadable;
    EXPECT_EQ(data->item("vault_items")["value"], unreadable);
    EXPECT_FALSE(vault::local_key(app.account));
  }
}

TEST_F(VaultFlows, ARemovalReachesTheOtherDeviceMarkerIncluded) {
  // Times near now: a merge drops markers older than their lifetime.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t saved_at = now - 2000;
  const std::uint64_t removed_at = now - 1000;
  other.create(kPassword);
  other.write_items({{"111222333", {kSavedElsewhere, saved_at}}});
  ASSERT_TRUE(unlock(kPassword, false));
  EXPECT_EQ(peer_passwords::get(app.state, "111 222 333"), kSavedElsewhere);

  // Removed there, later than it was saved: the marker wins here.
  other.write_items({{"111222333", {std::nullopt, removed_at}}});
  ASSERT_TRUE(sync());
  EXPECT_FALSE(peer_passwords::get(app.state, "111222333"));
  EXPECT_EQ(peer_passwords::entries(app.state).at("111222333"), (vault::Entry{std::nullopt, removed_at}));

  // This device's next upload carries the marker beside its own change.
  save("nas.local", kSaved);
  ASSERT_TRUE(sync());
  auto there = other.read_items();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->at("111222333"), (vault::Entry{std::nullopt, removed_at}));
  EXPECT_EQ(there->at("nas.local").p, kSaved);
}

TEST_F(VaultFlows, ThreeConflictsInARowEndInSuccess) {
  other.create(kPassword);
  ASSERT_TRUE(unlock(kPassword, false));
  save("123456789", kSaved);
  std::uint64_t t = 1;
  data->set_before_put([&](const std::string& key) {
    if (key == "vault_items") other.write_items({{"busy", {kSavedElsewhere, t++}}});
  });
  const auto conflicts = data->conflicts();
  ASSERT_TRUE(sync());
  EXPECT_EQ(data->conflicts() - conflicts, 3u);
}

TEST_F(VaultFlows, AVersionZeroRecordEqualToTheFileIsWrittenAgain) {
  other.create(kPassword);
  ASSERT_TRUE(unlock(kPassword, false));
  save("123456789", kSaved);
  const auto file = peer_passwords::entries(app.state);
  for (std::int64_t version : {0, 1}) {
    data->set_item("vault_items", vault::seal_items(other.key(), file), version);
    const auto before = put_keys().size();
    ASSERT_TRUE(sync()) << version;
    EXPECT_EQ(put_keys().size() - before, version == 0 ? 1u : 0u) << version;
  }
}

TEST_F(VaultFlows, APasswordChangeSendsTheResealedRecordOnlyWithAVault) {
  ASSERT_TRUE(run(vault::change_password(app.account, Secret(kPassword), Secret(kOlderPassword))));
  auto sent = passwords->bodies("/v1/me/password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json::Value{{"current_password", kPassword}, {"new_password", kOlderPassword}}));

  other.create(kOlderPassword);
  ASSERT_TRUE(unlock(kOlderPassword, false));
  const auto key = *vault::local_key(app.account);
  ASSERT_TRUE(run(vault::change_password(app.account, Secret(kOlderPassword), Secret(kPassword))));
  sent = passwords->bodies("/v1/me/password");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 3u);
  EXPECT_EQ(sent[1]["vault_key"]["iterations"], 600000);
  EXPECT_TRUE(held_key_is(key));  // the local key does not change

  // The new password opens the vault as it stands on the server now.
  vault::set_local_key(app.account, std::nullopt);
  ASSERT_TRUE(unlock(kPassword, false));
  EXPECT_TRUE(held_key_is(key));

  // A current password that opens nothing still changes the password.
  other.create(kOlderPassword);
  ASSERT_TRUE(run(vault::change_password(app.account, Secret(kPassword), Secret(kWrongPassword))));
  sent = passwords->bodies("/v1/me/password");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[2].contains("vault_key"));
  EXPECT_EQ(passwords->password(), kWrongPassword);
}

TEST_F(VaultFlows, AResetWhoseItemsFailKeepsTheOldLocalKey) {
  other.create(kPassword);
  ASSERT_TRUE(unlock(kPassword, false));
  save("123456789", kSaved);
  const auto old_key = *vault::local_key(app.account);
  data->set_put_failure("vault_items", Reply::error(503, "busy"));
  auto failed = run(vault::reset(app.account, Secret(kPassword)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_TRUE(held_key_is(old_key));
  EXPECT_FALSE(vault::unwrap(Secret(kPassword), data->item("vault_key")["value"])->ct_equals(old_key));

  data->set_put_failure("vault_items", std::nullopt);
  auto refused = run(vault::reset(app.account, Secret(kWrongPassword)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  auto reset = run(vault::reset(app.account, Secret(kPassword)));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->vault, account::VaultState::Open);
  const auto new_key = *vault::local_key(app.account);
  EXPECT_FALSE(new_key.ct_equals(old_key));
  EXPECT_TRUE(vault::unwrap(Secret(kPassword), data->item("vault_key")["value"])->ct_equals(new_key));
  EXPECT_EQ(vault::open_items(new_key, data->item("vault_items")["value"]),
            peer_passwords::entries(app.state));
  // Without base versions: whatever was stored is replaced.
  const auto puts = data->puts();
  ASSERT_GE(puts.size(), 2u);
  const auto keys = put_keys();
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"vault_key", "vault_items"}));
  EXPECT_FALSE(puts[puts.size() - 1].contains("base_version"));
  EXPECT_FALSE(puts[puts.size() - 2].contains("base_version"));
}

TEST_F(VaultFlows, QuickChangesSyncOneAfterAnother) {
  other.create(kPassword);
  ASSERT_TRUE(unlock(kPassword, false));
  quillory_testing::SecretWatch key_watch({quillory_base::text::hex_encode(other.key().span())});
  const auto conflicts = data->conflicts();
  for (int i = 0; i < 10; ++i) {
    save("10000000" + std::to_string(i), kSaved);
    vault::sync_later(app.account);
  }
  app.lent->settle();
  EXPECT_EQ(data->conflicts(), conflicts);  // no two read the same version
  EXPECT_EQ(other.read_items(), peer_passwords::entries(app.state));
  EXPECT_EQ(peer_passwords::entries(app.state).size(), 10u);
}

TEST(VaultItemRead, TheVersionIsASigned64BitIntegerElseZero) {
  AccountApp app{{.https = true}};
  app.set_signed_in();
  std::string answer;
  app.server->route("GET", "/v1/data/{}", [&](const quillory_testing::account::Request& r) {
    if (r.params.at(0) == "gone") return Reply::error(404, "no such key");
    return Reply::text(answer, 200, "application/json");
  });
  const struct {
    std::string body;
    json::Value value;
    std::int64_t version;
  } cases[] = {
      {R"({"value":{"a":1},"version":7})", json::Value{{"a", 1}}, 7},
      {R"({"value":[1],"version":-3})", json::Value::array({1}), -3},
      {R"({"version":2})", json::Value(), 2},
      {R"({"value":1,"version":2.5})", json::Value(1), 0},
      {R"({"value":1,"version":9223372036854775807})", json::Value(1), 9223372036854775807LL},
      {R"({"value":1,"version":9223372036854775808})", json::Value(1), 0},
      {R"({"value":1,"version":"4"})", json::Value(1), 0},
      {R"({"value":1})", json::Value(1), 0},
  };
  for (const auto& c : cases) {
    answer = c.body;
    auto got = app.runtime->block_on(vault::get_item(app.account, "vault_items"));
    ASSERT_TRUE(got && *got) << c.body;
    EXPECT_EQ((*got)->value, c.value) << c.body;
    EXPECT_EQ((*got)->version, c.version) << c.body;
  }
  auto gone = app.runtime->block_on(vault::get_item(app.account, "gone"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(VaultFlows, SyncLaterDoesNothingWithoutAKeyOrSignedOut) {
  save("123456789", kSaved);
  vault::sync_later(app.account);  // no key
  app.lent->settle();
  const std::string key_hex(64, 'a');
  app.set_account(R"("vault_key": ")" + key_hex + "\"");  // a key, but signed out
  ASSERT_TRUE(vault::local_key(app.account));
  vault::sync_later(app.account);
  app.lent->settle();
  EXPECT_TRUE(app.server->requests().empty());
}

TEST_F(VaultFlows, WhatTheLastSyncSawGoesWithTheLentApp) {
  ASSERT_TRUE(unlock(kPassword, true));
  save("123456789", kSaved);
  ASSERT_TRUE(sync());
  ASSERT_EQ(vault::last_synced(app.account), peer_passwords::entries(app.state));

  app.lent.reset();
  EXPECT_EQ(vault::last_synced(app.account), std::nullopt);
  app.lent =
      app.account.attach({.state = &app.state, .executor = app.runtime->executor(), .clock = &app.clock});
  EXPECT_EQ(vault::last_synced(app.account), std::nullopt) << "a new lending has seen no synchronisation";
  ASSERT_TRUE(sync());
  EXPECT_EQ(vault::last_synced(app.account), peer_passwords::entries(app.state));
}

TEST_F(VaultFlows, SignOutDeletesTheFileOnlyWhenTheVaultHasIt) {
  // After a synchronisation: the vault holds every password.
  ASSERT_TRUE(unlock(kPassword, true));
  save("123456789", kSaved);
  ASSERT_TRUE(sync());
  account::clear_session(app.account);
  EXPECT_FALSE(std::filesystem::exists(peer_passwords::path()));

  // A change made while the server was down: kept.
  app.set_signed_in();
  ASSERT_TRUE(unlock(kPassword, false));
  data->set_failure(Reply::error(503, "down"));
  save("nas.local", kSaved);
  EXPECT_FALSE(sync());
  auto logs = quillory_testing::capture_logs("quillory::peer_passwords");
  logs->take();
  account::clear_session(app.account);
  EXPECT_TRUE(std::filesystem::exists(peer_passwords::path()));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"peer passwords: kept the file; the vault has not seen its latest changes"}));

  // Without a vault key: kept, silently.
  data->set_failure(std::nullopt);
  app.set_signed_in();
  account::clear_session(app.account);
  EXPECT_TRUE(std::filesystem::exists(peer_passwords::path()));
  EXPECT_TRUE(logs->take().empty());
}

}  // namespace
