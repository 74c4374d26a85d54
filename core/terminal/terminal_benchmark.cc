// Keystroke echo: one byte typed into a terminal client goes over the lossy
// link double (no loss) to the terminal host, through a real `cat` in a raw
// terminal and back to the client's sink; against a bare ping-pong of one
// data message over the same link (the anchor, 1.0). Each iteration times
// kTrips round trips and reports their median or 99th percentile. Ends with
// "ratio keystroke_echo_p50 <value>" and "ratio keystroke_echo_p99 <value>";
// higher is better.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/terminal/client.h"
#include "core/terminal/host.h"
#include "testing/bench/ratio.h"
#include "testing/lossy_link.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace terminal = quillory_core::terminal;
namespace wire = quillory_core::service::wire;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 200;

// Counts what came back; the benchmark thread waits for the next one.
struct Arrivals {
  std::mutex mu;  // guards count
  std::condition_variable cv;
  std::uint64_t count = 0;
  void add(std::uint64_t n) {
    {
      std::lock_guard lock(mu);
      count += n;
    }
    cv.notify_one();
  }
  void wait_for(std::uint64_t total) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= total; });
  }
};

struct EchoRig {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  quillory_testing::TempDir home;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::mutex ends_mu;  // guards host and client against the deliveries
  std::optional<terminal::host::TerminalHost> host;
  std::optional<terminal::client::ClientHandle> client;
  std::optional<quillory_testing::LossyLink> link;
  std::uint32_t id = 0;

  EchoRig() {
    link.emplace(runtime.executor(), quillory_testing::LossyLink::Options{.seed = 1});
    host.emplace(terminal::host::TerminalHost::start(
        runtime.executor(),
        {.policy = [] { return std::optional<std::string>(); },
         .spawn =
             [dir = home.path()](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
               return terminal::pty::PtyProc::spawn(
                   terminal::pty::ShellSpec{"/bin/sh", {"-c", "stty raw -echo; echo ready; exec cat"}, {}, dir.string()},
                   cols, rows, std::move(wake));
             },
         .event = [](terminal::host::HostEvent) {}},
        link->b_sender()));
    auto counted = arrivals;
    client.emplace(terminal::client::ClientHandle::start(
        runtime.executor(), link->a_sender(), [counted](terminal::client::ClientEvent e) {
          if (const auto* d = std::get_if<terminal::client::ClientEvent::Data>(&e.event)) counted->add(d->bytes.size());
        }));
    link->start(
        [this](wire::DataMsg m) {
          std::lock_guard lock(ends_mu);
          if (client) client->on_msg(std::move(m));
        },
        [this](wire::DataMsg m) {
          std::lock_guard lock(ends_mu);
          if (host) host->on_msg(std::move(m));
        });
    id = *client->open(80, 24);
    arrivals->wait_for(std::string("ready\n").size());  // a raw terminal adds no carriage return
  }
  ~EchoRig() {
    link.reset();
    std::lock_guard lock(ends_mu);
    client.reset();
    host.reset();
  }

  void trip() {
    const std::uint64_t before = [&] {
      std::lock_guard lock(arrivals->mu);
      return arrivals->count;
    }();
    static const std::uint8_t key[] = {'k'};
    client->write(id, key);
    arrivals->wait_for(before + 1);
    client->consume(id, 1);
  }
};

// The same link with each side handing the message straight back.
struct PingRig {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::optional<quillory_testing::LossyLink> link;

  PingRig() {
    link.emplace(runtime.executor(), quillory_testing::LossyLink::Options{.seed = 1});
    auto counted = arrivals;
    auto back = link->b_sender();
    link->start([counted](wire::DataMsg) { counted->add(1); },
                [back](wire::DataMsg m) mutable { (void)back.try_send(std::move(m)); });
  }

  void trip() {
    const std::uint64_t before = [&] {
      std::lock_guard lock(arrivals->mu);
      return arrivals->count;
    }();
    (void)link->a_sender().try_send(wire::data::TermData{1, 0, {'k'}});
    arrivals->wait_for(before + 1);
  }
};

EchoRig* echo_rig = nullptr;
PingRig* ping_rig = nullptr;

template <class Rig>
void percentile(benchmark::State& state, Rig* rig, double q) {
  std::vector<double> trips(kTrips);
  for (auto _ : state) {
    for (double& t : trips) {
      const auto start = Clock::now();
      rig->trip();
      t = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::sort(trips.begin(), trips.end());
    state.SetIterationTime(trips[static_cast<std::size_t>(q * (kTrips - 1))]);
  }
}

void BM_PingPongP50(benchmark::State& state) { percentile(state, ping_rig, 0.50); }
void BM_PingPongP99(benchmark::State& state) { percentile(state, ping_rig, 0.99); }
void BM_KeystrokeEchoP50(benchmark::State& state) { percentile(state, echo_rig, 0.50); }
void BM_KeystrokeEchoP99(benchmark::State& state) { percentile(state, echo_rig, 0.99); }

BENCHMARK(BM_PingPongP50)->UseManualTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_PingPongP99)->UseManualTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_KeystrokeEchoP50)->UseManualTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_KeystrokeEchoP99)->UseManualTime()->Iterations(20)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  auto echo = std::make_unique<EchoRig>();
  auto ping = std::make_unique<PingRig>();
  echo_rig = echo.get();
  ping_rig = ping.get();
  const int result = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"keystroke_echo_p50", "BM_PingPongP50", "BM_KeystrokeEchoP50"},
       {"keystroke_echo_p99", "BM_PingPongP99", "BM_KeystrokeEchoP99"}});
  echo.reset();
  ping.reset();
  return result;
}
