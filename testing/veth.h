#pragma once

// A veth pair inside the calling test's own network namespace (NETNS, as
// root), for tests that need a LAN address besides loopback or a change of
// network: both ends stay in the namespace, so nothing leaves the machine.
//
//   quillory_testing::Veth lan("qt" + std::to_string(getpid() % 100000), "10.89.0.1/24", "10.89.0.2/24");
//   connect_to("10.89.0.2:" + port);           // reached through the far end's address
//   lan.add_address("10.89.1.1/24");            // this computer "moves" to another network
//
// IPv6 is off on both ends: its link-local addresses would settle a moment
// after the devices come up and count as a change of network in the middle
// of a test. Failures are test failures. Thread: the test's.

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.h"

namespace quillory_testing {

// Runs `ip` with `args` to its end; a test failure when it fails.
inline void ip(std::vector<std::string> args) {
  quillory_base::proc::Command cmd("ip");
  cmd.args(std::move(args));
  auto child = quillory_base::proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "ip " << cmd.arguments()[1];
}

class Veth {
 public:
  // Devices `dev` (with `near_cidr`) and `dev`p (with `far_cidr`), both up.
  Veth(std::string dev, const std::string& near_cidr, const std::string& far_cidr) : dev_(std::move(dev)) {
    ip({"link", "add", dev_, "type", "veth", "peer", "name", far()});
    for (const auto& d : {dev_, far()}) std::ofstream("/proc/sys/net/ipv6/conf/" + d + "/disable_ipv6") << "1\n";
    ip({"addr", "add", near_cidr, "dev", dev_});
    ip({"addr", "add", far_cidr, "dev", far()});
    ip({"link", "set", dev_, "up"});
    ip({"link", "set", far(), "up"});
  }
  ~Veth() { ip({"link", "del", dev_}); }
  Veth(const Veth&) = delete;
  Veth& operator=(const Veth&) = delete;

  // One more address on the near end.
  void add_address(const std::string& cidr) { ip({"addr", "add", cidr, "dev", dev_}); }

 private:
  std::string far() const { return dev_ + "p"; }
  std::string dev_;
};

}  // namespace quillory_testing
