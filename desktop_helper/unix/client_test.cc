// The one-shot client against scripted listeners on a socket in a temporary
// directory: each accepts one connection, records the request frames it gets
// and answers the first with a scripted frame.
#include "desktop_helper/unix/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "desktop_helper/unix/scripted_service_test_support.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_base::short_names;
using quillory_desktop_helper::testing::listen_at;
using quillory_desktop_helper::testing::ScriptedService;

namespace {

const std::string kMachine =
    R"({"r":"machine","public_key":"ab12","enrolled":true,"server":"https://a","user":"u","hosting":true,)"
    R"("host":false,"tunnels":2,"tunnels_online":true})";

TEST(ClientMachineInfo, ReturnsTheMachineReplyMembers) {
  ScriptedService service(kMachine);
  auto info = client::machine_info(service.path());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(service.requests(), std::vector<std::string>{R"({"op":"machine_info"})"});
  EXPECT_EQ(info->public_key, "ab12");
  EXPECT_TRUE(info->enrolled);
  EXPECT_EQ(info->server, "https://a");
  EXPECT_EQ(info->user, "u");
  EXPECT_TRUE(info->hosting);
  EXPECT_FALSE(info->host);
  EXPECT_EQ(info->tunnels, 2u);
  EXPECT_TRUE(info->tunnels_online);
}

TEST(ClientMachineInfo, AnyOtherReplyIsAnUnexpectedAnswer) {
  for (const char* reply : {R"({"r":"ok"})", R"({"r":"state","output":0,"build_gen":1,"encode_us":0,"alive":true})",
                            R"({"r":"machine_key","secret":"00"})"}) {
    ScriptedService service(reply);
    auto info = client::machine_info(service.path());
    ASSERT_FALSE(info) << reply;
    EXPECT_EQ(info.error().kind(), unix::ErrorKind::Other);
    EXPECT_EQ(info.error().message(), "unexpected service answer");
  }
}

TEST(ClientErrors, OtherUserIsRecognisedWithTheCallersUid) {
  ScriptedService service(R"({"r":"err","msg":"other_user"})");
  auto info = client::machine_info(service.path());
  ASSERT_FALSE(info);
  EXPECT_TRUE(unix::is_other_user(info.error()));
  EXPECT_EQ(info.error().kind(), unix::ErrorKind::PermissionDenied);
  ASSERT_TRUE(info.error().wrapped_other_user());
  EXPECT_EQ(info.error().wrapped_other_user()->uid, ::getuid());
  EXPECT_EQ(info.error().message(), "uid " + std::to_string(::getuid()) + " is not the user of the screen");
}

// The service refuses another user's connection at once and closes it
// without reading: the request then cannot be written, and the answer
// waiting on the socket is still what the client reports.
TEST(ClientErrors, ARefusalSentBeforeTheRequestWasReadIsStillHeard) {
  quillory_testing::TempDir dir;
  const fs::path path = dir.path() / "refusing.sock";
  auto listener = listen_at(path);
  ASSERT_TRUE(listener);
  auto refused = std::async(std::launch::async, [&] {
    unix::Stream conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return unix::send_text(conn, R"({"r":"err","msg":"other_user"})").has_value();
  });
  auto stream = unix::connect(path);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(refused.get());  // answered and closed before the client wrote anything
  auto reply = client::ask(*stream, protocol::Request{protocol::MachineInfo{}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(unix::is_other_user(reply.error())) << reply.error().message();
}

TEST(ClientErrors, AnyOtherErrKeepsTheServicesWords) {
  ScriptedService service(R"({"r":"err","msg":"the computer is not enrolled"})");
  auto r = client::set_tunnels({{"123e4567-e89b-12d3-a456-426614174000", "::1", 443, true}}, service.path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(unix::is_other_user(r.error()));
  EXPECT_EQ(r.error().kind(), unix::ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "the computer is not enrolled");
  EXPECT_EQ(service.requests(),
            std::vector<std::string>{
                R"({"op":"tunnel_targets","targets":[{"id":"123e4567-e89b-12d3-a456-426614174000","host":"::1","port":443,"tls":true}]})"});
  EXPECT_FALSE(unix::is_other_user(unix::IoError::os(EACCES)));
  EXPECT_FALSE(unix::is_other_user(unix::IoError::make(unix::ErrorKind::PermissionDenied, "x")));
}

TEST(ClientChanges, SucceedOnAnyReplyButErrAndSendTheirRequest) {
  struct Case {
    std::function<std::expected<void, unix::IoError>(const fs::path&)> call;
    std::string request;
  };
  const std::vector<Case> cases = {
      {[](const fs::path& p) { return client::enroll("https://a", "qlm_tok", "ann", false, p); },
       R"({"op":"machine_enroll","server":"https://a","token":"qlm_tok","user":"ann","host":false})"},
      {[](const fs::path& p) { return client::set_host(true, p); }, R"({"op":"machine_host","on":true})"},
      {[](const fs::path& p) { return client::unenroll(p); }, R"({"op":"machine_unenroll"})"},
      {[](const fs::path& p) { return client::set_tunnels({}, p); }, R"({"op":"tunnel_targets","targets":[]})"},
  };
  for (const auto& c : cases) {
    for (const std::string& reply :
         {std::string(R"({"r":"ok"})"), kMachine,
          std::string(R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":false})")}) {
      ScriptedService service(reply);
      auto r = c.call(service.path());
      EXPECT_TRUE(r) << c.request << " / " << reply << ": " << (r ? "" : r.error().message());
      EXPECT_EQ(service.requests(), std::vector<std::string>{c.request});
    }
  }
}

TEST(ClientFrames, SizeLimitsBothWays) {
  // A request of exactly 4096 bytes goes out; 4097 fails before anything is written.
  const std::string base =
      protocol::write(protocol::Request{protocol::MachineEnroll{"https://a", "qlm_t", "", true}});
  {
    ScriptedService service(R"({"r":"ok"})");
    EXPECT_TRUE(client::enroll("https://a", "qlm_t", std::string(4096 - base.size(), 'u'), true, service.path()));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size(), 4096u);
  }
  {
    ScriptedService service(R"({"r":"ok"})");
    auto r = client::enroll("https://a", "qlm_t", std::string(4097 - base.size(), 'u'), true, service.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), unix::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "invalid desktop-helper frame size");
    EXPECT_EQ(service.requests(), std::vector<std::string>{});
  }
  // A reply frame of 4096 bytes is read; trailing blanks pass, other bytes do not.
  std::string big = kMachine;
  big.insert(big.find("ab12"), std::string(4096 - kMachine.size(), 'c'));
  ASSERT_EQ(big.size(), 4096u);
  struct Case {
    std::string reply;
    bool ok;
  };
  for (const auto& c : {Case{big, true}, Case{kMachine + " \n", true}, Case{kMachine + " x", false}}) {
    ScriptedService service(c.reply);
    auto info = client::machine_info(service.path());
    EXPECT_EQ(info.has_value(), c.ok) << c.reply.size();
    if (!c.ok) {
      EXPECT_EQ(info.error().kind(), unix::ErrorKind::InvalidData);
    }
  }
}

TEST(ClientConnect, AStaleSocketIsAvailableButRefusesTheCall) {
  quillory_testing::TempDir dir;
  const fs::path path = dir.path() / "desktop.sock";
  EXPECT_FALSE(client::available(path));
  auto missing = client::machine_info(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  { auto gone = listen_at(path); }  // the file stays, nobody listens
  EXPECT_TRUE(client::available(path));
  auto info = client::machine_info(path);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), unix::ErrorKind::Os);
  EXPECT_EQ(info.error().code(), std::errc::connection_refused);
  // Through a symbolic link as well; a dangling one is not there.
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_TRUE(client::available(dir.path() / "link"));
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  EXPECT_FALSE(client::available(dir.path() / "dangling"));
}

// A listener of uid 1000 in a child process: the client must refuse it before
// writing anything. The child reports how many bytes it received.
TEST(ClientConnect, ASocketOfAnotherUserIsRefusedBeforeAnyWrite) {
  quillory_testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path path = dir.path() / "desktop.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
    unix::Stream l = listen_at(path);
    if (!l) ::_exit(3);
    char ok = 'r';
    (void)::write(ready[1], &ok, 1);
    unix::Stream conn(::accept(l.get(), nullptr, nullptr));
    char buf[64];
    std::uint8_t total = 0;
    for (ssize_t n; (n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0;) total = static_cast<std::uint8_t>(total + n);
    (void)::write(ready[1], &total, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char first = 0;
  ASSERT_EQ(::read(ready[0], &first, 1), 1);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 1000u);
  auto r = client::set_host(true, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), unix::ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message(), "the desktop service socket does not belong to root");
  std::uint8_t received = 255;
  EXPECT_EQ(::read(ready[0], &received, 1), 1);
  EXPECT_EQ(received, 0);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
