// Two whole apps on one LAN (a veth pair with a route for the discovery group, inside the test's
// network namespace); the account lists the host but not the viewer. The viewer connects over the
// direct path, so the host knows it by its address only: the approval window shows the name and
// the device id that the viewer announces of itself on the LAN, marked as not verified, with the
// address it came from; once allowed, the host's row names it by that name and the id it reported,
// with the address as the line's tooltip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/account/device_routes.h"
#include "testing/veth.h"

namespace {

using quillory_testing::click;
using quillory_testing::slurp;
using quillory_testing::wait_for;
namespace account = quillory_testing::account;

class LanViewerClaim : public quillory_testing::TwoApps {
 protected:
};

TEST_F(LanViewerClaim, TheHostShowsWhatAViewerOutsideTheAccountSaysOfItselfAsNotVerified) {
  const std::string dev = "qc" + std::to_string(::getpid() % 100000);
  quillory_testing::Veth lan(dev, "10.88.0.1/24", "10.88.0.2/24");
  ASSERT_NO_FATAL_FAILURE(quillory_testing::ip({"route", "add", "224.0.0.0/4", "dev", dev}));
  const std::string host_key = give_identity("host", 0x33);
  (void)give_identity("viewer", 0x64);
  auto devices = account::install_device_routes(*account_, {});

  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_both({.display = screen}));
  const std::string viewer_id = own_id(*viewer_);
  ASSERT_FALSE(viewer_id.empty()) << logs();
  devices->set_devices(quillory_base::json::Value::array({account::device_entry(host_digits(), host_key)}));

  // Each app hears the other's beacon before the viewer connects the direct way.
  auto heard = wait_for(*viewer_, "main", "return document.querySelectorAll('[data-lan-device]').length > 0;");
  ASSERT_TRUE(heard.contains("ok")) << heard.dump() << logs();
  auto known = wait_for(*host_, "main", R"(
    const r = JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
        JSON.stringify({ cmd: 'lan_devices', args: {} })));
    return (r.ok ?? []).some((d) => d.name === 'viewer') || null;
  )");
  ASSERT_TRUE(known.contains("ok")) << known.dump() << logs();
  ASSERT_NO_FATAL_FAILURE(type_and_connect());

  const auto label = quillory_testing::approval_window(*host_);
  ASSERT_FALSE(label.empty()) << logs();
  auto who = wait_for(*host_, label, R"(
    const name = document.querySelector('[data-claim-name]')?.textContent.trim();
    if (!name) return null;
    return { name, id: document.querySelector('[data-peer]')?.textContent.trim(),
             note: document.querySelector('[data-claim-note]')?.textContent.replace(/\s+/g, ' ').trim() };
  )", 20);
  ASSERT_TRUE(who.contains("ok")) << who.dump() << logs();
  EXPECT_EQ(who["ok"]["name"], "viewer") << logs();
  EXPECT_EQ(who["ok"]["id"], viewer_id) << logs();
  const std::string note = who["ok"].value("note", std::string());
  EXPECT_EQ(note.rfind("Not verified: what the device says about itself · from ", 0), 0u) << note;
  EXPECT_NE(note.find(':'), std::string::npos) << "the address and port it came from: " << note;
  EXPECT_NE(slurp(viewer_->output()).find("same-LAN fast path: connected directly"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(decide("allow"));

  // The host's row: the name it gave, marked, and the id it reported in place of the address.
  ASSERT_TRUE(click(*host_, "main", "[data-nav=\"connections\"]").contains("ok")) << logs();
  auto row = wait_for(*host_, "main", R"(
    const el = document.querySelector('[data-incoming]');
    const line = el?.querySelector('[data-row-line]');
    if (!line || !line.textContent.includes('Reported ID')) return null;
    return { name: el.querySelector('[data-row-name]').textContent.replace(/\s+/g, ' ').trim(),
             line: line.textContent.replace(/\s+/g, ' ').trim(), title: line.title };
  )");
  ASSERT_TRUE(row.contains("ok")) << row.dump() << logs();
  EXPECT_EQ(row["ok"]["name"], "viewer · not verified") << row.dump();
  const std::string line = row["ok"].value("line", std::string());
  EXPECT_EQ(line.rfind("Reported ID (unverified): " + viewer_id + " · ", 0), 0u) << line;
  EXPECT_EQ(note.substr(note.rfind(' ') + 1), row["ok"].value("title", std::string())) << "the address, as a tooltip";
  devices->release();
}

}  // namespace
