// The kvm-setup, kvm-proof, kvm-enroll and kvm-status commands, run as the
// real program in a private mount namespace (the state directory a tmpfs)
// and this test's own network namespace, where the board double serves
// 127.0.0.1:443 and the account double HTTPS on a loopback port.
#include "desktop_helper/linux/nanokvm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/connection/key_proof.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_link_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/alsa_files.h"
#include "testing/h264_clip.h"
#include "testing/mountns.h"
#include "testing/temp_dir.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/account/machine_hosting.h"
#include "base/short_names.h"

namespace {

using namespace quillory_base::short_names;
namespace account = quillory_testing::account;
using quillory_desktop_helper::testing::enter_service_namespace;
using quillory_desktop_helper::testing::Output;
using quillory_desktop_helper::testing::run_program;
using quillory_testing::slurp;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::Reply;

const std::string kExe = QUILLORY_SERVICE_EXE;
const std::string kPrefix = "Quillory desktop service: ";
const fs::path kDir = "/var/lib/quillory";
constexpr const char kPassword[] = "s3cret pw";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class KvmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    auto b = BoardDouble::start({.password = kPassword, .port = 443});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }
  static Output run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), kExe);
    return run_program(args, 0, {}, input);
  }
  // A failure: exit status 1, nothing on standard output, one line of error.
  static void expect_failure(const Output& o, const std::string& error) {
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kPrefix + error + "\n");
  }

  std::unique_ptr<BoardDouble> board;
};

TEST_F(KvmCommands, SetupTestsTheLoginAndStoresItOwnerOnly) {
  fs::permissions(kDir, fs::perms(0755));
  const auto o = run({"kvm-setup"}, R"({"user":"admin","password":"s3cret pw","extra":[1,{"x":2}]})");
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(slurp(kDir / "nanokvm.json"), "{\n  \"user\": \"admin\",\n  \"password\": \"s3cret pw\",\n  \"name\": \"\"\n}");
  EXPECT_EQ(mode_of(kDir / "nanokvm.json"), 0600u);
  EXPECT_EQ(mode_of(kDir), 0700u);
  EXPECT_FALSE(fs::exists(kDir / "nanokvm.tmp"));
  const auto config = quillory_desktop_helper::linux::nanokvm::load(kDir);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->user, "admin");
  EXPECT_EQ(config->password, kPassword);
  EXPECT_EQ(config->name, "");
  EXPECT_EQ(board->server().count("POST", "/api/auth/login"), 1u);
}

TEST_F(KvmCommands, SetupThatFailsKeepsTheOldFile) {
  const std::string old = R"({"user":"old","password":"old","name":"desk"})";
  std::ofstream(kDir / "nanokvm.json") << old;
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"user":"admin"})", "missing field `password` at line 1 column 16"},
      {R"({"user":"admin","password":"wrong"})",
       "the NanoKVM server refused the sign-in: invalid username or password"},
      {R"({"user":"admin","password":"s3cret pw","user":"x"})", "duplicate field `user` at line 1 column 47"},
      {R"({"user":"admin","password":"s3cret pw"} x)", "trailing characters at line 1 column 41"},
      {"{\"user\":\"admin\",\"password\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto o = run({"kvm-setup"}, c.input);
    expect_failure(o, c.error);
    EXPECT_EQ(slurp(kDir / "nanokvm.json"), old) << c.input;
  }
  // Input past the limit is not read, so the object never closes.
  std::string big = R"({"user":"admin","password":"s3cret pw","name":")";
  big += std::string(quillory_desktop_helper::linux::nanokvm::kMaxInput + 1 - big.size() - 2, 'n') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  const auto o = run({"kvm-setup"}, big);
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_TRUE(o.err.starts_with(kPrefix + "EOF while parsing")) << o.err;
  EXPECT_EQ(slurp(kDir / "nanokvm.json"), old);
  // One byte less fits, and the name is stored.
  big.erase(big.size() - 3, 1);
  EXPECT_EQ(run({"kvm-setup"}, big).exit_code(), 0);
}

TEST_F(KvmCommands, EnrollStoresTheTrimmedTokenAndRefusesOthersBeforeMakingTheStore) {
  ASSERT_TRUE(quillory_testing::mount_tmpfs("/var/lib", 0755));  // no state directory at all
  for (const std::string input : {"", "qlm", "xyz_token", "  \n", "qLm_token"}) {
    const auto o = run({"kvm-enroll", "https://acct.example", "ann"}, input);
    expect_failure(o, "the token on stdin is not a machine token");
    EXPECT_FALSE(fs::exists(kDir)) << input;
  }
  const auto o = run({"kvm-enroll", "https://acct.example", "ann", "ignored"}, "  qlm_t0ken\n");
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true}\n");
  const auto machine = json::parse(slurp(kDir / "machine.json")).value();
  EXPECT_EQ(machine["token"], "qlm_t0ken");
  EXPECT_EQ(machine["server"], "https://acct.example");
  EXPECT_EQ(machine["user"], "ann");
  EXPECT_EQ(machine["host"], true);
}

TEST_F(KvmCommands, StatusWithoutLoginOrEnrolmentAndAfterBoth) {
  auto o = run({"kvm-status"});
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  auto status = json::parse(o.out).value();
  const std::string key = status["public_key"];
  EXPECT_EQ(o.out, R"({"enrolled":false,"nanokvm_account":false,"public_key":")" + key +
                       R"(","server":null,"user":null,"version":"0.1.72"})" + "\n");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::ofstream(kDir / "nanokvm.json") << "not json";
  ASSERT_EQ(run({"kvm-enroll", "https://acct.example", "ann"}, "qlm_x").exit_code(), 0);
  o = run({"kvm-status"});
  EXPECT_EQ(o.out, R"({"enrolled":true,"nanokvm_account":true,"public_key":")" + key +
                       R"(","server":"https://acct.example","user":"ann","version":"0.1.72"})" + "\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(KvmCommands, ProofOverHttpsIsAcceptedByTheServerAndTheKeyIsStable) {
  ASSERT_TRUE(account::trust_process_ca());  // the program inherits SSL_CERT_FILE
  auto acct = account::AccountDouble::start({.https = true});
  ASSERT_TRUE(acct) << acct.error();
  auto proofs = account::install_proof_routes(**acct);
  std::string first_key;
  for (int i = 0; i < 2; ++i) {
    const auto o = run({"kvm-proof", (*acct)->url() + "/"});
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(o.out.ends_with("\n"));
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    const auto out = json::parse(o.out).value();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(o.out.starts_with(R"({"proof":{"challenge":")")) << o.out;
    const std::string key = out["public_key"];
    EXPECT_TRUE(proofs->check(out["proof"], quillory_core::connection::kKvmPurpose, key));
    if (i == 0) first_key = key;
    EXPECT_EQ(key, first_key);
  }
  EXPECT_EQ(run({"kvm-status"}).out.find(first_key) != std::string::npos, true);

  (*acct)->route("GET", "/v1/proof/challenge", [](const account::Request&) {
    return account::Reply::error(401, "unknown");
  });
  expect_failure(run({"kvm-proof", (*acct)->url()}), "the account does not know this machine");
}

TEST_F(KvmCommands, MissingArgumentsAreNamed) {
  expect_failure(run({"kvm-proof"}), "kvm-proof: a missing argument");
  expect_failure(run({"kvm-enroll", "https://acct.example"}), "kvm-enroll: a missing argument");
}

}  // namespace

namespace {

using quillory_desktop_helper::testing::Daemon;

TEST_F(KvmCommands, KvmModeWithoutALoginNamesTheFileAndTheFix) {
  const auto o = run({"--kvm"});
  const auto why = quillory_desktop_helper::linux::nanokvm::load(kDir);
  ASSERT_FALSE(why);
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_EQ(o.err, kPrefix + "no NanoKVM account in /var/lib/quillory/nanokvm.json (" + why.error() +
                       "); run `quillory-service kvm-setup`\n");
  // The machine store was opened (and made) first.
  EXPECT_TRUE(fs::exists(kDir / "identity.key"));
}

TEST_F(KvmCommands, KvmModeComesUpUnenrolledWithoutTheBoard) {
  ASSERT_TRUE(quillory_testing::put_file(kDir / "nanokvm.json", R"({"user":"admin","password":"s3cret pw"})"));
  board->set_reply("POST", "/api/auth/login", Reply{.hang = true});
  Daemon kvm("--kvm", "kvm: ready");
  ASSERT_TRUE(kvm.start({"NO_COLOR=1", "QUILLORY_KVM_AUTO_UPDATE=0"}));
  std::string ready;
  for (const auto& line : kvm.lines())
    if (line.find("kvm: ready") != std::string::npos) ready = line;
  EXPECT_NE(ready.find("version=0.1.72"), std::string::npos) << ready;
  EXPECT_NE(ready.find("enrolled=false"), std::string::npos) << ready;
  const auto at = ready.find("machine=");
  ASSERT_NE(at, std::string::npos) << ready;
  const std::string machine = ready.substr(at + 8, 17);
  EXPECT_EQ(machine.size(), 17u);
  EXPECT_EQ(machine.find_first_not_of("0123456789abcdef"), 16u) << machine;
  EXPECT_EQ(board->server().count("POST", "/api/auth/login"), 0u);
}

TEST_F(KvmCommands, KvmModeOpensTheAccountLinkAsTheEnrolledMachine) {
  ASSERT_TRUE(quillory_testing::put_file(kDir / "nanokvm.json", R"({"user":"admin","password":"s3cret pw"})"));
  board->set_reply("POST", "/api/auth/login", Reply{.hang = true});
  auto server = account::AccountDouble::start();
  ASSERT_TRUE(server) << server.error();
  auto link = account::install_account_link_routes(**server);
  link->set_otherwise(account::serve_frames({R"({"type":"welcome","device":{"allow_agent":true}})"}));
  ASSERT_EQ(run({"kvm-enroll", (*server)->url() + "/", "ann"}, "qlm_link_t0ken").exit_code(), 0);
  Daemon kvm("--kvm", "kvm: ready");
  ASSERT_TRUE(kvm.start({"NO_COLOR=1", "QUILLORY_KVM_AUTO_UPDATE=0"}));
  EXPECT_TRUE(kvm.wait_for_line("kvm agent: the link is online allow=true"));
  EXPECT_TRUE(kvm.has_line("kvm agent: AI agent control changed allow=true"));
  const auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/link");
  EXPECT_EQ(requests[0].bearer(), std::optional<std::string>("qlm_link_t0ken"));
  for (const auto& line : kvm.lines()) EXPECT_EQ(line.find("qlm_link_t0ken"), std::string::npos) << line;
}

// Enrolled with hosting on, the real --kvm goes online at the relay double
// under the host name of /etc/hostname (a file placed over it), while its
// devices are files under QUILLORY_KVM_ROOT.
TEST_F(KvmCommands, KvmModeHostsUnderTheNameOfTheHostnameFile) {
  ASSERT_TRUE(quillory_testing::put_file(kDir / "nanokvm.json", R"({"user":"admin","password":"s3cret pw","name":" "})"));
  ASSERT_TRUE(quillory_testing::place_file("/etc/hostname", "desk-board\n"));
  quillory_testing::TempDir root;
  fs::create_directories(root.path() / "proc/lt6911_info");
  ASSERT_TRUE(quillory_testing::put_file(root.path() / "proc/lt6911_info/width", "1280\n"));
  ASSERT_TRUE(quillory_testing::put_file(root.path() / "proc/lt6911_info/height", "720"));
  auto doubles = account::MachineHosting::start("qlm_kvm_t0ken");
  ASSERT_TRUE(doubles) << doubles.error();
  {
    auto machine = quillory_desktop_helper::unix::Machine::open(kDir);
    ASSERT_TRUE(machine);
    doubles->routes->set_machine_key((*machine)->public_hex());
    ASSERT_TRUE((*machine)->enroll(doubles->account->url(), "qlm_kvm_t0ken", "ann", true));
  }
  Daemon kvm("--kvm", "kvm: ready");
  ASSERT_TRUE(kvm.start({"NO_COLOR=1", "QUILLORY_KVM_AUTO_UPDATE=0", "QUILLORY_KVM_ROOT=" + root.path().string()}));
  // The host's warm-up is 20 s of the service's own clock.
  ASSERT_TRUE(kvm.wait_for_line("info host: online with the machine identity id=", std::chrono::seconds(60)));
  std::vector<std::string> names;
  for (const auto& r : doubles->relay->received())
    if (r.kind == quillory_testing::relay::Received::Kind::Register && r.device_name) names.push_back(*r.device_name);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(name, "desk-board");
  for (const auto& line : kvm.lines()) EXPECT_EQ(line.find("qlm_kvm_t0ken"), std::string::npos) << line;
}

}  // namespace

namespace {

using quillory_testing::kvm::StreamEnd;
using quillory_testing::kvm::stream_message;

void store_login(const std::string& password) {
  std::ofstream(kDir / "nanokvm.json") << R"({"user":"admin","password":")" << password << R"(","name":""})";
}

TEST_F(KvmCommands, CheckCountsTheFramesOfThreeSeconds) {
  store_login(kPassword);
  board->set_stream({{stream_message(1, 1, std::string(1000, 'k'))},
                     {stream_message(0, 2, std::string(500, 'p'))},
                     {stream_message(0, 3, std::string(500, 'p'))}},
                    StreamEnd::Silence);
  const auto o = run({"kvm-check"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto out = json::parse(o.out).value();
  EXPECT_EQ(out["frames"], 3);
  EXPECT_EQ(out["keyframes"], 1);
  EXPECT_DOUBLE_EQ(out["fps"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(out["kbps"].get<double>(), 2000.0 * 8 / 3000);
  EXPECT_TRUE(out["error"].is_null());
  EXPECT_EQ(out["screen"], json::parse("[null,null]").value());
  EXPECT_EQ(out["gadget"], json::parse(R"([{"exists":false,"path":"/dev/hidg0"},{"exists":false,"path":"/dev/hidg1"},)"
                                       R"({"exists":false,"path":"/dev/hidg2"}])")
                               .value());
  // Keys in ascending order, one line.
  EXPECT_TRUE(o.out.starts_with(R"({"error":null,"fps":1.0,"frames":3,"gadget":[)")) << o.out;
}

TEST_F(KvmCommands, CheckReadsTheDevicesUnderTheRootSetting) {
  store_login(kPassword);
  board->set_stream({}, StreamEnd::Silence);
  quillory_testing::TempDir root;
  fs::create_directories(root.path() / "proc/lt6911_info");
  fs::create_directories(root.path() / "dev");
  ASSERT_TRUE(quillory_testing::put_file(root.path() / "proc/lt6911_info/width", "1920\n"));  // no height file
  ASSERT_TRUE(quillory_testing::put_file(root.path() / "dev/hidg1", ""));
  const auto o = run_program({kExe, "kvm-check"}, 0, {"QUILLORY_KVM_ROOT=" + root.path().string()});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  auto out = json::parse(o.out).value();
  EXPECT_EQ(out["screen"], json::parse("[1920,null]").value());
  const std::string dev = (root.path() / "dev").string();
  EXPECT_EQ(out["gadget"], json::Value::array({{{"exists", false}, {"path", dev + "/hidg0"}},
                                               {{"exists", true}, {"path", dev + "/hidg1"}},
                                               {{"exists", false}, {"path", dev + "/hidg2"}}}));
}

TEST_F(KvmCommands, CheckReportsASilentStreamAndAWrongLoginInside) {
  store_login(kPassword);
  board->set_stream({}, StreamEnd::Silence);
  auto o = run({"kvm-check"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  auto out = json::parse(o.out).value();
  EXPECT_EQ(out["frames"], 0);
  EXPECT_EQ(out["fps"], 0.0);
  EXPECT_TRUE(out["error"].is_null());

  store_login("wrong");
  o = run({"kvm-check"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  out = json::parse(o.out).value();
  EXPECT_EQ(out["frames"], 0);
  ASSERT_TRUE(out["error"].is_string()) << o.out;
  EXPECT_FALSE(out["error"].get<std::string>().empty());
}

TEST_F(KvmCommands, AudioOnWithoutTheGadgetFails) {
  store_login(kPassword);
  expect_failure(run({"kvm-audio-on"}), "no USB gadget");
}

TEST_F(KvmCommands, AudioWithoutTheSoundCardReportsBothSides) {
  const auto o = run({"kvm-audio", "abc"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  auto out = json::parse(o.out).value();
  EXPECT_TRUE(out["speaker"]["error"].is_string()) << o.out;
  EXPECT_TRUE(out["mic"]["error"].is_string()) << o.out;
  EXPECT_EQ(out["mic_ready"], false);
  EXPECT_EQ(out["speaker_ready"], false);
}

TEST_F(KvmCommands, AudioRecordsWholeBlocksAndPlaysTheTone) {
  quillory_testing::AlsaFiles alsa;
  alsa.tone(3 * 48000 + 100);
  const auto o = run_program({kExe, "kvm-audio", "1"}, 0, {"ALSA_CONFIG_PATH=" + alsa.config().string()});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  auto out = json::parse(o.out).value();
  const auto& speaker = out["speaker"];
  ASSERT_TRUE(speaker.contains("frames")) << o.out;
  const auto frames = speaker["frames"].get<std::uint64_t>();
  EXPECT_EQ(frames % 480, 0u);
  EXPECT_GT(frames, 0u);  // the file device has no clock: no upper bound to check here
  EXPECT_EQ(speaker["opus_packets"].get<std::uint64_t>(), frames / 480);
  EXPECT_NEAR(speaker["peak"].get<int>(), 8192, 2);
  EXPECT_GT(out["mic"]["played_frames"].get<std::uint64_t>(), 0u) << o.out;
  const auto played = alsa.played();
  ASSERT_GE(played.size(), 8u);
  EXPECT_EQ(std::vector<std::int16_t>(played.begin(), played.begin() + 8),
            (std::vector<std::int16_t>{0, 0, 471, 471, 941, 941, 1408, 1408}));

  // Silence from the attached computer.
  quillory_testing::AlsaFiles quiet;
  const auto s = run_program({kExe, "kvm-audio", "+1"}, 0, {"ALSA_CONFIG_PATH=" + quiet.config().string()});
  ASSERT_EQ(s.exit_code(), 0) << s.err;
  EXPECT_EQ(json::parse(s.out).value()["speaker"]["peak"], 0) << s.out;
}

}  // namespace

namespace {

using quillory_testing::kvm::StreamEnd;
using quillory_testing::kvm::stream_message;

// The first access unit (a key frame) of an ffmpeg clip of `size`.
std::string keyframe(const fs::path& dir, const std::string& size) {
  auto units = quillory_testing::h264_access_units(dir / "clip.h264", "testsrc2=size=" + size + ":rate=30", 1,
                                                   "-pix_fmt yuv420p -profile:v baseline");
  if (units.empty()) return {};
  return std::string(units[0].begin(), units[0].end());
}

TEST_F(KvmCommands, ShotWritesTheDefaultFileOrTheOneNamed) {
  std::string key;
  {
    quillory_testing::TempDir clip;
    key = keyframe(clip.path(), "3840x2160");
  }
  ASSERT_FALSE(key.empty()) << "ffmpeg made no clip";
  // The default file is under /tmp, which the namespace of SetUp already
  // made a fresh tmpfs of its own, the program's trees still seen through it.
  quillory_testing::TempDir dir;
  store_login(kPassword);
  board->set_stream({{stream_message(1, 1, key)}}, StreamEnd::Silence);

  auto o = run({"kvm-shot"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  auto out = json::parse(o.out).value();
  EXPECT_EQ(out["file"], "/tmp/quillory-kvm-shot.jpg");
  EXPECT_EQ(out["picture"], json::parse("[3840,2160]").value());
  EXPECT_EQ(out["jpeg"], json::parse("[1280,720]").value());
  EXPECT_EQ(out["jpeg_bytes"].get<std::uint64_t>(), fs::file_size("/tmp/quillory-kvm-shot.jpg"));
  EXPECT_EQ(out["keyframe_bytes"].get<std::uint64_t>(), key.size());
  for (auto k : {"decode_ms", "jpeg_ms", "scale_ms", "wait_ms"}) EXPECT_TRUE(out[k].is_number_float()) << k;

  const auto named = dir.path() / "here.jpg";
  o = run({"kvm-shot", named.string()});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  out = json::parse(o.out).value();
  EXPECT_EQ(out["file"], named.string());
  EXPECT_EQ(out["jpeg_bytes"].get<std::uint64_t>(), fs::file_size(named));
  const auto jpeg = slurp(named);
  EXPECT_TRUE(jpeg.starts_with("\xFF\xD8"));
}

}  // namespace
