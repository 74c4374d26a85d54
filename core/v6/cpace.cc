#include "core/v6/cpace.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/crypto/primitives.h"

namespace quillory_core::v6::cpace {

namespace {

Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// --- Elligator 2 on Curve25519 (Montgomery form, A = 486662, Z = 2) ---------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_secure_new());
  if (!b) throw std::bad_alloc();
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

void check(int ok) {
  if (ok != 1) throw std::runtime_error("calculate_generator: big-number arithmetic failed");
}

Bn from_le(std::span<const std::uint8_t, 32> le) {
  Bn b = bn();
  if (BN_lebin2bn(le.data(), 32, b.get()) == nullptr) check(0);
  return b;
}

// The field element behind a u-coordinate image (the hash is secret-derived,
// so exponentiations use the constant-time path).
Point elligator2(std::span<const std::uint8_t, 32> u_bytes) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  BN_CTX* c = ctx.get();
  Bn p = bn(), a = bn(), t = bn(), x1 = bn(), gx = bn(), e = bn();
  // p = 2^255 − 19
  check(BN_set_word(p.get(), 1));
  check(BN_lshift(p.get(), p.get(), 255));
  check(BN_sub_word(p.get(), 19));
  check(BN_set_word(a.get(), 486662));
  Bn u = from_le(u_bytes);
  check(BN_nnmod(u.get(), u.get(), p.get(), c));

  // x1 = −A / (1 + 2u²), the inverse as t^(p−2).
  check(BN_mod_sqr(t.get(), u.get(), p.get(), c));
  check(BN_mod_add(t.get(), t.get(), t.get(), p.get(), c));
  check(BN_add_word(t.get(), 1));
  check(BN_nnmod(t.get(), t.get(), p.get(), c));
  check(BN_copy(e.get(), p.get()) != nullptr);
  check(BN_sub_word(e.get(), 2));
  check(BN_mod_exp_mont_consttime(t.get(), t.get(), e.get(), p.get(), c, nullptr));
  check(BN_mod_mul(x1.get(), a.get(), t.get(), p.get(), c));
  check(BN_mod_sub(x1.get(), p.get(), x1.get(), p.get(), c));

  // gx1 = x1³ + A·x1² + x1 = x1·(x1·(x1 + A) + 1)
  check(BN_mod_add(gx.get(), x1.get(), a.get(), p.get(), c));
  check(BN_mod_mul(gx.get(), gx.get(), x1.get(), p.get(), c));
  check(BN_add_word(gx.get(), 1));
  check(BN_mod_mul(gx.get(), gx.get(), x1.get(), p.get(), c));

  // Euler's criterion: gx1^((p−1)/2) is p − 1 exactly for non-squares.
  check(BN_copy(e.get(), p.get()) != nullptr);
  check(BN_sub_word(e.get(), 1));
  check(BN_rshift1(e.get(), e.get()));
  check(BN_mod_exp_mont_consttime(t.get(), gx.get(), e.get(), p.get(), c, nullptr));
  check(BN_add_word(t.get(), 1));
  const bool non_square = BN_cmp(t.get(), p.get()) == 0;

  if (non_square) {  // x2 = −x1 − A
    check(BN_mod_add(t.get(), x1.get(), a.get(), p.get(), c));
    check(BN_mod_sub(x1.get(), p.get(), t.get(), p.get(), c));
  }
  Point out;
  check(BN_bn2lebinpad(x1.get(), out.data(), 32) == 32);
  return out;
}

Point to_point(const SecretBytes<32>& s) {
  Point p;
  std::copy(s.span().begin(), s.span().end(), p.begin());
  return p;
}

std::expected<ResponderResult, CpaceError> respond_with(Bytes prs, Bytes ci, Bytes sid,
                                                        std::span<const std::uint8_t, 32> ya,
                                                        const SecretBytes<32>& scalar) {
  const Point g = calculate_generator(prs, ci, sid);
  ResponderResult r;
  r.yb = to_point(crypto::x25519_raw(scalar.span(), g));
  const auto k = crypto::x25519(scalar.span(), ya);
  if (!k) return std::unexpected(CpaceError::ZeroSharedSecret);
  r.isk = isk(sid, k->span(), ya, {}, r.yb, {});
  r.tb = confirmation_tag(sid, r.isk, r.yb, {});
  r.expected_ta = confirmation_tag(sid, r.isk, ya, {});
  return r;
}

}  // namespace

std::string_view to_string(CpaceError e) {
  switch (e) {
    case CpaceError::ZeroSharedSecret:
      return "the password exchange value is a low-order point";
    case CpaceError::TagMismatch:
      return "the password exchange confirmation does not match";
  }
  return "unknown password exchange error";
}

std::vector<std::uint8_t> prepend_len(Bytes x) {
  std::vector<std::uint8_t> out;
  std::uint64_t n = x.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
  out.insert(out.end(), x.begin(), x.end());
  return out;
}

std::vector<std::uint8_t> lv_cat(std::initializer_list<Bytes> parts) {
  std::vector<std::uint8_t> out;
  for (Bytes p : parts) {
    const auto one = prepend_len(p);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

std::vector<std::uint8_t> generator_string(Bytes prs, Bytes ci, Bytes sid) {
  const std::size_t used = 1 + prepend_len(prs).size() + prepend_len(text_bytes(kDsi)).size();
  const std::size_t zpad = used >= kHashBlockBytes ? 0 : kHashBlockBytes - used;
  const std::vector<std::uint8_t> zeros(zpad, 0);
  return lv_cat({text_bytes(kDsi), prs, zeros, ci, sid});
}

Point calculate_generator(Bytes prs, Bytes ci, Bytes sid) {
  std::vector<std::uint8_t> gs = generator_string(prs, ci, sid);
  auto h = crypto::sha512(gs);
  crypto::secure_zero(gs);
  std::array<std::uint8_t, 32> u;
  std::copy_n(h.begin(), 32, u.begin());
  u[31] &= 0x7f;
  const Point g = elligator2(u);
  crypto::secure_zero(h);
  crypto::secure_zero(u);
  return g;
}

SecretBytes<64> isk(Bytes sid, Bytes k, Bytes ya, Bytes ada, Bytes yb, Bytes adb) {
  std::vector<std::uint8_t> first = lv_cat({text_bytes(kDsiIsk), sid, k});
  auto digest = crypto::sha512_parts({first, lv_cat({ya, ada}), lv_cat({yb, adb})});
  crypto::secure_zero(first);
  SecretBytes<64> out(digest);
  crypto::secure_zero(digest);
  return out;
}

Tag confirmation_tag(Bytes sid, const SecretBytes<64>& isk_value, Bytes y, Bytes ad) {
  auto mac_key = crypto::sha512_parts({text_bytes(kMacPrefix), sid, isk_value.span()});
  const Tag tag = crypto::hmac_sha512(mac_key, lv_cat({y, ad}));
  crypto::secure_zero(mac_key);
  return tag;
}

Initiator Initiator::start(Bytes prs, Bytes ci, Bytes sid) {
  SecretBytes<32> scalar;
  crypto::random_bytes(scalar.span());
  return with_scalar(prs, ci, sid, scalar.span());
}

Initiator Initiator::with_scalar(Bytes prs, Bytes ci, Bytes sid, std::span<const std::uint8_t, 32> scalar) {
  Initiator a;
  a.sid_.assign(sid.begin(), sid.end());
  a.scalar_ = SecretBytes<32>(scalar);
  a.ya_ = to_point(crypto::x25519_raw(scalar, calculate_generator(prs, ci, sid)));
  return a;
}

std::expected<InitiatorResult, CpaceError> Initiator::finish(std::span<const std::uint8_t, 32> yb,
                                                             Bytes tb) && {
  const auto k = crypto::x25519(scalar_.span(), yb);
  if (!k) return std::unexpected(CpaceError::ZeroSharedSecret);
  InitiatorResult r;
  r.isk = isk(sid_, k->span(), ya_, {}, yb, {});
  const Tag expected_tb = confirmation_tag(sid_, r.isk, yb, {});
  if (!crypto::ct_equal(tb, expected_tb)) return std::unexpected(CpaceError::TagMismatch);
  r.ta = confirmation_tag(sid_, r.isk, ya_, {});
  return r;
}

std::expected<ResponderResult, CpaceError> respond(Bytes prs, Bytes ci, Bytes sid,
                                                   std::span<const std::uint8_t, 32> ya) {
  SecretBytes<32> scalar;
  crypto::random_bytes(scalar.span());
  return respond_with(prs, ci, sid, ya, scalar);
}

std::expected<ResponderResult, CpaceError> respond_with_scalar(Bytes prs, Bytes ci, Bytes sid,
                                                               std::span<const std::uint8_t, 32> ya,
                                                               std::span<const std::uint8_t, 32> scalar) {
  return respond_with(prs, ci, sid, ya, SecretBytes<32>(scalar));
}

bool tag_ok(const ResponderResult& result, Bytes ta) { return crypto::ct_equal(ta, result.expected_ta); }

}  // namespace quillory_core::v6::cpace
