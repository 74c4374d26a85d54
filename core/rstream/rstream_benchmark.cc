// Bulk data through a pair of streams in memory, cut into 1,191-byte
// segments, acknowledged and credited as a user loop does it, against memcpy
// of the same bytes (the anchor, 1.0). Ends with one "ratio <name> <value>"
// line per profile; higher is better.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/rstream/rstream.h"
#include "testing/bench/ratio.h"

namespace {

namespace rstream = quillory_core::rstream;

constexpr std::size_t kBulk = 1 << 20;  // a paste or a screenful of scrollback many times over

void BM_MemcpyBulk(benchmark::State& state) {
  const std::vector<std::uint8_t> from(kBulk, 0x5a);
  std::vector<std::uint8_t> to(kBulk);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBulk);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

// One bulk transfer from a fresh sender to a fresh receiver of `profile`s.
void carry(const rstream::Profile& sending, const rstream::Profile& receiving, const std::vector<std::uint8_t>& data) {
  rstream::Stream tx(sending, 0), rx(receiving, 0);
  std::size_t written = 0, received = 0;
  std::uint64_t now = 0;
  while (received < data.size()) {
    const std::size_t room = tx.send_buf_limit() - tx.send_buf_len();
    const std::size_t n = std::min(room, data.size() - written);
    if (n > 0) {
      tx.write(std::span(data).subspan(written, n));
      written += n;
    }
    for (rstream::Out& out : tx.poll(now))
      if (auto* d = std::get_if<rstream::Out::Data>(&out.item))
        rx.on_segment(d->seq, rstream::RecvSeg::data(std::move(d->data)), now);
    const rstream::Bytes got = rx.read();
    received += got.size();
    benchmark::DoNotOptimize(got.data());
    rx.consume(got.size(), now);
    for (const rstream::Out& out : rx.poll(now))
      if (const auto* a = std::get_if<rstream::Out::Ack>(&out.item)) tx.on_ack(a->ack, a->sack, a->wnd, now);
    ++now;
  }
}

void BM_StreamBulkTerminal(benchmark::State& state) {
  const std::vector<std::uint8_t> data(kBulk, 0x5a);
  for (auto _ : state) carry(rstream::kTerminalHost, rstream::kTerminalViewer, data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void BM_StreamBulkForward(benchmark::State& state) {
  const std::vector<std::uint8_t> data(kBulk, 0x5a);
  for (auto _ : state) carry(rstream::kForwardAccepting, rstream::kForwardOpening, data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

BENCHMARK(BM_MemcpyBulk)->Repetitions(5);
BENCHMARK(BM_StreamBulkTerminal)->Repetitions(5);
BENCHMARK(BM_StreamBulkForward)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"stream_bulk_terminal", "BM_MemcpyBulk", "BM_StreamBulkTerminal"},
                                                  {"stream_bulk_forward", "BM_MemcpyBulk", "BM_StreamBulkForward"}});
}
