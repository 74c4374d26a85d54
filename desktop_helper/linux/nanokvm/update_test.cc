// The board's self-update: the rules as tables, and whole passes against the
// update double (HTTPS with the test CA on loopback of this test's own
// network namespace) into folders of the test, with packages whose program
// is a script and a stub systemctl first on PATH.
#include "desktop_helper/linux/nanokvm/update.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <fstream>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/update_site.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/kvm/update_double.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace update = quillory_desktop_helper::linux::nanokvm::update;
using namespace quillory_base::short_names;
using quillory_testing::slurp;
using quillory_testing::TempDir;
using quillory_testing::kvm::run_tool;
using quillory_testing::kvm::UpdateDouble;

constexpr const char kNew[] = "0.1.73";

void put(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = slurp(p);
  return {s.begin(), s.end()};
}

// A program whose kvm-status prints this version and exits 0.
std::string program_saying(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = kvm-status ] || exit 9\necho \"LD=$LD_LIBRARY_PATH\" >&2\n"
         "echo '{\"enrolled\":false,\"version\":\"" + version + "\"}'\n";
}

constexpr const char kUnit[] = "[Unit]\nDescription=Quillory NanoKVM\n";

// A gzip tar made with tar from `tree` with these members; `absolute` keeps
// leading "/" and ".." as given (-P).
std::vector<std::uint8_t> tarball(const fs::path& tree, const std::vector<std::string>& members, bool absolute = false) {
  const fs::path out = tree.parent_path() / (tree.filename().string() + ".tgz");
  std::vector<std::string> argv = {"tar"};
  if (absolute) argv.push_back("-P");
  for (const auto& a : {std::string("-czf"), out.string(), std::string("-C"), tree.string()}) argv.push_back(a);
  for (const auto& m : members) argv.push_back(m);
  auto made = run_tool(argv);
  EXPECT_TRUE(made) << made.error();
  return bytes_of(out);
}

struct Package {
  std::string program = program_saying(kNew);
  std::string unit = kUnit;
  bool lib = true;
};

std::vector<std::uint8_t> package(const fs::path& where, const Package& p = {}) {
  const fs::path tree = where / "tree";
  fs::remove_all(tree);
  put(tree / "quillory-service", p.program, fs::perms(0755));
  put(tree / "quillory-kvm.service", p.unit);
  std::vector<std::string> members = {"quillory-service", "quillory-kvm.service"};
  if (p.lib) {
    put(tree / "lib" / "libnew.so", "new");
    members.push_back("lib");
  }
  return tarball(tree, members);
}

TEST(UpdateVersions, TheDecisionAgainstTheCurrentAndTheInstalledVersion) {
  struct Case {
    const char* manifest;
    const char* installed;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {"0.1.72", "", false},     {"0.1.71", "", false},      {"0.1", "", false},
      {"0.1.73.1", "", false},   {"0.1.73", "", true},       {"0.2.0", "", true},
      {"1.0.0", "", true},       {"+0.1.73", "", true},      {"0.01.73", "", true},
      {" 0.1.73\n", "", true},   {"0.1.73", "0.1.73", false}, {"0.1.73", " 0.1.73\n", false},
      {" 0.1.73 ", "0.1.73", false}, {"0.1.73", "0.1.74", true}, {"0.1.-73", "", false},
      {"0.1.73a", "", false},    {"0..73", "", false},       {"++0.1.73", "", false},
      {"0.1.18446744073709551615", "", true},              {"0.1.18446744073709551616", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::wanted(c.manifest, "0.1.72", c.installed), c.wanted) << c.manifest;
  EXPECT_EQ(update::parse_version("01.2.+3"), (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_FALSE(update::wanted("0.1.73", "0.1", ""));
}

TEST(UpdateSites, OriginsAreComparedAsTextIgnoringCase) {
  struct Case {
    const char* manifest;
    const char* package;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://up.example/kvm/latest.json", "https://up.example/kvm/p.tgz", true},
      {"https://up.example/kvm/latest.json", "https://UP.Example/p.tgz", true},
      {"https://up.example/kvm/latest.json", "http://up.example/p.tgz", false},
      {"https://up.example/kvm/latest.json", "https://up.example:443/p.tgz", false},
      {"https://up.example:8443/x", "https://up.example:8443", true},
      {"https://up.example/x", "https://other.example/p.tgz", false},
      {"https://up.example/x", "HTTPS://up.example/p.tgz", false},
      {"https://up.example/x", "ftp://up.example/p.tgz", false},
      {"https://u@up.example/x", "https://up.example/p.tgz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::same_origin(c.manifest, c.package), c.same) << c.package;
  EXPECT_EQ(update::origin("https://a.example/b/c"), std::optional<std::string_view>("https://a.example"));
  EXPECT_FALSE(update::origin(""));
}

TEST(UpdateBase64, StrictStandardBase64OfUtf8Text) {
  EXPECT_EQ(update::b64_text(" aGVsbG8=\n").value(), "hello");
  for (const char* bad : {"aGVsbG8", "aGVs\nbG8=", "aGVsbG8-", "/w==", "aGVsbG9="}) {
    EXPECT_FALSE(update::b64_text(bad)) << bad;
  }
}

class UpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = UpdateDouble::start(package(work.path()), kNew);
    ASSERT_TRUE(u) << u.error();
    server = std::move(*u);
    settings.signing_key = server->signing_key();
    settings.current_version = "0.1.72";
    settings.unit = root.path() / "quillory-kvm.service";
    settings.trial_limit = std::chrono::seconds(60);
    put(install / "quillory-service", "old program", fs::perms(0755));
    put(install / "lib" / "libold.so", "old");
    put(settings.unit, kUnit);
    put(bin.path() / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (bin.path() / "systemctl.log").string() + "\"\n",
        fs::perms(0755));
    const std::string path(quillory_base::sys::env("PATH").value_or("/usr/bin:/bin"));
    setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    serve(package(work.path()));
  }
  void TearDown() override { update::LIVE = 0; }

  // Serves `bytes` as the package with the board's manifest for them.
  void serve(const std::vector<std::uint8_t>& bytes, const std::string& version = kNew, bool legacy = false) {
    auto m = server->board_manifest_for(bytes, version, legacy);
    ASSERT_TRUE(m) << m.error();
    server->set_package(bytes);
    server->set_manifest(*m);
  }
  std::string manifest_url() const { return server->url() + "/kvm/latest.json"; }
  std::expected<update::Outcome, std::string> pass() {
    return runtime.block_on(update::check(settings, manifest_url(), install, state.path()));
  }
  std::string pass_error() {
    auto r = pass();
    return r ? std::string("<no failure>") : r.error();
  }
  std::size_t downloads() const { return server->server().count("GET", "/kvm/quillory-kvm.tgz"); }
  std::string systemctl_log() const { return slurp(bin.path() / "systemctl.log"); }
  // Nothing of the old installation changed.
  void expect_untouched() {
    EXPECT_EQ(slurp(install / "quillory-service"), "old program");
    EXPECT_EQ(slurp(install / "lib" / "libold.so"), "old");
    EXPECT_FALSE(fs::exists(install / "lib.prev"));
    EXPECT_FALSE(fs::exists(install / "quillory-service.prev"));
    EXPECT_EQ(slurp(settings.unit), kUnit);
    EXPECT_FALSE(fs::exists(state.path() / "update.json"));
  }

  TempDir work, root, bin, state, dir;
  fs::path install = dir.path() / "opt";
  std::unique_ptr<UpdateDouble> server;
  update::Settings settings;
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2, .name = "test"}};
};

TEST_F(UpdatePass, ANewerSignedPackageIsInstalledKeepingThePreviousOnes) {
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<update::Installed>(*r));
  EXPECT_EQ(std::get<update::Installed>(*r).version, kNew);
  EXPECT_EQ(slurp(install / "quillory-service"), program_saying(kNew));
  EXPECT_EQ(slurp(install / "quillory-service.prev"), "old program");
  EXPECT_EQ(slurp(install / "lib" / "libnew.so"), "new");
  EXPECT_EQ(slurp(install / "lib.prev" / "libold.so"), "old");
  EXPECT_FALSE(fs::exists(install / ".update"));
  EXPECT_EQ(slurp(state.path() / "update.json"), R"({"installed":"0.1.73"})");
  // The unit did not change: not written again, no daemon-reload.
  EXPECT_EQ(systemctl_log(), "");
  // Installed once, never again.
  auto again = pass();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<update::NothingToDo>(*again));
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdatePass, AChangedUnitIsWrittenAndReloadedAndAMissingLibMakesNoPrev) {
  fs::remove_all(install / "lib");
  serve(package(work.path(), {.unit = "[Unit]\nDescription=changed\n"}));
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(settings.unit), "[Unit]\nDescription=changed\n");
  EXPECT_FALSE(fs::exists(settings.unit.string() + ".tmp"));
  EXPECT_EQ(systemctl_log(), "daemon-reload\n");
  EXPECT_FALSE(fs::exists(install / "lib.prev"));
  EXPECT_EQ(slurp(install / "lib" / "libnew.so"), "new");
}

TEST_F(UpdatePass, BothSignatureAlgorithmsAndACapitalDigestWithALineFeedPass) {
  const auto bytes = package(work.path());
  auto m = server->board_manifest_for(bytes, kNew, /*legacy=*/true);
  ASSERT_TRUE(m) << m.error();
  std::string digest = (*m)["sha256"].get<std::string>();
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  (*m)["sha256"] = digest + "\n";
  // Served too, not only signed: tar keeps the files' times, so a package made
  // in another second than SetUp's differs from the one served there.
  server->set_package(bytes);
  server->set_manifest(*m);
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<update::Installed>(*r));
}

TEST_F(UpdatePass, NothingNewerIsNothingToDo) {
  for (const char* version : {"0.1.72", "0.1.71", "0.1", "0.1.73.1"}) {
    serve(package(work.path()), version);
    auto r = pass();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<update::NothingToDo>(*r)) << version;
  }
  put(state.path() / "update.json", "{\"installed\":\" 0.1.73\\n\"}");
  serve(package(work.path()));
  auto r = pass();
  ASSERT_TRUE(r && std::holds_alternative<update::NothingToDo>(*r));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdatePass, ManifestAndSiteFailuresComeBeforeAnyDownload) {
  EXPECT_TRUE(runtime.block_on(update::check(settings, "", install, state.path())).error().starts_with("the manifest: "));
  auto m = server->board_manifest_for(package(work.path()), kNew).value();
  auto with = [&](const char* key, json::Value v) {
    auto copy = m;
    if (v.is_null()) copy.erase(key); else copy[key] = v;
    server->set_manifest(copy);
    return pass_error();
  };
  const std::string port = std::to_string(server->server().port());
  EXPECT_EQ(with("url", "http://127.0.0.1:" + port + "/kvm/quillory-kvm.tgz"),
            "the package is on another site: http://127.0.0.1:" + port + "/kvm/quillory-kvm.tgz");
  EXPECT_EQ(with("url", "https://localhost:" + port + "/kvm/quillory-kvm.tgz"),
            "the package is on another site: https://localhost:" + port + "/kvm/quillory-kvm.tgz");
  // No signature fails before the idle wait: a live capturer does not hold it.
  update::LIVE = 1;
  EXPECT_EQ(with("signature", json::Value()), "the package 0.1.73 has no signature");
  EXPECT_EQ(with("signature", ""), "the package 0.1.73 has no signature");
  update::LIVE = 0;
  EXPECT_TRUE(with("version", 73).starts_with("the manifest: ")) << with("version", 73);
  EXPECT_EQ(downloads(), 0u);
  expect_untouched();
}

TEST_F(UpdatePass, AnyTamperingFailsTheProofAndWritesNothing) {
  const auto bytes = package(work.path());
  const auto good = server->board_manifest_for(bytes, kNew).value();
  auto tampered = bytes;
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_start;
  };
  auto signature_file = update::b64_text(good["signature"].get<std::string>()).value();
  auto encode = [](const std::string& s) {
    return quillory_base::text::base64({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  auto with_signature = [&](std::string file) {
    auto m = good;
    m["signature"] = encode(file);
    server->set_manifest(m);
  };
  const std::vector<Case> cases = {
      {"a tampered package with its own digest",
       [&] {
         auto m = good;
         m["sha256"] = server->board_manifest_for(tampered, kNew).value()["sha256"];
         server->set_manifest(m);
         server->set_package(tampered);
       },
       "the signature is not correct: "},
      {"a tampered package", [&] { server->set_package(tampered); }, "the SHA-256 of the package is not correct"},
      {"a changed trusted comment",
       [&] {
         auto f = signature_file;
         f.replace(f.find("\ntrusted comment: ") + 18, 1, "X");
         with_signature(f);
       },
       "the signature is not correct: "},
      {"another key id",
       [&] {
         auto lines = signature_file;
         const auto start = lines.find('\n') + 1;
         const auto end = lines.find('\n', start);
         auto raw = quillory_base::text::base64_decode(lines.substr(start, end - start)).value();
         raw[2] ^= 1;
         lines.replace(start, end - start, quillory_base::text::base64(raw));
         with_signature(lines);
       },
       "the signature is not correct: "},
      {"a signature that is not base64", [&] {
         auto m = good;
         m["signature"] = signature_file;
         server->set_manifest(m);
       }, "invalid base64"},
      {"a signature file of another form", [&] { with_signature("untrusted comment: x\n"); }, "the signature: "},
      {"another signing key",
       [&] {
         settings.signing_key = server->other_key().value();
         server->set_manifest(good);
       },
       "the signature is not correct: "},
      {"no update key", [&] { settings.signing_key = "not a key"; }, "the update key: "},
  };
  for (const auto& c : cases) {
    settings.signing_key = server->signing_key();
    server->set_package(bytes);
    server->set_manifest(good);
    c.arrange();
    const std::string error = pass_error();
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    EXPECT_FALSE(fs::exists(install / ".update")) << c.name;
    expect_untouched();
  }
}

TEST_F(UpdatePass, TheSizeLimitTakesExactlyItsBytes) {
  const auto bytes = package(work.path());
  serve(bytes);
  settings.max_package = bytes.size();
  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  fs::remove(state.path() / "update.json");
  settings.max_package = bytes.size() - 1;
  EXPECT_EQ(pass_error(), "the package is too large");
  // A truncated download fails its digest.
  auto m = server->board_manifest_for(bytes, "0.1.74").value();
  server->set_manifest(m);
  server->set_package({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)});
  settings.max_package = bytes.size();
  EXPECT_EQ(pass_error(), "the SHA-256 of the package is not correct");
}

TEST_F(UpdatePass, PackagesThatAreNotTheThreeEntriesAreRefusedAndWriteNothingOutside) {
  const fs::path tree = work.path() / "odd";
  const fs::path outside = work.path() / "outside";
  put(tree / "quillory-service", program_saying(kNew), fs::perms(0755));
  put(tree / "quillory-kvm.service", kUnit);
  put(tree / "real-lib" / "x.so", "x");
  fs::create_directory_symlink("real-lib", tree / "lib-link");
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error_start;
  };
  std::vector<Case> cases;
  cases.push_back({"no lib", tarball(tree, {"quillory-service", "quillory-kvm.service"}), "the package has no lib"});
  {
    fs::rename(tree / "lib-link", tree / "lib");
    cases.push_back({"a linked lib", tarball(tree, {"quillory-service", "lib", "quillory-kvm.service", "real-lib"}),
                     "the package's lib is not a folder"});
    fs::remove(tree / "lib");
  }
  put(outside / "victim", "kept");
  cases.push_back({"a .. member",
                   tarball(tree, {"quillory-service", "quillory-kvm.service", "real-lib", "../outside/victim"}, true),
                   "tar: "});
  cases.push_back({"an absolute member",
                   tarball(tree, {(outside / "victim").string(), "quillory-service", "quillory-kvm.service"}, true),
                   "the package has no lib"});
  for (const auto& c : cases) {
    put(outside / "victim", "kept");
    serve(c.bytes);
    const std::string error = pass_error();
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    EXPECT_EQ(slurp(outside / "victim"), "kept") << c.name;
    expect_untouched();
  }
  // The absolute member landed inside the work folder.
  EXPECT_TRUE(fs::exists(install / ".update" / fs::path(outside / "victim").relative_path()));
}

TEST_F(UpdatePass, ATrialThatFailsHangsOrNamesAnotherVersionLeavesEverythingInPlace) {
  settings.trial_limit = std::chrono::seconds(1);
  struct Case {
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\necho '  no machine store  ' >&2\nexit 1\n", "the new binary failed: no machine store"},
      {"#!/bin/sh\nexec sleep 600\n", "the new binary failed: no answer in 1 s"},
      {program_saying("0.1.72"), "the new binary is version 0.1.72, not 0.1.73"},
      {"#!/bin/sh\necho not json\n", "the new binary is version , not 0.1.73"},
  };
  for (const auto& c : cases) {
    serve(package(work.path(), {.program = c.program}));
    EXPECT_EQ(pass_error(), c.error);
    expect_untouched();
  }
}

TEST_F(UpdatePass, AReplacementThatFailsHalfwayKeepsTheOldProgram) {
  // The new program cannot take the old one's place: a folder holds its name.
  fs::remove(install / "quillory-service");
  fs::create_directories(install / "quillory-service" / "busy");
  const std::string error = pass_error();
  EXPECT_TRUE(error.starts_with("the binary: ")) << error;
  EXPECT_TRUE(fs::exists(install / "quillory-service" / "busy"));
  EXPECT_FALSE(fs::exists(state.path() / "update.json"));
  EXPECT_EQ(slurp(settings.unit), kUnit);
}

TEST_F(UpdatePass, ALiveCapturerHoldsTheDownloadAndThePassResumesAtTheNextPoll) {
  rt::ManualClock clock;
  settings.clock = &clock;
  update::LIVE = 1;
  auto task = rt::spawn(runtime, update::check(settings, manifest_url(), install, state.path()), "pass");
  clock.wait_for_timers(1);
  EXPECT_EQ(downloads(), 0u);
  clock.advance(settings.idle_poll);
  clock.wait_for_timers(1);
  EXPECT_EQ(downloads(), 0u);
  update::LIVE = 0;
  clock.advance(settings.idle_poll);
  auto r = task.block();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<update::Installed>(*r));
  EXPECT_EQ(downloads(), 1u);
}

// A build without an update key would refuse every package as unsigned:
// it says so once at start and never asks the update server anything.
TEST_F(UpdatePass, ABuildWithoutAKeySaysSoOnceAndDownloadsNothing) {
  settings.signing_key = "";
  EXPECT_EQ(pass_error(), "this build has no update key");

  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::update");
  logs->take();
  rt::ManualClock clock;
  settings.clock = &clock;
  auto loop = rt::spawn(runtime, update::run(settings, manifest_url(), install, state.path()), "run");
  // Should the loop wait instead of ending, it gets the time of three passes.
  for (int advanced = 0; !loop.is_finished() && advanced < 3;) {
    if (clock.advance_to_next_deadline(std::chrono::milliseconds(100))) ++advanced;
  }
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(server->server().count("GET", "/kvm/latest.json"), 0u);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"kvm update: off (this build has no update key)"}));
  expect_untouched();
}

TEST(UpdateKey, TheSettingsKeyElseTheBuiltInOne) {
  update::Settings settings;
  EXPECT_EQ(update::signing_key(settings), std::string_view(quillory_core::kUpdateSigningKey));
  settings.signing_key = "";
  EXPECT_EQ(update::signing_key(settings), "");
  settings.signing_key = "RWQ";
  EXPECT_EQ(update::signing_key(settings), "RWQ");
}

TEST(UpdateState, AMissingOrBrokenFileIsEmptyAndSavingReplacesIt) {
  TempDir dir;
  EXPECT_EQ(update::load_state(dir.path()).installed, "");
  put(dir.path() / "update.json", "{\"installed\":");
  EXPECT_EQ(update::load_state(dir.path()).installed, "");
  update::save_state(dir.path(), {"0.1.73"});
  EXPECT_EQ(slurp(dir.path() / "update.json"), R"({"installed":"0.1.73"})");
  EXPECT_EQ(update::load_state(dir.path()).installed, "0.1.73");
  update::save_state(dir.path() / "missing", {"0.1.74"});  // ignored
}

}  // namespace
