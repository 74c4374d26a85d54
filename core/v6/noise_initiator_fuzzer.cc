// The initiator's finish on a responder reply. A reply is authenticated end to
// end, so random bytes stop at the first decryption; most inputs therefore
// describe a reply that a real responder writes in this run, and mutate only
// parts of it:
//
//   byte 0    bit 0: IK toward the fixed host, else IX
//             bit 1: under IX, the responder's static secret is bytes 33–64
//                    (else it is the fixed host)
//             bit 2: the rest of the input is the reply itself, as it came
//                    from the network (bytes 1–65 are then not read)
//   1–32      the responder's ephemeral secret
//   33–64     the responder's static secret (bit 1)
//   65        payload length n, then n payload bytes
//   then      edits of the written reply, 3 bytes each (see apply_edit)
//
// The initiator's ephemeral is fixed, so a seed stays the same exchange from
// run to run. A reply the responder wrote and nobody changed must complete
// with the responder's keys, and a changed one must be refused: either
// otherwise is a fault and stops the run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/crypto/session.h"
#include "core/v6/internal/noise_fuzzer_common.h"
#include "core/v6/noise_protocol.h"

namespace {

using namespace quillory_core::v6::noise;
namespace crypto = quillory_core::crypto;
namespace np = quillory_core::v6::noise_protocol;
using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kFlagIK = 1;
constexpr std::uint8_t kFlagOwnStatic = 2;
constexpr std::uint8_t kFlagRaw = 4;
constexpr std::size_t kHeaderBytes = 66;  // flags, two secrets, payload length
constexpr std::size_t kEditBytes = 3;

// Low-order points, canonical and not: an edit puts one in the ephemeral's place.
constexpr std::uint8_t kLowOrder[][32] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

Client start_client(bool ik) {
  auto client = Client::start_inner_with_ephemeral_for_testing(
      fuzz::viewer().secret.span(), ik ? std::optional(fuzz::host().public_key) : std::nullopt, fuzz::kContext,
      fuzz::viewer_blob(), fuzz::kViewerEphemeral);
  if (!client) __builtin_trap();
  return std::move(*client);
}

// Edit {kind, where, value}: where is a position scaled to the reply's length.
void apply_edit(std::vector<std::uint8_t>& reply, const std::uint8_t* edit) {
  const std::size_t at = reply.size() * edit[1] / 256;
  switch (edit[0] % 5) {
    case 0:  // flip bits
      if (at < reply.size()) reply[at] ^= edit[2];
      break;
    case 1:  // cut short
      reply.resize(at);
      break;
    case 2:  // one byte more
      reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(at), edit[2]);
      break;
    case 3:  // a low-order ephemeral
      if (reply.size() >= 32) std::copy_n(kLowOrder[edit[2] % std::size(kLowOrder)], 32, reply.begin());
      break;
    default:  // a byte dropped
      if (at < reply.size()) reply.erase(reply.begin() + static_cast<std::ptrdiff_t>(at));
      break;
  }
}

// The keys of both sides agree, and so do the sessions built on them.
void check_agreement(const NoiseKeys& initiator, const np::HandshakeState& responder, const Key32& responder_static) {
  if (initiator.remote_static != responder_static) __builtin_trap();
  if (initiator.handshake_hash != responder.handshake_hash()) __builtin_trap();
  const auto [k1, k2] = responder.split();
  if (!initiator.k1.ct_equals(k1) || !initiator.k2.ct_equals(k2)) __builtin_trap();
  NoiseKeys answer_keys;
  answer_keys.remote_static = fuzz::viewer().public_key;
  answer_keys.handshake_hash = responder.handshake_hash();
  answer_keys.k1 = k1;
  answer_keys.k2 = k2;
  const auto out = crypto::Session::from_noise(initiator, crypto::Direction::Initiator);
  const auto in = crypto::Session::from_noise(answer_keys, crypto::Direction::Responder);
  auto sealed = out.seal_owned(1, std::vector<std::uint8_t>(initiator.handshake_hash.begin(),
                                                            initiator.handshake_hash.end()));
  if (!in.open_in_place(1, sealed)) __builtin_trap();
}

int fuzz_raw(bool ik, Bytes reply) {
  (void)start_client(ik).finish(reply);
  return 0;
}

int fuzz_written(std::uint8_t flags, Bytes input) {
  const bool ik = flags & kFlagIK;
  const auto& ephemeral = input.subspan(1, 32);
  const auto own_static = !ik && (flags & kFlagOwnStatic);
  const crypto::Identity responder_id =
      own_static ? crypto::Identity::from_secret_bytes(input.subspan<33, 32>()) : fuzz::host();
  const std::size_t payload_bytes = std::min<std::size_t>(input[65], input.size() - kHeaderBytes);
  const auto payload = input.subspan(kHeaderBytes, payload_bytes);
  const auto edits = input.subspan(kHeaderBytes + payload_bytes);

  auto client = start_client(ik);
  const std::uint8_t pattern = ik ? kPatternIK : kPatternIX;
  auto responder = np::HandshakeState::create(ik ? np::kIK : np::kIX, np::Role::Responder,
                                              responder_id.secret.span(), std::nullopt,
                                              prologue(pattern, fuzz::kContext, fuzz::viewer_blob()));
  if (!responder || !responder->read_message(client.first_message())) __builtin_trap();
  responder->set_ephemeral_for_testing(ephemeral.first<32>());
  const auto written = responder->write_message(payload);
  if (!written) __builtin_trap();

  std::vector<std::uint8_t> reply = *written;
  for (std::size_t i = 0; i + kEditBytes <= edits.size(); i += kEditBytes) apply_edit(reply, &edits[i]);
  auto keys = std::move(client).finish(reply);
  if (reply != *written) {
    if (keys) __builtin_trap();  // a changed reply authenticated
    return 0;
  }
  if (!keys) __builtin_trap();
  check_agreement(*keys, *responder, responder_id.public_key);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes input(data, size);
  if (data[0] & kFlagRaw) return fuzz_raw(data[0] & kFlagIK, input.subspan(1));
  if (size < kHeaderBytes) return 0;
  return fuzz_written(data[0], input);
}
