// The host's callers of the audit watch as they are built: the view-only
// command of the connections list and the privacy switch that a hosted
// session's data handlers call by default.
#include <gtest/gtest.h>

#include "app/host/connections/connections.h"
#include "app/host/hosting/handlers/data_handlers.h"
#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/audit_watch/audit_watch_test_support.h"
#include "app/shared/state/state.h"
#include "testing/account/account_app.h"
#include "base/short_names.h"

namespace {

namespace audit = quillory::account::audit;
namespace watch = quillory::audit_watch;
using namespace quillory_base::short_names;

TEST(AuditWatchCallSites, AViewOnlyChangeAndAHostPrivacyRequestLeaveTheirEntries) {
  quillory_testing::account::AccountApp app;
  watch::test::WatchedAccount watched{app};
  watch::Watch& book = *app.state.audit_watch;
  {
    std::lock_guard lock(app.state.connections_mu);
    app.state.connections.emplace(21, quillory::state::ConnInfo::admitted("viewer-9", false, false));
  }
  book.on_event("session", R"({"kind": "connected", "peer": "viewer-9", "sid": 21, "detail": ""})");

  // The session's data handlers as built by default, for their privacy
  // switch (asked while the session may still control).
  quillory::host::handlers::StreamContext stream;
  auto handlers = quillory::host::handlers::make_data_handlers(
      quillory::host::SessionWiring{.state = &app.state, .sid = 21, .peer = "viewer-9", .stream = &stream});
  handlers.table.on_privacy(true);
  quillory::auth::preauth::Table preauth;
  ASSERT_TRUE(quillory::connections::set_view_only(app.state, preauth, 21, true));

  const auto e = book.audit_queue().queued();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].kind, "privacy_on");
  EXPECT_EQ(e[1].direction, "in");
  EXPECT_EQ(e[1].peer_id, "viewer-9");
  EXPECT_EQ(e[2].kind, "view_only");
  EXPECT_EQ(e[2].peer_id, "viewer-9");
  EXPECT_EQ(e[2].detail, (json::Value{{"on", true}}));
}

}  // namespace
