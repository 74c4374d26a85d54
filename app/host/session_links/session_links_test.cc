#include "app/host/session_links/session_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "app/shared/account/account.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/link_routes.h"
#include "testing/eventually.h"
#include "testing/host_env.h"
#include "testing/temp_dir.h"

namespace quillory::session_links {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::host_env::FakeHostEnv;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

Entry entry(std::string id, std::string secret, std::uint64_t created, std::uint64_t expires, bool ask = false) {
  return Entry{.id = std::move(id), .digest = digest(secret), .expires_at = expires, .created_at = created,
               .ask = ask, .url = "https://l.example/j/x", .secret = std::move(secret), .claimed = false};
}

// ---- identifiers, digests and secrets ----

TEST(SessionLinkIds, AreExactlyTwentyTwoUrlSafeCharacters) {
  EXPECT_TRUE(valid_id("AbCdEfGhIjKlMnOpQrSt-_"));
  EXPECT_TRUE(valid_id("0123456789012345678901"));
  EXPECT_FALSE(valid_id("AbCdEfGhIjKlMnOpQrSt-"));    // 21
  EXPECT_FALSE(valid_id("AbCdEfGhIjKlMnOpQrSt-_x"));  // 23
  EXPECT_FALSE(valid_id("AbCdEfGhIjKlMnOpQrSt+_"));
  EXPECT_FALSE(valid_id("AbCdEfGhIjKlMnOpQrSt/_"));
  EXPECT_FALSE(valid_id("AbCdEfGhIjKlMnOpQrSt=_"));
  EXPECT_FALSE(valid_id(""));
}

TEST(SessionLinkDigest, IsLowerCaseSha256HexOfTheText) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A digest byte below 16 keeps its leading zero ("hello" hashes to 2c f2 … 0b … 24).
  EXPECT_EQ(digest("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  const std::regex hex64("[0-9a-f]{64}");
  for (const char* t : {"", "x", "\xc3\xa9t\xc3\xa9"}) EXPECT_TRUE(std::regex_match(digest(t), hex64)) << t;
}

TEST(SessionLinkSecret, IsTwentyTwoUrlSafeCharactersAndFresh) {
  const auto a = new_secret();
  EXPECT_TRUE(valid_id(a)) << a;  // the same alphabet and length as ids
  EXPECT_NE(a, new_secret());
}

// ---- the store and its file ----

class LinkStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "cfg" / kFileName; }
  quillory_testing::TempDir dir;
  rt::ManualClock clock;
};

TEST_F(LinkStore, FileIsOwnerOnlyPrettyInKeyOrderWithoutSecrets) {
  Store store(file(), clock);
  const auto now = store.now_ms();
  store.add(entry("AbCdEfGhIjKlMnOpQrSt-_", "sekrit", now, now + 300000, true));
  const std::string want = std::string(R"({
  "links": [
    {
      "id": "AbCdEfGhIjKlMnOpQrSt-_",
      "digest": ")") + digest("sekrit") + R"(",
      "expires_at": )" + std::to_string(now + 300000) + R"(,
      "created_at": )" + std::to_string(now) + R"(,
      "ask": true,
      "url": "https://l.example/j/x"
    }
  ]
})";
  EXPECT_EQ(read(file()), want);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(file()).find("sekrit"), std::string::npos);
}

TEST_F(LinkStore, ARestartListsLinksWithoutAddressAndStillClaimsThem) {
  const std::string id = "AbCdEfGhIjKlMnOpQrSt-_";
  {
    Store store(file(), clock);
    const auto now = store.now_ms();
    store.add(entry(id, "sekrit", now, now + 300000));
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].url, std::optional<std::string>("https://l.example/j/x#sekrit"));
  }
  Store again(file(), clock);
  auto listed = again.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].url, std::nullopt);
  EXPECT_EQ(quillory_base::json::write(listed[0]).find(R"("url":null)") != std::string::npos, true);
  auto by_id = again.claim_by_id(id);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->second, digest("sekrit"));
  again.release(id, false);
  EXPECT_TRUE(again.claim("sekrit").has_value());
}

TEST_F(LinkStore, UnreadableFilesGiveAnEmptyListAndAreLeftUntilAChange) {
  const char* files[] = {
      "{}", "", "not json", R"({"links": 3})",
      R"({"links": [{"id": "AbCdEfGhIjKlMnOpQrSt-_", "digest": "d", "expires_at": 1, "created_at": 1, "ask": false}]})",
      R"({"links": [{"id": "a", "digest": "d", "expires_at": -1, "created_at": 1, "ask": false, "url": "u"}]})",
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    write(file(), f);
    Store store(file(), clock);
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(read(file()), f);
  }
  std::filesystem::remove(file());
  Store none(file(), clock);
  EXPECT_TRUE(none.list().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinkStore, UnknownKeysAreIgnored) {
  write(file(), R"({"links": [{"id": "a", "digest": "d", "expires_at": 99999999999999, "created_at": 5,
                  "ask": false, "url": "u", "extra": [1]}], "more": true})");
  Store store(file(), clock);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].created_at, 5u);
}

TEST_F(LinkStore, ExpiredUnclaimedLinksGoAtTheNextListAndClaimedOnesStay) {
  Store store(file(), clock);
  const auto now = store.now_ms();
  store.add(entry("AAAAAAAAAAAAAAAAAAAAAA", "one", now, now + 1000));
  store.add(entry("BBBBBBBBBBBBBBBBBBBBBB", "two", now, now + 1000));
  ASSERT_TRUE(store.claim("two").has_value());
  clock.advance(1s);
  EXPECT_FALSE(store.claim("one").has_value());
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "BBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(read(file()).find("AAAAAAAAAAAAAAAAAAAAAA"), std::string::npos);
  // Returned after its end, it cannot be claimed again and goes at the next prune.
  store.release("BBBBBBBBBBBBBBBBBBBBBB", false);
  EXPECT_FALSE(store.claim("two").has_value());
  EXPECT_TRUE(store.list().empty());
}

TEST_F(LinkStore, ListsNewestFirstKeepingTheOrderOfEqualTimes) {
  Store store(file(), clock);
  store.add(entry("AAAAAAAAAAAAAAAAAAAAAA", "a", 10, ~0ull));
  store.add(entry("BBBBBBBBBBBBBBBBBBBBBB", "b", 20, ~0ull));
  store.add(entry("CCCCCCCCCCCCCCCCCCCCCC", "c", 20, ~0ull));
  std::vector<std::string> ids;
  for (const auto& v : store.list()) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"BBBBBBBBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCCCCCCCC", "AAAAAAAAAAAAAAAAAAAAAA"}));
}

TEST_F(LinkStore, ClaimsHoldOneViewerAtATime) {
  Store store(file(), clock);
  const auto now = store.now_ms();
  store.add(entry("AAAAAAAAAAAAAAAAAAAAAA", "one", now, now + 300000, true));
  EXPECT_FALSE(store.claim("").has_value());
  EXPECT_FALSE(store.claim_by_id("").has_value());
  auto first = store.claim("one");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ask);
  EXPECT_FALSE(store.claim("one").has_value());
  EXPECT_FALSE(store.claim_by_id("AAAAAAAAAAAAAAAAAAAAAA").has_value());
  EXPECT_FALSE(store.release("AAAAAAAAAAAAAAAAAAAAAA", false));
  EXPECT_TRUE(store.claim_by_id("AAAAAAAAAAAAAAAAAAAAAA").has_value());
  EXPECT_TRUE(store.release("AAAAAAAAAAAAAAAAAAAAAA", true));
  EXPECT_FALSE(store.claim("one").has_value());
  EXPECT_FALSE(store.release("AAAAAAAAAAAAAAAAAAAAAA", true));  // nothing left to spend
}

TEST_F(LinkStore, ClearingDropsClaimedLinksToo) {
  Store store(file(), clock);
  const auto now = store.now_ms();
  store.add(entry("AAAAAAAAAAAAAAAAAAAAAA", "one", now, now + 300000));
  ASSERT_TRUE(store.claim("one").has_value());
  EXPECT_TRUE(store.clear());
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(read(file()), "{\n  \"links\": []\n}");
  EXPECT_FALSE(store.clear());
}

// ---- the commands, against the account double ----

class LinkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountDouble::start();
    ASSERT_TRUE(d.has_value()) << d.error();
    server = std::move(*d);
    routes = quillory_testing::account::install_link_routes(*server);
    std::ofstream(dir.path() / "account.json")
        << R"({"server": ")" << server->url() << R"(", "token": "tok"})";
    account::load(env->app_account, dir.path() / "account.json");
    env->real_account = true;
  }
  void TearDown() override { account::load(env->app_account, dir.path() / "none.json"); }

  std::expected<LinkView, std::string> make(std::uint64_t expires_in, bool ask) {
    return runtime.block_on(create(*env, expires_in, ask));
  }

  rt::Runtime runtime{{.worker_threads = 2, .name = "links"}};
  std::unique_ptr<FakeHostEnv> env = std::make_unique<FakeHostEnv>(runtime);
  quillory_testing::TempDir dir;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::LinkRoutes> routes;
};

TEST_F(LinkCommands, LifetimesAreClampedAndTheAddressCarriesTheSecret) {
  struct Case {
    std::uint64_t asked, lifetime;
  };
  const Case cases[] = {{0, 300}, {299, 300}, {3600, 3600}, {604800, 604800}, {1000000, 604800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto made = make(c.asked, false);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->expires_at - made->created_at, c.lifetime * 1000);
    EXPECT_EQ(routes->created().back(), quillory_base::json::Value({{"expires_in", c.lifetime}}));
    ASSERT_TRUE(made->url.has_value());
    const auto hash = made->url->find('#');
    ASSERT_NE(hash, std::string::npos);
    EXPECT_EQ(made->url->substr(0, hash), server->url() + "/j/" + made->id);
    const std::string secret = made->url->substr(hash + 1);
    EXPECT_TRUE(valid_id(secret));
    EXPECT_EQ(read(env->links_file()).find(secret), std::string::npos);
    EXPECT_NE(read(env->links_file()).find(digest(secret)), std::string::npos);
  }
  EXPECT_EQ(env->links_events(), 5);
  EXPECT_EQ(list(*env).size(), 5u);
}

TEST_F(LinkCommands, ABadServerAnswerGivesNoLinkAndStoresNothing) {
  using quillory_base::json::Value;
  const Value answers[] = {
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt-"}}}, {"url", "https://x/j"}},    // 21 characters
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt-_x"}}}, {"url", "https://x/j"}},  // 23
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt+_"}}}, {"url", "https://x/j"}},
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt/_"}}}, {"url", "https://x/j"}},
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt=_"}}}, {"url", "https://x/j"}},
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt-_"}}}},
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt-_"}}}, {"url", "ftp://x/j"}},
      {{"link", {{"id", "AbCdEfGhIjKlMnOpQrSt-_"}}}, {"url", 5}},
      {{"id", "AbCdEfGhIjKlMnOpQrSt-_"}, {"url", "https://x/j"}},
      Value::array(),
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.dump());
    routes->set_create_reply(Reply::json(a));
    auto made = make(600, true);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), kNoLink);
  }
  EXPECT_TRUE(list(*env).empty());
  EXPECT_FALSE(std::filesystem::exists(env->links_file()));
  EXPECT_EQ(env->links_events(), 0);
  routes->set_create_reply(Reply::error(500, "the database is down"));
  auto failed = make(600, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the database is down");
}

TEST_F(LinkCommands, SignedOutCreateFailsWithTheSignInText) {
  account::load(env->app_account, dir.path() / "none.json");
  auto made = make(600, true);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "sign in to your Quillory account first");
  EXPECT_TRUE(routes->created().empty());
}

TEST_F(LinkCommands, RevokeNeverFails) {
  auto made = make(600, false);
  ASSERT_TRUE(made.has_value());
  routes->set_other_reply(Reply::error(503, "later"));
  runtime.block_on(revoke(*env, made->id));
  EXPECT_TRUE(list(*env).empty());
  EXPECT_EQ(routes->revoked(), std::vector<std::string>{made->id});
  EXPECT_EQ(env->links_events(), 2);
  // Unknown and malformed: nothing removed, nothing emitted, nothing sent.
  runtime.block_on(revoke(*env, "not/an/id"));
  EXPECT_EQ(routes->revoked().size(), 1u);
  EXPECT_EQ(env->links_events(), 2);
  // Unknown but well-formed: the server is still told.
  runtime.block_on(revoke(*env, "ZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_EQ(routes->revoked().size(), 2u);
  EXPECT_EQ(env->links_events(), 2);
}

TEST_F(LinkCommands, ASpentLinkTellsTheServerOnce) {
  auto made = make(600, false);
  ASSERT_TRUE(made.has_value());
  const std::string secret = made->url->substr(made->url->find('#') + 1);
  auto c = claim(*env, secret);
  ASSERT_TRUE(c.has_value());
  release(*env, c->id, true);
  release(*env, c->id, true);
  EXPECT_TRUE(eventually([&] { return routes->used().size() == 1; }));
  EXPECT_EQ(routes->used(), std::vector<std::string>{made->id});
  EXPECT_EQ(server->requests().back().body, "{}");
}

}  // namespace
}  // namespace quillory::session_links
