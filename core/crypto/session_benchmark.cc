// Sealing and opening 1200-byte datagrams through crypto::Session against
// libsodium's ChaCha20-Poly1305 called directly on the same bytes.
// Ends with: ratio seal_open_1200 <anchor time / session time>.

#include <benchmark/benchmark.h>

#include "testing/bench/ratio.h"
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/session.h"
#include "proto/wire.h"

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
    quillory_proto::wire::put_be64(&nonce[4], counter);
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


}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"seal_open_1200", "BM_SodiumSealOpen1200", "BM_SessionSealOpen1200"}});
}
