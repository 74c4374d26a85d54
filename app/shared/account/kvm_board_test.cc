// The board client against the board double: sign-in and its refusals, the
// key pin, status objects, and the order of a script's upload, run and
// delete, with hostile answers in between.
#include <gtest/gtest.h>

#include "app/shared/account/kvm.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace kvm = quillory::account::kvm;
namespace account = quillory::account;
using namespace quillory_base::short_names;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::Reply;
using quillory_testing::kvm::Request;

constexpr const char* kPassword = "board-Pw-93x";
constexpr const char* kToken = "board-token-7Hq";

class BoardClient : public testing::Test {
 protected:
  void SetUp() override {
    auto b = BoardDouble::start({.password = kPassword});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }

  std::expected<kvm::NanoKvm, account::CmdError> sign_in(std::string password = kPassword,
                                                         std::string host = "") {
    return runtime.block_on(kvm::NanoKvm::sign_in(host.empty() ? board->host() : host, "admin",
                                                  account::Secret(password), known.path() / kvm::kKnownKvmsFile, pins));
  }
  std::string error_of(const std::expected<kvm::NanoKvm, account::CmdError>& r) {
    return r ? "<signed in>" : r.error().detail;
  }
  std::size_t count(const char* method, const char* path) { return board->server().count(method, path); }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const auto& r : board->server().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  quillory_testing::SecretWatch watch{{kPassword, kToken}};
  rt::Runtime runtime{{.worker_threads = 2}};
  quillory_testing::TempDir known;
  std::shared_ptr<kvm::KnownKvms> pins = std::make_shared<kvm::KnownKvms>();
  std::unique_ptr<BoardDouble> board;
};

TEST_F(BoardClient, SignsInReadsStatusAndRunsAScript) {
  auto kvm = sign_in();
  ASSERT_TRUE(kvm) << kvm.error().detail;
  EXPECT_EQ(kvm->base(), "https://" + board->host());
  const auto login = board->server().requests().at(0);
  EXPECT_EQ(login.body, std::string(R"({"password":")") + kPassword + R"(","username":"admin"})");
  EXPECT_EQ(login.headers.at("content-type"), "application/json");
  EXPECT_EQ(login.headers.count("authorization"), 0u);

  auto hardware = runtime.block_on(kvm->get("/api/vm/hardware"));
  ASSERT_TRUE(hardware) << hardware.error().detail;
  EXPECT_EQ(*hardware, json::Value({{"version", "Pro"}}));

  auto log = runtime.block_on(kvm->run_script("t-1.sh", "#!/bin/bash\necho hello from the board\n"));
  ASSERT_TRUE(log) << log.error().detail;
  EXPECT_EQ(*log, "hello from the board\n");
  EXPECT_TRUE(board->scripts().empty());
  EXPECT_EQ(order(), (std::vector<std::string>{"POST /api/auth/login", "GET /api/vm/hardware",
                                               "POST /api/vm/script/upload", "POST /api/vm/script/run",
                                               "DELETE /api/vm/script"}));
  const auto requests = board->server().requests();
  EXPECT_EQ(requests[3].body, R"({"name":"t-1.sh","type":"foreground"})");
  EXPECT_EQ(requests[4].body, R"({"name":"t-1.sh"})");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].bearer(), kToken);
}

TEST_F(BoardClient, TheUploadBodyByteForByte) {
  auto kvm = sign_in();
  ASSERT_TRUE(kvm);
  const std::string script = "#!/bin/bash\r\necho x\n";
  ASSERT_TRUE(runtime.block_on(kvm->run_script("s.sh", script)));
  const auto upload = board->server().requests().at(1);
  const std::string type = upload.headers.at("content-type");
  const std::string prefix = "multipart/form-data; boundary=quillory";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string number = type.substr(prefix.size());
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
  const std::string boundary = "quillory" + number;
  EXPECT_EQ(upload.body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.sh\"\r\n"
                             "Content-Type: application/x-sh\r\n\r\n" +
                             script + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(kvm::upload_body("b", "n", "x"),
            "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n\"\r\nContent-Type: "
            "application/x-sh\r\n\r\nx\r\n--b--\r\n");
}

TEST_F(BoardClient, RefusedLogins) {
  const std::string refused = "The NanoKVM refused the user name or the password.";
  EXPECT_EQ(error_of(sign_in("wrong")), refused);
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"code 0.0", Reply::text(R"({"code":0.0,"data":{"token":"t"}})", 200, "application/json"), refused},
      {"code 1e0", Reply::text(R"({"code":0e0,"data":{"token":"t"}})", 200, "application/json"), refused},
      {"code as text", Reply::json({{"code", "0"}, {"data", {{"token", "t"}}}}), refused},
      {"no code", Reply::json({{"data", {{"token", "t"}}}}), refused},
      {"no token", Reply::json({{"code", 0}, {"data", json::Value::object()}}), refused},
      {"token not text", Reply::json({{"code", 0}, {"data", {{"token", 7}}}}), refused},
      {"html", Reply::html("<h1>Welcome</h1>"), board->host() + " is not a NanoKVM."},
      {"a huge body", Reply::text(std::string(9 * 1024 * 1024, '{')),
       "The KVM at " + board->host() + " does not answer (answer too large)."},
      {"a body cut short", Reply::json({{"code", 0}}).cut_short(),
       "The KVM at " + board->host() + " does not answer (answer cut short)."},
  };
  for (auto& c : cases) {
    board->set_reply("POST", "/api/auth/login", c.reply);
    EXPECT_EQ(error_of(sign_in()), c.error) << c.name;
  }
  // A board that refused never got pinned.
  EXPECT_FALSE(kvm::known_kvm(known.path() / kvm::kKnownKvmsFile, board->host()));
}

TEST_F(BoardClient, ABoardThatIsDown) {
  const std::string host = board->host();
  board.reset();
  EXPECT_EQ(error_of(sign_in(kPassword, host)), "The KVM at " + host + " does not answer (connection refused).");
}

TEST_F(BoardClient, AnotherCertificateOnALaterRunIsRefusedBeforeThePassword) {
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(kvm::known_kvm(known.path() / kvm::kKnownKvmsFile, board->host()));
  ASSERT_TRUE(sign_in()) << "the same board again";
  ASSERT_TRUE(board->set_certificate());
  const auto logins = count("POST", "/api/auth/login");
  EXPECT_EQ(error_of(sign_in()), "The KVM at " + board->host() + " shows another certificate than before.");
  EXPECT_EQ(count("POST", "/api/auth/login"), logins);
}

// A board reflashed or replaced: the refusal names the pinned key and the
// one shown now; forgetting drops that board's pin alone, takes no key by
// itself, and the next sign-in pins the key it meets.
TEST_F(BoardClient, AChangedCertificateIsForgottenOnRequestAndTheNextSignInPinsTheNewOne) {
  auto b = BoardDouble::start({.password = kPassword});
  ASSERT_TRUE(b) << b.error();
  std::unique_ptr<BoardDouble> other = std::move(*b);
  const auto file = known.path() / kvm::kKnownKvmsFile;
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(sign_in(kPassword, other->host()));
  const auto old_key = kvm::known_kvm(file, board->host());
  const auto other_key = kvm::known_kvm(file, other->host());
  ASSERT_TRUE(old_key && other_key);

  ASSERT_TRUE(board->set_certificate());
  const auto logins = count("POST", "/api/auth/login");
  auto refused = sign_in();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "The KVM at " + board->host() + " shows another certificate than before.");
  EXPECT_EQ(refused.error().error, std::string(kvm::kCertificateChanged));
  ASSERT_TRUE(refused.error().conflict);
  const json::Value conflict = *refused.error().conflict;
  EXPECT_EQ(conflict.value("host", ""), board->host());
  EXPECT_EQ(conflict.value("pinned", ""), kvm::hex(*old_key));
  ASSERT_TRUE(conflict["shown"].is_string());
  EXPECT_NE(conflict["shown"], conflict["pinned"]);
  EXPECT_EQ(count("POST", "/api/auth/login"), logins);
  // The look at the new key carried no credential.
  EXPECT_EQ(count("GET", "/"), 1u);
  for (const auto& r : board->server().requests()) {
    if (r.path == "/") {
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
  }
  // A refusal changes no pin.
  EXPECT_EQ(kvm::known_kvm(file, board->host()), old_key);

  const std::string before = quillory_testing::slurp(file);
  http::KeyHash wrong = *old_key;
  wrong[0] ^= 1;
  auto mismatch = pins->forget(file, board->host(), wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().detail,
            "Quillory remembers another certificate for " + board->host() + " now. Nothing was forgotten.");
  EXPECT_EQ(quillory_testing::slurp(file), before);

  ASSERT_TRUE(pins->forget(file, board->host(), *old_key));
  EXPECT_FALSE(kvm::known_kvm(file, board->host()));
  EXPECT_EQ(kvm::known_kvm(file, other->host()), other_key);
  // Nothing pinned: forgetting again changes nothing and succeeds.
  const std::string forgotten = quillory_testing::slurp(file);
  EXPECT_TRUE(pins->forget(file, board->host(), *old_key));
  EXPECT_EQ(quillory_testing::slurp(file), forgotten);

  ASSERT_TRUE(sign_in());
  const auto new_key = kvm::known_kvm(file, board->host());
  ASSERT_TRUE(new_key);
  EXPECT_EQ(kvm::hex(*new_key), conflict["shown"].get<std::string>());
  EXPECT_EQ(kvm::known_kvm(file, other->host()), other_key);
}

TEST_F(BoardClient, ACertificateChangeInTheMiddleOfARunIsRefused) {
  auto kvm = sign_in();
  ASSERT_TRUE(kvm);
  ASSERT_TRUE(board->set_certificate());
  auto info = runtime.block_on(kvm->get("/api/vm/info"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().detail, http::kNotPinnedKey);
  auto run = runtime.block_on(kvm->run_script("x.sh", "echo"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().detail, std::string("The upload to the KVM failed (") + std::string(http::kNotPinnedKey) + ").");
  EXPECT_EQ(count("GET", "/api/vm/info"), 0u);
  EXPECT_EQ(count("POST", "/api/vm/script/upload"), 0u);
}

TEST_F(BoardClient, StatusObjects) {
  auto kvm = sign_in();
  ASSERT_TRUE(kvm);
  board->set_reply("GET", "/api/vm/info", Reply::json({{"code", 5}}));
  EXPECT_EQ(runtime.block_on(kvm->get("/api/vm/info")), json::Value());
  board->set_reply("GET", "/api/vm/info", Reply::text("not json"));
  auto garbage = runtime.block_on(kvm->get("/api/vm/info"));
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().detail.empty());
}

TEST_F(BoardClient, ScriptRefusalsAndFailures) {
  auto kvm = sign_in();
  ASSERT_TRUE(kvm);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Reply reply;
    std::string error;
    std::vector<std::string> after_upload;  // the requests that followed the upload
  } cases[] = {
      {"refused with a reason", "POST", "/api/vm/script/upload", Reply::json({{"code", 1}, {"msg", "disk full"}}),
       "The KVM refused the script: disk full", {}},
      {"refused as 0.0", "POST", "/api/vm/script/upload",
       Reply::text(R"({"code":0.0})", 200, "application/json"), "The KVM refused the script: no reason", {}},
      {"upload cut short", "POST", "/api/vm/script/upload", Reply::json({{"code", 0}}).cut_short(),
       "The upload to the KVM failed (answer cut short).", {}},
      {"run cut short", "POST", "/api/vm/script/run", Reply::json({{"code", 0}}).cut_short(),
       "The script did not run on the KVM (answer cut short).", {"POST /api/vm/script/run", "DELETE /api/vm/script"}},
      {"run without a log", "POST", "/api/vm/script/run", Reply::json({{"code", 0}, {"data", {{"log", 3}}}}),
       "The script failed on the KVM.", {"POST /api/vm/script/run", "DELETE /api/vm/script"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->set_reply(c.method, c.path, c.reply);
    const auto before = board->server().requests().size();
    auto run = runtime.block_on(kvm->run_script("x.sh", "echo"));
    board->set_reply(c.method, c.path, std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().detail, c.error);
    auto all = order();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before], "POST /api/vm/script/upload");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before) + 1, all.end()), c.after_upload);
  }
}

}  // namespace
