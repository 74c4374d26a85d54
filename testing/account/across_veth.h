#pragma once

// Account doubles beyond loopback, for the rule that plain HTTP carries a
// token only to loopback: a namespace for the caller and one for the server,
// joined by a veth pair (10.77.9.1 and 10.77.9.2), a plain and an HTTPS double
// on the server's address, and an nftables counter of the packets that came
// in from the caller. Nothing here leaves the test's namespaces.
//
//   QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
//   quillory_testing::account::AcrossVeth far;
//   auto runtime = far.caller_runtime();           // its workers open their sockets in the caller's namespace
//   … a call to far.plain->url() is refused …
//   EXPECT_EQ(far.arrived(), 0u);
//
// Thread: the test's main thread; the doubles serve on their own threads.

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "testing/account/account_double.h"
#include "testing/netns_topology.h"

namespace quillory_testing::account {

class AcrossVeth {
 public:
  AcrossVeth() {
    caller_ns_ = topo_.add_namespace("qac");
    server_ns_ = topo_.add_namespace("qas");
    topo_.veth({caller_ns_, "eth0", "10.77.9.1/24", ""}, {server_ns_, "eth0", "10.77.9.2/24", ""});
    nft({"add", "table", "ip", "qcount"});
    nft({"add", "chain", "ip", "qcount", "qin", "{ type filter hook input priority 0 ; }"});
    nft({"add", "rule", "ip", "qcount", "qin", "ip", "saddr", "10.77.9.1", "counter"});
    quillory_testing::InNetns in(server_ns_);
    plain = start({.address = "10.77.9.2"});
    tls = start({.address = "10.77.9.2", .https = true});
  }

  // A runtime whose workers (and so every socket its tasks open) live in the
  // caller's namespace.
  std::unique_ptr<quillory_base::rt::Runtime> caller_runtime() const {
    quillory_testing::InNetns in(caller_ns_);
    return std::make_unique<quillory_base::rt::Runtime>(quillory_base::rt::RuntimeOptions{.worker_threads = 1});
  }

  // The packets from the caller's address that reached the server's namespace.
  unsigned long arrived() {
    static const std::regex packets("packets ([0-9]+)");
    std::smatch m;
    const std::string listed = nft({"list", "chain", "ip", "qcount", "qin"});
    return std::regex_search(listed, m, packets) ? std::stoul(m[1]) : 9999ul;
  }

 private:
  // First, so that the doubles stop before their namespace goes.
  quillory_testing::Topology topo_;
  std::string caller_ns_;
  std::string server_ns_;

 public:
  std::unique_ptr<AccountDouble> plain;
  std::unique_ptr<AccountDouble> tls;

 private:
  static std::unique_ptr<AccountDouble> start(Options options) {
    auto d = AccountDouble::start(std::move(options));
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
  }
  std::string nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return topo_.exec(server_ns_, args);
  }
};

}  // namespace quillory_testing::account
