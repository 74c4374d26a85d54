#pragma once

// A real home router for the port-mapping tests: a network namespace of its
// own running Debian's miniupnpd (UPnP IGD, NAT-PMP and PCP on nftables),
// wired by a veth pair to the calling process's namespace, which becomes its
// LAN host with a default route through it. The WAN side is a veth pair
// whose both ends stay in the router namespace: nothing routed there leaves it.
//
//   // inside a test program declared NETNS (its own private namespace):
//   auto router = MiniupnpdRouter::start(dir);
//   QUILLORY_REQUIRE(router || router.error() != MiniupnpdRouter::kNotInstalled, router.error());
//   ASSERT_TRUE(router) << router.error();
//   (*router)->nat_rules();          // the router's DNAT rules, as nft lists them
//
//   host namespace:   lan0 192.168.77.2/24, default via 192.168.77.1
//   router namespace: rlan0 192.168.77.1/24, wan0 100.128.0.20/24, miniupnpd
//
// Never call it from a process in the machine's own namespace: it changes the
// calling namespace's routes. Not thread-safe; one owner.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/proc/proc.h"

namespace quillory_testing::gateways {

// Runs argv to its end; its standard output, or the reason it failed
// (including its standard error).
std::expected<std::string, std::string> run_command(const std::vector<std::string>& argv);

// Gives the calling process's namespace a LAN interface `dev` with `cidr`
// ("10.77.0.2/24"): one end of a veth pair whose far end ("<dev>p") is up
// and has no address, so nothing routed there answers. With `gateway` the
// default route points at it. Only inside a test's private namespace.
std::expected<void, std::string> add_veth_lan(const std::string& dev, const std::string& cidr,
                                              const std::string& gateway = "");

class MiniupnpdRouter {
 public:
  static constexpr const char* kHostLan = "192.168.77.2";
  static constexpr const char* kRouterLan = "192.168.77.1";
  static constexpr const char* kWan = "100.128.0.20";
  static constexpr int kHttpPort = 5000;
  // The error of start() when Debian's miniupnpd package is missing.
  static constexpr const char* kNotInstalled = "miniupnpd is not installed";

  // Builds the namespaces and starts miniupnpd with its files under `dir`;
  // returns once it has opened all of its sockets (HTTP, SSDP with its group
  // joined, NAT-PMP/PCP), so a first request is never lost. The reason when a
  // tool is missing or a step fails (everything made so far is removed again).
  static std::expected<std::unique_ptr<MiniupnpdRouter>, std::string> start(const std::string& dir);
  ~MiniupnpdRouter();

  const std::string& netns() const { return netns_; }
  // argv run inside the router namespace.
  std::expected<std::string, std::string> run_in_router(const std::vector<std::string>& argv) const;
  // The router's port-forwarding rules (its DNAT chain as nft lists it).
  std::expected<std::string, std::string> nat_rules() const;
  // miniupnpd's own output so far, for failure messages.
  std::string daemon_log() const;

 private:
  MiniupnpdRouter() = default;
  std::expected<void, std::string> build();
  std::expected<void, std::string> start_daemon();
  std::string netns_, dir_;
  quillory_base::proc::Child daemon_;
};

}  // namespace quillory_testing::gateways
