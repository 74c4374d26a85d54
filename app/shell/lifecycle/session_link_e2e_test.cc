// Session links and links opened from outside, in two whole apps: the host makes a link in its
// Connect view at the account double; a second launch of the viewer with a quillory:// link for
// it opens the viewer's link dialog, and Connect joins the host, which admits the viewer by the
// link without a password prompt or an approval.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/account/link_routes.h"
#include "testing/account/page_script.h"

namespace {

namespace account = quillory_testing::account;
using quillory_testing::slurp;
using quillory_testing::wait_for;

class SessionLinkApps : public quillory_testing::TwoApps {
 protected:
  void SetUp() override {
    TwoApps::SetUp();
    links_ = account::install_link_routes(*account_);
  }

  // Makes a link that opens at once in the host's Connect view; the address it shows.
  std::string make_link() {
    auto made = host_->script("main", std::string(account::kPageUntil) + R"(
      const box = '[data-session-link-box] ';
      const share = await until(() => document.querySelector(box + '[data-link-share]:not([disabled])'), 400);
      if (!share) return { step: 'share' };
      share.click();
      const ask = await until(() => document.querySelector(box + '[data-link-ask]'), 400);
      if (ask.checked) ask.click();
      const create = await until(() => document.querySelector(box + '[data-link-create]:not([disabled])'), 400);
      if (!create) return { step: 'create' };
      create.click();
      const field = await until(() => document.querySelector(box + '[data-link-url]'), 400);
      return field ? { url: field.value, left: document.querySelector(box + '[data-link-left]').textContent.trim() } : { step: 'url' };
    )");
    EXPECT_TRUE(made.contains("ok") && made["ok"].contains("url")) << made.dump() << logs();
    if (!made.contains("ok") || !made["ok"].contains("url")) return {};
    EXPECT_EQ(made["ok"]["left"], "24 h left · Opens at once");
    return made["ok"]["url"].get<std::string>();
  }

  std::shared_ptr<account::LinkRoutes> links_;
};

TEST_F(SessionLinkApps, AViewerLaunchedWithTheLinkJoinsTheHostWithoutAPrompt) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::string url = make_link();
  ASSERT_FALSE(url.empty());
  ASSERT_EQ(links_->created().size(), 1u);
  EXPECT_EQ(links_->created().at(0)["expires_in"], 86400);
  const auto path = url.find("/j/");
  const auto hash = url.find('#');
  ASSERT_NE(path, std::string::npos) << url;
  ASSERT_NE(hash, std::string::npos) << url;
  const std::string id = url.substr(path + 3, hash - path - 3);
  const std::string secret = url.substr(hash + 1);
  std::string relay_id = host_id_;
  std::erase(relay_id, ' ');
  links_->describe(id, {{"state", "live"}, {"relay_id", relay_id}, {"host_name", "host"}});

  ASSERT_NO_FATAL_FAILURE(start_viewer());
  const auto second = viewer_->launch_again({"quillory://j/" + id + "?s=" + secret});
  ASSERT_TRUE(second.has_value()) << logs();

  auto asked = wait_for(*viewer_, "main", R"(
    const d = document.querySelector('[data-testid="deeplink"]');
    const b = d?.querySelector('[data-deeplink-connect]');
    if (!b || b.disabled) return null;
    const shown = { title: d.querySelector('h2').textContent.trim(), id: d.querySelector('[data-deeplink-id]').textContent.trim() };
    setTimeout(() => b.click(), 0);
    return shown;
  )");
  ASSERT_TRUE(asked.contains("ok")) << asked.dump() << logs();
  EXPECT_EQ(asked["ok"]["title"], "Connect to host?");
  EXPECT_EQ(asked["ok"]["id"], host_id_);

  auto joined = wait_for(*viewer_, "main", R"(
    if (document.querySelector('[data-password-prompt]')) return 'prompt';
    return document.querySelector('[data-phase="active"]') ? 'active' : null;
  )");
  ASSERT_TRUE(joined.contains("ok")) << joined.dump() << logs();
  EXPECT_EQ(joined["ok"], "active") << logs();
  EXPECT_TRUE(approval_window(*host_).empty()) << "a link that opens at once asks nobody";
  ASSERT_FALSE(links_->resolves().empty());
  EXPECT_EQ(links_->resolves().at(0).id, id);
  EXPECT_FALSE(links_->resolves().at(0).authorization);
  const std::string log = slurp(viewer_->output()) + slurp(host_->output());
  EXPECT_EQ(log.find(secret), std::string::npos) << "the link's secret is never logged";
}

}  // namespace
