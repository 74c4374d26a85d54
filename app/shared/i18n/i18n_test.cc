#include "app/shared/i18n/i18n.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillory::i18n {
namespace {

TEST(I18n, KnownKeysGiveTheirTexts) {
  struct Case {
    std::string_view key, text;
  } cases[] = {
      {"err.online", "go online first"},
      {"tray.show", "Show Quillory"},
      {"tray.quit", "Quit"},
      {"title.approve", "Quillory \u2014 Connection request"},
      {"perm.micDriverPrompt",
       "Quillory wants to install \"Quillory Microphone\", so that a meeting app on this Mac can use the "
       "microphone of the other computer."},
      {"err.cameraHost",
       "The host has no Quillory Camera. On the host, open Settings \u2192 General \u2192 Setup, and install the "
       "meeting camera."},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.key), c.text) << c.key;
}

TEST(I18n, PlaceholdersAreLeftInTheText) {
  EXPECT_EQ(t("alert.disk.body"), "{mount} has {free} free of {total}.");
}

TEST(I18n, UnknownKeysComeBackUnchanged) {
  for (std::string_view key : {"ERR.ONLINE", "err.Online", " err.online", "err.online ", "", "err", "no.such"}) {
    EXPECT_EQ(t(key), key);
  }
}

TEST(I18n, CatalogueHasEveryEntry) {
  const Catalogue& map = en();
  EXPECT_EQ(map.size(), 77u);
  const std::set<std::string> groups = {"alert", "err",  "tunnel", "forward", "guest", "devices",     "vault",
                                        "perm",  "stream", "title",  "tray",    "host",  "rec", "terminalOnly"};
  for (const auto& [key, text] : map) {
    auto dot = key.find('.');
    ASSERT_NE(dot, std::string_view::npos) << key;
    EXPECT_TRUE(groups.contains(std::string(key.substr(0, dot)))) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
}

TEST(I18n, ConcurrentFirstLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string_view> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = t("err.session"); });
  }
  for (auto& th : threads) th.join();
  for (auto v : got) {
    EXPECT_EQ(v, "session not found");
    EXPECT_EQ(v.data(), got[0].data());  // one map, one stored text
  }
}

}  // namespace
}  // namespace quillory::i18n
