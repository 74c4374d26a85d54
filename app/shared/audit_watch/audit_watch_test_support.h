#pragma once

// The audit watch on a signed-in test account, for the tests of what leaves
// audit records (the watch itself, the recordings of either side, the host's
// call sites): the account double is signed in as u-1 (a@example.test), the
// app state's watch measures on the app's clock, and the records made in its
// audit queue since the last look can be taken.
//
//   quillory_testing::account::AccountApp app;
//   quillory::audit_watch::test::WatchedAccount watched{app};   // after `app`
//   ... EXPECT_EQ(watched.take().size(), 1u);
//
// On its end the account's background work goes. Thread: the test's.

#include <cstddef>
#include <string>
#include <vector>

#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "testing/account/account_app.h"

namespace quillory::audit_watch::test {

class WatchedAccount {
 public:
  explicit WatchedAccount(quillory_testing::account::AccountApp& app) : app_(app) {
    app_.set_signed_in(R"("user": {"id": "u-1", "email": "a@example.test"})");
    app_.state.audit_watch->use_clock(app_.clock);
  }
  ~WatchedAccount() { app_.lent.reset(); }
  WatchedAccount(const WatchedAccount&) = delete;
  WatchedAccount& operator=(const WatchedAccount&) = delete;

  // The records made since the last call, oldest first.
  std::vector<account::audit::Entry> take() {
    auto all = app_.state.audit_watch->audit_queue().queued();
    std::vector<account::audit::Entry> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  quillory_testing::account::AccountApp& app_;
  std::size_t seen_ = 0;
};

}  // namespace quillory::audit_watch::test
