// The account data store against the account double over HTTPS: the keys
// refused before anything else, the base version as sent, the 404 and the
// 409 with the server's item.
#include "app/shared/account/data.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/data_routes.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace data = quillory::account::data;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using quillory_testing::account::DataRoutes;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;

class AccountData : public testing::Test {
 protected:
  AccountData() {
    app.set_signed_in();
    store = quillory_testing::account::install_data_routes(*app.server, {.session_token = kSessionToken});
  }
  template <class A>
  auto run(A call) {
    return app.runtime->block_on(std::move(call));
  }

  quillory_testing::SecretWatch watch{{kSessionToken}};
  AccountApp app{{.https = true}};
  std::shared_ptr<DataRoutes> store;
};

TEST_F(AccountData, KeysAreCheckedBeforeTheSignIn) {
  app.set_account("");  // signed out: a bad key is still the first refusal
  const std::string longest(64, 'k');
  const struct {
    std::string key;
    std::string quoted;
  } bad[] = {
      {"", R"("")"},
      {longest + "k", "\"" + longest + "k\""},
      {".peers", R"(".peers")"},
      {"-peers", R"("-peers")"},
      {"_peers", R"("_peers")"},
      {"Peers", R"("Peers")"},
      {"a/b", R"("a/b")"},
      {"a b", R"("a b")"},
      {"a\"\\\n", R"("a\"\\\n")"},
  };
  for (const auto& c : bad) {
    const std::string detail = "bad data key " + c.quoted;
    auto got = run(data::get(app.account, c.key));
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(json::write(got.error()), R"({"status":null,"detail":)" + json::write(json::Value(detail)) + "}") << c.key;
    auto put = run(data::put(app.account, c.key, json::Value(1), std::nullopt));
    ASSERT_FALSE(put) << c.key;
    EXPECT_EQ(put.error().detail, "bad data key " + c.quoted);
  }
  EXPECT_TRUE(app.server->requests().empty());
  // Good keys reach the sign-in check.
  for (const std::string& key : {std::string("a"), std::string("7"), longest, std::string("peers.v2-x_y")})
    EXPECT_EQ(run(data::get(app.account, key)).error().status, 401) << key;
  EXPECT_TRUE(app.server->requests().empty());
}

TEST_F(AccountData, TheBaseVersionIsSentOnlyWhenGiven) {
  const struct {
    std::optional<std::int64_t> base;
    json::Value body;
  } cases[] = {
      {std::nullopt, json::Value{{"value", {1, 2}}}},
      {0, json::Value{{"value", {1, 2}}, {"base_version", 0}}},
      {-5, json::Value{{"value", {1, 2}}, {"base_version", -5}}},
  };
  for (const auto& c : cases) (void)run(data::put(app.account, "peers", json::Value::array({1, 2}), c.base));
  const auto puts = store->puts();
  ASSERT_EQ(puts.size(), std::size(cases));
  for (std::size_t i = 0; i < puts.size(); ++i) EXPECT_EQ(puts[i], cases[i].body) << i;
  EXPECT_EQ(store->put_keys(), (std::vector<std::string>(3, "peers")));
  auto nulls = run(data::put(app.account, "prefs", json::Value(), std::nullopt));
  ASSERT_TRUE(nulls) << nulls.error().detail;
  EXPECT_EQ(store->puts().back(), json::Value({{"value", nullptr}}));
}

TEST_F(AccountData, AnAbsentKeyIsNullAndARefusalItsError) {
  store->set_item("peers", json::Value::array({"a"}), 3);
  EXPECT_EQ(run(data::get(app.account, "peers")),
            json::Value({{"key", "peers"}, {"value", {"a"}}, {"version", 3}}));
  EXPECT_EQ(run(data::get(app.account, "prefs")), json::Value());
  store->set_failure(Reply::error(403, "the data store is off"));
  auto refused = run(data::get(app.account, "peers"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::write(refused.error()), R"({"status":403,"detail":"the data store is off"})");
}

TEST_F(AccountData, AWriteOverAnotherVersionCarriesTheServersItem) {
  store->set_item("peers", json::Value::array({"theirs"}), 4);
  auto stale = run(data::put(app.account, "peers", json::Value::array({"mine"}), 3));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_EQ(stale.error().conflict, store->item("peers"));
  auto merged = run(data::put(app.account, "peers", json::Value::array({"theirs", "mine"}), 4));
  ASSERT_TRUE(merged) << merged.error().detail;
  EXPECT_EQ((*merged)["version"], 5);
}

TEST_F(AccountData, TheWholeStoreIsItsItems) {
  store->set_item("peers", json::Value::array(), 1);
  store->set_item("prefs", json::Value::object(), 2);
  auto all = run(data::all(app.account));
  ASSERT_TRUE(all) << all.error().detail;
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)["prefs"]["version"], 2);
  app.server->route("GET", "/v1/data", [](const auto&) { return Reply::json({{"other", 1}}); });
  EXPECT_EQ(run(data::all(app.account)), json::Value::object());
}

}  // namespace
