// Reordering and depacketizing a video stream (a 200 KB key frame and 20 KB
// frames in 1200-byte FU-A packets), in order and with 5 % of the packets
// swapped with their neighbour, against copying the same packet bytes once.
//
//   ratio rtp_in_order <v>       memcpy time / reorder + depacketize time
//   ratio rtp_reordered_5pct <v>
//
// Packets per second are the items_per_second counters.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "render/stream/rtp.h"
#include "testing/bench/ratio.h"

namespace {

namespace rtp = quillory_render::stream::rtp;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::size_t kPayload = 1188;
constexpr std::size_t kKeyFrame = 200 * 1024;
constexpr std::size_t kFrame = 20 * 1024;
constexpr int kFrames = 60;  // one key frame, then delta frames

void append_frame(std::vector<Bytes>& out, std::uint16_t& seq, std::uint32_t ssrc, std::uint32_t ts,
                  std::uint8_t nal_header, std::size_t size) {
  for (std::size_t at = 1; at < size; at += kPayload) {
    const std::size_t n = std::min(kPayload, size - at);
    const bool last = at + n >= size;
    Bytes p{0x80, static_cast<std::uint8_t>((last ? 0x80 : 0) | 96), static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
            static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), static_cast<std::uint8_t>(ssrc >> 24),
            static_cast<std::uint8_t>(ssrc >> 16), static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc),
            static_cast<std::uint8_t>((nal_header & 0x60) | 28),
            static_cast<std::uint8_t>((at == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | (nal_header & 0x1f))};
    for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<std::uint8_t>((at + i) * 31 + 7));
    out.push_back(std::move(p));
    ++seq;
  }
}

// Three streams of distinct SSRCs, so that one receiver can take them in turn
// as a sender that restarts would send them.
using Streams = std::array<std::vector<Bytes>, 3>;

Streams stream_packets() {
  Streams out;
  for (std::uint32_t s = 0; s < out.size(); ++s) {
    std::uint16_t seq = 1000;
    for (int f = 0; f < kFrames; ++f) {
      append_frame(out[s], seq, 0x1000 + s, static_cast<std::uint32_t>(f * 3000), f == 0 ? 0x65 : 0x41,
                   f == 0 ? kKeyFrame : kFrame);
    }
  }
  return out;
}

const Streams& in_order() {
  static const Streams packets = stream_packets();
  return packets;
}

const Streams& reordered() {
  static const Streams packets = [] {
    Streams all = stream_packets();
    std::mt19937 rng(7);
    for (auto& p : all) {
      for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        if (rng() % 20 == 0) std::swap(p[i], p[i + 1]), ++i;
      }
    }
    return all;
  }();
  return packets;
}

void BM_MemcpyPackets(benchmark::State& state) {
  const auto& packets = in_order()[0];
  Bytes sink(65536);
  for (auto _ : state) {
    for (const Bytes& p : packets) {
      std::memcpy(sink.data(), p.data(), p.size());
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}

// One receiver, as the recorder keeps it: each iteration is one stream.
void run(benchmark::State& state, const Streams& streams) {
  std::size_t units = 0, turn = 0;
  std::vector<View> ready;
  rtp::Reorder<View> reorder(512);
  rtp::Depacketizer depacketizer(quillory_render::stream::Codec::H264);
  const rtp::Instant now{};
  for (auto _ : state) {
    for (const Bytes& p : streams[turn++ % streams.size()]) {
      reorder.push_into(View(p), now, std::chrono::milliseconds(250), ready);
      for (View r : ready) {
        if (auto u = depacketizer.push(r)) {
          benchmark::DoNotOptimize(u->data.data());
          depacketizer.recycle(std::move(u->data));
          ++units;
        }
      }
      ready.clear();
    }
  }
  if (units != static_cast<std::size_t>(state.iterations()) * kFrames) state.SkipWithError("access units went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * streams[0].size()));
}

void BM_ReorderDepacketizeInOrder(benchmark::State& state) { run(state, in_order()); }
void BM_ReorderDepacketizeReordered5(benchmark::State& state) { run(state, reordered()); }

BENCHMARK(BM_MemcpyPackets)->Repetitions(5);
BENCHMARK(BM_ReorderDepacketizeInOrder)->Repetitions(5);
BENCHMARK(BM_ReorderDepacketizeReordered5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"rtp_in_order", "BM_MemcpyPackets", "BM_ReorderDepacketizeInOrder"},
       {"rtp_reordered_5pct", "BM_MemcpyPackets", "BM_ReorderDepacketizeReordered5"}});
}
