// Complete protocol-6 handshakes (both sides, in one thread) per second.
// The anchor is the X25519 work a handshake cannot avoid, done with libsodium
// directly: five scalar multiplications per side plus the four low-order
// checks of the peer keys. Ends with:
//   ratio handshake_ik <anchor time / handshake time>
//   ratio handshake_ix <anchor time / handshake time>

#include <benchmark/benchmark.h>

#include "testing/bench/ratio.h"
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/identity.h"
#include "core/v6/noise.h"

namespace {

using namespace quillory_core;

constexpr int kX25519PerHandshake = 14;

void BM_X25519Anchor(benchmark::State& state) {
  std::array<std::uint8_t, 32> scalar{}, point{}, out{};
  scalar.fill(3);
  crypto_scalarmult_curve25519_base(point.data(), scalar.data());
  for (auto _ : state) {
    for (int i = 0; i < kX25519PerHandshake; ++i) {
      if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0)
        state.SkipWithError("x25519");
      scalar[0] ^= out[0];
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void handshake(benchmark::State& state, bool ik) {
  const auto viewer = crypto::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{1});
  const auto host = crypto::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{2});
  const v6::noise::HandshakeContext ctx{42, 1, 2};
  v6::noise::HelloBlob blob{};
  std::copy(viewer.public_key.begin(), viewer.public_key.end(), blob.begin());
  const std::optional<v6::noise::Key32> pin = ik ? std::optional(host.public_key) : std::nullopt;
  for (auto _ : state) {
    auto client = v6::noise::Client::start_inner(viewer.secret.span(), pin, ctx, blob);
    auto answer =
        v6::noise::respond_inner(host.secret.span(), ctx, blob, client->pattern(), client->first_message());
    if (!answer) state.SkipWithError("respond failed");
    auto keys = std::move(*client).finish(answer->reply);
    if (!keys) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(keys->handshake_hash.data());
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandshakeIK(benchmark::State& state) { handshake(state, true); }
void BM_HandshakeIX(benchmark::State& state) { handshake(state, false); }

BENCHMARK(BM_X25519Anchor)->Repetitions(3);
BENCHMARK(BM_HandshakeIK)->Repetitions(3);
BENCHMARK(BM_HandshakeIX)->Repetitions(3);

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
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"handshake_ik", "BM_X25519Anchor", "BM_HandshakeIK"},
                                                  {"handshake_ix", "BM_X25519Anchor", "BM_HandshakeIX"}});
}
