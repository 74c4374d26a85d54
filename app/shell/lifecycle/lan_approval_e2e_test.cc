// Two whole apps on one LAN (a veth pair with a route for the discovery group, inside the test's
// network namespace), both devices of the signed-in account: the viewer finds the host on the
// network, types its id and connects over the direct path. The host's approval window names the
// viewer by its device id, which the account lists with the key the viewer proved, not by the
// address the session came from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/account/device_routes.h"
#include "testing/veth.h"

namespace {

using quillory_testing::slurp;
using quillory_testing::wait_for;
namespace account = quillory_testing::account;

class LanApproval : public quillory_testing::TwoApps {
 protected:
  static std::string digits(const std::string& grouped) {
    std::string out;
    for (char c : grouped)
      if (c != ' ') out += c;
    return out;
  }
};

TEST_F(LanApproval, TheApprovalWindowNamesADirectViewerByItsDeviceId) {
  const std::string dev = "ql" + std::to_string(::getpid() % 100000);
  quillory_testing::Veth lan(dev, "10.89.0.1/24", "10.89.0.2/24");
  ASSERT_NO_FATAL_FAILURE(quillory_testing::ip({"route", "add", "224.0.0.0/4", "dev", dev}));
  const std::string host_key = give_identity("host", 0x31);
  const std::string viewer_key = give_identity("viewer", 0x62);
  auto devices = account::install_device_routes(*account_, {});

  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_both({.display = screen}));
  const std::string viewer_id = own_id(*viewer_);
  ASSERT_FALSE(viewer_id.empty()) << logs();
  ASSERT_NE(viewer_id, host_id_);
  devices->set_devices(quillory_base::json::Value::array(
      {account::device_entry(host_digits(), host_key), account::device_entry(digits(viewer_id), viewer_key)}));

  // The viewer hears the host's beacon before it connects, so the typed id goes the direct way.
  auto heard = wait_for(*viewer_, "main", "return document.querySelectorAll('[data-lan-device]').length > 0;");
  ASSERT_TRUE(heard.contains("ok")) << heard.dump() << logs();
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  const auto label = quillory_testing::approval_window(*host_);
  ASSERT_FALSE(label.empty()) << logs();
  auto peer = wait_for(*host_, label, "return document.querySelector('[data-peer]')?.textContent.trim() || null;", 20);
  ASSERT_TRUE(peer.contains("ok")) << peer.dump() << logs();
  EXPECT_EQ(peer["ok"], viewer_id) << logs();
  EXPECT_NE(slurp(viewer_->output()).find("same-LAN fast path: connected directly"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(decide("deny"));
  devices->release();
}

}  // namespace
