// The viewer's guarded writes on a private X server: a host item written
// into this clipboard is known as ours at the next paste, even once the
// host's clipboard has moved on, so the paste sends nothing back.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "app/shared/clipboard/os.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/clipboard/client_test_support.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/ui_events.h"

namespace quillory::clipboard::client {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;

class GuardedWrite : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }
  void SetUp() override {
    // The guard's count only exists while the change watch is live.
    ASSERT_TRUE(qt::eventually([this] { return os::live_change_count(clipboard_).has_value(); }, 20s));
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    rx_.emplace(std::move(rx));
    plays_.on_play_start(app(), kPlay, {"clip"}, false, std::move(tx), {});
  }
  void TearDown() override {
    rt::spawn(runtime_, plays_.stop()).block();  // the watch ends while its runtime still runs
    plays_.clear();
  }
  App app() { return test::app(events_, runtime_.executor(), &clock_, sends_); }
  // An offer among what the play sent so far (the watch's asks aside).
  bool offered() {
    while (auto m = rx_->try_recv())
      offered_ = offered_ || std::holds_alternative<data::ClipOffer>(static_cast<const wire::DataMsg::variant&>(*m));
    return offered_;
  }

  static constexpr std::uint64_t kPlay = 7100;
  rt::ManualClock clock_;
  file_send::Service sends_;  // the play's part sends, outliving the runtime's
  os::Clipboard clipboard_;  // the desktop's, which the play reads and writes
  private_tmp::PrivateTmp tmp_{rt::system_clock()};  // the takes' pull folders
  Plays plays_{clipboard_, tmp_};  // outlives the runtime, whose watch uses it
  rt::Runtime runtime_;
  qt::UiEvents events_;
  std::optional<rt::Receiver<wire::DataMsg>> rx_;
  bool offered_ = false;
};

TEST_F(GuardedWrite, AHostItemStillHereIsNotOfferedBackAfterTheHostMovedOn) {
  // Each round gives the watch's late count a chance to be missed.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string item = "from the host, round " + std::to_string(round);
    auto written = rt::spawn(runtime_, plays_.write_guarded(kPlay, model::Text{item})).block();
    ASSERT_TRUE(written) << written.error();
    // The host's clipboard changed since: only the change count still says
    // the item here is the one we wrote.
    plays_.on_text(kPlay, "the host's next copy " + std::to_string(round));
    auto paste = rt::spawn(runtime_, plays_.paste_sync(app(), kPlay));
    ASSERT_TRUE(qt::eventually([&] { return paste.is_finished() || offered(); }, 20s));
    ASSERT_FALSE(offered());
    ASSERT_TRUE(paste.is_finished());
    EXPECT_TRUE(paste.block());
  }
  EXPECT_TRUE(events_.named("clip-progress").empty());
}

}  // namespace
}  // namespace quillory::clipboard::client
