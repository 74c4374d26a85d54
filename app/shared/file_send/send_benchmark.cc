// A lossless fast-mode transfer against what carries it, twice: over a
// sealed session pair in process (the real protocol-6 sealing and session
// encoding through the lossy link with no loss), and over a real session
// between two nodes on the loopback of a network namespace of its own (UDP,
// as between two machines). Each time into the receive side's Inbox:
//
// - sealed datagrams: the same bytes as FileBin-sized sealed datagrams
//   pushed through the same carrier as fast as it takes them, timed per
//   byte delivered;
// - file send: file_send::Service::send_bytes into an Inbox, until it is saved
//   ("file-recv");
// - pacing cap: the time the bytes take at the flow's highest pacing rate
//   (Flow::kMaxRate), as a manual time.
//
// Ends with: ratio file_send_vs_sealed, ratio file_send_vs_cap (in process,
// 8 MiB) and ratio file_send_nodes_vs_sealed, ratio file_send_nodes_vs_cap
// (two nodes, 32 MiB); each the reference's time over the send's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shared/file_send/send.h"
#include "app/shared/files/inbox.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"
#include "testing/file_sender.h"
#include "testing/lossy_link.h"
#include "testing/netns.h"
#include "testing/session_link.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace fs_send = quillory::file_send;
namespace wire = quillory_core::service::wire;
namespace data = wire::data;
using quillory_testing::LossyLink;
using quillory_testing::SessionLink;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInProcess = 8 << 20;
constexpr std::size_t kBetweenNodes = 32 << 20;
// A FileBin on the wire: its data and the frame's kind, id and index.
constexpr std::size_t kFrame = fs_send::kFastChunk + 9;

rt::Runtime& runtime() {
  static rt::Runtime r{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"}};
  return r;
}

quillory_testing::TempDir& folder() {
  static quillory_testing::TempDir dir;
  return dir;
}

// The carriers, made the same way for both kinds of run.
std::unique_ptr<LossyLink> in_process() {
  return std::make_unique<LossyLink>(runtime().executor(), LossyLink::Options{.sealed = true, .capacity = 256});
}
std::unique_ptr<SessionLink> between_nodes() { return std::make_unique<SessionLink>(runtime()); }

// Payloads that are no data message, counted as they arrive on side b.
struct Arrivals {
  std::mutex mu;
  std::uint64_t bytes = 0;
  Clock::time_point last{};
  void add(std::size_t n) {
    std::lock_guard lock(mu);
    bytes += n;
    last = Clock::now();
  }
};

void BM_SealedInProcess(benchmark::State& state) {
  const auto content = quillory_testing::random_bytes(fs_send::kFastChunk, 1);
  const std::uint32_t frames = static_cast<std::uint32_t>(kInProcess / fs_send::kFastChunk);
  for (auto _ : state) {
    std::atomic<std::uint32_t> got{0};
    auto link = in_process();
    link->start([](wire::DataMsg) {}, [&](wire::DataMsg) { ++got; });
    auto push = [](rt::Sender<wire::DataMsg> tx, std::vector<std::uint8_t> bytes,
                   std::uint32_t n) -> boost::asio::awaitable<void> {
      for (std::uint32_t i = 0; i < n; ++i) {
        wire::DataMsg m(data::FileBin{.id = 1, .index = i, .data = bytes});
        const auto sent = co_await tx.send(std::move(m));
        if (!sent) co_return;
      }
    };
    runtime().block_on(push(link->a_sender(), content, frames));
    while (got.load() < frames) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// UDP drops what its buffers cannot take: the time counts per byte that arrived.
void BM_SealedBetweenNodes(benchmark::State& state) {
  const std::uint64_t count = kBetweenNodes / fs_send::kFastChunk;
  for (auto _ : state) {
    Arrivals raw;
    auto link = between_nodes();
    link->start([](wire::DataMsg) {}, [](wire::DataMsg) {}, {},
                [&](std::vector<std::uint8_t> payload) { raw.add(payload.size()); });
    auto push = [](SessionLink* link, std::uint64_t n) -> boost::asio::awaitable<void> {
      for (std::uint64_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> payload(kFrame, 0x5a);
        payload[0] = 0xff;  // no message kind: the far side counts it as raw
        if (!co_await link->send_raw(SessionLink::Side::A, std::move(payload))) co_return;
      }
    };
    const auto start = Clock::now();
    runtime().block_on(push(link.get(), count));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what is still on its way
    std::lock_guard lock(raw.mu);
    const double got = static_cast<double>(raw.bytes);
    const double elapsed = std::chrono::duration<double>(raw.last - start).count();
    state.SetIterationTime(got > 0 ? elapsed * static_cast<double>(count * kFrame) / got : 1e9);
  }
}

// One file of `total` bytes through a carrier `make` builds, into an Inbox.
template <class Make>
void file_send(benchmark::State& state, Make make, std::size_t total) {
  const auto content = quillory_testing::random_bytes(total, 2);
  const auto saves = folder().path() / "saves";
  const auto spool = folder().path() / "spool";
  std::filesystem::create_directories(saves);
  std::filesystem::create_directories(spool);
  fs_send::Service sends;  // outlives the runtime's transfers: each ends in its block_on
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::optional<quillory::files::receive::Inbox> inbox;
    auto link = make();
    inbox.emplace(quillory::files::receive::InboxEnv{
        .peer = "bench",
        .emit = [&](std::string_view name, std::string) { if (name == "file-recv") done = true; },
        .offer = [tx = link->b_sender()](wire::DataMsg m) mutable { (void)tx.try_send(std::move(m)); },
        .clipboard_seen = {}, .clipboard_claim = {}, .may_save = {}, .announce_begin = false,
        .session_sid = std::nullopt, .save_dir = saves,
        .spool = quillory::files::SpoolPlace{.budgets = nullptr, .dir = spool}, .limits = {},
        .executor = runtime().executor(), .clock = &rt::system_clock()});
    auto tx = link->a_sender();
    link->start(
        [tx, &sends](wire::DataMsg m) {
          if (auto* a = std::get_if<data::FileAck>(&m))
            sends.on_ack(tx, a->id, a->got, a->high, std::move(a->missing));
        },
        [&](wire::DataMsg m) {
          std::visit(quillory_base::Overload{[&](data::FileBegin& b) { inbox->on_begin(b); },
                                             [&](data::FileChunk& c) { inbox->on_chunk(std::move(c)); },
                                             [&](data::FileEnd& e) { inbox->on_end(e); }, [](auto&) {}},
                     static_cast<wire::DataMsg::variant&>(m));
        });
    const bool ok = runtime().block_on(sends.send_bytes("bench.bin", content, tx));
    if (!ok) state.SkipWithError("the transfer failed");
    while (ok && !done.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.PauseTiming();
    link.reset();
    inbox.reset();
    std::filesystem::remove_all(saves);
    std::filesystem::create_directories(saves);
    state.ResumeTiming();
  }
}

void BM_FileSendInProcess(benchmark::State& state) { file_send(state, in_process, kInProcess); }
void BM_FileSendBetweenNodes(benchmark::State& state) { file_send(state, between_nodes, kBetweenNodes); }

void pacing_cap(benchmark::State& state, std::size_t total) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(total) / fs_send::Flow::kMaxRate);
}
void BM_PacingCapInProcess(benchmark::State& state) { pacing_cap(state, kInProcess); }
void BM_PacingCapBetweenNodes(benchmark::State& state) { pacing_cap(state, kBetweenNodes); }

BENCHMARK(BM_SealedInProcess)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_FileSendInProcess)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_PacingCapInProcess)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_SealedBetweenNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_FileSendBetweenNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_PacingCapBetweenNodes)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The nodes stay on this machine: the program runs in a network namespace
  // of its own with loopback alone.
  if (auto isolated = quillory_testing::enter_private_netns(); !isolated) {
    std::fprintf(stderr, "file send benchmark: %s\n", isolated.error().c_str());
    return 1;
  }
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"file_send_vs_sealed", "BM_SealedInProcess", "BM_FileSendInProcess"},
       {"file_send_vs_cap", "BM_PacingCapInProcess", "BM_FileSendInProcess"},
       {"file_send_nodes_vs_sealed", "BM_SealedBetweenNodes", "BM_FileSendBetweenNodes"},
       {"file_send_nodes_vs_cap", "BM_PacingCapBetweenNodes", "BM_FileSendBetweenNodes"}});
}
