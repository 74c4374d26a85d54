// The lease protocol over a socket pair: the test is the app (and, being the
// socket's peer, the client the lease serves), a thread runs daemon::lease
// with a scripted seat. Time-outs here are the kernel's socket time-outs, so
// the keep-alive tests wait in real time, against a lease time-out of a few
// seconds given for the test.
#include "desktop_helper/unix/daemon.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "desktop_helper/unix/hex.h"
#include "testing/temp_dir.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace daemon_ = quillory_desktop_helper::unix::daemon;
using namespace std::chrono_literals;

namespace {

// The lease time-out of the keep-alive tests, and the pause between two
// `state` requests that stays well inside it (the app's pace is 4 s of 15 s).
constexpr std::chrono::milliseconds kShortLease{3000};
constexpr std::chrono::milliseconds kInsideTheLease{800};

struct Lease {
  quillory_testing::TempDir tmp;
  std::shared_ptr<unix::Machine> machine;
  unix::Stream app, service;
  const std::uint32_t uid = ::getuid();
  std::atomic<std::uint32_t> seat{uid};
  std::future<std::expected<void, unix::IoError>> done;

  explicit Lease(std::optional<std::string> adopt = std::nullopt,
                 std::chrono::milliseconds timeout = daemon_::kLeaseTimeout) {
    machine = *unix::Machine::open(tmp.path());
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    app = unix::Stream(fds[0]);
    service = unix::Stream(fds[1]);
    done = std::async(std::launch::async, [this, adopt, timeout]() -> std::expected<void, unix::IoError> {
      auto client = unix::AdmittedPeer::of(service, [this]() -> std::optional<std::uint32_t> { return seat.load(); });
      if (!client) return std::unexpected(client.error());
      return daemon_::lease(service, *machine, adopt, *client, unix::SeatHold{}, timeout);
    });
  }
  ~Lease() {
    app.reset();  // a lease still running ends on the hang-up
    if (done.valid()) done.wait();
  }

  protocol::Reply reply() {
    auto r = unix::recv<protocol::Reply>(app, 20s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : protocol::Reply{protocol::Ok{}};
  }
  void request(const protocol::Request& r) { ASSERT_TRUE(unix::send(app, r)); }
  std::string key() {
    auto r = reply();
    auto* k = std::get_if<protocol::MachineKey>(&r);
    EXPECT_NE(k, nullptr);
    return k ? k->secret : "";
  }
};

TEST(DaemonLease, AnswersTheSecretAndCountsTheLeaseUntilItEnds) {
  Lease l;
  EXPECT_EQ(l.key(), unix::hex(l.machine->secret().span()));
  EXPECT_EQ(l.machine->leases(), 1u);
  l.request(protocol::State{});
  EXPECT_EQ(l.reply(), protocol::Reply{protocol::Ok{}});
  l.request(protocol::MachineInfo{});  // any other request ends the lease quietly
  auto result = l.done.get();
  EXPECT_TRUE(result);
  EXPECT_EQ(l.machine->leases(), 0u);
  char byte;
  EXPECT_EQ(::recv(l.app.get(), &byte, 1, MSG_DONTWAIT), -1);  // and got no reply
}

TEST(DaemonLease, AdoptsAnOfferedKeyAndIgnoresABadOne) {
  std::string offered;
  for (int i = 0; i < 32; ++i) offered += "AB";
  {
    Lease l(offered);
    std::string lower;
    for (int i = 0; i < 32; ++i) lower += "ab";
    EXPECT_EQ(l.key(), lower);
    EXPECT_EQ(unix::hex(l.machine->secret().span()), lower);
  }
  Lease bad(std::string(63, 'a'));
  EXPECT_EQ(bad.key(), unix::hex(bad.machine->secret().span()));
  // A fresh random key, not one read from the 63 digits: it does not begin
  // with their bytes (a chance of one in 2^32).
  EXPECT_FALSE(unix::hex(bad.machine->secret().span()).starts_with("aaaaaaaa"));
}

TEST(DaemonLease, ASeatChangeAnswersOtherUserAndEndsIt) {
  Lease l;
  l.key();
  l.request(protocol::State{});
  EXPECT_EQ(l.reply(), protocol::Reply{protocol::Ok{}});
  l.seat = l.uid + 1;
  l.request(protocol::State{});
  EXPECT_EQ(l.reply(), protocol::Reply{protocol::Err{"other_user"}});
  auto result = l.done.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(unix::is_other_user(result.error()));
  EXPECT_EQ(result.error().message(), fmt::format("uid {} is not the user of the screen", l.uid));
  EXPECT_EQ(l.machine->leases(), 0u);
}

TEST(DaemonLease, HangUpAndBadFramesEndItWithTheirError) {
  {
    Lease l;
    l.key();
    l.app.reset();
    auto result = l.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), unix::ErrorKind::UnexpectedEof);
    EXPECT_EQ(l.machine->leases(), 0u);
  }
  Lease l;
  l.key();
  ASSERT_TRUE(unix::send_text(l.app, R"({"op":"State"})"));
  auto result = l.done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), unix::ErrorKind::InvalidData);
  EXPECT_EQ(l.machine->leases(), 0u);
}

TEST(DaemonLease, LogsNeitherTheSecretNorTheToken) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  quillory_base::log::add_sink(sink);
  {
    Lease l;
    ASSERT_TRUE(l.machine->enroll("https://a", "qlm_sekrit", "u", true));
    const std::string secret = l.key();
    l.request(protocol::CaptureStop{});
    ASSERT_TRUE(l.done.get());
    bool saw_start = false, saw_end = false;
    const std::string start = fmt::format("service: a lease of the machine identity uid={} leases=1", l.uid);
    const std::string end = fmt::format("service: a lease ended uid={} leases=0", l.uid);
    for (const auto& line : sink->last_formatted()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
      saw_start |= line.find(start) != std::string::npos;
      saw_end |= line.find(end) != std::string::npos;
    }
    EXPECT_TRUE(saw_start);
    EXPECT_TRUE(saw_end);
  }
}

// Requests inside the time-out keep it for longer than the time-out.
TEST(DaemonLease, StateWellInsideTheTimeOutKeepsIt) {
  Lease l(std::nullopt, kShortLease);
  l.key();
  for (auto kept = 0ms; kept <= kShortLease; kept += kInsideTheLease) {
    std::this_thread::sleep_for(kInsideTheLease);
    l.request(protocol::State{});
    EXPECT_EQ(l.reply(), protocol::Reply{protocol::Ok{}});
    EXPECT_EQ(l.machine->leases(), 1u);
  }
}

TEST(DaemonLease, SilenceForTheTimeOutLosesIt) {
  Lease l(std::nullopt, kShortLease);
  l.key();
  ASSERT_EQ(l.done.wait_for(10 * kShortLease), std::future_status::ready);  // a bound against a hang
  auto result = l.done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), std::errc::resource_unavailable_try_again);
  EXPECT_EQ(l.machine->leases(), 0u);
  l.request(protocol::State{});  // too late: nobody answers
  char byte;
  EXPECT_EQ(::recv(l.app.get(), &byte, 1, MSG_DONTWAIT), -1);
}

}  // namespace
