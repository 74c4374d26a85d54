#include "app/shell/deep_link/deep_link.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "testing/temp_dir.h"

namespace {

namespace dl = quillory::deep_link;
using dl::Reject;

const std::string kLinkId = "AbCdEfGhIjKlMnOpQr_-12";  // 22 allowed characters
const std::string kSecret16 = "0123456789abcdef";

struct Case {
  std::string raw;
  std::optional<dl::DeepLink> link;
  std::optional<Reject> reject;
};

dl::DeepLink connect(std::string id) { return {.kind = dl::Kind::Connect, .id = std::move(id), .secret = {}}; }
dl::DeepLink join(std::string secret) { return {.kind = dl::Kind::Join, .id = kLinkId, .secret = std::move(secret)}; }

TEST(DeepLinkParse, AcceptsAndRefusesByTheRules) {
  const std::string j = "quillory://j/" + kLinkId;
  const std::vector<Case> cases = {
      {"quillory://connect/123456789", connect("123456789"), {}},
      {"QUILLORY://connect/123456789/", connect("123456789"), {}},
      {" \t\r\nquillory://connect/123456789\r\n ", connect("123456789"), {}},
      {"quillory://CONNECT/123456789", {}, Reject::UnknownRoute},
      {"quillory://connect/12345678", {}, Reject::BadId},
      {"quillory://connect/123456789//", {}, Reject::BadId},
      {"quillory://connect/12345678a", {}, Reject::BadId},
      {"quillory://connect/123456789?x=1", {}, Reject::Extra},
      {"quillory://connect/123456789#x", {}, Reject::Extra},
      {"quillory:connect/123456789", {}, Reject::NotQuillory},
      {"https://connect/123456789", {}, Reject::NotQuillory},
      {"quillory://connect", {}, Reject::UnknownRoute},
      {"quillory://x/123456789", {}, Reject::UnknownRoute},
      {j + "#" + kSecret16, join(kSecret16), {}},
      {j + "/#" + kSecret16, join(kSecret16), {}},
      {j + "?s=" + kSecret16, join(kSecret16), {}},
      {j + "#" + std::string(128, 'z'), join(std::string(128, 'z')), {}},
      {j + "?s=" + kSecret16 + "#" + kSecret16, {}, Reject::Extra},
      {j + "?s", {}, Reject::Extra},
      {j + "?t=" + kSecret16, {}, Reject::Extra},
      {j, {}, Reject::BadSecret},
      {j + "?s=", {}, Reject::BadSecret},
      {j + "#" + std::string(15, 'z'), {}, Reject::BadSecret},
      {j + "#" + std::string(129, 'z'), {}, Reject::BadSecret},
      {j + "#" + std::string(15, 'z') + ".", {}, Reject::BadSecret},
      // A '?' after the '#' belongs to the fragment, which then has a bad character.
      {j + "#" + kSecret16 + "?s=" + kSecret16, {}, Reject::BadSecret},
      {"quillory://j/" + kLinkId.substr(1) + "#" + kSecret16, {}, Reject::BadId},
      {"quillory://j/" + kLinkId.substr(1) + "!#" + kSecret16, {}, Reject::BadId},
  };
  for (const auto& c : cases) {
    auto got = dl::parse(c.raw);
    if (c.link) {
      ASSERT_TRUE(got.has_value()) << c.raw << " refused: " << dl::reject_name(got.error());
      EXPECT_EQ(*got, *c.link) << c.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(dl::reject_name(got.error()), dl::reject_name(*c.reject)) << c.raw;
    }
  }
}

// The web UI reads links with the same rule; both are held to one table of cases.
TEST(DeepLinkParse, SharedGrammarCases) {
  const std::string file = std::string(QUILLORY_SOURCE_DIR) + "/ui/tests/fixtures/deep-link-grammar.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  auto table = quillory_base::json::parse(text.str());
  ASSERT_TRUE(table.has_value()) << file;
  const auto& cases = (*table)["cases"];
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string raw = c["link"].get<std::string>();
    const auto got = dl::parse(raw);
    const auto& expected = c["expect"];
    if (expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << c["why"].get<std::string>() << ": " << raw;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c["why"].get<std::string>() << ": " << raw << " refused: " << dl::reject_name(got.error());
    EXPECT_EQ(quillory_base::json::to_value(*got), expected) << raw;
  }
}

TEST(DeepLinkParse, LengthLimitIsCheckedOnTheRawBytesBeforeParsing) {
  const std::string link = "quillory://connect/123456789";
  std::string at_limit = link + std::string(256 - link.size(), ' ');
  ASSERT_EQ(at_limit.size(), 256u);
  EXPECT_EQ(dl::parse(at_limit), connect("123456789"));
  std::string over = at_limit + " ";
  ASSERT_FALSE(dl::parse(over).has_value());
  EXPECT_EQ(dl::parse(over).error(), Reject::TooLong);
  EXPECT_EQ(dl::parse(std::string(257, 'x')).error(), Reject::TooLong);
}

TEST(DeepLinkParse, CharacterRules) {
  EXPECT_TRUE(dl::is_relay_id("000000000"));
  EXPECT_FALSE(dl::is_relay_id("12345678\xd9"));
  EXPECT_TRUE(dl::is_link_id(kLinkId));
  EXPECT_FALSE(dl::is_link_id(kLinkId + "a"));
  EXPECT_TRUE(dl::is_secret(std::string(16, '-')));
  EXPECT_FALSE(dl::is_secret(std::string(16, '=')));
}

TEST(DeepLinkArgs, OnlyASingleSchemeArgumentIsALaunchLink) {
  EXPECT_EQ(dl::from_args({"quillory", "quillory://connect/123456789"}), "quillory://connect/123456789");
  EXPECT_EQ(dl::from_args({"quillory", " QuIlLoRy:x"}), " QuIlLoRy:x");
  EXPECT_EQ(dl::from_args({"quillory", " quillory://connect/123456789", "--x"}), std::nullopt);
  EXPECT_EQ(dl::from_args({"quillory"}), std::nullopt);
  EXPECT_EQ(dl::from_args({"quillory", "quillor"}), std::nullopt);
  EXPECT_EQ(dl::from_args({"quillory", "https://x"}), std::nullopt);
}

TEST(DeepLinkArgs, ProcessArgsStartWithTheProgram) {
  auto args = dl::process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("deep_link_test"), std::string::npos) << args[0];
}

TEST(DeepLinkMessage, OpenMessageGivesTheLinkWithoutItsLineFeeds) {
  EXPECT_EQ(dl::link_of_message("open quillory://connect/123456789\n\n"), "quillory://connect/123456789");
  EXPECT_EQ(dl::link_of_message("open quillory://x\r\n"), "quillory://x\r");
  EXPECT_EQ(dl::link_of_message("open  x "), " x ");
  EXPECT_EQ(dl::link_of_message("open \n"), std::nullopt);
  EXPECT_EQ(dl::link_of_message("open "), std::nullopt);
  EXPECT_EQ(dl::link_of_message("show"), std::nullopt);
  EXPECT_EQ(dl::link_of_message("openquillory://x"), std::nullopt);
  EXPECT_EQ(dl::link_of_message("open quillory://\xff"), std::nullopt);
}

struct Recorder {
  int reveals = 0;
  int events = 0;
  dl::Pending pending;
  dl::Effects effects() {
    return {.reveal_main = [this] { ++reveals; }, .emit_deep_link = [this] { ++events; }, .pending = &pending};
  }
};

class DeepLinkDeliver : public ::testing::Test {
 protected:
  Recorder rec;
};

TEST_F(DeepLinkDeliver, SecondLaunchLinkIsStoredShownAndAnnouncedAndTakenOnce) {
  dl::deliver(rec.effects(), "quillory://connect/123456789\r", "second-launch");
  EXPECT_EQ(rec.reveals, 1);
  EXPECT_EQ(rec.events, 1);
  quillory_base::json::Value expected = {{"kind", "connect"}, {"id", "123456789"}};
  EXPECT_EQ(rec.pending.take(), expected);
  EXPECT_TRUE(rec.pending.take().is_null());
}

TEST_F(DeepLinkDeliver, LaunchLinkIsAnnouncedWithoutShowingTheWindow) {
  dl::deliver(rec.effects(), "quillory://j/" + kLinkId + "#" + kSecret16, "launch");
  EXPECT_EQ(rec.reveals, 0);
  EXPECT_EQ(rec.events, 1);
  auto taken = rec.pending.take_link();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, join(kSecret16));
  EXPECT_EQ(quillory_base::json::write(*taken),
            R"({"kind":"join","id":")" + kLinkId + R"(","secret":")" + kSecret16 + R"("})");
}

TEST_F(DeepLinkDeliver, RefusedLinkChangesNothing) {
  dl::deliver(rec.effects(), "quillory://connect/123456789", "second-launch");
  dl::deliver(rec.effects(), "quillory://connect/1", "second-launch");
  EXPECT_EQ(rec.reveals, 1);
  EXPECT_EQ(rec.events, 1);
  EXPECT_EQ(rec.pending.take_link(), connect("123456789"));
}

TEST_F(DeepLinkDeliver, LaterLinkReplacesTheEarlierOne) {
  dl::deliver(rec.effects(), "quillory://connect/111111111", "second-launch");
  dl::deliver(rec.effects(), "quillory://connect/222222222", "second-launch");
  EXPECT_EQ(rec.pending.take_link(), connect("222222222"));
  EXPECT_EQ(rec.pending.take_link(), std::nullopt);
}

// Each app's pending link is its own: a link delivered to one is not taken
// from another.
TEST_F(DeepLinkDeliver, TwoPendingSlotsKeepTheirLinksApart) {
  Recorder other;
  dl::deliver(rec.effects(), "quillory://connect/111111111", "second-launch");
  EXPECT_EQ(other.pending.take_link(), std::nullopt);
  dl::deliver(other.effects(), "quillory://connect/222222222", "second-launch");
  EXPECT_EQ(rec.pending.take_link(), connect("111111111"));
  EXPECT_EQ(other.pending.take_link(), connect("222222222"));
}

TEST_F(DeepLinkDeliver, InitDeliversTheLaunchLinkAndRegistersNothingUnasked) {
  unsetenv("APPIMAGE");
  unsetenv("QUILLORY_DEEP_LINK_REGISTER");
  dl::init(rec.effects(), {"quillory", "quillory://connect/123456789"});
  EXPECT_EQ(rec.reveals, 0);
  EXPECT_EQ(rec.events, 1);
  EXPECT_EQ(rec.pending.take_link(), connect("123456789"));
  dl::init(rec.effects(), {"quillory", "quillory://connect/123456789", "--more"});
  EXPECT_EQ(rec.pending.take_link(), std::nullopt);
}

TEST(DeepLinkRegister, WritesADesktopEntryThatHandlesTheScheme) {
  quillory_testing::TempDir dir;
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  setenv("APPIMAGE", "/opt/my $apps/Quillory \"x\".AppImage", 1);
  std::string saved(quillory_base::sys::env("PATH").value_or(""));
  setenv("PATH", (dir.path() / "nothing").c_str(), 1);  // no xdg-mime: only the entry is written
  (void)dl::register_scheme();
  setenv("PATH", saved.c_str(), 1);
  unsetenv("APPIMAGE");
  std::ifstream in(dir.path() / "data" / "applications" / "dev.quillory.app-url-handler.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/my \\\\$apps/Quillory \\\\\"x\\\\\".AppImage\" %u\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("MimeType=x-scheme-handler/quillory;\n"), std::string::npos) << text.str();
}

}  // namespace
