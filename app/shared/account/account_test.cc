#include "app/shared/account/account.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/shared/machine/service.h"
#include "app/shared/state/state.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "testing/account/account_double.h"
#include "testing/account/relay_routes.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace api = quillory::account::api;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::TempDir;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;
using quillory_testing::slurp;

constexpr const char* kServerKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The secrets these tests hand the code: distinctive, so that a log line
// holding one is found by the watch.
constexpr const char* kToken = "sess-Tq7wY2";
constexpr const char* kOldToken = "sess-old-Lm4";
constexpr const char* kRelayKey = "rk-Zp31Vd";
constexpr const char* kMfaToken = "mfa-Hs8dK0";
constexpr const char* kVaultKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";

std::vector<std::string> secrets() {
  return {kToken, kOldToken, kRelayKey, kMfaToken, kVaultKey, "relay-key-", "preset-Wq83"};
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::trunc) << s; }
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The account's state back to what the shell creates.
void reset_state(account::Account& a) {
  a.with_inner([](account::Inner& in) { in = account::Inner{}; });
  a.set_hooks({});
}

void save_now(account::Account& a) {
  a.with_inner([](account::Inner& in) { in.save(); });
}

// The pretty form a save writes.
const std::string kFullFile =
    "{\n  \"server\": \"acc.example\",\n  \"token\": \"" + std::string(kToken) +
    "\",\n  \"user\": {\n    \"id\": \"u1\",\n    \"email\": \"a@example.com\",\n    \"name\": null,\n"
    "    \"password\": true\n  },\n  \"device_id\": \"d7\",\n  \"allow_agent\": true,\n  \"allow_shell\": false,\n"
    "  \"relay\": {\n    \"address\": \"relay.example:21116\",\n    \"key\": \"" +
    std::string(kRelayKey) + "\"\n  },\n  \"guest\": false,\n  \"vault_key\": \"" + kVaultKey +
    "\",\n  \"alert_seen\": 42\n}";

class AccountState : public testing::Test {
 protected:
  void SetUp() override { reset_state(account); }
  void TearDown() override { reset_state(account); }
  fs::path file() const { return dir.path() / "account.json"; }

  quillory::account::Account account;
  SecretWatch watch{secrets()};
  TempDir dir;
  ScopedEnv env_server{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
};

TEST_F(AccountState, LoadDecidesTheModes) {
  struct Case {
    const char* file;  // nullptr: no file
    bool signed_in, guest, may_go_online;
  } cases[] = {
      {nullptr, false, false, false},
      {"{}", false, false, false},
      {R"({"guest": true})", false, true, true},
      {R"({"token": "sess-Tq7wY2"})", true, false, true},
      {R"({"token": "sess-Tq7wY2", "guest": true})", true, false, true},
      {R"({"token": null, "guest": true, "extra": [1, 2]})", false, true, true},
      {R"({"guest": true, "guest": true})", false, false, false},              // repeated key
      {R"({"guest": true, "relay": {"address": "r"}})", false, false, false},  // relay without key
      {R"({"guest": "yes"})", false, false, false},                            // wrong type
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.file) write(file(), c.file);
    account::load(account, file());
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    EXPECT_EQ(account::is_signed_in(account), c.signed_in);
    EXPECT_EQ(account::is_guest(account), c.guest);
    EXPECT_EQ(account::may_go_online(account), c.may_go_online);
    EXPECT_EQ(account::refuse_guest(account).has_value(), c.guest);
    EXPECT_EQ(account::credentials(account).has_value(), c.signed_in);
  }
}

TEST_F(AccountState, SavedFormKeepsTheKeyOrderAndLeavesOutAbsentExtras) {
  write(file(), R"({"guest": true, "relay": {"address": "a", "key": "rk-Zp31Vd"}, "server": "s", "token": "sess-Tq7wY2"})");
  account::load(account, file());
  account::signed_out(account);
  EXPECT_EQ(slurp(file()),
            "{\n  \"server\": \"s\",\n  \"token\": null,\n  \"user\": null,\n  \"device_id\": null,\n"
            "  \"allow_agent\": false,\n  \"allow_shell\": false,\n  \"relay\": null,\n  \"guest\": false\n}");
  EXPECT_FALSE(account::is_guest(account));  // signing out ends guest mode too
}

TEST_F(AccountState, AFullFileComesBackByteForByte) {
  write(file(), kFullFile);
  account::load(account, file());
  const auto loaded = account::snapshot(account);
  EXPECT_EQ(loaded.vault_key, account::Secret(kVaultKey));
  EXPECT_EQ(loaded.alert_seen, 42);
  EXPECT_EQ(loaded.relay->server_key, "");
  fs::remove(file());
  save_now(account);
  EXPECT_EQ(slurp(file()), kFullFile);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(AccountState, TheArrayFormIsRead) {
  write(file(), R"(["s", "sess-Tq7wY2", ["u1", "a@example.com", "Ann", false], null, true, true,
                   ["relay.example:1", "rk-Zp31Vd", ""], false, null, 7])");
  account::load(account, file());
  const auto got = account::snapshot(account);
  EXPECT_EQ(got.server, "s");
  EXPECT_EQ(got.token, account::Secret(kToken));
  EXPECT_EQ(got.user, (account::User{"u1", "a@example.com", "Ann", false}));
  EXPECT_TRUE(got.allow_agent && got.allow_shell);
  EXPECT_EQ(got.relay->key, kRelayKey);
  EXPECT_EQ(got.alert_seen, 7);
  EXPECT_FALSE(got.vault_key);
}

TEST_F(AccountState, AnUnreadableFileIsKeptAsBadAtTheNextSave) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  const char* unreadable[] = {
      R"({"guest": true, "guest": true})",
      R"({"guest": true, "relay": {"address": "r"}})",
      R"({"guest": "yes"})",
      R"({"vault_key": "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0", "token": 5})",
      "not json",
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    fs::remove(file());
    fs::remove(dir.path() / "account.json.bad");
    write(file(), text);
    ::chmod(file().c_str(), 0644);
    account::load(account, file());
    logs->take();
    EXPECT_EQ(slurp(file()), text);  // loading alone changes nothing
    save_now(account);
    EXPECT_EQ(slurp(dir.path() / "account.json.bad"), text);
    EXPECT_EQ(mode_of(dir.path() / "account.json.bad"), 0600u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_TRUE(account.with_inner([](const account::Inner& in) { return !in.unreadable_on_disk; }));
    const auto lines = logs->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("account: account.json does not read; it is kept as account.json.bad"))
        << lines[0];
    save_now(account);  // only once
    EXPECT_EQ(slurp(dir.path() / "account.json.bad"), text);
    EXPECT_TRUE(logs->take().empty());
  }
}

TEST_F(AccountState, AFileRepairedBeforeTheSaveIsNotMovedAside) {
  write(file(), "not json");
  account::load(account, file());
  write(file(), R"({"guest": true})");  // the user mended it meanwhile
  save_now(account);
  EXPECT_FALSE(fs::exists(dir.path() / "account.json.bad"));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(AccountState, AStaleWorldReadableTempFileIsNeverWrittenThrough) {
  const auto stale = dir.path() / "account.json.tmp";
  write(stale, "stale");
  ::chmod(stale.c_str(), 0644);
  write(file(), kFullFile);
  account::load(account, file());
  save_now(account);
  EXPECT_EQ(slurp(file()), kFullFile);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(slurp(stale), "stale");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "account.json" || name == "account.json.tmp") << name;  // no temporary left behind
  }
}

TEST_F(AccountState, AReadOnlyDirectoryWarnsOnceAndKeepsTheOldFile) {
  // A read-only bind mount in a mount namespace of this thread's own: even
  // root cannot write there.
  write(file(), kFullFile);
  account::load(account, file());
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  account::signed_out(account);
  ::umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_EQ(slurp(file()), kFullFile);
  EXPECT_FALSE(account::is_signed_in(account));  // the change stays in memory
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: the session ended on the server",
                                                     "account: cannot write account.json (error: Read-only file system)"}));
}

// Every name that appears in the directory during many saves is owner-only
// whenever it is looked at: inotify reports each creation, rename and
// change of attributes, and the watcher looks at the file right away.
TEST_F(AccountState, EverySaveIsOwnerOnlyAtEveryInstant) {
  constexpr int kSaves = 100;
  const mode_t old_umask = ::umask(0);  // the mode must not be the umask's doing
  write(file(), kFullFile);
  account::load(account, file());
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY), 0);
  const int dir_fd = ::open(dir.path().c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, mode_t>> seen;  // written by the watcher only
  int renames = 0;
  std::thread watcher([&] {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (done.load()) break;
        continue;
      }
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (ev->len > 0) {
          struct stat st {};
          if (::fstatat(dir_fd, ev->name, &st, AT_SYMLINK_NOFOLLOW) == 0) seen.emplace_back(ev->name, st.st_mode & 0777);
          if (ev->mask & IN_MOVED_TO) ++renames;
        }
        at += sizeof(inotify_event) + ev->len;
      }
    }
  });
  for (int i = 0; i < kSaves; ++i) {
    account.with_inner([i](account::Inner& in) {
      in.file.alert_seen = i;
      in.save();
    });
  }
  done = true;
  watcher.join();
  ::close(fd);
  ::close(dir_fd);
  ::umask(old_umask);
  EXPECT_EQ(renames, kSaves);
  EXPECT_GE(seen.size(), static_cast<std::size_t>(kSaves));
  for (const auto& [name, mode] : seen) EXPECT_EQ(mode, 0600u) << name;
}

TEST_F(AccountState, StatusShowsTheState) {
  ScopedEnv env("QUILLORY_ACCOUNT_SERVER", "env.example/");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::function<void(account::Inner&)> in_memory;
    std::string status;               // compact JSON
  };
  const auto none = [](account::Inner&) {};
  const std::vector<Case> cases = {
      {"no file", std::nullopt, none,
       R"({"signed_in":false,"guest":false,"server":"https://env.example","user":null,"device":null,)"
       R"("allow_agent":false,"allow_shell":false,"unlock_supported":false,"unlock_password":false,)"
       R"("link":"offline","guest_agent":null,"vault":"off"})"},
      {"a saved server wins over the environment", R"({"server": " acc.example// "})", none,
       R"({"signed_in":false,"guest":false,"server":"https://acc.example","user":null,"device":null,)"
       R"("allow_agent":false,"allow_shell":false,"unlock_supported":false,"unlock_password":false,)"
       R"("link":"offline","guest_agent":null,"vault":"off"})"},
      {"signed in, a user without the password key, no vault key",
       R"({"server": "s", "token": "sess-Tq7wY2", "user": {"id": "u1", "email": "e"}})",
       [](account::Inner& in) {
         in.device = json::Value{{"id", "d7"}};
         in.link = account::LinkState::Online;
         in.guest_agent = json::Value{{"ignored", true}};
       },
       R"({"signed_in":true,"guest":false,"server":"https://s","user":{"id":"u1","email":"e","name":null,)"
       R"("password":true},"device":{"id":"d7"},"allow_agent":false,"allow_shell":false,)"
       R"("unlock_supported":false,"unlock_password":false,"link":"online","guest_agent":null,"vault":"locked"})"},
      {"signed in with the vault key",
       R"({"server": "s", "token": "sess-Tq7wY2", "vault_key": "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0"})",
       none,
       R"({"signed_in":true,"guest":false,"server":"https://s","user":null,"device":null,)"
       R"("allow_agent":false,"allow_shell":false,"unlock_supported":false,"unlock_password":false,)"
       R"("link":"offline","guest_agent":null,"vault":"open"})"},
      {"an account without a password has no vault",
       R"({"server": "s", "token": "sess-Tq7wY2", "user": {"id": "u1", "email": "e", "name": "N", "password": false}, "vault_key": "ab"})",
       none,
       R"({"signed_in":true,"guest":false,"server":"https://s","user":{"id":"u1","email":"e","name":"N",)"
       R"("password":false},"device":null,"allow_agent":false,"allow_shell":false,"unlock_supported":false,)"
       R"("unlock_password":false,"link":"offline","guest_agent":null,"vault":"off"})"},
      {"guest mode shows the guest view", R"({"server": "s", "guest": true, "allow_shell": true})",
       [](account::Inner& in) {
         in.guest_agent = json::Value{{"accounts", json::Value::array()}};
         in.link = account::LinkState::Connecting;
       },
       R"({"signed_in":false,"guest":true,"server":"https://s","user":null,"device":null,)"
       R"("allow_agent":false,"allow_shell":true,"unlock_supported":false,"unlock_password":false,)"
       R"("link":"connecting","guest_agent":{"accounts":[]},"vault":"off"})"},
      {"a guest flag under a token is not guest mode", R"({"server": "s", "guest": true, "token": "sess-Tq7wY2"})",
       [](account::Inner& in) { in.guest_agent = json::Value{{"accounts", 1}}; },
       R"({"signed_in":true,"guest":false,"server":"https://s","user":null,"device":null,)"
       R"("allow_agent":false,"allow_shell":false,"unlock_supported":false,"unlock_password":false,)"
       R"("link":"offline","guest_agent":null,"vault":"locked"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state(account);
    fs::remove(file());
    if (c.file) write(file(), *c.file);
    account::load(account, file());
    account.with_inner(c.in_memory);
    EXPECT_EQ(json::write(account::status(account)), c.status);
  }
  ScopedEnv unset("QUILLORY_ACCOUNT_SERVER", std::nullopt);
  reset_state(account);
  account::load(account, dir.path() / "none.json");
  EXPECT_EQ(account::status(account).server, account::kDefaultServer);
}

TEST_F(AccountState, PredicatesReadTheConsentsAndTheUser) {
  struct Case {
    const char* file;
    bool allow_agent, allow_shell;
    std::optional<std::string> user_id;
    std::optional<std::string> machine_key;  // the machine credential, when there is one
  } cases[] = {
      {R"({"allow_agent": true, "allow_shell": true})", true, true, std::nullopt, std::nullopt},
      {R"({"allow_agent": false, "allow_shell": true})", false, false, std::nullopt, std::nullopt},
      {R"({"token": "sess-Tq7wY2", "user": {"id": "u1"}})", false, false, "u1", kToken},
      {R"({"token": "sess-Tq7wY2", "user": {"id": ""}})", false, false, std::nullopt, kToken},
      {R"({"user": {"id": "u1"}})", false, false, std::nullopt, std::nullopt},
      {R"({"guest": true, "relay": {"address": "r", "key": "rk-Zp31Vd"}})", false, false, std::nullopt, kRelayKey},
      {R"({"guest": true})", false, false, std::nullopt, std::nullopt},
      {R"({"guest": false, "relay": {"address": "r", "key": "rk-Zp31Vd"}})", false, false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(file(), c.file);
    account::load(account, file());
    EXPECT_EQ(account::allow_agent(account), c.allow_agent);
    EXPECT_EQ(account::allow_shell(account), c.allow_shell);
    EXPECT_EQ(account::user_id(account), c.user_id);
    auto creds = account::machine_credentials(account);
    EXPECT_EQ(creds.has_value(), c.machine_key.has_value());
    if (creds && c.machine_key) {
      EXPECT_EQ(creds->token, *c.machine_key);
      EXPECT_EQ(creds->server, account::kDefaultServer);
    }
  }
}

TEST_F(AccountState, InitStartsWhatTheStateAsksFor) {
  ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
  ScopedEnv preset("QUILLORY_GUEST_PASSWORD", "preset-Wq83");
  const auto path = dir.path() / "dev.quillory.app" / "account.json";
  fs::create_directories(path.parent_path());
  struct Case {
    const char* file;  // nullptr: no file
    std::vector<std::string> started;
    bool preset;  // guest mode's default password taken from the environment
  } cases[] = {
      {nullptr, {}, false},
      {R"({"token": "sess-Tq7wY2"})", {"link", "audit"}, false},
      {R"({"token": "sess-Tq7wY2", "guest": true, "allow_agent": true})", {"link", "audit"}, false},
      {R"({"guest": true})", {}, true},
      {R"({"guest": true, "allow_agent": true})", {"link"}, true},
      {R"({"allow_agent": true})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    fs::remove(path);
    if (c.file) write(path, c.file);
    std::vector<std::string> started;
    const auto note = [&](const char* what) { return [&started, what] { started.emplace_back(what); }; };
    account.set_hooks({.start_link = note("link"), .start_audit = note("audit")});
    quillory::state::AppState app;
    rt::ManualClock clock;
    rt::Runtime runtime{{.worker_threads = 1}};
    {
      auto lent = account.attach({.state = &app, .executor = runtime.executor(), .clock = &clock});
      account::init(account, app);
      EXPECT_TRUE(clock.wait_for_timers(1));  // the hourly report, in every case
    }
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(app.config.connect_password, c.preset ? "preset-Wq83" : "");
    EXPECT_EQ(account.with_inner([](const account::Inner& in) { return in.path; }), path);
  }
}

TEST(AccountKeys, ValidKey) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"a", true},
      {"0-._", true},
      {std::string(64, 'k'), true},
      {"", false},
      {"-a", false},
      {"aB", false},
      {"a/b", false},
      {std::string(65, 'k'), false},
      {".a", false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::valid_key(c.key), c.ok) << c.key;
}

TEST(AccountOf, TheStateGivesItsAccountOrFails) {
  account::Account given;
  struct Case {
    const char* name;
    account::Account* account;
  } cases[] = {{"given", &given}, {"none", nullptr}};
  for (const auto& c : cases) {
    quillory::state::AppState state;
    state.account = c.account;
    if (c.account) {
      EXPECT_EQ(&account::of(state), c.account) << c.name;
      continue;
    }
    try {
      account::of(state);
      ADD_FAILURE() << c.name << ": no logic_error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "account: the state has no account") << c.name;
    }
  }
}

// Two accounts in one process share nothing: not the state, not the hooks,
// not the lending.
TEST(AccountObjects, TwoAccountsShareNoStateHookOrLending) {
  account::Account first;
  account::Account second;
  first.with_inner([](account::Inner& in) { in.file.token = account::Secret("sess-first"); });
  EXPECT_TRUE(account::is_signed_in(first));
  EXPECT_FALSE(account::is_signed_in(second));

  int links = 0;
  first.set_hook(&account::Hooks::start_link, std::function<void()>([&] { ++links; }));
  second.run_hook(&account::Hooks::start_link);
  EXPECT_EQ(links, 0);
  first.run_hook(&account::Hooks::start_link);
  EXPECT_EQ(links, 1);

  rt::Runtime runtime{{.worker_threads = 1}};
  quillory::state::AppState state;
  auto lent = first.attach({.state = &state, .executor = runtime.executor()});
  ASSERT_TRUE(first.attached());
  EXPECT_EQ(first.attached()->account, &first);
  EXPECT_FALSE(second.attached());
  auto also_lent = second.attach({.state = &state, .executor = runtime.executor()});  // not "lent twice"
  EXPECT_EQ(second.attached()->account, &second);
}

TEST(AccountProtocol, WithoutANodeTheDefaultVersion) {
  quillory::state::AppState app;
  for (const auto& [value, version] : {std::pair<const char*, int>{"0", 5}, {"1", 6}, {nullptr, 6}}) {
    ScopedEnv v6("QUILLORY_V6", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(account::session_protocol(app), version) << (value ? value : "(unset)");
  }
}

TEST(AccountProtocol, ARunningNodeSaysItsOwnVersion) {
  namespace node = quillory_core::connection::node;
  rt::Runtime runtime{{.worker_threads = 1}};
  quillory::state::AppState app;
  std::shared_ptr<node::Node> five;
  {
    ScopedEnv v6("QUILLORY_V6", "0");  // the node keeps the version it started with
    auto bound = node::Node::bind_with_identity_creds(
        runtime, node::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
        node::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 9), quillory_core::crypto::Identity::generate(),
        {}, "protocol-test", quillory_core::config::NetworkMode::Auto);
    ASSERT_TRUE(bound) << bound.error().message();
    five = std::move(*bound);
  }
  {
    std::lock_guard lock(app.node_mu);
    app.node = five;
  }
  ScopedEnv v6("QUILLORY_V6", std::nullopt);
  EXPECT_EQ(account::session_protocol(app), 5);
  {
    std::lock_guard lock(app.node_mu);
    app.node.reset();
  }
  EXPECT_EQ(account::session_protocol(app), 6);
  five.reset();
}

TEST(RelayAccess, ServerKeyBytes) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kServerKey, true},
      {std::string(" \t") + kServerKey + "\n", true},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", true},
      {std::string(kServerKey).substr(2), false},
      {std::string(kServerKey) + "00", false},
      {std::string(kServerKey).replace(10, 1, "g"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    account::RelayAccess r{"addr", account::Secret(kRelayKey), c.key};
    auto bytes = r.server_key_bytes();
    EXPECT_EQ(bytes.has_value(), c.ok) << c.key;
    if (bytes) {
      EXPECT_EQ((*bytes)[15], 0xff);
    }
  }
}

TEST(AccountApi, NormalizeServer) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  acc.example//", "https://acc.example"}, {"http://127.0.0.1:8/", "http://127.0.0.1:8"},
      {"///", ""},
      {"  ", ""},                                 {"HTTPS://x", "https://HTTPS://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::normalize_server(c.in), c.out) << c.in;
}

TEST(AccountApi, ParseAnswer) {
  EXPECT_EQ(api::parse_answer(204, "").value(), json::Value());
  EXPECT_EQ(api::parse_answer(200, "plain").value(), json::Value("plain"));
  EXPECT_EQ(api::parse_answer(200, R"({"a":1})").value(), json::Value({{"a", 1}}));
  EXPECT_EQ(api::parse_answer(500, "<html>").error().message, "The account server answered 500.");
  EXPECT_EQ(api::parse_answer(422, R"({"detail":"bad name"})").error().message, "bad name");
  EXPECT_EQ(api::parse_answer(422, R"({"detail":{"x":1}})").error().message, "The account server answered 422.");
}

TEST(AccountApi, CmdErrorCarriesTheServersFields) {
  SecretWatch watch(secrets());
  auto from = [](std::uint16_t status, const char* body) {
    return account::CmdError::from(api::ApiError(api::parse_answer(status, body).error())).to_json();
  };
  EXPECT_EQ(from(403, R"({"detail":"code needed","error":"mfa_required","mfa_token":"mfa-Hs8dK0"})"),
            json::Value(
                {{"status", 403}, {"detail", "code needed"}, {"error", "mfa_required"}, {"mfa_token", kMfaToken}}));
  EXPECT_EQ(from(409, R"({"current":null})").dump(),
            R"({"conflict":null,"detail":"The account server answered 409.","status":409})");
  EXPECT_FALSE(from(409, "{}").contains("conflict"));
  EXPECT_EQ(account::CmdError::from(api::ApiError(api::TransportError{"connection refused"})).to_json(),
            json::Value({{"status", nullptr}, {"detail", "Cannot reach the account server (connection refused)."}}));
}

// The account double, a config directory and a runtime.
class AccountCalls : public testing::Test {
 protected:
  void SetUp() override {
    reset_state(account);
    app.machine.set_backend(nullptr);  // this machine's service, if any, stays out
    auto started = AccountDouble::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    relay = quillory_testing::account::install_relay_routes(
        *server, {.address = "127.0.0.1:21116", .server_key = kServerKey, .session_token = kToken});
  }
  void TearDown() override { reset_state(account); }
  void set_account(const std::string& content) {
    write(dir.path() / "account.json", content);
    account::load(account, dir.path() / "account.json");
  }
  std::string with_server(const std::string& members) {
    return R"({"server": ")" + server->url() + "\"" + (members.empty() ? "" : ", " + members) + "}";
  }
  std::expected<account::RelayAccess, std::string> relay_access(bool refresh) {
    return runtime.block_on(account::relay_access(account, app, refresh));
  }

  quillory::account::Account account;
  SecretWatch watch{secrets()};
  TempDir dir;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv env_server{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  rt::Runtime runtime{{.worker_threads = 2}};
  quillory::state::AppState app;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::RelayRoutes> relay;
};

TEST_F(AccountCalls, ARememberedCompleteAccessAsksNothing) {
  set_account(R"({"relay": {"address": "r:1", "key": "rk-Zp31Vd", "server_key": ")" + std::string(kServerKey) + "\"}}");
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (account::RelayAccess{"r:1", account::Secret(kRelayKey), kServerKey}));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountCalls, AMissingServerKeyIsFilledAndSavedOrLeftEmpty) {
  set_account(with_server(R"("guest": true, "relay": {"address": "r:1", "key": "rk-Zp31Vd"})"));
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->server_key, kServerKey);
  EXPECT_EQ(account::snapshot(account).relay->server_key, kServerKey);
  EXPECT_NE(slurp(dir.path() / "account.json").find(kServerKey), std::string::npos);

  relay->set_server_key("");  // the challenge gives none
  set_account(with_server(R"("guest": true, "relay": {"address": "r:1", "key": "rk-Zp31Vd"})"));
  got = relay_access(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_key, "");
  server.reset();  // unreachable: still no error
  got = relay_access(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, kRelayKey);
}

TEST_F(AccountCalls, GuestModeAsksForAGuestKeyAndRemembersIt) {
  set_account(with_server(R"("guest": true)"));
  {
    std::lock_guard lock(app.config_mu);
    app.config.device_name = "  Studio  ";
  }
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (account::RelayAccess{"127.0.0.1:21116", account::Secret("relay-key-1"), kServerKey}));
  EXPECT_EQ(server->count("POST", "/v1/relay/guest"), 1u);
  const auto body = relay->bodies().at(0);
  EXPECT_EQ(body["name"], "Studio");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["public_key"].get<std::string>().size(), 64u);
  EXPECT_TRUE(server->requests().at(0).headers.count("authorization") == 0);
  EXPECT_EQ(account::snapshot(account).relay, *got);

  // Remembered now; a refresh fetches a new key.
  EXPECT_EQ(relay_access(false)->key, "relay-key-1");
  EXPECT_EQ(relay_access(true)->key, "relay-key-2");
  EXPECT_EQ(server->count("POST", "/v1/relay/guest"), 2u);
}

TEST_F(AccountCalls, SignedInAsksWithTheSessionToken) {
  set_account(with_server(R"("token": "sess-Tq7wY2")"));
  auto got = relay_access(true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "relay-key-1");
  // A forced report first, then the relay key; each with a proof of its own.
  std::vector<std::string> asked;
  for (const auto& r : server->requests()) asked.push_back(r.method + " " + r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /v1/proof/challenge", "PUT /v1/devices/current",
                                             "GET /v1/proof/challenge", "POST /v1/relay/key"}));
  EXPECT_EQ(server->requests().back().bearer(), kToken);
  EXPECT_EQ(relay->device()->puts().size(), 1u);
}

TEST_F(AccountCalls, ARefusedTokenSignsOutAndEndsTheSession) {
  set_account(with_server(R"("token": "sess-old-Lm4", "relay": {"address": "r", "key": "rk-Zp31Vd"})"));
  int ended = 0;
  account.set_hook(&account::Hooks::go_offline, std::function<void()>([&] { ++ended; }));
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  auto got = relay_access(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), account::kSignedOutText);
  EXPECT_FALSE(account::is_signed_in(account));
  EXPECT_FALSE(account::snapshot(account).relay);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: the session ended on the server"}));
}

TEST_F(AccountCalls, RelayAccessFailures) {
  struct Case {
    std::string account;
    std::optional<Reply> failure;
    std::string text;
  } cases[] = {
      {with_server(""), std::nullopt, "sign in to your Quillory account first"},
      {with_server(R"("guest": true)"), Reply::json({{"address", "  "}, {"key", "k"}}),
       "the account server gave no relay"},
      {with_server(R"("guest": true)"), Reply::json({{"address", "a"}}), "the account server gave no relay"},
      {with_server(R"("guest": true)"), Reply::error(503, "maintenance"), "maintenance"},
      {with_server(R"("token": "sess-Tq7wY2")"), Reply::text("<html>", 502, "text/html"),
       "The account server answered 502."},
      {R"({"server": "http://127.0.0.1:1", "guest": true})", std::nullopt,
       "Cannot reach the account server (connection refused)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    set_account(c.account);
    relay->set_failure(c.failure);
    auto got = relay_access(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.text);
    EXPECT_FALSE(account::snapshot(account).relay);
  }
}

TEST_F(AccountCalls, AuthedWithoutASessionSendsNothing) {
  set_account(with_server(R"("guest": true)"));
  auto got =
      runtime.block_on(account::authed(account, http::Method::Get, "/v1/devices", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().detail, account::kSignedOutText);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountCalls, AuthedCallsAnyRouteWithTheToken) {
  set_account(with_server(R"("token": "sess-Tq7wY2")"));
  server->route("PUT", "/v1/data/{}", [](const Request& r) {
    return Reply::json({{"key", r.params.at(0)}, {"got", r.json().value_or(nullptr)}});
  });
  auto got = runtime.block_on(
      account::authed(account, http::Method::Put, "/v1/data/x", json::Value{{"v", 1}}));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, json::Value({{"key", "x"}, {"got", {{"v", 1}}}}));
  EXPECT_EQ(server->requests().at(0).bearer(), kToken);
}

TEST_F(AccountCalls, TheEnvironmentGivesTheServerOnlyWhenNoneIsSaved) {
  ScopedEnv env("QUILLORY_ACCOUNT_SERVER", server->url() + "/");
  EXPECT_EQ(account::effective_server(""), server->url());
  EXPECT_EQ(account::effective_server("acc.example/"), "https://acc.example");
  ScopedEnv unset("QUILLORY_ACCOUNT_SERVER", std::nullopt);
  EXPECT_EQ(account::effective_server(" "), account::kDefaultServer);
}

TEST_F(AccountCalls, SetRelayIdRecordsTheId) {
  account::set_relay_id(account, "123456789");
  EXPECT_EQ(account::relay_id(account), "123456789");
}

}  // namespace
