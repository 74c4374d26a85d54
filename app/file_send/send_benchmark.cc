// A lossless fast-mode transfer against what carries it, over a sealed
// session pair (the real protocol-6 sealing and the real session encoding,
// through the lossy link with no loss) into the receive side's Inbox:
//
// - sealed datagrams: 8 MiB as 1,191-byte FileBin frames pushed through the
//   same link, as fast as its queue takes them, until all are delivered;
// - file send: file_send::send_bytes of 8 MiB into an Inbox, until it is
//   saved ("file-recv");
// - pacing cap: the time 8 MiB takes at the flow's highest pacing rate
//   (Flow::kMaxRate), as a manual time.
//
// Ends with: ratio file_send_vs_sealed <sealed time / send time> and
// ratio file_send_vs_cap <cap time / send time>.

#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/file_send/send.h"
#include "app/files/inbox.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "testing/bench/ratio.h"
#include "testing/file_sender.h"
#include "testing/lossy_link.h"
#include "testing/temp_dir.h"

namespace {

namespace rt = quillory_base::rt;
namespace fs_send = quillory::file_send;
namespace wire = quillory_core::service::wire;
namespace data = wire::data;
using quillory_testing::LossyLink;

constexpr std::size_t kTotal = 8 << 20;

rt::Runtime& runtime() {
  static rt::Runtime r{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"}};
  return r;
}

quillory_testing::TempDir& folder() {
  static quillory_testing::TempDir dir;
  return dir;
}

void BM_SealedDatagrams(benchmark::State& state) {
  const auto content = quillory_testing::random_bytes(fs_send::kFastChunk, 1);
  const std::uint32_t frames = static_cast<std::uint32_t>(kTotal / fs_send::kFastChunk);
  for (auto _ : state) {
    std::atomic<std::uint32_t> got{0};
    LossyLink link(runtime().executor(), {.sealed = true, .capacity = 256});
    link.start([](wire::DataMsg) {}, [&](wire::DataMsg) { ++got; });
    auto push = [](rt::Sender<wire::DataMsg> tx, std::vector<std::uint8_t> bytes,
                   std::uint32_t n) -> boost::asio::awaitable<void> {
      for (std::uint32_t i = 0; i < n; ++i) {
        wire::DataMsg m(data::FileBin{.id = 1, .index = i, .data = bytes});
        const auto sent = co_await tx.send(std::move(m));
        if (!sent) co_return;
      }
    };
    runtime().block_on(push(link.a_sender(), content, frames));
    while (got.load() < frames) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void BM_FileSend(benchmark::State& state) {
  const auto content = quillory_testing::random_bytes(kTotal, 2);
  const auto saves = folder().path() / "saves";
  const auto spool = folder().path() / "spool";
  std::filesystem::create_directories(saves);
  std::filesystem::create_directories(spool);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::optional<quillory::files::receive::Inbox> inbox;
    std::optional<LossyLink> link;
    link.emplace(runtime().executor(), LossyLink::Options{.sealed = true, .capacity = 256});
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
        [tx](wire::DataMsg m) {
          if (auto* a = std::get_if<data::FileAck>(&m)) fs_send::on_ack(tx, a->id, a->got, a->high, std::move(a->missing));
        },
        [&](wire::DataMsg m) {
          std::visit(quillory_base::Overload{[&](data::FileBegin& b) { inbox->on_begin(b); },
                                             [&](data::FileChunk& c) { inbox->on_chunk(std::move(c)); },
                                             [&](data::FileEnd& e) { inbox->on_end(e); }, [](auto&) {}},
                     static_cast<wire::DataMsg::variant&>(m));
        });
    const bool ok = runtime().block_on(fs_send::send_bytes("bench.bin", content, tx));
    benchmark::DoNotOptimize(ok);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.PauseTiming();
    link.reset();
    inbox.reset();
    std::filesystem::remove_all(saves);
    std::filesystem::create_directories(saves);
    state.ResumeTiming();
  }
}

void BM_PacingCap(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(kTotal) / fs_send::Flow::kMaxRate);
}

BENCHMARK(BM_SealedDatagrams)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_FileSend)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_PacingCap)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"file_send_vs_sealed", "BM_SealedDatagrams", "BM_FileSend"},
                                                  {"file_send_vs_cap", "BM_PacingCap", "BM_FileSend"}});
}
