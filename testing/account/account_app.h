#pragma once

// An app for tests of the account's life cycle and device report: the
// account double with its key-proof challenge and this device's record, a
// configuration folder of its own (XDG_CONFIG_HOME), the app's state lent to
// the account on a runtime with a manual clock, the UI events the account
// emits, and a fixture machine for the inventory. Not a test of a real
// desktop: the events are recorded, not delivered to windows.
//
//   quillory_testing::account::AccountApp app;             // or app({.https = true})
//   app.set_account(R"("token": "tok-1")");          // account.json with the double as server
//   app.set_signed_in(R"("device_id": "dev-1")");    // the same with the double's session token
//   auto status = app.runtime.block_on(account::signed_in(app.account, app.state, app.server->url(), answer));
//   app.lent->settle();                               // the background work started so far has ended
//   EXPECT_EQ(app.event_names(), (std::vector<std::string>{"account"}));
//
// One per test, with an account of its own (`account`, which its state
// points to), signed out and without hooks until the test says. Its secrets
// are distinctive texts for a SecretWatch.
//
// Thread-safety: the members are the test's; the event record may be read
// while the account's tasks add to it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/inventory/inventory.h"
#include "app/shared/machine/service.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace quillory_testing::account {

// The session token the double accepts, and one it refuses.
inline constexpr const char* kSessionToken = "sess-Kq4mZ8";
inline constexpr const char* kRefusedToken = "sess-gone-Rw2";

class AccountApp {
 public:
  static constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

  // `server`: how the double serves, e.g. {.https = true} (its certificate
  // from the process's test CA, which the app then trusts).
  explicit AccountApp(Options server_options = {}) {
    state.audit_watch = &audit_watch;
    state.account = &account;
    state.machine.set_backend(nullptr);  // this machine's service, if any, stays out
    std::filesystem::create_directories(config_dir());
    auto started = AccountDouble::start(std::move(server_options));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server = std::move(*started);
    proofs = install_proof_routes(*server);
    device = install_current_device_routes(*server, {.session_token = kSessionToken, .proofs = proofs});
    machine_files();
    account.set_hook(&quillory::account::Hooks::emit,
                     std::function<void(std::string_view, std::string)>(
                         [this](std::string_view name, std::string payload) {
                           std::lock_guard lock(events_mu_);
                           events_.emplace_back(std::string(name), std::move(payload));
                         }));
    {
      std::lock_guard lock(state.config_mu);
      state.config.device_name = "Studio";
    }
    lent = account.attach({.state = &state, .executor = runtime->executor(), .clock = &clock});
  }

  ~AccountApp() {
    lent.reset();
    runtime.reset();
  }
  AccountApp(const AccountApp&) = delete;
  AccountApp& operator=(const AccountApp&) = delete;

  // account.json with the double as server and these members, loaded.
  void set_account(const std::string& members) {
    std::ofstream(account_file(), std::ios::trunc)
        << R"({"server": ")" << server->url() << "\"" << (members.empty() ? "" : ", " + members) << "}";
    quillory::account::load(account, account_file());
  }
  // The same for a user signed in with kSessionToken: its "token" member, then
  // these members.
  void set_signed_in(const std::string& members = "") {
    set_account(std::string(R"("token": ")") + kSessionToken + "\"" + (members.empty() ? "" : ", " + members));
  }

  std::filesystem::path config_dir() const { return dir_.path() / "dev.quillory.app"; }
  std::filesystem::path account_file() const { return config_dir() / "account.json"; }

  // The UI events so far, in order: (name, JSON payload).
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : events()) names.push_back(name);
    return names;
  }
  void forget_events() {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }

  // The fixture machine the inventory reads: its boot time and the free
  // space of its one disk can move.
  void set_boot_time(std::int64_t seconds) {
    put("proc/stat", "btime " + std::to_string(seconds) + "\n");
  }
  void set_free_bytes(std::uint64_t bytes) {
    std::lock_guard lock(space_mu_);
    free_bytes_ = bytes;
  }

 public:
  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv env_server_{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  // The account the app's owners hand down; the state points to it.
  quillory::account::Account account;
  quillory::state::AppState state;
  // The state's audit watch, as the app's owners keep it beside the state.
  quillory::audit_watch::Watch audit_watch{account, state};
  quillory_base::rt::ManualClock clock;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<ProofRoutes> proofs;
  std::shared_ptr<CurrentDevice> device;
  std::optional<quillory_base::rt::Runtime> runtime{std::in_place, quillory_base::rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<quillory::account::Attachment> lent;

 private:
  void put(const std::string& rel, const std::string& content) {
    const auto path = machine_.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << content;
  }

  void machine_files() {
    put("etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\nVERSION_ID=\"1\"\n");
    put("proc/sys/kernel/osrelease", "6.1.0-fixture\n");
    put("proc/sys/kernel/hostname", "fixture\n");
    put("proc/cpuinfo", "processor : 0\nmodel name : Fixture CPU\n");
    put("proc/meminfo", "MemTotal: 8000000 kB\n");
    put("proc/self/mounts", "/dev/vda1 / ext4 rw 0 0\n");
    set_boot_time(1'700'000'000);
    state.inventory_system = {
        .root = machine_.path(), .space = [this](const std::string&) -> std::optional<quillory::inventory::Space> {
          std::lock_guard lock(space_mu_);
          return quillory::inventory::Space{.total_bytes = 64 * kGiB, .available_bytes = free_bytes_};
        }};
  }

  TempDir machine_;
  mutable std::mutex events_mu_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by events_mu_
  std::mutex space_mu_;
  std::uint64_t free_bytes_ = 10 * kGiB + 12345;  // guarded by space_mu_
};

}  // namespace quillory_testing::account
