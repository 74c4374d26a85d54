// Sealing and opening 1200-byte datagrams through crypto::Session against
// libsodium's ChaCha20-Poly1305 called directly on the same bytes.
// Ends with: ratio seal_open_1200 <anchor time / session time>.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/session.h"

namespace {

using namespace quillory_core::crypto;

constexpr std::size_t kDatagram = 1200;  // a typical session datagram payload

NoiseKeys keys() {
  NoiseKeys k;
  k.k1.data()[0] = 1;
  k.k2.data()[0] = 2;
  return k;
}

void BM_SodiumSealOpen1200(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{1};
  std::vector<std::uint8_t> buf(kDatagram + 16, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + kDatagram, nullptr,
                                                       buf.data(), kDatagram, nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), kDatagram,
                                                           buf.data() + kDatagram, nullptr, 0, nonce.data(),
                                                           key.data()) != 0)
      state.SkipWithError("open failed");
    ++counter;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}

void BM_SessionSealOpen1200(benchmark::State& state) {
  const NoiseKeys k = keys();
  const Session tx = Session::from_noise(k, Direction::Initiator);
  const Session rx = Session::from_noise(k, Direction::Responder);
  std::vector<std::uint8_t> buf(kDatagram, 0x5a);
  buf.reserve(kDatagram + Session::kTagBytes);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    buf = tx.seal_owned(counter, std::move(buf));
    if (!rx.open_in_place(counter, buf)) state.SkipWithError("open failed");
    ++counter;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}

// Repetitions, best taken, because other work on the machine adds noise.
BENCHMARK(BM_SodiumSealOpen1200)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_SessionSealOpen1200)->Repetitions(9)->MinTime(0.2);

// Remembers the time per iteration of every run for the ratio lines.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // No colours, so the ratio lines after the table start clean.
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto [it, fresh] = times.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Interleave the repetitions of anchor and subject so drift in the
  // machine's load hits both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  const double anchor = rec.times["BM_SodiumSealOpen1200"];
  const double subject = rec.times["BM_SessionSealOpen1200"];
  if (anchor > 0 && subject > 0) std::printf("ratio seal_open_1200 %.3f\n", anchor / subject);
  return 0;
}
