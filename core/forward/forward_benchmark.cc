// Port forwarding over a real session of two loopback nodes. Throughput: a
// bulk transfer through one forwarded TCP connection (viewer's local end to
// a host service that drains it), against the same bytes as sealed session
// datagrams of a forwarded segment's size between the same two sessions, and
// against a plain TCP loopback connection. Latency: a 64-byte request and its
// 64-byte answer through a forwarded connection to an echo service, against
// the same ping-pong on a plain TCP loopback connection; each iteration times
// kTrips round trips and reports their median or 99th percentile.
// Ends with "ratio forward_bulk_vs_sealed <v>", "ratio forward_bulk_vs_tcp
// <v>", "ratio forward_rr64_p50 <v>" and "ratio forward_rr64_p99 <v>";
// higher is better.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/forward/forward.h"
#include "core/forward/tcp_io.h"
#include "core/rstream/rstream.h"
#include "testing/bench/ratio.h"
#include "testing/netns.h"
#include "testing/session_link.h"
#include "testing/tcp.h"

namespace {

using namespace quillory_base::short_names;
namespace fwd = quillory_core::forward;
namespace wire = quillory_core::service::wire;
using Clock = std::chrono::steady_clock;
using quillory_base::proc::Fd;

constexpr std::uint64_t kBulk = 16ull << 20;
constexpr int kTrips = 200;
constexpr std::size_t kRequest = 64;
// A forwarded segment on the wire: its data and the 9-byte frame header.
constexpr std::size_t kSegment = quillory_core::rstream::kMaxSegmentData + 9;

// A byte count that threads wait on.
struct Counter {
  std::mutex mu;  // guards value and last
  std::condition_variable cv;
  std::uint64_t value = 0;
  Clock::time_point last{};
  void add(std::uint64_t n) {
    {
      std::lock_guard lock(mu);
      value += n;
      last = Clock::now();
    }
    cv.notify_all();
  }
  std::uint64_t get() {
    std::lock_guard lock(mu);
    return value;
  }
  // Until value reaches `target`; false when nothing moved for `quiet`.
  bool wait_for(std::uint64_t target, std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mu);
    for (;;) {
      if (value >= target) return true;
      const std::uint64_t before = value;
      cv.wait_for(lock, quiet);
      if (value == before) return false;
    }
  }
};

void drain(int fd, Counter& counter) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    counter.add(static_cast<std::uint64_t>(n));
  }
}

void echo(int fd) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (!quillory_testing::write_all(fd, std::span(buf).first(static_cast<std::size_t>(n)))) return;
  }
}

bool read_exact(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Two forwarding engines over one real session, a drain service and an echo
// service on the host, and the raw datagrams of the anchor counted on side b.
struct Rig {
  rt::Runtime runtime{{.worker_threads = 3, .name = "bench"}};
  Counter drained, raw;
  std::mutex threads_mu;  // guards threads
  std::vector<std::jthread> threads;
  std::mutex ends_mu;  // guards the engines against the deliveries
  std::optional<fwd::ForwardClient> client;
  std::optional<fwd::HostEngine> host;
  std::optional<quillory_testing::SessionLink> link;
  Fd bulk, rr;

  static asio::awaitable<std::expected<std::unique_ptr<fwd::Io>, std::string>> dial(Rig* rig, std::string service) {
    auto pair = quillory_testing::tcp_pair(co_await asio::this_coro::executor);
    std::lock_guard lock(rig->threads_mu);
    if (service == "drain") {
      rig->threads.emplace_back([rig, fd = std::move(pair.test)] { drain(fd.get(), rig->drained); });
    } else {
      rig->threads.emplace_back([fd = std::move(pair.test)] { echo(fd.get()); });
    }
    co_return fwd::tcp_io(std::move(pair.engine));
  }

  Rig() {
    link.emplace(runtime);
    client.emplace(fwd::ForwardClient::start(runtime.executor(), link->a_sender(), [](fwd::Event) {}));
    host.emplace(fwd::ForwardHost{.check = [] { return std::optional<std::string>(); },
                                  .connect = [this](std::string s) { return dial(this, std::move(s)); },
                                  .on_event = [](fwd::Event) {}}
                     .start(runtime.executor(), link->b_sender()));
    link->start(
        [this](wire::DataMsg m) {
          std::lock_guard lock(ends_mu);
          if (client) client->on_msg(std::move(m));
        },
        [this](wire::DataMsg m) {
          std::lock_guard lock(ends_mu);
          if (host) host->on_msg(std::move(m));
        },
        {}, [this](std::vector<std::uint8_t> payload) { raw.add(payload.size()); });
    bulk = open("drain");
    rr = open("echo");
  }
  ~Rig() {
    bulk.reset();
    rr.reset();
    link.reset();
    {
      std::lock_guard lock(ends_mu);
      client.reset();
      host.reset();
    }
    std::lock_guard lock(threads_mu);
    threads.clear();
  }
  Fd open(const std::string& service) {
    auto pair = quillory_testing::tcp_pair(runtime.executor());
    (void)client->open(service, fwd::tcp_io(std::move(pair.engine)));
    return std::move(pair.test);
  }
};

Rig* rig = nullptr;

// ---------------------------------------------------------------- throughput

double send_bulk(int fd, Counter& counter) {
  const std::uint64_t target = counter.get() + kBulk;
  std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  const auto start = Clock::now();
  for (std::uint64_t left = kBulk; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!quillory_testing::write_all(fd, std::span(chunk).first(n))) return 0;
    left -= n;
  }
  if (!counter.wait_for(target)) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TcpLoopbackBulk(benchmark::State& state) {
  auto pair = quillory_testing::tcp_pair(rig->runtime.executor());
  Counter got;
  std::jthread reader([&, fd = pair.engine.native_handle()] { drain(fd, got); });
  for (auto _ : state) state.SetIterationTime(send_bulk(pair.test.get(), got));
  ::shutdown(pair.test.get(), SHUT_RDWR);
  ::shutdown(pair.engine.native_handle(), SHUT_RDWR);
}

asio::awaitable<void> send_datagrams(quillory_testing::SessionLink* link, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> payload(kSegment, 0x5a);
    payload[0] = 0xff;  // no message kind: the far side counts it as raw
    if (!co_await link->send_raw(quillory_testing::SessionLink::Side::A, std::move(payload))) co_return;
  }
}

void BM_SealedDatagrams(benchmark::State& state) {
  const std::uint64_t count = kBulk / kSegment;
  for (auto _ : state) {
    const std::uint64_t before = rig->raw.get();
    const auto start = Clock::now();
    rig->runtime.block_on(send_datagrams(&*rig->link, count));
    (void)rig->raw.wait_for(before + count * kSegment, std::chrono::milliseconds(300));
    std::lock_guard lock(rig->raw.mu);
    const double got = static_cast<double>(rig->raw.value - before);
    const double elapsed = std::chrono::duration<double>(rig->raw.last - start).count();
    // Datagrams the receiver dropped did not arrive: time per byte delivered.
    state.SetIterationTime(got > 0 ? elapsed * static_cast<double>(count * kSegment) / got : 1e9);
  }
}

void BM_ForwardBulk(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(send_bulk(rig->bulk.get(), rig->drained));
}

// ---------------------------------------------------------------- request and response

void percentile(benchmark::State& state, int fd, double q) {
  std::vector<double> trips(kTrips);
  std::vector<std::uint8_t> request(kRequest, 0x33), answer(kRequest);
  for (auto _ : state) {
    for (double& t : trips) {
      const auto start = Clock::now();
      if (!quillory_testing::write_all(fd, request) || !read_exact(fd, answer)) {
        state.SkipWithError("the connection ended");
        return;
      }
      t = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::sort(trips.begin(), trips.end());
    state.SetIterationTime(trips[static_cast<std::size_t>(q * (kTrips - 1))]);
  }
}

struct TcpEcho {
  quillory_testing::TcpPair pair;
  std::jthread server;
  explicit TcpEcho(rt::Runtime& runtime)
      : pair(quillory_testing::tcp_pair(runtime.executor())), server([fd = pair.engine.native_handle()] { echo(fd); }) {}
  ~TcpEcho() { ::shutdown(pair.test.get(), SHUT_RDWR); }
};

void BM_TcpPingPongP50(benchmark::State& state) {
  TcpEcho e(rig->runtime);
  percentile(state, e.pair.test.get(), 0.50);
}
void BM_TcpPingPongP99(benchmark::State& state) {
  TcpEcho e(rig->runtime);
  percentile(state, e.pair.test.get(), 0.99);
}
void BM_ForwardRequestResponseP50(benchmark::State& state) { percentile(state, rig->rr.get(), 0.50); }
void BM_ForwardRequestResponseP99(benchmark::State& state) { percentile(state, rig->rr.get(), 0.99); }

BENCHMARK(BM_TcpLoopbackBulk)->UseManualTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_SealedDatagrams)->UseManualTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_ForwardBulk)->UseManualTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_TcpPingPongP50)->UseManualTime()->Iterations(10)->Repetitions(3);
BENCHMARK(BM_TcpPingPongP99)->UseManualTime()->Iterations(10)->Repetitions(3);
BENCHMARK(BM_ForwardRequestResponseP50)->UseManualTime()->Iterations(10)->Repetitions(3);
BENCHMARK(BM_ForwardRequestResponseP99)->UseManualTime()->Iterations(10)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Sessions and servers stay on this machine: the program runs in a network
  // namespace of its own with loopback alone.
  if (auto isolated = quillory_testing::enter_private_netns(); !isolated) {
    std::fprintf(stderr, "forward benchmark: %s\n", isolated.error().c_str());
    return 1;
  }
  auto owned = std::make_unique<Rig>();
  rig = owned.get();
  const int result = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"forward_bulk_vs_sealed", "BM_SealedDatagrams", "BM_ForwardBulk"},
       {"forward_bulk_vs_tcp", "BM_TcpLoopbackBulk", "BM_ForwardBulk"},
       {"forward_rr64_p50", "BM_TcpPingPongP50", "BM_ForwardRequestResponseP50"},
       {"forward_rr64_p99", "BM_TcpPingPongP99", "BM_ForwardRequestResponseP99"}});
  owned.reset();
  return result;
}
