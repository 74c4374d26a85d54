// The web-canvas relay's throughput: bursts of 1200-byte datagrams, each one
// 20-ms frame of a 50 Mbit/s stream, sent to the relay's UDP port and read by
// one or three pages over WebSocket, against a bare loop on loopback that
// receives each datagram from one UDP socket and sends it on to another, in
// the same run. Every iteration waits until each page has the whole burst;
// what does not arrive within a second is counted as lost.
// Counters: lost (datagrams a page never got), x50mbit (the rate sustained,
// in multiples of 50 Mbit/s).
// Ends with: ratio relay_1_page <loop time / relay time>, ratio relay_3_pages.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/shell/gtk/assets.h"
#include "app/viewer/play/viewer.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"

namespace {

using namespace quillory_base::short_names;
namespace viewer = quillory::play::viewer;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kDatagram = 1200;
constexpr double kStreamBits = 50e6;
// One 20-ms frame of the stream: 50e6 / 8 / 1200 / 50 datagrams.
constexpr int kBurst = 104;
constexpr auto kLossWait = 1s;

udp::endpoint loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Counts what arrives at one receiver; its thread runs until the rig ends.
struct Counter {
  std::atomic<std::uint64_t> got{0};
};

// Waits until every counter has `want`, or the loss limit passed; returns the
// datagrams still missing, which then count as lost.
std::uint64_t await_all(const std::vector<std::unique_ptr<Counter>>& counters, std::uint64_t want) {
  const auto until = std::chrono::steady_clock::now() + kLossWait;
  std::uint64_t missing = 0;
  for (const auto& c : counters) {
    while (c->got.load(std::memory_order_acquire) < want && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    const std::uint64_t have = c->got.load();
    if (have < want) missing += want - have;
  }
  return missing;
}

void report(benchmark::State& state, std::uint64_t lost, int receivers) {
  state.SetItemsProcessed(state.iterations() * kBurst * receivers);
  state.SetBytesProcessed(state.iterations() * kBurst * kDatagram * receivers);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["x50mbit"] =
      benchmark::Counter(static_cast<double>(kBurst * kDatagram * 8) / kStreamBits, benchmark::Counter::kIsIterationInvariantRate);
}

// The anchor: receive a datagram, send it on; a reader counts the sends.
void BM_BareUdpForwardLoop(benchmark::State& state) {
  asio::io_context io;
  udp::socket in(io, loopback()), out(io, loopback()), sink(io, loopback());
  in.set_option(asio::socket_base::receive_buffer_size(viewer::kUdpReceiveBuffer));
  sink.set_option(asio::socket_base::receive_buffer_size(viewer::kUdpReceiveBuffer));
  const auto in_at = in.local_endpoint(), sink_at = sink.local_endpoint();
  std::vector<std::unique_ptr<Counter>> counters;
  counters.push_back(std::make_unique<Counter>());
  std::atomic<bool> stop{false};
  std::thread forward([&] {
    std::vector<std::uint8_t> buf(viewer::kMaxDatagram);
    for (;;) {
      const std::size_t n = in.receive(asio::buffer(buf));
      if (stop.load()) return;
      out.send_to(asio::buffer(buf.data(), n), sink_at);
    }
  });
  std::thread read([&] {
    std::vector<std::uint8_t> buf(viewer::kMaxDatagram);
    for (;;) {
      sink.receive(asio::buffer(buf));
      if (stop.load()) return;
      counters[0]->got.fetch_add(1, std::memory_order_release);
    }
  });
  udp::socket src(io, loopback());
  const std::vector<std::uint8_t> payload(kDatagram, 7);
  std::uint64_t want = 0, lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) src.send_to(asio::buffer(payload), in_at);
    want += kBurst;
    const std::uint64_t missing = await_all(counters, want);
    lost += missing;
    want -= missing;
    counters[0]->got.store(want);
  }
  stop.store(true);
  src.send_to(asio::buffer(payload), in_at);     // wakes the forwarder, which then ends
  src.send_to(asio::buffer(payload), sink_at);   // and the reader
  forward.join();
  read.join();
  report(state, lost, 1);
}

void BM_RelayToPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  auto set = std::make_unique<viewer::Viewer>(runtime.executor());
  const std::string token = viewer::new_token();
  asio::io_context io;
  udp::socket src(io, loopback());  // the play's sender, bound before the relay that hears it alone
  auto relay = viewer::relay(set->tasks, token, src.local_endpoint().port());
  if (!relay) {
    state.SkipWithError(relay.error().c_str());
    return;
  }
  set->video = relay->sender;

  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<std::thread> readers;
  std::atomic<int> open{0};
  for (int p = 0; p < pages; ++p) {
    counters.push_back(std::make_unique<Counter>());
    readers.emplace_back([&, p] {
      asio::io_context io;
      beast::websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->ws_port));
      ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
        r.set(beast::http::field::origin, std::string(quillory::shell::assets::kOrigin));
      }));
      ws.handshake("127.0.0.1", "/" + token);
      open.fetch_add(1);
      beast::flat_buffer b;
      for (;;) {
        boost::system::error_code ec;
        b.clear();
        ws.read(b, ec);
        if (ec) return;
        counters[p]->got.fetch_add(1, std::memory_order_release);
      }
    });
  }
  while (open.load() < pages || relay->sender.receiver_count() < static_cast<std::size_t>(pages))
    std::this_thread::yield();

  const auto to = loopback(relay->udp_port);
  const std::vector<std::uint8_t> payload(kDatagram, 7);
  std::uint64_t want = 0, lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) src.send_to(asio::buffer(payload), to);
    want += kBurst;
    const std::uint64_t missing = await_all(counters, want);
    lost += missing;
    if (missing != 0) {  // start the next burst from what every page has
      want = UINT64_MAX;
      for (const auto& c : counters) want = std::min(want, c->got.load());
      for (const auto& c : counters) c->got.store(want);
    }
  }
  relay->sender = viewer::DatagramSender();
  set.reset();  // ends every page's connection
  for (auto& t : readers) t.join();
  report(state, lost, pages);
}

BENCHMARK(BM_BareUdpForwardLoop)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RelayToPages)->Arg(1)->Arg(3)->Repetitions(5)->MinTime(0.3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"relay_1_page", "BM_BareUdpForwardLoop", "BM_RelayToPages/1"},
                                                  {"relay_3_pages", "BM_BareUdpForwardLoop", "BM_RelayToPages/3"}});
}
