// The enrolment end to end against the three doubles: the board (its
// scripts run with bash in a private mount namespace), the update server
// and the account server, with the progress events as the UI gets them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <mutex>

#include "app/shared/account/kvm.h"
#include "base/proc/proc.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/host/api.h"
#include "testing/account/account_double.h"
#include "testing/account/machine_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/kvm/update_double.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace kvm = quillory::account::kvm;
using namespace quillory_base::short_names;
namespace service_api = quillory_desktop_helper::unix::host::api;
using quillory_testing::slurp;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::MachineRoutes;
using quillory_testing::account::ProofRoutes;
using quillory_testing::account::Reply;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::UpdateDouble;

constexpr const char* kPassword = "board-Pw-93x";
constexpr const char* kSession = "sess-kvm-Qw81";
constexpr const char* kMachineToken = "qlm_machine-Zt4r";
constexpr const char* kEmail = "owner@example.com";

std::string steps(const std::vector<json::Value>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + e.value("step", std::string("?"));
  return out;
}

class KvmAdd : public testing::Test {
 protected:
  void SetUp() override {
    auto a = AccountDouble::start({.https = true});
    ASSERT_TRUE(a) << a.error();
    server = std::move(*a);
    proofs = quillory_testing::account::install_proof_routes(*server);
    machines = quillory_testing::account::install_machine_routes(*server, {.session_token = kSession, .proofs = proofs});
    auto b = BoardDouble::start({.password = kPassword});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
    auto p = quillory_testing::kvm::stub_package();
    ASSERT_TRUE(p) << p.error();
    package = std::move(*p);
    auto u = UpdateDouble::start(package, "1.4.0");
    ASSERT_TRUE(u) << u.error();
    update = std::move(*u);

    account.with_inner([&](account::Inner& in) {
      in.file = {};
      in.file.server = server->url();
      in.file.token = account::Secret(kSession);
      in.file.user = account::User{.id = "u-1", .email = kEmail};
    });
    account.set_hook(&account::Hooks::emit,
                     std::function<void(std::string_view, std::string)>(
                         [this](std::string_view name, std::string payload) {
                           if (name != "kvm-progress") return;
                           std::lock_guard lock(mu);
                           events.push_back(json::parse(payload).value_or(json::Value()));
                         }));
    board->set_check(R"({"error":null,"fps":30,"screen":[1920,1080]})");
    give_board_a_proof();
  }
  void TearDown() override {
    account.set_hooks({});
    account.with_inner([](account::Inner& in) { in.file = {}; });
  }

  // What kvm-proof prints on the board: the service's own proof for the
  // account server's challenge (a challenge counts once, so one per run).
  void give_board_a_proof() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(9);
    const quillory_desktop_helper::unix::Secret machine{std::span<const std::uint8_t, 32>(raw)};
    auto proof = runtime.block_on(service_api::proof(server->url(), service_api::kKvmPurpose, machine));
    ASSERT_TRUE(proof);
    board_key = quillory_base::text::hex_encode(quillory_core::crypto::x25519_base(machine.span()));
    board->set_proof(json::Value{{"proof", *proof}, {"public_key", board_key}}.dump());
  }

  kvm::AddInput input() {
    return {.host = board->host(), .user = "admin", .password = account::Secret(kPassword), .name = "",
            .server = server->url(), .email = kEmail, .allow_agent = false, .package_file = std::nullopt};
  }
  kvm::AddContext context() {
    return {.call = [this](http::Method m, std::string path, json::Value body) {
              return account::authed(account, m, path, body);
            },
            .progress = [this](const kvm::Step& step) { kvm::progress(account, step); },
            .known_kvms = dir.path() / kvm::kKnownKvmsFile,
            .pins = pins,
            .site = {update->url(), update->signing_key()}};
  }
  std::expected<json::Value, account::CmdError> add(kvm::AddInput in) {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    return runtime.block_on(kvm::add(std::move(in), context()));
  }
  std::expected<json::Value, account::CmdError> add() { return add(input()); }
  std::string error_of(const std::expected<json::Value, account::CmdError>& r) {
    return r ? "<added: " + r->dump() + ">" : r.error().detail;
  }
  std::string seen_steps() {
    std::lock_guard lock(mu);
    return steps(events);
  }

  quillory_testing::SecretWatch watch{{kPassword, kSession, kMachineToken}};
  // The account the progress events go through.
  quillory::account::Account account;
  rt::Runtime runtime{{.worker_threads = 2}};
  quillory_testing::TempDir dir;
  std::shared_ptr<kvm::KnownKvms> pins = std::make_shared<kvm::KnownKvms>();
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<ProofRoutes> proofs;
  std::shared_ptr<MachineRoutes> machines;
  std::unique_ptr<BoardDouble> board;
  std::vector<std::uint8_t> package;
  std::unique_ptr<UpdateDouble> update;
  std::string board_key;
  std::mutex mu;  // guards events
  std::vector<json::Value> events;
};

TEST_F(KvmAdd, InstallsRegistersAndStartsTheBoard) {
  auto added = add();
  ASSERT_TRUE(added) << added.error().detail;
  EXPECT_EQ(*added, json::Value({{"check", {{"error", nullptr}, {"fps", 30}, {"screen", {1920, 1080}}}},
                                 {"device_id", "dev-kvm-1"},
                                 {"name", "kvm-7f3a"}}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], json::Value({{"step", "signin"}, {"text", "Sign in to the KVM"}}));
    EXPECT_EQ(events[1], json::Value({{"step", "package"}, {"text", "Get the Quillory package for the KVM"}}));
    EXPECT_EQ(events[2], json::Value({{"step", "install"}, {"text", "Install Quillory on the KVM"}}));
    EXPECT_EQ(events[3], json::Value({{"step", "account"}, {"text", "Add the KVM to your account"}}));
    EXPECT_EQ(events[4], json::Value({{"step", "start"}, {"text", "Start Quillory on the KVM"}}));
  }
  // The account got the board's own proof, in the body's key order.
  const auto posts = machines->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].proof_ok);
  EXPECT_TRUE(posts[0].body.starts_with(
      R"({"allow_agent":false,"app_version":"1.4.0","name":"kvm-7f3a","platform":"nanokvm","proof":{)"))
      << posts[0].body;
  EXPECT_TRUE(posts[0].body.ends_with(R"(},"public_key":")" + board_key + R"("})")) << posts[0].body;
  // What the board's service was handed, and on which channel.
  EXPECT_EQ(slurp(board->record() / "setup.json"),
            std::string(R"({"name":"kvm-7f3a","password":")") + kPassword + R"(","user":"admin"})" + "\n");
  EXPECT_EQ(slurp(board->record() / "proof-server"), server->url());
  EXPECT_EQ(slurp(board->record() / "enroll-args"), server->url() + "\n" + kEmail + "\n");
  EXPECT_EQ(slurp(board->record() / "enroll-token"), std::string(kMachineToken) + "\n");
  EXPECT_EQ(slurp(board->record() / "systemctl.log"),
            "stop quillory-kvm\ndaemon-reload\nenable quillory-kvm\nrestart quillory-kvm\nis-active quillory-kvm\n");
  EXPECT_TRUE(board->scripts().empty());
  EXPECT_TRUE(kvm::known_kvm(dir.path() / kvm::kKnownKvmsFile, board->host()));
}

TEST_F(KvmAdd, OnlyANanoKvmProIsTaken) {
  struct Case {
    const char* name;
    quillory_testing::kvm::BoardOptions options;
  } cases[] = {
      {"another version", {.password = kPassword, .version = "Pro "}},
      {"another arch", {.password = kPassword, .arch = "arm"}},
      {"lower case", {.password = kPassword, .version = "pro"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = BoardDouble::start(c.options);
    ASSERT_TRUE(other);
    auto in = input();
    in.host = (*other)->host();
    EXPECT_EQ(error_of(add(std::move(in))), "Quillory mode needs a NanoKVM-Pro. This KVM is another model.");
    EXPECT_EQ(seen_steps(), "signin");
  }
  board->set_reply("GET", "/api/vm/hardware", Reply::text("oops", 500));
  EXPECT_EQ(error_of(add()), "Quillory mode needs a NanoKVM-Pro. This KVM is another model.");
}

TEST_F(KvmAdd, TheMachineName) {
  auto named = [&](std::string typed, std::optional<std::string> mdns) -> std::string {
    auto other = BoardDouble::start({.password = kPassword, .mdns = mdns});
    if (!other) return other.error();
    (*other)->set_proof(slurp(board->record() / "proof.json"));
    auto in = input();
    in.host = (*other)->host();
    in.name = std::move(typed);
    auto added = add(std::move(in));
    give_board_a_proof();
    if (!added) return "error: " + added.error().detail;
    return added->value("name", std::string("?"));
  };
  EXPECT_EQ(named("  Desk KVM ", "kvm-1.local"), "Desk KVM");
  EXPECT_EQ(named(" \t ", "kvm-1.local.local"), "kvm-1");
  EXPECT_EQ(named("", std::nullopt), "NanoKVM");
}

TEST_F(KvmAdd, AServerAddressWithAQuoteFailsBeforeAnything) {
  for (const std::string bad : {"https://a'b", "https://a\nb"}) {
    auto in = input();
    in.server = bad;
    EXPECT_EQ(error_of(add(std::move(in))), "The account server address is not valid.");
    EXPECT_EQ(seen_steps(), "");
  }
  EXPECT_TRUE(board->server().requests().empty());
}

TEST_F(KvmAdd, UnusableMachineTokens) {
  const Reply answers[] = {
      Reply::json({{"device_id", "d"}, {"token", "qlm"}}),
      Reply::json({{"device_id", "d"}, {"token", "abc_longer-token"}}),
      Reply::json({{"device_id", "d"}, {"token", 1234}}),
      Reply::json({{"device_id", "d"}, {"token", "qlm_a\nsystemctl stop x"}}),
      Reply::json({{"device_id", "d"}}),
  };
  for (const auto& answer : answers) {
    machines->set_answer(answer);
    EXPECT_EQ(error_of(add()), "The account server gave no machine token.") << answer.body;
    EXPECT_EQ(seen_steps(), "signin package install account");
    give_board_a_proof();
  }
  EXPECT_FALSE(std::filesystem::exists(board->record() / "enroll-token"));
}

TEST_F(KvmAdd, TheInstallsOwnFailures) {
  // A payload damaged on the way: sha256sum stops the install.
  board->set_corrupt_payload(true);
  auto damaged = add();
  board->set_corrupt_payload(false);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().detail.starts_with("The install on the KVM failed:\n")) << damaged.error().detail;
  EXPECT_TRUE(damaged.error().detail.ends_with("\nQUILLORY_FAILED")) << damaged.error().detail;
  EXPECT_TRUE(machines->posts().empty());

  // No proof.
  board->set_proof("");
  auto unproven = add();
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().detail, "The KVM gave no key proof:\nQUILLORY_PROOF \nQUILLORY_CHECK " +
                                         slurp(board->record() / "check.json"));
  EXPECT_EQ(seen_steps(), "signin package install");
}

// A signed package whose entries are symbolic links out of the install,
// to a folder of the board's root that only root may read: the install never
// changes a mode or copies a file through such a link.
TEST_F(KvmAdd, LinksInThePackageChangeNothingOutsideTheInstall) {
  quillory_testing::TempDir victim_dir;
  const auto victim = victim_dir.path() / "victim";
  std::filesystem::create_directories(victim);
  std::ofstream(victim / "secret") << "root only";
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((victim / "secret").c_str(), 0600), 0);
  // From /opt/quillory up to the root, then down to the victim.
  const std::string up = "../.." + victim.string();
  struct Case {
    const char* name;
    std::string link;    // in the package
    std::string target;  // what it points to
    const char* refused;  // the entry named in the refusal; null: the install goes on
  } cases[] = {
      {"lib", "lib", up, "lib"},
      {"the unit", "quillory-kvm.service", up + "/secret", "quillory-kvm.service"},
      {"the program", "quillory-service", up + "/secret", "quillory-service"},
      {"a library in lib", "lib/libquillory-extra.so", "../" + up + "/secret", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillory_testing::TempDir tree;
    const auto tgz = tree.path() / "p.tgz";
    std::ofstream(tgz, std::ios::binary).write(reinterpret_cast<const char*>(package.data()),
                                               static_cast<std::streamsize>(package.size()));
    const auto unpacked = tree.path() / "p";
    std::filesystem::create_directories(unpacked);
    ASSERT_TRUE(quillory_testing::kvm::run_tool({"tar", "-xzf", tgz.string(), "-C", unpacked.string()}));
    std::filesystem::remove_all(unpacked / c.link);
    std::filesystem::create_symlink(c.target, unpacked / c.link);
    ASSERT_TRUE(quillory_testing::kvm::run_tool(
        {"tar", "-czf", tgz.string(), "-C", unpacked.string(), "quillory-service", "lib", "quillory-kvm.service"}));
    const std::string hostile = slurp(tgz);
    const std::vector<std::uint8_t> bytes(hostile.begin(), hostile.end());
    update->set_package(bytes);
    auto manifest = update->manifest_for(bytes, "1.4.0");
    ASSERT_TRUE(manifest) << manifest.error();
    update->set_manifest(*manifest);
    std::filesystem::remove(board->record() / "systemctl.log");

    auto added = add();
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((victim / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(victim / "secret"), "root only");
    if (c.refused) {
      EXPECT_FALSE(added);
      if (!added) {
        EXPECT_EQ(added.error().detail, std::string("The install on the KVM failed:\nthe package's ") + c.refused +
                                            " is a link\nQUILLORY_FAILED");
      }
      // The running install was not touched.
      EXPECT_FALSE(std::filesystem::exists(board->record() / "systemctl.log"));
    } else {
      EXPECT_TRUE(added) << added.error().detail;
    }
    if (added) give_board_a_proof();
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((victim / "secret").c_str(), 0600), 0);
  }
}

TEST_F(KvmAdd, WithoutACheckTheBoardIsStillAdded) {
  std::filesystem::remove(board->record() / "check.json");
  auto added = add();
  ASSERT_TRUE(added) << added.error().detail;
  EXPECT_EQ((*added)["check"], json::Value());
}

TEST_F(KvmAdd, AUnitThatIsNotActive) {
  board->set_state("activating");
  auto added = add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().detail, "Quillory did not start on the KVM:\nQUILLORY_STATE activating");
  EXPECT_EQ(seen_steps(), "signin package install account start");
  // The machine stays registered.
  EXPECT_EQ(machines->posts().size(), 1u);
}

TEST_F(KvmAdd, AllowAgentGoesToTheAccount) {
  auto in = input();
  in.allow_agent = true;
  ASSERT_TRUE(add(std::move(in)));
  EXPECT_TRUE(machines->posts().at(0).body.starts_with(R"({"allow_agent":true,)"));
}

TEST_F(KvmAdd, SignedOutTheAccountStepFails) {
  account.with_inner([](account::Inner& in) { in.file.token.reset(); });
  auto added = add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().status, 401);
  EXPECT_EQ(added.error().detail, account::kSignedOutText);
  EXPECT_TRUE(machines->posts().empty());
}

TEST_F(KvmAdd, ExactlyTheLargestPackagePasses) {
  quillory_testing::TempDir files;
  const auto path = files.path() / "p.tgz";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(kvm::kMaxPackage, 'x');
  }
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", path.string());
  // Not a gzip tar: it gets as far as the board's tar.
  auto largest = add();
  ASSERT_FALSE(largest);
  EXPECT_TRUE(largest.error().detail.starts_with("The install on the KVM failed:\n")) << largest.error().detail;
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << 'x';
  }
  EXPECT_EQ(error_of(add()), "The KVM package is too large.");
  EXPECT_EQ(seen_steps(), "signin package");
}

TEST_F(KvmAdd, ALocalPackageWithoutAVersionSendsAnEmptyOne) {
  quillory_testing::TempDir files;
  const auto path = files.path() / "p.tgz";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(package.data()),
                                               static_cast<std::streamsize>(package.size()));
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", path.string());
  quillory_testing::ScopedEnv version("QUILLORY_KVM_PACKAGE_VERSION", std::nullopt);
  auto logs = quillory_testing::capture_logs("quillory_app::account::kvm", spdlog::level::warn);
  logs->take();
  ASSERT_TRUE(add());
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm: the package is the local file " + path.string() +
                                                    ", not a download (QUILLORY_KVM_PACKAGE)"}));
  EXPECT_NE(machines->posts().at(0).body.find(R"("app_version":"")"), std::string::npos);
  EXPECT_EQ(update->server().count("GET", "/kvm/latest.json"), 0u);
}

// ---- the package on its own

class KvmPackage : public KvmAdd {
 protected:
  std::string error_of_package() {
    auto got = runtime.block_on(kvm::package({update->url(), update->signing_key()}));
    return got ? "<" + std::to_string(got->bytes.size()) + " bytes, version " + got->version + ">" : got.error().detail;
  }
  json::Value manifest() {
    auto m = update->manifest_for(package, "1.4.0");
    EXPECT_TRUE(m) << m.error();
    return m.value_or(json::Value());
  }
};

TEST_F(KvmPackage, TheSignedDownload) {
  EXPECT_EQ(error_of_package(), "<" + std::to_string(package.size()) + " bytes, version 1.4.0>");
  auto upper = manifest();
  upper["sha256"] = quillory_base::text::ascii_lower(upper["sha256"].get<std::string>());
  for (auto& c : upper["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  update->set_manifest(upper);
  EXPECT_EQ(error_of_package(), "<" + std::to_string(package.size()) + " bytes, version 1.4.0>");
  auto no_version = manifest();
  no_version.erase("version");
  update->set_manifest(no_version);
  EXPECT_EQ(error_of_package(), "<" + std::to_string(package.size()) + " bytes, version >");
}

TEST_F(KvmPackage, RefusedManifestsAndPackages) {
  const std::string port = std::to_string(update->server().port());
  auto with = [&](const char* key, json::Value v) {
    auto m = manifest();
    if (v.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = std::move(v);
    }
    return m;
  };
  const std::string site = "The KVM package manifest points to another site.";
  const std::string incomplete = "The KVM package manifest is not complete.";
  const std::string signature = "The KVM package is damaged (its signature is not correct).";
  auto other_signed = update->manifest_for({1, 2, 3}, "1.4.0");
  ASSERT_TRUE(other_signed);
  struct Case {
    const char* name;
    json::Value manifest;
    std::string error;
  } cases[] = {
      {"another host", with("url", "https://127.0.0.2:" + port + "/kvm/quillory-kvm.tgz"), site},
      {"http", with("url", "http://127.0.0.1:" + port + "/kvm/quillory-kvm.tgz"), site},
      {"shorter than the site", with("url", "https://127.0.0.1"), site},
      {"a longer port", with("url", update->url() + "0/kvm/quillory-kvm.tgz"), site},
      {"no url", with("url", json::Value(json::Value::value_t::discarded)), incomplete},
      {"sha256 not text", with("sha256", 5), incomplete},
      {"another digest", with("sha256", std::string(64, '0')), "The KVM package is damaged (its SHA-256 is not correct)."},
      {"no signature", with("signature", json::Value(json::Value::value_t::discarded)), signature},
      {"garbage signature", with("signature", "untrusted comment: x\nnope\n"), signature},
      {"another file's signature", with("signature", (*other_signed)["signature"]), signature},
  };
  for (auto& c : cases) {
    update->set_manifest(c.manifest);
    EXPECT_EQ(error_of_package(), c.error) << c.name;
  }
  update->server().route("GET", "/kvm/latest.json", [](const auto&) { return Reply::text("not json"); });
  EXPECT_FALSE(error_of_package().empty());
  update->server().route("GET", "/kvm/latest.json", [](const auto&) { return Reply::error(404, "none"); });
  EXPECT_EQ(error_of_package(), "No KVM package on the download site (the server answered 404).");
  // A signature by another key than the build's.
  auto got = runtime.block_on(kvm::package({update->url(), "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"}));
  EXPECT_FALSE(got);
}

// A package file picked by hand, with its signature file beside it.
class KvmPicked : public KvmPackage {
 protected:
  // `bytes` as p.tgz, and when `signed_bytes` is given their signature by the
  // update double's key as p.tgz.minisig.
  std::string write_picked(const std::vector<std::uint8_t>& bytes,
                           std::optional<std::vector<std::uint8_t>> signed_bytes) {
    const auto path = files.path() / "p.tgz";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::remove(path.string() + ".minisig");
    if (signed_bytes) {
      auto m = update->manifest_for(*signed_bytes, "1.4.0");
      EXPECT_TRUE(m) << m.error();
      std::ofstream(path.string() + ".minisig", std::ios::binary) << (*m)["signature"].get<std::string>();
    }
    return path.string();
  }
  std::string error_of_picked(const std::string& path, std::string key) {
    auto got = runtime.block_on(kvm::package({update->url(), std::move(key)}, path));
    return got ? "<" + std::to_string(got->bytes.size()) + " bytes, version " + got->version + ">" : got.error().detail;
  }
  quillory_testing::TempDir files;
};

TEST_F(KvmPicked, IsCheckedLikeADownload) {
  const std::string key = update->signing_key();
  const std::string taken = "<" + std::to_string(package.size()) + " bytes, version >";
  const std::string damaged = "The KVM package is damaged (its signature is not correct).";
  // Even with the developer's override set, the picked file is the one taken, and checked.
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", (files.path() / "other.tgz").string());
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> signed_bytes;
    std::string key;
    std::string error;  // empty: the path of the signature file that is missing
  } cases[] = {
      {"signed by the build's key", package, key, taken},
      {"the signature of another file", std::vector<std::uint8_t>{1, 2, 3}, key, damaged},
      {"a key the build does not have", package, "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", damaged},
      {"a build without an update key", package, "", std::string(kvm::kNoUpdateKey)},
      {"no signature file", std::nullopt, key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_picked(package, c.signed_bytes);
    const std::string want = c.error.empty() ? path + ".minisig: No such file or directory" : c.error;
    EXPECT_EQ(error_of_picked(path, c.key), want);
  }
  // One byte more than the largest package, refused before its signature is read.
  const std::vector<std::uint8_t> large(kvm::kMaxPackage + 1, 'x');
  EXPECT_EQ(error_of_picked(write_picked(large, std::nullopt), key), "The KVM package is too large.");
  EXPECT_EQ(update->server().count("GET", "/kvm/latest.json"), 0u);
}

TEST_F(KvmPicked, IsInstalledWithoutADownload) {
  auto in = input();
  in.package_file = write_picked(package, package);
  auto added = add(std::move(in));
  ASSERT_TRUE(added) << added.error().detail;
  EXPECT_EQ(seen_steps(), "signin package install account start");
  EXPECT_NE(machines->posts().at(0).body.find(R"("app_version":"")"), std::string::npos);
  EXPECT_EQ(update->server().count("GET", "/kvm/latest.json"), 0u);
}

TEST_F(KvmPackage, WithoutAnUpdateKeyNothingIsDownloaded) {
  auto got = runtime.block_on(kvm::package({update->url(), ""}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, kvm::kNoUpdateKey);
  EXPECT_TRUE(update->server().requests().empty());
}

TEST_F(KvmPackage, TheSourceTheDialogShows) {
  quillory_testing::ScopedEnv unset("QUILLORY_KVM_PACKAGE", std::nullopt);
  EXPECT_EQ(kvm::package_source({"https://update.example", "RWQkey"}),
            json::Value({{"has_key", true}, {"local_file", nullptr}, {"site", "https://update.example"}}));
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", "/srv/p.tgz");
  EXPECT_EQ(kvm::package_source({"https://update.example", ""}),
            json::Value({{"has_key", false}, {"local_file", "/srv/p.tgz"}, {"site", "https://update.example"}}));
}

// A loopback port whose accept queue is full: the kernel drops every further
// SYN to it, as a host that cannot be reached does, and a connect waits
// until it is given up.
class Unreachable {
 public:
  Unreachable() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    listener_ = quillory_base::proc::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::listen(listener_.get(), 0) == 0 &&
          ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
    // The one connection a backlog of 0 takes, never accepted.
    filler_ = quillory_base::proc::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = ok_ && filler_ && ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  bool ok() const { return ok_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  quillory_base::proc::Fd listener_;
  quillory_base::proc::Fd filler_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

TEST_F(KvmPackage, ASiteThatRefusesOrHasNoRouteFailsAtOnce) {
  // The clock never moves: only the socket's own answer can end these.
  rt::ManualClock clock;
  std::uint16_t dead = 0;
  {
    auto gone = UpdateDouble::start(package, "1.4.0");
    ASSERT_TRUE(gone) << gone.error();
    dead = (*gone)->server().port();
  }
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(dead), "No KVM package on the download site (connection refused)."},
      // The test's namespace has loopback alone.
      {"https://203.0.113.9", "No KVM package on the download site (network is unreachable)."},
  };
  for (const auto& c : cases) {
    auto got = runtime.block_on(kvm::package({c.url, update->signing_key(), &clock}));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().detail, c.error);
  }
}

TEST_F(KvmPackage, ASiteThatDoesNotAnswerFailsAtTheConnectLimit) {
  Unreachable site;
  ASSERT_TRUE(site.ok());
  rt::ManualClock clock;
  auto running = std::async(std::launch::async, [&] {
    return runtime.block_on(kvm::package({site.url(), update->signing_key(), &clock}));
  });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kvm::kDownloadConnectTimeout);
  // A guard against a run that the connect limit did not end, not a measure of speed.
  const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) clock.advance(kvm::kDownloadTimeout);
  ASSERT_TRUE(ended) << "still connecting after the connect limit";
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "No KVM package on the download site (timed out).");
}

TEST_F(KvmPackage, ASlowSiteKeepsTheWholeDownloadLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const json::Value signed_manifest = manifest();
  update->server().route("GET", "/kvm/latest.json", [released, signed_manifest](const auto&) {
    released.wait();
    return Reply::json(signed_manifest);
  });
  rt::ManualClock clock;
  auto running = std::async(std::launch::async, [&] {
    return runtime.block_on(kvm::package({update->url(), update->signing_key(), &clock}));
  });
  const bool asked = update->server().wait_for(
      [](const auto& requests) { return !requests.empty(); }, std::chrono::seconds(30));
  // Far past the connect limit, inside the download's.
  clock.advance(kvm::kDownloadTimeout / 2);
  release.set_value();
  ASSERT_TRUE(asked);
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->bytes.size(), package.size());
}

TEST_F(KvmPackage, AMissingLocalFileIsNamed) {
  const auto path = dir.path() / "no-such.tgz";
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", path.string());
  EXPECT_EQ(error_of_package(), path.string() + ": No such file or directory");
}

}  // namespace
