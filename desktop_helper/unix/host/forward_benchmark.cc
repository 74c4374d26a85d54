// The unattended host's forwarder rate: 1200-byte RTP packets sent to the
// video intake, through the intake thread, the history, the session frame,
// the session's seal and its send towards a loopback sink, against a plain
// loop that receives each datagram on a loopback socket and sends it on
// (recv and sendto, one thread), in the same run.
// Ends with: ratio host_forward_packets <relay loop time / forwarder time>.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/crypto/identity.h"
#include "desktop_helper/unix/host/backend.h"
#include "desktop_helper/unix/host/forward.h"
#include "testing/bench/ratio.h"

namespace {

namespace rt = quillory_base::rt;
namespace connection = quillory_core::connection;
namespace crypto = quillory_core::crypto;
namespace host = quillory_desktop_helper::unix::host;
namespace forward = host::forward;
using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1200;
constexpr int kBatch = 64;

Endpoint loopback(std::uint16_t port = 0) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

Bytes rtp(std::uint16_t seq) {
  Bytes p(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = host::kVideoPayloadType;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  void send(std::uint16_t port, const std::uint8_t* p, std::size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send(std::uint16_t port, const Bytes& p) { send(port, p.data(), p.size()); }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool wait_count(const std::atomic<std::uint64_t>& n, std::uint64_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The anchor: one thread receives each datagram and sends it on.
void BM_RecvSendLoop(benchmark::State& state) {
  Udp encoder, relay, sink;
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<bool> stop{false};
  timeval tv{0, 100000};
  ::setsockopt(relay.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread loop([&] {
    std::uint8_t buf[2048];
    while (!stop.load()) {
      const ssize_t n = ::recv(relay.fd(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      relay.send(sink.port(), buf, static_cast<std::size_t>(n));
      relayed.fetch_add(1);
    }
  });
  std::vector<Bytes> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(rtp(static_cast<std::uint16_t>(i)));
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (const auto& p : packets) encoder.send(relay.port(), p);
    expected += kBatch;
    if (!wait_count(relayed, expected)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  stop = true;
  loop.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

crypto::Session session_keys() {
  const auto me = crypto::Identity::generate();
  const auto peer = crypto::Identity::generate();
  return *me.session(peer.public_key, crypto::Direction::Initiator, 1, crypto::random_salt(), crypto::random_salt());
}

boost::asio::awaitable<forward::SendResult> counted(std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                                    connection::session::SessionSender s, forward::Frame f) {
  auto r = co_await connection::session::send_owned_payload(std::move(s), std::move(f));
  sent->fetch_add(1);
  co_return r;
}

// The forwarder over a real node session towards a plain sink socket.
void BM_Forwarder(benchmark::State& state) {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  Udp encoder, sink;
  auto node = *connection::node::Node::bind_with_identity_creds(runtime, loopback(), loopback(9),
                                                                crypto::Identity::generate(), {}, "bench",
                                                                quillory_core::config::NetworkMode::Auto);
  std::optional<connection::session::Session> session;
  session.emplace(connection::session::Session::open(
      node, 1, connection::types::SessionState(loopback(sink.port()), session_keys(), {}, 0, false), 0, 0, false));
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [nack_tx, nack_rx] = forward::nack_channel();
  forward::Send send = [sent, s = session->sender()](forward::Frame f) { return counted(sent, s, std::move(f)); };
  auto fwd = runtime.block_on(forward::start_with(std::move(send), std::move(nack_rx)));
  if (!fwd) {
    state.SkipWithError("no forwarder");
    return;
  }
  std::vector<Bytes> packets;
  std::uint16_t seq = 0;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kBatch; ++i) packets.push_back(rtp(seq++));
    state.ResumeTiming();
    for (const auto& p : packets) encoder.send(fwd->video_port, p);
    expected += kBatch;
    if (!wait_count(*sent, expected)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  fwd.reset();
  session.reset();
  node.reset();
}

BENCHMARK(BM_RecvSendLoop)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_Forwarder)->Repetitions(5)->MinTime(0.2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"host_forward_packets", "BM_RecvSendLoop", "BM_Forwarder"}});
}
