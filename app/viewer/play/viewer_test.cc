// The web-canvas relay with real sockets: datagrams sent to its UDP port and
// pages played by a Beast WebSocket client, all on loopback inside the test's
// own network namespace; a forked child that became another user plays
// another local user; a second namespace on a veth pair plays another
// machine.
#include "app/viewer/play/viewer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/shell/gtk/assets.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/gateways/router_netns.h"
#include "testing/log_capture.h"
#include "testing/other_user.h"
#include "testing/procfs.h"
#include "testing/require.h"
#include "testing/sanitizer.h"

namespace quillory::play::viewer {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using quillory_testing::eventually;

// Collects the relay's log lines.
// This module's log messages; everything since the first call.
std::shared_ptr<quillory_testing::LogCapture> capture_logs() {
  auto logs = quillory_testing::capture_logs("quillory::play::viewer");
  return logs;
}

std::string origin() { return std::string(shell::assets::kOrigin); }

// One page: a WebSocket client on its own I/O context, used from the test thread.
class Page {
 public:
  // Connects and upgrades; the HTTP status of a refusal, or 101.
  unsigned open(std::uint16_t port, const std::string& path, std::optional<std::string> from) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(beast::websocket::stream_base::decorator([from](beast::websocket::request_type& r) {
      if (from) r.set(beast::http::field::origin, *from);
    }));
    beast::websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1", path, ec);
    return res.result_int();
  }
  // The next message; nullopt when the connection ended.
  std::optional<std::string> read() {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    EXPECT_TRUE(ws_.got_binary());
    return beast::buffers_to_string(b.data());
  }
  beast::websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_{io_};
};

// A UDP sender on 127.0.0.1, bound before the relays that hear it, as the
// play's forwarding socket is.
class Source {
 public:
  Source() { socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Where send() sends: a relay's UDP port.
  void aim(std::uint16_t port) { to_ = port; }
  void send(const std::string& bytes) { send_to(to_, bytes); }
  void send_to(std::uint16_t port, const std::string& bytes) {
    socket_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

 private:
  asio::io_context io_;
  udp::socket socket_{io_, udp::v4()};
  std::uint16_t to_ = 0;
};

std::string numbered(std::uint32_t n, std::size_t size) {
  std::string s(size, 'x');
  std::memcpy(s.data(), &n, sizeof n);
  return s;
}
std::uint32_t number_of(const std::string& s) {
  std::uint32_t n = 0;
  std::memcpy(&n, s.data(), sizeof n);
  return n;
}

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    set = std::make_unique<Viewer>(runtime.executor());
    auto v = relay(set->tasks, token, src.port());
    ASSERT_TRUE(v) << v.error();
    video = std::move(*v);
    set->video = video.sender;
    src.aim(video.udp_port);
  }
  // A page admitted on the video relay.
  std::unique_ptr<Page> page() {
    auto p = std::make_unique<Page>();
    EXPECT_EQ(p->open(video.ws_port, "/" + token, origin()), 101u);
    return p;
  }
  std::size_t pages() const { return set->video.receiver_count(); }

  rt::Runtime runtime{{.worker_threads = 2}};
  const std::string token = new_token();
  Source src;  // the play's sender, aimed at the video relay
  std::unique_ptr<Viewer> set;
  Relay video;
};

TEST(RelayToken, IsSixteenRandomBytesInUrlSafeBase64) {
  const std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST_F(RelayTest, DatagramsArriveAtEveryPageByteExactOneMessageEach) {
  auto first = page();
  auto second = page();
  const std::string big = numbered(7, 1200);
  src.send(big);
  src.send("");
  for (Page* p : {first.get(), second.get()}) {
    EXPECT_EQ(p->read(), big);
    EXPECT_EQ(p->read(), "");
  }
}

// A relay with a page filter: each page's messages are what its own filter
// made (numbered per page, from 1 at its connection), datagrams the filter
// gives nothing for are left out, and the channel keeps the datagrams as sent.
TEST_F(RelayTest, APageFilterMakesEachPagesMessagesWithStateOfItsOwn) {
  auto made = std::make_shared<std::atomic<int>>(0);
  PageFilter filter = [made]() -> PageMessage {
    made->fetch_add(1);
    return [n = std::make_shared<int>(0)](std::span<const std::uint8_t> d) -> std::optional<std::vector<std::uint8_t>> {
      if (d.size() == 4 && std::memcmp(d.data(), "skip", 4) == 0) return std::nullopt;
      std::string m = std::to_string(++*n) + ":" + std::string(d.begin(), d.end());
      return std::vector<std::uint8_t>(m.begin(), m.end());
    };
  };
  auto audio = relay(set->tasks, token, src.port(), filter);
  ASSERT_TRUE(audio) << audio.error();
  auto open = [&] {
    auto p = std::make_unique<Page>();
    EXPECT_EQ(p->open(audio->ws_port, "/" + token, origin()), 101u);
    return p;
  };
  auto raw = audio->sender.subscribe();
  auto first = open();
  src.aim(audio->udp_port);
  src.send("a");
  EXPECT_EQ(first->read(), "1:a");
  auto second = open();  // subscribed once its upgrade is answered
  src.send("skip");
  src.send("b");
  EXPECT_EQ(first->read(), "2:b");
  EXPECT_EQ(second->read(), "1:b");
  EXPECT_EQ(made->load(), 2);
  const auto as_string = [](const Datagram& d) { return std::string(d->begin(), d->end()); };
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    auto next = raw.try_recv();
    ASSERT_TRUE(next && *next) << i;
    kept.push_back(as_string(**next));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "skip", "b"}));
}

// Another local sender is not heard, neither before the play's own first
// datagram nor in between nor afterwards.
TEST_F(RelayTest, OnlyThePlaysOwnSenderIsHeardWhoeverSendsFirst) {
  auto p = page();
  Source intruder;
  intruder.aim(video.udp_port);
  intruder.send("forged first");
  src.send("one");
  EXPECT_EQ(p->read(), "one");
  intruder.send("forged");
  src.send("two");
  intruder.send("forged again");
  src.send("three");
  EXPECT_EQ(p->read(), "two");
  EXPECT_EQ(p->read(), "three");
}

// Sends `datagrams` from a fresh socket on 127.0.0.1 to the port: what
// another local user can do once the port shows in /proc/net/udp.
std::string send_datagrams(std::uint16_t port, const std::vector<std::string>& datagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(d.size()))
      ++sent;
  }
  ::close(fd);
  return "sent " + std::to_string(sent);
}

// Another local user who sends before the play's first datagram, and keeps
// sending, gets nothing into the play's pages; the play's own datagrams all
// arrive.
TEST_F(RelayTest, AnotherUsersDatagramsNeverReachThePages) {
  QUILLORY_REQUIRE(::geteuid() == 0, "becoming another user needs root");
  auto p = page();
  const std::vector<std::string> forged{"forged 1", "forged 2", "forged 3", "forged 4", "forged 5"};
  const std::uint16_t port = video.udp_port;
  ASSERT_EQ(quillory_testing::run_as(quillory_testing::kOtherUser, [&] { return send_datagrams(port, forged); }),
            "sent 5");
  src.send("real 1");
  EXPECT_EQ(p->read(), "real 1");
  ASSERT_EQ(quillory_testing::run_as(quillory_testing::kOtherUser, [&] { return send_datagrams(port, forged); }),
            "sent 5");
  src.send("real 2");
  EXPECT_EQ(p->read(), "real 2");
}

// Bytes waiting in the kernel queue of the UDP socket bound to 127.0.0.1:port
// (/proc/net/udp); none when no such socket exists.
std::optional<unsigned long> udp_queued(std::uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  for (const auto& s : quillory_testing::udp_sockets()) {
    if (s.local == want) return s.queued;
  }
  return std::nullopt;
}

TEST_F(RelayTest, WithoutPagesDatagramsAreTakenAndDroppedAndThePumpGoesOn) {
  for (int i = 0; i < 3; ++i) src.send(std::string(1000, 'a'));
  EXPECT_TRUE(eventually([&] { return udp_queued(video.udp_port) == 0ul; }));  // the pump took them
  auto p = page();
  src.send("after");
  for (;;) {  // one taken just before the page's accept may still reach it
    auto m = p->read();
    ASSERT_TRUE(m);
    if (*m == "after") break;
  }
}

TEST_F(RelayTest, LatePageGetsNothingOlder) {
  auto early = page();
  src.send("old");
  EXPECT_EQ(early->read(), "old");  // the pump has handed it on
  auto late = page();
  src.send("new");
  EXPECT_EQ(late->read(), "new");
  EXPECT_EQ(early->read(), "new");
}

TEST_F(RelayTest, TextPingAndPongFromThePageAreIgnoredAndItsCloseEndsIt) {
  auto p = page();
  ASSERT_EQ(pages(), 1u);
  p->ws().text(true);
  p->ws().write(asio::buffer(std::string("hello")));
  p->ws().ping("x");
  p->ws().pong("y");
  p->ws().binary(true);
  p->ws().write(asio::buffer(std::string("\x01\x02")));
  src.send("still here");
  EXPECT_EQ(p->read(), "still here");
  p->ws().close(beast::websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return pages() == 0; }));
}

TEST_F(RelayTest, PageFarBehindIsWarnedWithTheCountAndGoesOnWithTheOldestKept) {
  auto slow = page();    // does not read until the end
  auto pacer = page();   // reads everything: shows the pump has taken each datagram
  // Large enough that the slow page's socket buffers fill long before the
  // relay's channel does, so its backlog outgrows the channel.
  constexpr std::size_t kSize = 8000;
  constexpr std::uint32_t kCount = 14000;
  constexpr std::uint32_t kBurst = 8;
  for (std::uint32_t n = 0; n < kCount; n += kBurst) {
    for (std::uint32_t i = n; i < n + kBurst; ++i) src.send(numbered(i, kSize));
    for (std::uint32_t i = n; i < n + kBurst; ++i) ASSERT_EQ(number_of(pacer->read().value_or("\xff\xff\xff\xff")), i);
  }
  std::uint32_t expect = 0, gaps = 0, lost = 0;
  while (expect < kCount) {
    auto m = slow->read();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), kSize);
    const std::uint32_t got = number_of(*m);
    ASSERT_GE(got, expect);
    if (got != expect) {
      ++gaps;
      lost = got - expect;
    }
    expect = got + 1;
  }
  ASSERT_EQ(gaps, 1u);
  EXPECT_GT(lost, 0u);
  EXPECT_GE(kCount - lost, kChannelCapacity);  // the whole channel's worth was kept
  const std::string warning = "viewer ws lagged — dropped " + std::to_string(lost) + " datagrams";
  EXPECT_TRUE(eventually([&] {
    const auto lines = capture_logs()->lines();
    return std::find(lines.begin(), lines.end(), warning) != lines.end();
  })) << warning;
}

struct Refusal {
  const char* name;
  std::string path;
  std::optional<std::string> from;
};

TEST_F(RelayTest, WrongOrMissingTokenAndForeignOriginAreRefusedBeforeTheUpgrade) {
  const std::vector<Refusal> cases{
      {"missing token", "/", origin()},
      {"wrong token", "/" + new_token(), origin()},
      {"token with a suffix", "/" + token + "x", origin()},
      {"token in a query", "/?" + token, origin()},
      {"foreign origin", "/" + token, "https://example.com"},
      {"no origin", "/" + token, std::nullopt},
      {"origin of another scheme", "/" + token, "http://localhost"},
  };
  for (const auto& c : cases) {
    Page p;
    EXPECT_EQ(p.open(video.ws_port, c.path, c.from), 403u) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return pages() == 0; }));  // no refused page stays subscribed
}

TEST_F(RelayTest, DroppingTheSetClosesBothPortsAndEndsEveryPage) {
  auto a = set->tasks.size();
  EXPECT_EQ(a, 2u);
  auto audio = relay(set->tasks, token, src.port());
  ASSERT_TRUE(audio) << audio.error();
  set->audio = audio->sender;
  auto vp = page();
  Page ap;
  ASSERT_EQ(ap.open(audio->ws_port, "/" + token, origin()), 101u);
  audio->sender = DatagramSender();
  video.sender = DatagramSender();
  set.reset();
  EXPECT_EQ(vp->read(), std::nullopt);
  EXPECT_EQ(ap.read(), std::nullopt);
  for (std::uint16_t port : {video.ws_port, audio->ws_port}) {
    EXPECT_TRUE(eventually([&] {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      return ec == asio::error::connection_refused;
    })) << port;
  }
  for (std::uint16_t port : {video.udp_port, audio->udp_port}) {
    EXPECT_TRUE(eventually([&] { return !udp_queued(port).has_value(); })) << port;  // no socket holds it
  }
}

// Whether the peer has closed `s`: a read that would not block finds the end
// of the stream.
bool closed_by_peer(tcp::socket& s) {
  char b = 0;
  const ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

// The highest descriptor this process has open.
int highest_open_fd() {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  return highest;
}

// This process's soft descriptor limit set to `soft` while it lives.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit saved_{};
};

// Descriptors of /dev/null opened until `n` are open or opening fails;
// closed when dropped.
class OpenFiles {
 public:
  explicit OpenFiles(std::size_t n = SIZE_MAX) {
    while (fds_.size() < n) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~OpenFiles() {
    for (int fd : fds_) ::close(fd);
  }
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  std::size_t size() const { return fds_.size(); }
  int error() const { return error_; }  // of the open that failed; 0 when none did
  // Closes the `n` opened last: the highest numbers of those taken.
  void close_last(std::size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  std::vector<int> fds_;
  int error_ = 0;
};

// Takes every descriptor this process may still open, under a soft limit a
// little above the ones open now; gives them back (and the limit) when dropped.
class DescriptorHog {
 public:
  bool exhausted() const { return files_.error() == EMFILE; }

 private:
  SoftLimit limit_{static_cast<rlim_t>(highest_open_fd()) + 64};
  OpenFiles files_;
};

// A local client that holds connections until this process has no
// descriptor left to accept with: the relay pauses, then serves again.
TEST_F(RelayTest, RunningOutOfDescriptorsPausesAcceptingAndThePortServesOnceTheyAreBack) {
  // The sanitizer build's type checks read memory through a pipe of their
  // own, and with no descriptor free they take every new type for a fault.
  if (quillory_testing::kAddressSanitized) GTEST_SKIP() << "needs free descriptors in a sanitizer build";
  asio::io_context io;
  std::vector<tcp::socket> waiting;  // made before the descriptors run out, connected after
  for (int i = 0; i < 3; ++i) waiting.emplace_back(io).open(tcp::v4());
  {
    DescriptorHog hog;
    ASSERT_TRUE(hog.exhausted());
    for (auto& s : waiting) s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), video.ws_port));
    const std::string paused = "viewer ws: accept failed, retrying error=Too many open files";
    EXPECT_TRUE(eventually([&] {
      const auto lines = capture_logs()->lines();
      return std::find(lines.begin(), lines.end(), paused) != lines.end();
    }));
  }
  auto p = page();
  src.send("served");
  EXPECT_EQ(p->read(), "served");
}

// Connections that never upgrade are closed after the upgrade limit; a page
// that upgraded in time is not.
TEST(RelayUpgrade, AConnectionThatDoesNotUpgradeInTimeIsClosedAndAnUpgradedPageStays) {
  rt::Runtime runtime{{.worker_threads = 2}};
  rt::ManualClock clock;
  const std::string token = new_token();
  Source src;
  Viewer set(runtime.executor());
  auto video = relay_on(clock, set.tasks, token, src.port());
  ASSERT_TRUE(video) << video.error();
  set.video = video->sender;
  src.aim(video->udp_port);
  Page page;
  ASSERT_EQ(page.open(video->ws_port, "/" + token, origin()), 101u);
  // The page's limit went with its upgrade.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), video->ws_port));
  ASSERT_TRUE(clock.wait_for_timers(1));  // the idle connection's upgrade limit
  EXPECT_FALSE(closed_by_peer(idle));
  clock.advance(kUpgradeLimit);
  EXPECT_TRUE(eventually([&] { return closed_by_peer(idle); }));
  src.send("still here");
  EXPECT_EQ(page.read(), "still here");
}

// ---------------------------------------------------------------------------
// What waits for an upgrade: bounded, whoever connects.

// A relay whose upgrade limit runs on a manual clock: a connection closed
// before the clock moves was refused at once.
class TimedRelay : public testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    auto v = relay_on(clock, set.tasks, token, src.port());
    ASSERT_TRUE(v) << v.error();
    video = std::move(*v);
    set.video = video.sender;
    src.aim(video.udp_port);
  }
  // Whether a page is admitted now and gets a datagram sent after.
  bool page_plays(const std::string& datagram) {
    Page p;
    if (p.open(video.ws_port, "/" + token, origin()) != 101u) return false;
    src.send(datagram);
    return p.read() == datagram;
  }
  bool logged(const std::string& line) {
    return eventually([&] {
      const auto lines = capture_logs()->lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  rt::ManualClock clock;
  const std::string token = new_token();
  Source src;
  Viewer set{runtime.executor()};
  Relay video;
};

// Whether the other end closed or reset the connection `fd`.
bool fd_closed_by_peer(int fd) {
  char b = 0;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// As the calling user: opens `n` connections to 127.0.0.1:`port` (each bound
// to the loopback device when `on_lo`), waits until the other end has closed
// them all (or the waiting limit passed) and tells how many it closed.
std::string connect_and_wait(std::uint16_t port, int n, bool on_lo) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  std::string failed;
  for (int i = 0; i < n && failed.empty(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (on_lo && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) failed = "<cannot bind to lo>";
    if (failed.empty() && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      failed = "<connect: " + std::string(std::strerror(errno)) + ">";
    fds.push_back(fd);
  }
  std::size_t closed = 0;
  if (failed.empty()) {
    eventually([&] {
      closed = static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), fd_closed_by_peer));
      return closed == fds.size();
    });
  }
  for (int fd : fds) ::close(fd);
  return failed.empty() ? "closed " + std::to_string(closed) + " of " + std::to_string(n) : failed;
}

// Another local user's idle connections, far more than may wait for an
// upgrade, each plain or bound to the loopback device: every one is closed
// as soon as it is accepted, none holds a place or a descriptor, and the
// play's page still gets in.
TEST_F(TimedRelay, AnotherUsersConnectionsAreClosedAtOnceAndKeepNoPageOut) {
  QUILLORY_REQUIRE(::geteuid() == 0, "becoming another user needs root");
  constexpr int kFlood = 200;
  const std::uint16_t port = video.ws_port;
  for (const bool on_lo : {false, true}) {
    SCOPED_TRACE(on_lo ? "bound to lo" : "plain");
    const std::string seen =
        quillory_testing::run_as(quillory_testing::kOtherUser, [&] { return connect_and_wait(port, kFlood, on_lo); });
    EXPECT_EQ(seen, "closed " + std::to_string(kFlood) + " of " + std::to_string(kFlood));
    EXPECT_EQ(clock.pending_timers(), 0u);  // no upgrade limit runs for any of them
    EXPECT_TRUE(page_plays(on_lo ? "second" : "first"));
  }
  EXPECT_TRUE(logged("viewer ws: refusing connections reason=another user's connection"));
}

// This user's idle connections: kMaxUpgrading wait for their upgrade, the
// ones beyond are closed at once, a page among them too; the upgrade limit
// frees the places and the page gets in.
TEST_F(TimedRelay, ConnectionsBeyondTheCapAreClosedAtOnceUntilTheUpgradeLimitFreesThePlaces) {
  constexpr std::size_t kBeyond = 4;
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kMaxUpgrading + kBeyond; ++i) {
    idle.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), video.ws_port));
  }
  const auto closed = [&] { return std::count_if(idle.begin(), idle.end(), [](tcp::socket& s) {
                              return fd_closed_by_peer(s.native_handle());
                            }); };
  ASSERT_TRUE(eventually([&] {
    return closed() == static_cast<long>(kBeyond) && clock.pending_timers() == kMaxUpgrading;
  })) << closed() << " closed, " << clock.pending_timers() << " waiting";
  for (std::size_t i = 0; i < kMaxUpgrading; ++i) EXPECT_FALSE(fd_closed_by_peer(idle[i].native_handle())) << i;
  EXPECT_TRUE(logged("viewer ws: refusing connections reason=too many connections upgrading"));
  EXPECT_FALSE(page_plays("refused"));
  clock.advance(kUpgradeLimit);
  ASSERT_TRUE(eventually([&] { return closed() == static_cast<long>(idle.size()); }));
  EXPECT_TRUE(page_plays("admitted"));
}

// With fewer than kDescriptorHeadroom descriptors left, a connection is
// closed at once; the process can still open files; with the limit back,
// the page gets in.
TEST_F(TimedRelay, WithFewDescriptorsLeftAConnectionIsClosedAtOnceAndTheProcessKeepsThem) {
  asio::io_context io;
  tcp::socket idle(io);
  idle.open(tcp::v4());  // made before the limit comes down
  {
    SoftLimit low(static_cast<rlim_t>(highest_open_fd()) + kDescriptorHeadroom);
    OpenFiles taken;  // every descriptor below the limit
    ASSERT_EQ(taken.error(), EMFILE);
    taken.close_last(kDescriptorHeadroom / 2);  // half the headroom left, at the top
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), video.ws_port));
    EXPECT_TRUE(eventually([&] { return fd_closed_by_peer(idle.native_handle()); }));
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_TRUE(logged("viewer ws: refusing connections reason=descriptors running low"));
    const OpenFiles files(kDescriptorHeadroom / 4);
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kDescriptorHeadroom / 4)) << std::strerror(files.error());
  }
  EXPECT_TRUE(page_plays("admitted"));
}

// ---------------------------------------------------------------------------
// From another machine: a second namespace wired to this one by a veth pair.

constexpr const char kHere[] = "10.77.40.1";
constexpr const char kThere[] = "10.77.40.2";

std::expected<std::string, std::string> run(const std::vector<std::string>& argv) {
  return quillory_testing::gateways::run_command(argv);
}

// Runs `fn` on a thread inside network namespace `ns`; its sockets live there.
template <class Fn>
auto in_namespace(const std::string& ns, Fn fn) {
  decltype(fn()) out{};
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
    out = fn();
  });
  t.join();
  return out;
}

// What another machine sees of a port on this one.
struct Seen {
  bool tcp_refused = false;
  bool udp_refused = false;
};

Seen probe(std::uint16_t tcp_port, std::uint16_t udp_port) {
  Seen seen;
  asio::io_context io;
  boost::system::error_code ec;
  tcp::socket t(io);
  t.connect(tcp::endpoint(asio::ip::make_address(kHere), tcp_port), ec);
  seen.tcp_refused = ec == asio::error::connection_refused;
  udp::socket u(io);
  u.connect(udp::endpoint(asio::ip::make_address(kHere), udp_port));
  u.non_blocking(true);
  // The port-unreachable answer to a send fails a later call on the socket.
  char b[8];
  for (int i = 0; i < 400 && !seen.udp_refused; ++i) {
    u.send(asio::buffer("x", 1), 0, ec);
    if (ec != asio::error::connection_refused) u.receive(asio::buffer(b), 0, ec);
    seen.udp_refused = ec == asio::error::connection_refused;
    if (!seen.udp_refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

TEST_F(RelayTest, NeitherPortCanBeReachedFromAnotherMachine) {
  const std::string ns = "qrelay-" + std::to_string(::getpid());
  ASSERT_TRUE(run({"ip", "netns", "add", ns})) << "ip netns add";
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      (void)run({"ip", "link", "del", "qrel0"});
      (void)run({"ip", "netns", "del", ns});
    }
  } cleanup{ns};
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qrel0", "type", "veth", "peer", "name", "qrel1", "netns", ns},
           {"ip", "addr", "add", std::string(kHere) + "/24", "dev", "qrel0"},
           {"ip", "link", "set", "qrel0", "up"},
           {"ip", "-n", ns, "link", "set", "lo", "up"},
           {"ip", "-n", ns, "addr", "add", std::string(kThere) + "/24", "dev", "qrel1"},
           {"ip", "-n", ns, "link", "set", "qrel1", "up"},
       }) {
    auto r = run(step);
    ASSERT_TRUE(r) << r.error();
  }
  // The check is worth something only if the other machine does reach a
  // service of this one listening on every address.
  asio::io_context io;
  tcp::acceptor open_tcp(io, tcp::endpoint(tcp::v4(), 0));
  udp::socket open_udp(io, udp::endpoint(udp::v4(), 0));
  const std::uint16_t tcp_port = open_tcp.local_endpoint().port(), udp_port = open_udp.local_endpoint().port();
  const bool reached = in_namespace(ns, [&] {
    asio::io_context cio;
    boost::system::error_code ec;
    tcp::socket t(cio);
    for (int i = 0; i < 100; ++i) {  // until the veth link is up
      t.connect(tcp::endpoint(asio::ip::make_address(kHere), tcp_port), ec);
      if (!ec) break;
      t.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    udp::socket u(cio);
    u.open(udp::v4());
    u.send_to(asio::buffer("reach", 5), udp::endpoint(asio::ip::make_address(kHere), udp_port));
    return !ec;
  });
  ASSERT_TRUE(reached);
  char buf[8];
  EXPECT_EQ(open_udp.receive(asio::buffer(buf)), 5u);

  // A page listens, so a datagram from outside would show up there.
  auto p = page();
  const Seen seen = in_namespace(ns, [&] { return probe(video.ws_port, video.udp_port); });
  EXPECT_TRUE(seen.tcp_refused);
  EXPECT_TRUE(seen.udp_refused);
  src.send("local");
  EXPECT_EQ(p->read(), "local");  // the first thing the page got: nothing came from outside
}

}  // namespace
}  // namespace quillory::play::viewer
