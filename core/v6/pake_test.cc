#include "base/short_names.h"
#include "core/v6/pake.h"

#include <gtest/gtest.h>

#include "core/crypto/labels.h"
#include "core/v6/cpace.h"

namespace quillory_core::v6 {
namespace {

TEST(NormalizeOtp, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcd2345", "abcd2345"},
      {"ABCD2345", "abcd2345"},
      {"abcd-2345", "abcd2345"},
      {"abcd 2345", "abcd2345"},
      {" ABcd-23 45\n", "abcd2345"},
      {"ab\tcd\r2345", "abcd2345"},
      {"abcd\u00a02345", "abcd2345"},        // no-break space
      {"abcd\u30002345", "abcd2345"},        // ideographic space
      {"abcd\u20282345\u0085", "abcd2345"},  // line separator, next line
      {"abcd\u200b2345", "abcd\u200b2345"},  // zero width space is not White_Space
      {"abcd\u20102345", "abcd\u20102345"},  // Unicode hyphen is kept
      {"--", ""},
      {"\u0130", "i\u0307"},  // full lower-casing
      {"ÄBC", "äbc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_otp(in), out) << in;
}

TEST(LooksLikeOtp, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcd2345", true},        {"ABCD-2345", true}, {"abcd 2345", true},  {"  hjkm npqr ", true},
      {"stuv-wxyz", true},       {"abcd234", false},  {"abcd23456", false}, {"abci2345", false},
      {"abcl2345", false},       {"abco2345", false}, {"abcd2341", false},  {"abcd2340", false},
      {"abcd_2345", false},      {"", false},         {"äbcd2345", false},  {"abcd\u00a02345", true},
      {"abcd\u200b2345", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(looks_like_otp(in), want) << in;
}

TEST(LinkPrs, IsLowerHexSha256) {
  EXPECT_EQ(link_prs(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(link_prs("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PakeCi, LengthValueOfLabelKindAndLink) {
  const auto label = crypto::labels::bytes(crypto::labels::kPakeChannel);
  std::vector<std::uint8_t> want = {16};
  want.insert(want.end(), label.begin(), label.end());
  const std::string tail = "\x04link\x03x/y";
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(pake_ci(SecretKind::Link, "x/y"), want);
  const auto otp = pake_ci(SecretKind::Otp, "");
  EXPECT_EQ(otp.back(), 0x00);
  EXPECT_NE(otp, pake_ci(SecretKind::Permanent, ""));
}

TEST(SecretKindJson, NamesAndForms) {
  EXPECT_EQ(json::write(SecretKind::Otp), R"("otp")");
  EXPECT_EQ(json::write(SecretKind::Permanent), R"("permanent")");
  EXPECT_EQ(json::write(std::vector{SecretKind::Link, SecretKind::Otp}), R"(["link","otp"])");
  EXPECT_EQ(json::read<SecretKind>(R"("link")"), SecretKind::Link);
  EXPECT_EQ(json::read<SecretKind>(R"({"otp": null})"), SecretKind::Otp);
  EXPECT_EQ(json::read<SecretKind>(R"("pin")").error().message,
            "unknown variant `pin`, expected one of `otp`, `permanent`, `link`");
  EXPECT_FALSE(json::read<SecretKind>(R"({"otp": 1})"));
  EXPECT_FALSE(json::read<SecretKind>("3"));
  EXPECT_EQ(parse_secret_kind("permanent"), SecretKind::Permanent);
  EXPECT_FALSE(parse_secret_kind("OTP"));
}

}  // namespace
}  // namespace quillory_core::v6
