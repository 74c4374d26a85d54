#include "core/v6/cpace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "core/v6/pake.h"

namespace quillory_core::v6::cpace {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return quillory_base::text::hex_decode(s).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

nlohmann::json published() {
  std::ifstream in(std::string(QUILLORY_VECTORS_DIR) + "/cpace/testvectors.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

TEST(CPaceVector, X25519Sha512) {
  const auto all = published();
  const auto& v = all["G_25519"];
  auto h = [&](const char* k) { return hex(v[k].get<std::string>()); };
  const auto prs = h("PRS"), ci = h("CI"), sid = h("sid");
  EXPECT_EQ(calculate_generator(prs, ci, sid), arr<32>(h("g")));

  auto a = Initiator::with_scalar(prs, ci, sid, arr<32>(h("ya")));
  EXPECT_EQ(a.ya(), arr<32>(h("Ya")));
  // The published case uses non-empty associated data, so the product's
  // respond (empty AD) is checked through its parts.
  const auto yb = crypto::x25519_raw(arr<32>(h("yb")), calculate_generator(prs, ci, sid));
  EXPECT_TRUE(crypto::ct_equal(yb.span(), h("Yb")));
  const auto k = crypto::x25519(arr<32>(h("yb")), arr<32>(h("Ya")));
  ASSERT_TRUE(k);
  EXPECT_TRUE(crypto::ct_equal(k->span(), h("K")));
  const auto k2 = crypto::x25519(arr<32>(h("ya")), arr<32>(h("Yb")));
  EXPECT_TRUE(k2->ct_equals(*k));
  const auto key = isk(sid, k->span(), h("Ya"), h("ADa"), h("Yb"), h("ADb"));
  EXPECT_TRUE(crypto::ct_equal(key.span(), h("ISK_IR")));
}

TEST(CPaceVector, GeneratorStringOfTheReadableCase) {
  // The readable form's own inputs (its CI differs from the JSON case).
  const auto gs =
      generator_string(bytes("Password"), hex("6f630b425f726573706f6e6465720b415f696e69746961746f72"),
                       hex("7e4b4791d6a8ef019b936c79fb7f2c57"));
  EXPECT_EQ(gs.size(), 172u);
  EXPECT_EQ(std::vector(gs.begin(), gs.begin() + 19), hex("0843506163653235350850617373776f72646d"));
  EXPECT_EQ(
      calculate_generator(bytes("Password"), hex("6f630b425f726573706f6e6465720b415f696e69746961746f72"),
                          hex("7e4b4791d6a8ef019b936c79fb7f2c57")),
      arr<32>(hex("64e8099e3ea682cfdc5cb665c057ebb514d06bf23ebc9f743b51b82242327074")));
}

TEST(CPaceVector, LowOrderPointsAbortAndOthersMatch) {
  const auto s = arr<32>(hex("af46e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449aff"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000", ""},
      {"0100000000000000000000000000000000000000000000000000000000000000", ""},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", ""},
      {"e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", ""},
      {"5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", ""},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", ""},
      {"daffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "d8e2c776bbacd510d09fd9278b7edcd25fc5ae9adfba3b6e040e8d3b71b21806"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", ""},
      {"dbffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "c85c655ebe8be44ba9c0ffde69f2fe10194458d137f09bbff725ce58803cdb38"},
      {"d9ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "db64dafa9b8fdd136914e61461935fe92aa372cb056314e1231bc4ec12417456"},
      {"cdeb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
       "e062dcd5376d58297be2618c7498f55baa07d7e03184e8aada20bca28888bf7a"},
      {"4c9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
       "993c6ad11c4c29da9a56f7691fd0ff8d732e49de6250b6c2e80003ff4629a175"},
  };
  const auto sid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
  for (const auto& [u, q] : cases) {
    const auto point = arr<32>(hex(u));
    const auto got = crypto::x25519(s, point);
    auto responder = respond_with_scalar(bytes("pw"), {}, sid, point, s);
    if (q.empty()) {
      EXPECT_FALSE(got) << u;
      ASSERT_FALSE(responder) << u;
      EXPECT_EQ(responder.error(), CpaceError::ZeroSharedSecret);
      auto a = Initiator::with_scalar(bytes("pw"), {}, sid, s);
      EXPECT_EQ(std::move(a).finish(point, std::vector<std::uint8_t>(64)).error(),
                CpaceError::ZeroSharedSecret);
    } else {
      ASSERT_TRUE(got) << u;
      EXPECT_TRUE(crypto::ct_equal(got->span(), hex(q))) << u;
      EXPECT_TRUE(responder) << u;
    }
  }
}

struct Run {
  std::expected<ResponderResult, CpaceError> host;
  std::expected<InitiatorResult, CpaceError> viewer;
  bool host_accepts = false;
};

Run exchange(std::string_view viewer_prs, const std::vector<std::uint8_t>& viewer_ci,
             const std::vector<std::uint8_t>& viewer_sid, std::string_view host_prs,
             const std::vector<std::uint8_t>& host_ci, const std::vector<std::uint8_t>& host_sid) {
  auto a = Initiator::start(bytes(viewer_prs), viewer_ci, viewer_sid);
  Run r{respond(bytes(host_prs), host_ci, host_sid, a.ya()), std::unexpected(CpaceError::TagMismatch)};
  if (!r.host) return r;
  r.viewer = std::move(a).finish(r.host->yb, r.host->tb);
  r.host_accepts = tag_ok(
      *r.host, r.viewer ? std::span<const std::uint8_t>(r.viewer->ta) : std::span<const std::uint8_t>());
  return r;
}

TEST(CPace, SameInputsAgree) {
  const auto ci = pake_ci(SecretKind::Otp, "");
  const std::vector<std::uint8_t> sid(32, 0x42);
  auto r = exchange("abcd2345", ci, sid, "abcd2345", ci, sid);
  ASSERT_TRUE(r.host && r.viewer);
  EXPECT_TRUE(r.host_accepts);
  EXPECT_TRUE(r.viewer->isk.ct_equals(r.host->isk));
  EXPECT_EQ(r.viewer->ta, r.host->expected_ta);
}

TEST(CPace, AnyDifferenceFailsBothConfirmations) {
  const std::vector<std::uint8_t> sid(32, 0x42);
  auto other_sid = sid;
  other_sid[31] ^= 1;
  const auto otp = pake_ci(SecretKind::Otp, "");
  struct Case {
    const char* what;
    std::string prs;
    std::vector<std::uint8_t> ci, sid;
  };
  const std::vector<Case> cases = {
      {"password", "abcd2346", otp, sid},
      {"kind", "abcd2345", pake_ci(SecretKind::Permanent, ""), sid},
      {"link", "abcd2345", pake_ci(SecretKind::Link, "x"), sid},
      {"sid", "abcd2345", otp, other_sid},
  };
  for (const auto& c : cases) {
    auto r = exchange("abcd2345", c.what == std::string("link") ? pake_ci(SecretKind::Link, "y") : otp, sid,
                      c.prs, c.ci, c.sid);
    ASSERT_TRUE(r.host) << c.what;
    ASSERT_FALSE(r.viewer) << c.what;
    EXPECT_EQ(r.viewer.error(), CpaceError::TagMismatch) << c.what;
    // Nothing the viewer holds satisfies the host.
    EXPECT_FALSE(r.host_accepts) << c.what;
  }
}

TEST(CPace, ZeroValuesEndTheExchange) {
  const std::vector<std::uint8_t> sid(32, 1);
  const Point zero{};
  EXPECT_EQ(respond(bytes("pw"), {}, sid, zero).error(), CpaceError::ZeroSharedSecret);
  auto a = Initiator::start(bytes("pw"), {}, sid);
  EXPECT_EQ(std::move(a).finish(zero, std::vector<std::uint8_t>(64)).error(), CpaceError::ZeroSharedSecret);
}

TEST(CPace, TagOfWrongLengthNeverMatches) {
  const std::vector<std::uint8_t> sid(32, 1);
  auto a = Initiator::start(bytes("pw"), {}, sid);
  auto b = respond(bytes("pw"), {}, sid, a.ya());
  ASSERT_TRUE(b);
  std::vector<std::uint8_t> longer(b->tb.begin(), b->tb.end());
  longer.push_back(0);
  EXPECT_EQ(Initiator(a).finish(b->yb, longer).error(), CpaceError::TagMismatch);
  EXPECT_EQ(Initiator(a).finish(b->yb, std::span(b->tb).first(63)).error(), CpaceError::TagMismatch);
  auto ok = std::move(a).finish(b->yb, b->tb);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(tag_ok(*b, std::span(ok->ta).first(63)));
  EXPECT_TRUE(tag_ok(*b, ok->ta));
}

TEST(CPace, ConfirmationTagInputIsLengthPrefixedY) {
  const std::vector<std::uint8_t> sid(32, 3);
  SecretBytes<64> k;
  const Point y{9};
  auto mac_key = crypto::sha512_parts({bytes("CPaceMac"), sid, k.span()});
  std::array<std::uint8_t, 34> msg{};
  msg[0] = 0x20;
  std::copy(y.begin(), y.end(), msg.begin() + 1);
  EXPECT_EQ(confirmation_tag(sid, k, y, {}), crypto::hmac_sha512(mac_key, msg));
}

TEST(LengthPrefix, Leb128Boundaries) {
  EXPECT_EQ(prepend_len({}), std::vector<std::uint8_t>{0x00});
  EXPECT_EQ(prepend_len(std::vector<std::uint8_t>(127))[0], 0x7f);
  const auto p128 = prepend_len(std::vector<std::uint8_t>(128));
  EXPECT_EQ(std::vector(p128.begin(), p128.begin() + 2), (std::vector<std::uint8_t>{0x80, 0x01}));
  EXPECT_EQ(p128.size(), 130u);
  const auto p300 = prepend_len(std::vector<std::uint8_t>(300));
  EXPECT_EQ(std::vector(p300.begin(), p300.begin() + 2), (std::vector<std::uint8_t>{0xac, 0x02}));
  EXPECT_EQ(lv_cat({bytes("ab"), {}, bytes("c")}), (std::vector<std::uint8_t>{2, 'a', 'b', 0, 1, 'c'}));
}

TEST(GeneratorString, LongPasswordHasNoPadding) {
  const std::vector<std::uint8_t> prs(118, 'p');
  const auto gs = generator_string(prs, {}, {});
  EXPECT_EQ(gs, lv_cat({bytes("CPace255"), prs, {}, {}, {}}));
  const std::vector<std::uint8_t> prs116(116, 'p');
  EXPECT_EQ(generator_string(prs116, {}, {}).size(), 9u + 117u + 2u + 1u + 1u);
}

}  // namespace
}  // namespace quillory_core::v6::cpace
