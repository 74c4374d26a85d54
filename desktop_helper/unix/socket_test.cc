#include "desktop_helper/unix/socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "desktop_helper/unix/hex.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
using namespace std::chrono_literals;

namespace {

struct Pair {
  unix::Stream a, b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {unix::Stream(fds[0]), unix::Stream(fds[1])};
}

void write_raw(const unix::Stream& s, std::uint32_t length, std::string_view body) {
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &length, 4);
  frame.append(body);
  ASSERT_EQ(::write(s.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

std::size_t pending(const unix::Stream& s) {
  char buf[8192];
  const ssize_t n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// A lease request whose JSON is exactly `size` bytes.
protocol::Request request_of_size(std::size_t size) {
  const std::size_t base = protocol::write(protocol::Request{protocol::MachineLease{std::string()}}).size();
  return protocol::MachineLease{std::string(size - base, 'a')};
}

TEST(Frame, ExactlyMaxBytesIsWrittenAndRead) {
  auto p = socket_pair();
  const auto req = request_of_size(4096);
  ASSERT_EQ(protocol::write(req).size(), 4096u);
  ASSERT_TRUE(unix::send(p.a, req));
  auto got = unix::recv<protocol::Request>(p.b, 1s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, req);
}

TEST(Frame, OverMaxIsRefusedBeforeWriting) {
  auto p = socket_pair();
  auto r = unix::send(p.a, request_of_size(4097));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), unix::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "invalid desktop-helper frame size");
  EXPECT_EQ(pending(p.b), 0u);
  EXPECT_FALSE(unix::send_text(p.a, ""));
  EXPECT_EQ(pending(p.b), 0u);
}

TEST(Frame, WrittenInHostOrderWithTheCompactJson) {
  auto p = socket_pair();
  ASSERT_TRUE(unix::send(p.a, protocol::Request{protocol::MachineHost{true}}));
  const std::string json = R"({"op":"machine_host","on":true})";
  char buf[64];
  ASSERT_EQ(::recv(p.b.get(), buf, sizeof buf, 0), static_cast<ssize_t>(4 + json.size()));
  std::uint32_t length;
  std::memcpy(&length, buf, 4);
  EXPECT_EQ(length, json.size());
  EXPECT_EQ(std::string(buf + 4, json.size()), json);
}

TEST(Frame, ReadFailures) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::string body;
    bool close_after;
    unix::ErrorKind kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"length 0", 0, "", false, unix::ErrorKind::InvalidData, "invalid desktop-helper frame size"},
      {"length 4097", 4097, std::string(4097, ' '), false, unix::ErrorKind::InvalidData,
       "invalid desktop-helper frame size"},
      {"body cut short", 20, R"({"r":"ok"})", true, unix::ErrorKind::UnexpectedEof, ""},
      {"json cut short", 10, R"({"r":"ok",)", false, unix::ErrorKind::UnexpectedEof, "EOF while parsing"},
      {"second object", 20, R"({"r":"ok"}{"r":"ok"})", false, unix::ErrorKind::InvalidData, "trailing characters"},
      {"a NUL, then a second object", 21, std::string(R"({"r":"ok"})") + '\0' + R"({"r":"ok"})", false,
       unix::ErrorKind::InvalidData, "trailing characters"},
      {"unknown tag", 13, R"({"r":"fine"} )", false, unix::ErrorKind::InvalidData, "unknown variant `fine`"},
      {"not json", 3, "abc", false, unix::ErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    auto p = socket_pair();
    write_raw(p.a, c.length, c.body);
    if (c.close_after) p.a.reset();
    auto got = unix::recv<protocol::Reply>(p.b, 1s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << c.name << ": " << got.error().message();
  }
}

TEST(Frame, TrailingWhiteSpaceInsideTheFrameIsAccepted) {
  auto p = socket_pair();
  write_raw(p.a, 12, "{\"r\":\"ok\"}\r\n");
  auto got = unix::recv<protocol::Reply>(p.b, 1s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, protocol::Reply{protocol::Ok{}});
}

TEST(Frame, SilenceGivesTheTimeOutErrorAndAClosedPeerEpipe) {
  auto p = socket_pair();
  auto got = unix::recv<protocol::Reply>(p.b, 50ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), unix::ErrorKind::Os);
  EXPECT_EQ(got.error().code(), std::errc::resource_unavailable_try_again);
  p.b.reset();
  auto w = unix::send(p.a, protocol::Request{protocol::State{}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), std::errc::broken_pipe);
}

TEST(Frame, CloseBeforeAnyByteIsUnexpectedEof) {
  auto p = socket_pair();
  p.a.reset();
  auto got = unix::recv<protocol::Request>(p.b, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), unix::ErrorKind::UnexpectedEof);
}

TEST(Hex, BytesToLowerCaseAndBack) {
  EXPECT_EQ(unix::hex({}), "");
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(unix::hex(bytes), "000aff10");
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "0A";
  auto key = unix::from_hex(" \t" + digits + "\n");
  ASSERT_TRUE(key);
  std::string lower;
  for (int i = 0; i < 32; ++i) lower += "0a";
  EXPECT_EQ(unix::hex(key->span()), lower);
  EXPECT_FALSE(unix::from_hex(std::string(63, 'a')));
  EXPECT_FALSE(unix::from_hex(std::string(65, 'a')));
  EXPECT_FALSE(unix::from_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(unix::from_hex(std::string(32, 'a') + " " + std::string(31, 'a')));
}

}  // namespace
