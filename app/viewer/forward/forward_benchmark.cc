// Port forwards of this viewer against plain loopback TCP, in a private
// network namespace: two real nodes (the host reached by a veth address),
// the viewer's open_session and serve, a scripted host running the real
// host engine, and one loopback echo server behind it.
//
// 100 MB each way through a forward against the same through a direct
// loopback connection to the echo server; and the first byte echoed on a new
// connection through a forward whose session has ended (the connection opens
// a new one) against the same through a forward whose session is running.
//
// Ends with "ratio forward_100mb_vs_tcp <v>" and
// "ratio forward_first_byte_reopened_vs_live <v>".
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/viewer/forward/forward.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "testing/bench/ratio.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/relay/relay_double.h"
#include "testing/relay/relayed_node.h"
#include "testing/scripted_host.h"
#include "testing/temp_dir.h"
#include "testing/veth.h"

namespace {

using namespace quillory_base::short_names;
namespace conn = quillory_core::connection;
namespace forward = quillory::forward;
namespace scripted_host = quillory_testing::scripted_host;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBulk = 100u << 20;
constexpr const char* kFar = "10.92.0.2";

// One forward: its host node, the scripted host and the listener task.
struct Forward {
  std::shared_ptr<conn::node::Node> host;
  std::shared_ptr<scripted_host::Seen> seen = std::make_shared<scripted_host::Seen>();
  rt::Task<void> serving;
  std::shared_ptr<forward::Status> status = std::make_shared<forward::Status>();
  forward::Counter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::Task<void> listening;
  std::uint16_t port = 0;
};

struct World {
  World() {
    auto r = quillory_testing::relay::RelayDouble::start();
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
    viewer = bind();
    state.node = viewer;
    echo.open(tcp::v4());
    echo.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    echo.listen();
    echo_task = rt::spawn(runtime, scripted_host::echo_server(&echo, &echo_conns), "echo-server");
    start(bulk, &rt::system_clock(), {});
    start(live, &rt::system_clock(), {});
    start(idle, &idle_clock, {});
  }
  ~World() {
    bulk = {};
    live = {};
    idle = {};
    forwards.stop();
    (void)runtime.block_on(echo_task.stop());
    echo_conns.clear();
    state.node.reset();
  }

  std::shared_ptr<conn::node::Node> bind() {
    auto n = quillory_testing::relay::relayed_node(runtime, *relay, "bench");
    if (!n) throw std::runtime_error("no node");
    return n;
  }
  std::string target(const Forward& f) const { return std::string(kFar) + ":" + std::to_string(f.host->local_addr()->port()); }
  forward::Env env(rt::Clock* clock) {
    forward::Env e;
    e.state = &state;
    e.executor = runtime.executor();
    e.clock = clock;
    e.passwords = dir.path() / "peer_passwords.json";
    e.known_peers = dir.path() / "known_peers.json";
    e.ports_file = dir.path() / "forwards.json";
    return e;
  }
  // A forward whose sessions run on `clock`, served by a host node of its own.
  void start(Forward& f, rt::Clock* clock, scripted_host::Script script) {
    f.host = bind();
    f.serving = rt::spawn(
        runtime, scripted_host::serve_all(f.host, std::move(script), f.seen, echo.local_endpoint(), &rt::system_clock()),
        "scripted-host");
    const forward::Env e = env(clock);
    auto opened = runtime.block_on(forward::open_session(forwards, e, target(f), f.counter));
    if (!opened) throw std::runtime_error(opened.error());
    tcp::acceptor listener(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    f.port = listener.local_endpoint().port();
    f.status->value.state = "direct";
    f.listening = rt::spawn(runtime,
                            forward::serve(forwards, e, std::move(listener), target(f), "echo", f.status,
                                           f.counter, std::move(opened->live)),
                            "forward-listener");
  }

  quillory_testing::Veth lan{"qb" + std::to_string(getpid() % 100000), "10.92.0.1/24", std::string(kFar) + "/24"};
  quillory_testing::TempDir dir;
  quillory::state::AppState state;
  // The idle forward's sessions run on this clock, so the benchmark ends them at will.
  rt::ManualClock idle_clock;
  rt::Runtime runtime{{.worker_threads = 4, .name = "forward-bench"}};
  forward::Forwards forwards{runtime.executor()};
  std::unique_ptr<quillory_testing::relay::RelayDouble> relay;
  std::shared_ptr<conn::node::Node> viewer;
  tcp::acceptor echo{runtime.executor()};
  std::vector<rt::Task<void>> echo_conns;
  rt::Task<void> echo_task;
  Forward bulk;
  Forward live;
  Forward idle;
};

World& world() {
  static World w;
  return w;
}

// A blocking connection to 127.0.0.1:`port`; -1 when it fails.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  // A guard against a hang, far beyond a healthy run.
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends kBulk bytes on one thread while this one reads the echo; the seconds taken, or a negative on failure.
double echo_bulk(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const auto start = Clock::now();
  std::thread writer([fd] {
    std::vector<char> chunk(1 << 16, 'b');
    std::size_t sent = 0;
    while (sent < kBulk) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBulk - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < kBulk) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  ::close(fd);
  return got == kBulk ? seconds : -1;
}

// One byte out on a new connection and its echo back; the seconds taken, or a negative on failure.
double first_byte(std::uint16_t port) {
  const auto start = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const char out = 'x';
  char in = 0;
  const bool echoed = ::send(fd, &out, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &in, 1, 0) == 1 && in == out;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return echoed ? seconds : -1;
}

// A guard against a hang, far beyond a healthy run.
constexpr auto kSettle = 60s;

bool reached(const Forward& f, const std::string& state) {
  return quillory_testing::eventually([&] { return f.status->get().state == state; }, kSettle, 1ms);
}

bool host_saw_bye(const Forward& f) {
  std::lock_guard lock(f.seen->mu);
  return f.seen->bye;
}

// Ends the idle forward's session: the host's silence on its clock, then its
// Bye reaching the host, so the next connection opens a new one.
bool end_session(World& w) {
  {
    std::lock_guard lock(w.idle.seen->mu);
    w.idle.seen->bye = false;
  }
  // A message that arrives as the clock moves re-arms the silence limit from
  // the new time, so the clock moves again until the session has ended.
  const bool idle = quillory_testing::eventually(
      [&] {
        w.idle_clock.advance(forward::kSilenceLimit + 1s);
        return w.idle.status->get().state == "idle";
      },
      kSettle, 1ms);
  return idle && quillory_testing::eventually([&] { return host_saw_bye(w.idle); }, kSettle, 1ms);
}

void run_timed(benchmark::State& state, const std::function<double()>& round) {
  for (auto _ : state) {
    const double s = round();
    if (s < 0) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_TcpBulk(benchmark::State& state) {
  auto& w = world();
  run_timed(state, [&] { return echo_bulk(w.echo.local_endpoint().port()); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk * 2));
}
void BM_ForwardBulk(benchmark::State& state) {
  auto& w = world();
  run_timed(state, [&] { return echo_bulk(w.bulk.port); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk * 2));
}

void BM_LiveFirstByte(benchmark::State& state) {
  auto& w = world();
  run_timed(state, [&] { return first_byte(w.live.port); });
}
void BM_ReopenedFirstByte(benchmark::State& state) {
  auto& w = world();
  run_timed(state, [&] {
    if (!end_session(w)) return -1.0;
    const double s = first_byte(w.idle.port);
    return s >= 0 && reached(w.idle, "direct") ? s : -1.0;
  });
}

BENCHMARK(BM_TcpBulk)->Repetitions(3)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ForwardBulk)->Repetitions(3)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LiveFirstByte)->Repetitions(5)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ReopenedFirstByte)->Repetitions(5)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"forward_100mb_vs_tcp", "BM_TcpBulk", "BM_ForwardBulk"},
       {"forward_first_byte_reopened_vs_live", "BM_LiveFirstByte", "BM_ReopenedFirstByte"}});
}
