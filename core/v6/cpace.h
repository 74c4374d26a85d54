#pragma once

// CPace, the balanced password-authenticated key exchange of the CFRG, in its
// X25519 / SHA-512 instantiation ("CPace255"), run inside an encrypted
// protocol-6 session with the session's handshake hash as sid. The viewer
// (initiator) proves knowledge of the host's secret without it crossing the
// wire; both ends obtain a 64-byte intermediate session key that the re-key
// mixes into the session keys. Associated data is always empty.
//
//   viewer:  auto a = cpace::Initiator::start(prs, ci, sid);        send a.ya()
//   host:    auto b = cpace::respond(prs, ci, sid, ya);             send b->yb, b->tb
//   viewer:  auto done = std::move(a).finish(yb, tb);               send done->ta
//   host:    if (cpace::tag_ok(*b, ta)) session = *session.rekey(b->isk.span());
//
// Thread-safety: pure computations on caller-owned values.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/secret.h"

namespace quillory_core::v6::cpace {

using Bytes = std::span<const std::uint8_t>;
using Point = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 64>;
using crypto::SecretBytes;

inline constexpr std::string_view kDsi = "CPace255";
inline constexpr std::string_view kDsiIsk = "CPace255_ISK";
inline constexpr std::string_view kMacPrefix = "CPaceMac";
// SHA-512's input block; the generator string is padded toward it.
inline constexpr std::size_t kHashBlockBytes = 128;

enum class CpaceError : std::uint8_t {
  ZeroSharedSecret,  // the peer's value is low order (K is all zeros)
  TagMismatch,       // the peer's confirmation tag is wrong: wrong secret, kind, link or sid
};

std::string_view to_string(CpaceError e);

// LEB128 length of `x` followed by `x`.
std::vector<std::uint8_t> prepend_len(Bytes x);
// prepend_len of each part, concatenated.
std::vector<std::uint8_t> lv_cat(std::initializer_list<Bytes> parts);

// lv_cat("CPace255", PRS, zero padding, CI, sid).
std::vector<std::uint8_t> generator_string(Bytes prs, Bytes ci, Bytes sid);
// The Elligator 2 image of SHA-512(generator string) on Curve25519.
Point calculate_generator(Bytes prs, Bytes ci, Bytes sid);

// The 64-byte intermediate session key; the initiator's value comes first.
SecretBytes<64> isk(Bytes sid, Bytes k, Bytes ya, Bytes ada, Bytes yb, Bytes adb);
// HMAC-SHA-512 under SHA-512("CPaceMac" ‖ sid ‖ isk) over lv_cat(Y, AD).
Tag confirmation_tag(Bytes sid, const SecretBytes<64>& isk, Bytes y, Bytes ad);

struct InitiatorResult {
  SecretBytes<64> isk;
  Tag ta{};
};

struct ResponderResult {
  SecretBytes<64> isk;
  Tag expected_ta{};
  Point yb{};
  Tag tb{};
};

class Initiator {
 public:
  // A fresh random scalar.
  static Initiator start(Bytes prs, Bytes ci, Bytes sid);
  // The same with the given scalar (vectors and tests).
  static Initiator with_scalar(Bytes prs, Bytes ci, Bytes sid, std::span<const std::uint8_t, 32> scalar);

  const Point& ya() const { return ya_; }

  // Refuses with ZeroSharedSecret a low-order Yb, with TagMismatch a Tb that
  // is not the 64 expected bytes (constant-time comparison).
  std::expected<InitiatorResult, CpaceError> finish(std::span<const std::uint8_t, 32> yb, Bytes tb) &&;

 private:
  Initiator() = default;
  std::vector<std::uint8_t> sid_;
  SecretBytes<32> scalar_;
  Point ya_{};
};

// The host's answer to `ya`, with a fresh random scalar. Refuses with
// ZeroSharedSecret a low-order Ya.
std::expected<ResponderResult, CpaceError> respond(Bytes prs, Bytes ci, Bytes sid,
                                                   std::span<const std::uint8_t, 32> ya);
std::expected<ResponderResult, CpaceError> respond_with_scalar(Bytes prs, Bytes ci, Bytes sid,
                                                               std::span<const std::uint8_t, 32> ya,
                                                               std::span<const std::uint8_t, 32> scalar);

// True when `ta` is exactly the expected 64 bytes (constant-time comparison).
bool tag_ok(const ResponderResult& result, Bytes ta);

}  // namespace quillory_core::v6::cpace
